// Sample formats, wave formats, mix-format classification, the mode period rules and the engine's
// error texts. Pure code: runs on Linux and under wine.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "quorvel/engine/error.hpp"
#include "quorvel/engine/formats.hpp"
#include "quorvel/engine/wasapi.hpp"

namespace quorvel::engine {
namespace {

// Converts all samples into a buffer of exactly the right size and checks that none was left out,
// so later checks can index the bytes freely.
std::vector<std::uint8_t> to_device(SampleFormat f, std::vector<float> samples) {
  std::vector<std::uint8_t> out(samples.size() * bytes_per_sample(f), 0);
  EXPECT_EQ(convert_to_device(f, samples, out), samples.size());
  return out;
}

// Reads one little-endian integer; index counts samples and width is the bytes in each. Returning
// 64 bits lets one type hold the results of all widths.
std::int64_t read_int(const std::vector<std::uint8_t>& bytes, std::size_t index,
                      std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint32_t{bytes[index * width + i]} << (8 * i);
  if (width == 2) return static_cast<std::int16_t>(v);
  // Three bytes have no integer type of their own, so the sign bit is moved up to bit 31 and the
  // arithmetic shift back copies it down: 0x800001 becomes 0x80000100, then -8388607.
  if (width == 3) return static_cast<std::int32_t>(v << 8) >> 8;
  return static_cast<std::int32_t>(v);
}

TEST(WasapiFormats, ConvertToDeviceFullScaleAndRounding) {
  struct Case {
    SampleFormat format;
    std::int64_t plus_one, minus_one;
  };
  // Full scale is symmetric: -1.0 maps to -32767 in 16 bits, not -32768. I24In32 keeps its 24 bits
  // at the top of the 32-bit word, so 8388607 * 256 gives 0x7FFFFF00 and the low byte stays zero.
  const Case cases[] = {
      {SampleFormat::I16, 32767, -32767},
      {SampleFormat::I24, 8388607, -8388607},
      {SampleFormat::I24In32, static_cast<std::int32_t>(0x7FFFFF00u),
       static_cast<std::int32_t>(0x80000100u)},
      {SampleFormat::I32, 2147483647, -2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sample_format_name(c.format));
    auto out = to_device(c.format, {1.0f, -1.0f, 1.5f, std::numeric_limits<float>::quiet_NaN()});
    std::size_t w = bytes_per_sample(c.format);
    EXPECT_EQ(read_int(out, 0, w), c.plus_one);
    EXPECT_EQ(read_int(out, 1, w), c.minus_one);
    EXPECT_EQ(read_int(out, 2, w), c.plus_one);  // clamped
    EXPECT_EQ(read_int(out, 3, w), 0);           // NaN
  }
  auto half = to_device(SampleFormat::I16, {0.5f});
  EXPECT_EQ(read_int(half, 0, 2), 16384);  // 16383.5 rounds away from zero
  // Floats must pass through bit for bit; memcpy reads the bytes back without an aliasing or
  // alignment problem.
  auto f = to_device(SampleFormat::F32, {0.25f});
  float back = 0;
  std::memcpy(&back, f.data(), 4);
  EXPECT_EQ(back, 0.25f);
}

TEST(WasapiFormats, ConvertToDeviceWritesOnlyWholeSamples) {
  std::vector<float> samples{0.1f, 0.2f, 0.3f};
  // The 0xAB filler reveals stray writes. Five bytes hold two 16-bit samples with one byte over,
  // or one 24-bit sample with two bytes over, and those leftovers must keep the filler.
  std::vector<std::uint8_t> five(5, 0xAB);
  EXPECT_EQ(convert_to_device(SampleFormat::I16, samples, five), 2u);
  EXPECT_EQ(five[4], 0xAB);
  std::vector<std::uint8_t> five24(5, 0xAB);
  EXPECT_EQ(convert_to_device(SampleFormat::I24, samples, five24), 1u);
  EXPECT_EQ(five24[3], 0xAB);
  EXPECT_EQ(five24[4], 0xAB);
}

TEST(WasapiFormats, CaptureConversionScales) {
  std::vector<std::uint8_t> i16{0x00, 0x40, 0x00, 0x80};  // 16384, -32768
  std::vector<float> out(2);
  convert_from_device(SampleFormat::I16, i16, out);
  // Capture divides by 32768, so 16384 gives exactly 0.5 and the most negative value exactly -1.0.
  // Output scales by 32767 instead, which is why a round trip is not exact.
  EXPECT_EQ(out[0], 0.5f);
  EXPECT_EQ(out[1], -1.0f);
  std::vector<std::uint8_t> i24{0x00, 0x00, 0x40};  // 0x400000 in the upper three bytes
  std::vector<float> one(1);
  convert_from_device(SampleFormat::I24, i24, one);
  EXPECT_EQ(one[0], 0.5f);
  // Round trip through every format stays within one step of the format.
  for (SampleFormat f : {SampleFormat::F32, SampleFormat::I16, SampleFormat::I24,
                         SampleFormat::I24In32, SampleFormat::I32}) {
    auto bytes = to_device(f, {0.3f, -0.7f});
    std::vector<float> back(2);
    EXPECT_EQ(convert_from_device(f, bytes, back), 2u);
    // The tolerance is one 16-bit step, applied to the finer formats too. In 16 bits 0.3 becomes
    // 9830 and returns as 9830 / 32768, about 0.29999, well inside it.
    EXPECT_NEAR(back[0], 0.3f, 1.0 / 32767);
    EXPECT_NEAR(back[1], -0.7f, 1.0 / 32767);
  }
}

TEST(WasapiFormats, WaveFormatFields) {
  // Two channels in 32-bit containers make a block of 8 bytes, and 48000 * 8 = 384000 bytes per
  // second. Container and valid bits differ here, 32 against 24, so this case shows that the two
  // fields are filled separately.
  WaveFormat f = wave_format(2, SampleFormat::I24In32, 0);
  EXPECT_EQ(f.format_tag, 0xFFFE);
  EXPECT_EQ(f.samples_per_sec, 48000u);
  EXPECT_EQ(f.block_align, 8);
  EXPECT_EQ(f.avg_bytes_per_sec, 384000u);
  EXPECT_EQ(f.bits_per_sample, 32);
  EXPECT_EQ(f.valid_bits_per_sample, 24);
  // An extensible wave format carries 22 bytes after the basic header, and tag 0xFFFE announces
  // them.
  EXPECT_EQ(f.cb_size, 22);
  // A mask argument of 0 asks for the default layout of the channel count. Three channels have
  // none, so the field stays 0, while an explicit mask such as 0x60 is passed through unchanged.
  EXPECT_EQ(f.channel_mask, 0x3u);
  EXPECT_EQ(f.sub_format, subtype_pcm);
  EXPECT_EQ(wave_format(3, SampleFormat::F32, 0).channel_mask, 0u);
  EXPECT_EQ(wave_format(3, SampleFormat::F32, 0).sub_format, subtype_ieee_float);
  EXPECT_EQ(wave_format(2, SampleFormat::I16, 0x60).channel_mask, 0x60u);
  // A nonzero default has one bit set per channel: 0x33 has four and 0x63F has eight. Counts
  // without a default layout give 0.
  const std::pair<std::uint32_t, std::uint32_t> masks[] = {
      {1, 0x4}, {2, 0x3}, {3, 0}, {4, 0x33}, {5, 0}, {6, 0x3F}, {7, 0}, {8, 0x63F}, {9, 0}};
  for (auto [channels, mask] : masks) EXPECT_EQ(default_channel_mask(channels), mask) << channels;
  struct Bits {
    SampleFormat f;
    std::uint16_t container, valid;
  };
  // For these formats the container has no padding, so both widths agree.
  for (Bits b : {Bits{SampleFormat::F32, 32, 32}, Bits{SampleFormat::I16, 16, 16},
                 Bits{SampleFormat::I24, 24, 24}, Bits{SampleFormat::I32, 32, 32}}) {
    WaveFormat w = wave_format(1, b.f, 0);
    EXPECT_EQ(w.bits_per_sample, b.container);
    EXPECT_EQ(w.valid_bits_per_sample, b.valid);
  }
}

TEST(WasapiFormats, MixFormatClassification) {
  // Builds a header without the extensible part in use. The mask is set on purpose, to show that
  // it is not picked up and 0 is reported.
  auto plain = [](std::uint16_t tag, std::uint16_t bits) {
    WaveFormat f;
    f.format_tag = tag;
    f.channels = 2;
    f.samples_per_sec = 48000;
    f.bits_per_sample = bits;
    f.channel_mask = 0x3;  // ignored for plain formats
    return f;
  };
  // Starts from a valid extensible header and overrides just the fields that decide the
  // classification.
  auto ext = [](Guid sub, std::uint16_t bits, std::uint16_t valid) {
    WaveFormat f = wave_format(2, SampleFormat::F32, 0x3);
    f.sub_format = sub;
    f.bits_per_sample = bits;
    f.valid_bits_per_sample = valid;
    return f;
  };
  struct Case {
    WaveFormat format;
    std::uint8_t code;
    std::uint32_t mask;
  };
  // The container width picks the code, and for 32-bit PCM the valid bits decide further: 24 gives
  // 3 and 32 gives 4. Elsewhere fewer valid bits change nothing, as with 12 in 16 or float with
  // 24. Code 255 marks combinations that match no sample format, such as 8-bit PCM, 64-bit float
  // or an unknown subtype.
  const Case cases[] = {
      {plain(3, 32), 0, 0},
      {plain(1, 16), 1, 0},
      {plain(1, 24), 2, 0},
      {plain(1, 32), 4, 0},
      {plain(1, 8), 255, 0},
      {plain(3, 64), 255, 0},
      {ext(subtype_ieee_float, 32, 24), 0, 3},
      {ext(subtype_pcm, 16, 12), 1, 3},
      {ext(subtype_pcm, 24, 20), 2, 3},
      {ext(subtype_pcm, 32, 24), 3, 3},
      {ext(subtype_pcm, 32, 32), 4, 3},
      {ext(subtype_ieee_float, 64, 64), 255, 3},
      {ext(Guid{}, 32, 32), 255, 3},
  };
  for (const Case& c : cases) {
    MixFormat m = classify_mix_format(c.format);
    EXPECT_EQ(m.format.code, c.code) << c.format.format_tag << "/" << c.format.bits_per_sample;
    // Mask, channel count and rate are reported even when the format itself gets code 255.
    EXPECT_EQ(m.channel_mask, c.mask);
    EXPECT_EQ(m.channels, 2u);
    EXPECT_EQ(m.rate, 48000u);
  }
}

TEST(WasapiModes, PeriodRules) {
  // The numbers after the policy act as step, minimum and maximum, in frames. A request for 100 is
  // raised to 128, 200 is 6.25 steps of 32 and comes back as 6 steps or 192, and 5000 is cut to
  // 480.
  EXPECT_EQ(low_latency_period(PeriodPolicy::requested(100), 32, 128, 480), 128u);
  EXPECT_EQ(low_latency_period(PeriodPolicy::requested(200), 32, 128, 480), 192u);
  EXPECT_EQ(low_latency_period(PeriodPolicy::requested(5000), 32, 128, 480), 480u);
  EXPECT_EQ(low_latency_period(PeriodPolicy::lowest(), 32, 128, 480), 128u);
  // A step of 0 must not lead to a division; the request stays at 100 because it already lies
  // between 50 and 480.
  EXPECT_EQ(low_latency_period(PeriodPolicy::requested(100), 0, 50, 480), 100u);
  // Durations are in units of 100 ns: 480 frames at 48 kHz are 10 ms, or 100000. 48 frames would
  // be 10000, below the device minimum, so 30000 is returned, as it is for the lowest policy.
  EXPECT_EQ(exclusive_duration(PeriodPolicy::requested(480), 30000), 100000);
  EXPECT_EQ(exclusive_duration(PeriodPolicy::requested(48), 30000), 30000);
  EXPECT_EQ(exclusive_duration(PeriodPolicy::lowest(), 30000), 30000);
  EXPECT_EQ(aligned_duration(480), 100000);
  EXPECT_EQ(aligned_duration(449), 93542);  // 93541.67 + 0.5, truncated
}

TEST(EngineErrors, DisplayTexts) {
  // These strings are compared in full, so any change of wording or punctuation in an error text
  // has to be repeated here.
  const std::pair<EngineError, const char*> cases[] = {
      {EngineError::not_found("Render \"Speakers\""),
       "audio device not found: Render \"Speakers\""},
      {EngineError::ambiguous("Mic A | Mic B"), "device name is ambiguous: Mic A | Mic B"},
      {EngineError::format("no exclusive 48000 Hz format for 2 ch"),
       "unsupported format: no exclusive 48000 Hz format for 2 ch"},
      {EngineError::device_in_use(), "endpoint is in use exclusively by another application"},
      {EngineError::exclusive_not_allowed(),
       "exclusive mode is disabled for this endpoint in Windows sound settings"},
      {EngineError::os({5, ""}), "WASAPI: 0x00000005"},
      {EngineError::os({static_cast<std::int32_t>(0x88890019), "Buffer size not aligned"}),
       "WASAPI: Buffer size not aligned (0x88890019)"},
      {EngineError::thread_gone(), "audio thread ended unexpectedly"},
      {EngineError::asio(AsioError::other("start failed (-1)").text()),
       "ASIO: ASIO: start failed (-1)"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
  // Pins the numeric value, so adding or reordering kinds ahead of Asio fails here.
  EXPECT_EQ(static_cast<int>(EngineError::Kind::Asio), 7);
  // The debug form quotes the payload after the kind's name; a kind without a payload prints just
  // the name.
  EXPECT_EQ(EngineError::not_found("x").debug(), "NotFound(\"x\")");
  EXPECT_EQ(EngineError::thread_gone().debug(), "ThreadGone");
  EXPECT_EQ(direction_name(Direction::Render), "Render");
  EXPECT_EQ(direction_name(Direction::Capture), "Capture");
}

TEST(EngineErrors, AsioTexts) {
  EXPECT_EQ(AsioError::not_installed("GoXLR ASIO Driver").text(),
            "ASIO driver \"GoXLR ASIO Driver\" is not installed");
  // The code is held as a signed 32-bit value, hence the cast, but is printed as unsigned hex
  // padded to eight digits, so 5 becomes 0x00000005. A failed call below prints its code as signed
  // decimal instead.
  EXPECT_EQ(AsioError::load_failed(static_cast<std::int32_t>(0x80040154)).text(),
            "ASIO driver could not be loaded (0x80040154)");
  EXPECT_EQ(AsioError::load_failed(5).text(), "ASIO driver could not be loaded (0x00000005)");
  EXPECT_EQ(AsioError::init_failed("no device").text(), "ASIO driver did not start: no device");
  EXPECT_EQ(AsioError::call_failed("getChannels", -1000).text(),
            "ASIO call getChannels failed (-1000)");
}

TEST(WasapiClock, CpuTimeAndCounterMove) {
  CpuTime t = process_cpu_time();
  // The nanoseconds hold just the part below one second, which lets the comparison at the end look
  // at seconds first and at nanoseconds only on a tie.
  EXPECT_LT(t.nanos, 1000000000u);
  // Being volatile, the sink keeps the compiler from removing the loop, so real CPU time is spent
  // between the two readings.
  volatile double sink = 0;
  for (int i = 0; i < 2000000; ++i) sink = sink + std::sqrt(static_cast<double>(i));
  CpuTime u = process_cpu_time();
  // Equal readings pass, because a coarse process clock may not tick during the loop; going
  // backwards does not.
  EXPECT_TRUE(u.seconds > t.seconds || (u.seconds == t.seconds && u.nanos >= t.nanos));
}

}  // namespace
}  // namespace quorvel::engine
