#include "quorvel/studio/sampler/decode.hpp"

#include <fmt/format.h>

#include <cmath>
#include <system_error>

#include "quorvel/base/log.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/base/winpath.hpp"

namespace quorvel::studio {
namespace {

constexpr std::string_view log_target = "quorvel_studio::sampler";

// What the path names: nothing (or a folder), a regular file, or something else (a named pipe,
// a device, a socket), which is never read.
enum class Names : std::uint8_t { Nothing, File, Other };
Names what_path_names(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) {
    return Names::Nothing;
  }
  return std::filesystem::is_regular_file(status) ? Names::File : Names::Other;
}

PadSlot failed(const std::filesystem::path& path, std::string error) {
  base::log::warn(log_target, "sampler: {}: {}", base::path_to_utf8_lossy(path), error);
  return PadSlot{path, PadSlot::Failed{std::move(error)}};
}

}  // namespace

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

bool is_local_drive_path(std::string_view text, base::PathRules rules) {
  if (rules == base::PathRules::Posix) return !text.empty() && text.front() == '/';
  if (!base::winpath::is_absolute(text)) return false;
  const auto prefix = base::winpath::parse_prefix(text);
  return prefix && (prefix->kind == base::winpath::PrefixKind::Disk ||
                    prefix->kind == base::winpath::PrefixKind::VerbatimDisk);
}

bool is_local_drive_path(const std::filesystem::path& path) {
  return is_local_drive_path(base::path_to_utf8_lossy(path), base::native_path_rules);
}

PadSlot decode_sound_file(const std::filesystem::path& path) {
  return decode_sound_file(path, system_source_readers());
}

PadSlot decode_sound_file(const std::filesystem::path& path, const SourceReaderFactory& readers) {
  // 1. Only an existing file on a local drive is opened: no share, device or URL forms.
  if (path.empty()) return failed(path, std::string(file_not_found_text));
  if (!is_local_drive_path(path)) return failed(path, std::string(not_local_text));
  const Names names = what_path_names(path);
  if (names == Names::Nothing) return failed(path, std::string(file_not_found_text));
  if (names == Names::Other) return failed(path, std::string(not_regular_text));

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
  const std::uint64_t limit_floats = limit * channels;

  // 7. Read until the end of the stream or the limit, one block at a time: each block is turned
  // into the pad's frames at once, so only the pad and one block are ever held.
  PadConverter pad(channels, rate);
  std::vector<float> block;
  std::uint64_t collected = 0;  // floats read from the source
  bool cut = false;
  for (;;) {
    block.clear();
    auto read = reader.read_sample(block);
    if (!read) {
      const ReadFailure& f = read.error();
      return failed(path, f.stage == ReadFailure::Stage::Read ? decode_error_text(f.error)
                                                              : media_message(f.error));
    }
    // 8. Only the floats within the limit go into the sound.
    const std::uint64_t room = limit_floats - std::min(collected, limit_floats);
    pad.push(std::span<const float>(
        block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), room))));
    collected += block.size();
    if (read->end_of_stream) break;
    if (collected / channels >= limit) {
      cut = true;
      break;
    }
  }
  if (std::min(limit_floats, collected) == 0) return failed(path, std::string(no_sound_text));

  // 9. The pad's sound.
  return PadSlot{path,
                 PadSlot::Loaded{std::make_shared<const std::vector<float>>(pad.finish()), cut}};
}

// ---- conversion to the pad's layout ----------------------------------------------------------

PadConverter::PadConverter(std::uint32_t channels, std::uint32_t rate)
    : channels_(channels == 0 ? 1 : channels),
      rate_(rate),
      step_(static_cast<double>(rate) / pad_rate) {}

void PadConverter::push(std::span<const float> samples) {
  // A frame that the previous block left unfinished is completed first.
  if (!partial_.empty()) {
    const std::size_t need = std::min<std::size_t>(channels_ - partial_.size(), samples.size());
    partial_.insert(partial_.end(), samples.begin(), samples.begin() + need);
    samples = samples.subspan(need);
    if (partial_.size() < channels_) return;
    take_frames(partial_);
    partial_.clear();
  }
  const std::size_t whole = samples.size() / channels_ * channels_;
  take_frames(samples.first(whole));
  partial_.assign(samples.begin() + whole, samples.end());
}

void PadConverter::take_frames(std::span<const float> frames) {
  const std::size_t n = frames.size() / channels_;
  for (std::size_t f = 0; f < n; ++f) {
    const float* frame = frames.data() + f * channels_;
    const float left = frame[0];
    const float right = channels_ == 1 ? frame[0] : frame[1];
    if (rate_ == pad_rate) {
      put(left, right);
    } else {
      window_.push_back(left);
      window_.push_back(right);
    }
  }
  frames_ += n;
  if (rate_ == pad_rate) return;
  // The frames of the output whose two taps have both arrived; a frame that could still be past
  // the end of the source (j < floor(F / step) for the final F) waits.
  const auto ready = static_cast<std::uint64_t>(std::floor(static_cast<double>(frames_) / step_));
  for (; next_ < ready; ++next_) {
    const double p = static_cast<double>(next_) * step_;
    const auto i = static_cast<std::uint64_t>(std::floor(p));
    if (i + 1 >= frames_) break;
    interpolate(p, i, i + 1);
  }
  drop_used();
}

void PadConverter::interpolate(double p, std::uint64_t i, std::uint64_t k) {
  const auto t = static_cast<float>(p - static_cast<double>(i));
  const float* a = window_.data() + 2 * (i - window_first_);
  const float* b = window_.data() + 2 * (k - window_first_);
  put(a[0] * (1.0f - t) + b[0] * t, a[1] * (1.0f - t) + b[1] * t);
}

void PadConverter::drop_used() {
  // The next output frame reads from source frame floor(next * step) on.
  const auto keep = std::min<std::uint64_t>(
      frames_, static_cast<std::uint64_t>(std::floor(static_cast<double>(next_) * step_)));
  if (keep <= window_first_) return;
  const auto used = static_cast<std::size_t>(2 * (keep - window_first_));
  window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(used));
  window_first_ = keep;
}

void PadConverter::put(float left, float right) {
  if (chunks_.empty() || chunks_.back().size() == chunk_floats) {
    chunks_.emplace_back();
    chunks_.back().reserve(chunk_floats);
  }
  chunks_.back().push_back(left);
  chunks_.back().push_back(right);
}

std::vector<float> PadConverter::finish() {
  if (rate_ != pad_rate && frames_ > 0) {
    const auto total = static_cast<std::uint64_t>(std::floor(static_cast<double>(frames_) / step_));
    for (; next_ < total; ++next_) {
      const double p = static_cast<double>(next_) * step_;
      const auto i = static_cast<std::uint64_t>(std::floor(p));
      interpolate(p, std::min(i, frames_ - 1), std::min(i + 1, frames_ - 1));
    }
  }
  window_ = {};
  partial_ = {};
  std::size_t size = 0;
  for (const auto& chunk : chunks_) size += chunk.size();
  std::vector<float> out;
  out.reserve(size);
  // Each block is let go as soon as it is copied: the pad and its blocks together stay within
  // twice the pad.
  for (auto& chunk : chunks_) {
    out.insert(out.end(), chunk.begin(), chunk.end());
    chunk = {};
  }
  chunks_.clear();
  return out;
}

std::vector<float> to_stereo_48k(std::span<const float> samples, std::uint32_t channels,
                                 std::uint32_t rate) {
  PadConverter converter(channels, rate);
  converter.push(samples);
  return converter.finish();
}

}  // namespace quorvel::studio
