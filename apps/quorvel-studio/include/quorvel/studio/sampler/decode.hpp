#pragma once
// Pad sounds: a whole sound file decoded once into interleaved stereo 32-bit floats at 48 kHz, at
// most 120 s of the source, shared read-only between the sampler thread and the render callback.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvel/base/path_rules.hpp"
#include "quorvel/studio/sampler/source_reader.hpp"

namespace quorvel::studio {

inline constexpr std::uint32_t pad_rate = 48'000;
inline constexpr double pad_limit_seconds = 120.0;

// One decoded sound: left, right, left, right ... at 48,000 frames per second.
using Sample = std::shared_ptr<const std::vector<float>>;

// Seconds of a sound as the sampler status shows it (interleaved values / 96,000).
float sample_seconds(const Sample& sample);

// One pad's sound: empty, or a path with its loaded sound (and the cut flag) or its error text.
struct PadSlot {
  struct Loaded {
    Sample sample;
    bool cut = false;
  };
  struct Failed {
    std::string error;
  };
  std::optional<std::filesystem::path> path;
  std::variant<std::monostate, Loaded, Failed> sound;

  bool empty() const { return !path.has_value(); }
  const Loaded* loaded() const { return std::get_if<Loaded>(&sound); }
  const Failed* failed() const { return std::get_if<Failed>(&sound); }
};

// Fixed texts of the decoder.
inline constexpr std::string_view file_not_found_text = "file not found";
inline constexpr std::string_view not_local_text = "the sound file must be on a local drive";
inline constexpr std::string_view not_regular_text = "the sound file must be a regular file";
inline constexpr std::string_view no_audio_text = "no audio in this file";
inline constexpr std::string_view no_sound_text = "the file has no sound";

// Whether a path is an absolute path on a local drive: under Windows rules a drive-letter path
// ("C:\x", "\\?\C:\x"), never a share, a device or a URL; under POSIX rules any absolute path.
bool is_local_drive_path(std::string_view utf8_path, base::PathRules rules);
// The same for this platform.
bool is_local_drive_path(const std::filesystem::path& path);

// Decodes the file at `path`. Never fails as a call: a problem becomes the slot's error text and is
// logged. Runs on a thread on which media_startup() was called.
PadSlot decode_sound_file(const std::filesystem::path& path);
PadSlot decode_sound_file(const std::filesystem::path& path, const SourceReaderFactory& readers);

// Interleaved samples of `channels` channels at `rate` as interleaved stereo at 48 kHz: mono is
// doubled, channels past the second are dropped, other rates are resampled linearly.
std::vector<float> to_stereo_48k(std::span<const float> samples, std::uint32_t channels,
                                 std::uint32_t rate);

// to_stereo_48k block by block: the source's interleaved floats go in as they are read (blocks
// need not end on whole frames) and the pad's frames are made as soon as their source frames are
// there; finish() gives the same floats to_stereo_48k gives for the whole source. Holds the pad
// in blocks of one second and a few source frames, never the source.
class PadConverter {
 public:
  PadConverter(std::uint32_t channels, std::uint32_t rate);
  void push(std::span<const float> samples);
  std::vector<float> finish();

 private:
  static constexpr std::size_t chunk_floats = 2 * pad_rate;
  void take_frames(std::span<const float> frames);
  void interpolate(double p, std::uint64_t i, std::uint64_t k);
  void drop_used();
  void put(float left, float right);

  std::uint32_t channels_;
  std::uint32_t rate_;
  double step_;
  std::vector<float> partial_;  // the floats of a frame that is not whole yet
  std::vector<float> window_;   // stereo source frames still needed, from window_first_
  std::uint64_t window_first_ = 0;
  std::uint64_t frames_ = 0;  // whole source frames taken
  std::uint64_t next_ = 0;    // the next output frame
  std::vector<std::vector<float>> chunks_;
};

// The message of a failed platform call, trailing white space removed; the three error forms.
std::string media_message(const MediaError& error);
std::string unsupported_format_text(const MediaError& error);
std::string decode_error_text(const MediaError& error);

}  // namespace quorvel::studio
