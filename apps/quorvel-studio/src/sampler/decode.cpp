#include "quorvel/studio/sampler/decode.hpp"

#include <fmt/format.h>

#include <cmath>
#include <system_error>

#include "quorvel/base/log.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/base/winpath.hpp"

namespace quorvel::studio {
namespace {

constexpr std::string_view log_target = "quorvel_studio::sampler";

bool names_existing_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

PadSlot failed(const std::filesystem::path& path, std::string error) {
  base::log::warn(log_target, "sampler: {}: {}", display_path(path), error);
  return PadSlot{path, PadSlot::Failed{std::move(error)}};
}

}  // namespace

std::string display_path(const std::filesystem::path& path) {
#ifdef _WIN32
  return base::wide_to_utf8_lossy(path.native());
#else
  return base::utf8_lossy(path.native());
#endif
}

float sample_seconds(const Sample& sample) {
  if (!sample) return 0.0f;
  return static_cast<float>(static_cast<double>(sample->size()) / (2.0 * pad_rate));
}

std::string media_message(const MediaError& error) {
  std::string_view m = error.message;
  while (!m.empty()) {
    const char c = m.back();
    if (c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r' && c != ' ') break;
    m.remove_suffix(1);
  }
  return std::string(m);
}

std::string unsupported_format_text(const MediaError& error) {
  return fmt::format("unsupported audio format ({})", media_message(error));
}

std::string decode_error_text(const MediaError& error) {
  return fmt::format("decode error ({})", media_message(error));
}

bool is_local_drive_path(std::string_view text, PathRules rules) {
  if (rules == PathRules::Posix) return !text.empty() && text.front() == '/';
  if (!base::winpath::is_absolute(text)) return false;
  const auto prefix = base::winpath::parse_prefix(text);
  return prefix && (prefix->kind == base::winpath::PrefixKind::Disk ||
                    prefix->kind == base::winpath::PrefixKind::VerbatimDisk);
}

bool is_local_drive_path(const std::filesystem::path& path) {
#ifdef _WIN32
  return is_local_drive_path(display_path(path), PathRules::Windows);
#else
  return is_local_drive_path(display_path(path), PathRules::Posix);
#endif
}

PadSlot decode_sound_file(const std::filesystem::path& path) {
  return decode_sound_file(path, system_source_readers());
}

PadSlot decode_sound_file(const std::filesystem::path& path, const SourceReaderFactory& readers) {
  // 1. Only an existing file on a local drive is opened: no share, device or URL forms.
  if (path.empty()) return failed(path, std::string(file_not_found_text));
  if (!is_local_drive_path(path)) return failed(path, std::string(not_local_text));
  if (!names_existing_file(path)) return failed(path, std::string(file_not_found_text));

  // 2. The source reader.
  auto opened = readers.open(path);
  if (!opened) {
    return failed(path, fmt::format("Windows can't open this file as audio ({})",
                                    media_message(opened.error())));
  }
  SourceReader& reader = **opened;

  // 3. Only the first audio stream.
  (void)reader.deselect_all_streams();
  if (!reader.select_first_audio_stream()) return failed(path, std::string(no_audio_text));

  // 4. 48 kHz stereo float, else float in the source's own layout.
  if (!reader.set_preferred_type()) {
    if (auto built = reader.build_fallback_type(); !built) {
      return failed(path, media_message(built.error()));
    }
    if (auto set = reader.set_fallback_type(); !set) {
      return failed(path, unsupported_format_text(set.error()));
    }
  }

  // 5. What the reader delivers.
  auto type = reader.current_type();
  if (!type) return failed(path, media_message(type.error()));
  const std::uint32_t rate = type->rate.value_or(pad_rate);
  std::uint32_t channels = type->channels.value_or(2);
  if (channels == 0) channels = 1;

  // 6. At most 120 s of the source.
  const auto limit = static_cast<std::uint64_t>(static_cast<double>(rate) * pad_limit_seconds);

  // 7. Read until the end of the stream or the limit.
  std::vector<float> collected;
  bool cut = false;
  for (;;) {
    auto read = reader.read_sample(collected);
    if (!read) {
      const ReadFailure& f = read.error();
      return failed(path, f.stage == ReadFailure::Stage::Read ? decode_error_text(f.error)
                                                              : media_message(f.error));
    }
    if (read->end_of_stream) break;
    if (collected.size() / channels >= limit) {
      cut = true;
      break;
    }
  }

  // 8. The whole frames within the limit.
  const std::uint64_t n = std::min<std::uint64_t>(limit * channels, collected.size());
  if (n == 0) return failed(path, std::string(no_sound_text));

  // 9. The pad's sound.
  auto stereo = to_stereo_48k(std::span<const float>(collected.data(), n), channels, rate);
  return PadSlot{
      path, PadSlot::Loaded{std::make_shared<const std::vector<float>>(std::move(stereo)), cut}};
}

std::vector<float> to_stereo_48k(std::span<const float> samples, std::uint32_t channels,
                                 std::uint32_t rate) {
  if (channels == 0) channels = 1;
  const std::size_t frames = samples.size() / channels;
  std::vector<float> stereo(frames * 2);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = samples.data() + f * channels;
    stereo[2 * f] = frame[0];
    stereo[2 * f + 1] = channels == 1 ? frame[0] : frame[1];
  }
  if (rate == pad_rate || frames == 0) return stereo;

  const double step = static_cast<double>(rate) / pad_rate;
  const auto out_frames = static_cast<std::size_t>(std::floor(static_cast<double>(frames) / step));
  std::vector<float> out(out_frames * 2);
  for (std::size_t j = 0; j < out_frames; ++j) {
    const double p = static_cast<double>(j) * step;
    const auto i = static_cast<std::size_t>(std::floor(p));
    const std::size_t a = std::min(i, frames - 1);
    const std::size_t k = std::min(i + 1, frames - 1);
    const auto t = static_cast<float>(p - static_cast<double>(i));
    for (std::size_t c = 0; c < 2; ++c) {
      out[2 * j + c] = stereo[2 * a + c] * (1.0f - t) + stereo[2 * k + c] * t;
    }
  }
  return out;
}

}  // namespace quorvel::studio
