/*
 * Translates between sample formats, wave headers and raw device bytes. wave_format builds a
 * header from a SampleFormat, classify_mix_format reads a header back into one where it can, and
 * the two converters move samples between floats and little-endian integers, or copy F32
 * unchanged. Both converters size their work with bytes_per_sample, so a new format has to be
 * added there as well as in their own switches. The functions share no state and need no order of
 * calls.
 */
#include "quorvel/engine/formats.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace quorvel::engine {

// I24In32 counts its whole container, 4 bytes, though 24 bits carry the sample. The converters
// divide by this width, so the result must not be zero, even for a value outside the enum.
std::size_t bytes_per_sample(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32:
      return 4;
    case SampleFormat::I16:
      return 2;
    case SampleFormat::I24:
      return 3;
    case SampleFormat::I24In32:
      return 4;
    case SampleFormat::I32:
      return 4;
  }
  return 4;
}

const char* sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I24:
      return "I24";
    case SampleFormat::I24In32:
      return "I24In32";
    case SampleFormat::I32:
      return "I32";
  }
  return "?";
}

std::uint32_t default_channel_mask(std::uint32_t channels) {
  switch (channels) {
    case 1:
      return 0x4;
    case 2:
      return 0x3;
    case 4:
      return 0x33;
    case 6:
      return 0x3F;
    case 8:
      return 0x63F;
    default:
      return 0;
  }
}

WaveFormat wave_format(std::uint32_t channels, SampleFormat format, std::uint32_t mask) {
  std::uint16_t container = 32;
  std::uint16_t valid = 32;
  switch (format) {
    case SampleFormat::F32:
      break;
    case SampleFormat::I16:
      container = valid = 16;
      break;
    case SampleFormat::I24:
      container = valid = 24;
      break;
    case SampleFormat::I24In32:
      valid = 24;
      break;
    case SampleFormat::I32:
      break;
  }
  WaveFormat f;
  f.format_tag = wave_format_extensible;
  f.channels = static_cast<std::uint16_t>(channels);
  f.samples_per_sec = 48000;
  // Uses the container size, not the valid bits: stereo I24 gives 24 * 2 / 8 = 6 bytes per frame,
  // hence 288000 bytes per second below.
  f.block_align = static_cast<std::uint16_t>(container * channels / 8);
  f.avg_bytes_per_sec = static_cast<std::uint32_t>(f.block_align) * 48000u;
  f.bits_per_sample = container;
  f.cb_size = 22;
  f.valid_bits_per_sample = valid;
  f.channel_mask = mask != 0 ? mask : default_channel_mask(channels);
  f.sub_format = format == SampleFormat::F32 ? subtype_ieee_float : subtype_pcm;
  return f;
}

// An unknown tag, subtype or bit depth leaves the format unset while channels and rate are still
// filled in, so a caller has to check the format first.
MixFormat classify_mix_format(const WaveFormat& format) {
  MixFormat m;
  m.channels = format.channels;
  m.rate = format.samples_per_sec;
  const std::uint16_t bits = format.bits_per_sample;
  std::optional<SampleFormat> f;
  if (format.format_tag == wave_format_ieee_float) {
    if (bits == 32) f = SampleFormat::F32;
  } else if (format.format_tag == wave_format_pcm) {
    if (bits == 16) f = SampleFormat::I16;
    if (bits == 24) f = SampleFormat::I24;
    if (bits == 32) f = SampleFormat::I32;
  } else if (format.format_tag == wave_format_extensible) {
    m.channel_mask = format.channel_mask;
    if (format.sub_format == subtype_ieee_float) {
      if (bits == 32) f = SampleFormat::F32;
    } else if (format.sub_format == subtype_pcm) {
      if (bits == 16) f = SampleFormat::I16;
      if (bits == 24) f = SampleFormat::I24;
      // A 32-bit container is ambiguous and the valid bits decide: 24 gives I24In32, any other
      // count, say 20, gives I32.
      if (bits == 32)
        f = format.valid_bits_per_sample == 24 ? SampleFormat::I24In32 : SampleFormat::I32;
    }
  }
  if (f) m.format = FormatCode::of(*f);
  return m;
}

namespace {

// Round half away from zero, then saturate into the 32-bit range.
std::int32_t scale_to_int(float sample, double scale) {
  // clamp lets NaN through, and converting NaN to an integer is undefined, so it becomes silence.
  // Infinities need no test because the clamp turns them into full scale.
  if (std::isnan(sample)) return 0;
  double v = std::round(static_cast<double>(std::clamp(sample, -1.0f, 1.0f)) * scale);
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

void store_le(std::uint8_t* out, std::uint32_t v, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Bits above the bytes read stay zero, so callers with narrow samples must restore the sign
// themselves.
std::uint32_t load_le(const std::uint8_t* in, std::size_t bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return v;
}

}  // namespace

std::size_t convert_to_device(SampleFormat format, std::span<const float> samples,
                              std::span<std::uint8_t> destination) {
  const std::size_t width = bytes_per_sample(format);
  // Stops at the shorter side and ignores a trailing partial sample: 10 bytes hold 3 I24 samples.
  // The result counts samples, not frames or bytes.
  const std::size_t n = std::min(samples.size(), destination.size() / width);
  std::uint8_t* out = destination.data();
  switch (format) {
    case SampleFormat::F32:
      // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
      // Values beyond 1.0 and NaN are copied as they are.
      if (n > 0) std::memcpy(out, samples.data(), n * 4);
      break;
    case SampleFormat::I16:
      for (std::size_t i = 0; i < n; ++i) {
        float s = samples[i];
        std::int32_t v = 0;
        if (!std::isnan(s)) {
          float scaled = std::clamp(s, -1.0f, 1.0f) * 32767.0f;
          v = static_cast<std::int32_t>(std::round(scaled));
          v = std::clamp(v, -32768, 32767);
        }
        store_le(out + 2 * i, static_cast<std::uint32_t>(v), 2);
      }
      break;
    case SampleFormat::I24:
      for (std::size_t i = 0; i < n; ++i)
        store_le(out + 3 * i, static_cast<std::uint32_t>(scale_to_int(samples[i], 8388607.0)), 3);
      break;
    case SampleFormat::I24In32:
      for (std::size_t i = 0; i < n; ++i) {
        auto v = static_cast<std::uint32_t>(scale_to_int(samples[i], 8388607.0));
        // Moves the 24 bits to the top of the container and leaves the low byte zero: full scale
        // 0x7FFFFF becomes 0x7FFFFF00.
        store_le(out + 4 * i, v << 8, 4);
      }
      break;
    case SampleFormat::I32:
      for (std::size_t i = 0; i < n; ++i)
        store_le(out + 4 * i, static_cast<std::uint32_t>(scale_to_int(samples[i], 2147483647.0)),
                 4);
      break;
  }
  return n;
}

std::size_t convert_from_device(SampleFormat format, std::span<const std::uint8_t> source,
                                std::span<float> destination) {
  const std::size_t width = bytes_per_sample(format);
  const std::size_t n = std::min(destination.size(), source.size() / width);
  const std::uint8_t* in = source.data();
  float* out = destination.data();
  // Decoding divides by a power of two while encoding multiplies by one less, so 1.0 sent as I16
  // 32767 returns as about 0.99997, and -32768 gives exactly -1.0.
  constexpr float k15 = 1.0f / 32768.0f;
  constexpr double k31 = 1.0 / 2147483648.0;
  switch (format) {
    case SampleFormat::F32:
      if (n > 0) std::memcpy(out, in, n * 4);
      break;
    case SampleFormat::I16:
      for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(static_cast<std::int16_t>(load_le(in + 2 * i, 2))) * k15;
      break;
    case SampleFormat::I24:
      for (std::size_t i = 0; i < n; ++i) {
        // Shifting by 8 puts the sample's sign bit at bit 31, so the cast restores the sign and
        // the 32-bit scale applies: 0x800000 becomes 0x80000000, which is -1.0.
        auto v = static_cast<std::int32_t>(load_le(in + 3 * i, 3) << 8);
        out[i] = static_cast<float>(v * k31);
      }
      break;
    case SampleFormat::I24In32:
    case SampleFormat::I32:
      for (std::size_t i = 0; i < n; ++i) {
        auto v = static_cast<std::int32_t>(load_le(in + 4 * i, 4));
        out[i] = static_cast<float>(v * k31);
      }
      break;
  }
  return n;
}

}  // namespace quorvel::engine
