#pragma once
// Device sample formats: the format codes, the extensible wave format we hand to audio clients,
// the classification of a mix format, and the conversions between device buffers and the
// interleaved 32-bit floats that every stream callback sees.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quorvel::engine {

// Sample format of a device buffer. 255 stands for any other format (or none read).
enum class SampleFormat : std::uint8_t { F32 = 0, I16 = 1, I24 = 2, I24In32 = 3, I32 = 4 };
inline constexpr std::uint8_t unknown_sample_format = 255;

// A sample format code as a device reports it: one of the five, or 255.
struct FormatCode {
  std::uint8_t code = unknown_sample_format;
  bool known() const { return code <= 4; }
  SampleFormat format() const { return static_cast<SampleFormat>(code); }
  static FormatCode of(SampleFormat f) { return {static_cast<std::uint8_t>(f)}; }
  bool operator==(const FormatCode&) const = default;
};

std::size_t bytes_per_sample(SampleFormat format);
const char* sample_format_name(SampleFormat format);

// A GUID laid out as Windows lays it out.
struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  bool operator==(const Guid&) const = default;
};

// {00000001-0000-0010-8000-00AA00389B71} and {00000003-0000-0010-8000-00AA00389B71}.
inline constexpr Guid subtype_pcm{
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr Guid subtype_ieee_float{
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

inline constexpr std::uint16_t wave_format_pcm = 1;
inline constexpr std::uint16_t wave_format_ieee_float = 3;
inline constexpr std::uint16_t wave_format_extensible = 0xFFFE;

// The fields of a WAVEFORMATEX, and of a WAVEFORMATEXTENSIBLE when `format_tag` is 0xFFFE (the
// platform adapter copies them into the system's structure).
struct WaveFormat {
  std::uint16_t format_tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t samples_per_sec = 0;
  std::uint32_t avg_bytes_per_sec = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t cb_size = 0;
  // Extensible part.
  std::uint16_t valid_bits_per_sample = 0;
  std::uint32_t channel_mask = 0;
  Guid sub_format{};
  bool operator==(const WaveFormat&) const = default;
};

// The speaker mask used when a format has none: 1 → 0x4, 2 → 0x3, 4 → 0x33, 6 → 0x3F, 8 → 0x63F,
// any other count → 0.
std::uint32_t default_channel_mask(std::uint32_t channels);

// A WAVEFORMATEXTENSIBLE at 48,000 Hz for one of the five formats; `mask` 0 takes the default mask.
WaveFormat wave_format(std::uint32_t channels, SampleFormat format, std::uint32_t mask);

// What `mix_format` reports of a shared-mode mix format.
struct MixFormat {
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  FormatCode format{};
  std::uint32_t channel_mask = 0;  // 0 unless the format is extensible
  bool operator==(const MixFormat&) const = default;
};

// Classifies a mix format: plain IEEE float 32 and PCM 16/24/32, and the extensible float (32 bits)
// and PCM (16, 24, 32 with 24 valid bits as I24In32, else I32) formats; everything else is 255.
MixFormat classify_mix_format(const WaveFormat& format);

// Writes float samples into a device buffer: as many whole samples as fit in both; the rest of the
// destination is left untouched. Returns the number of samples written. Integer formats clamp to
// [-1, 1], scale, round half away from zero and saturate; NaN becomes 0.
std::size_t convert_to_device(SampleFormat format, std::span<const float> samples,
                              std::span<std::uint8_t> destination);

// Reads device samples as floats (the capture direction): I16 × 2^-15, 32-bit containers × 2^-31,
// packed 24-bit placed in the upper three bytes of a 32-bit value × 2^-31, floats copied.
// Converts min(destination size, whole samples in the source) samples; returns that count.
std::size_t convert_from_device(SampleFormat format, std::span<const std::uint8_t> source,
                                std::span<float> destination);

}  // namespace quorvel::engine
