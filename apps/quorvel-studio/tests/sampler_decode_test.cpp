// Pad sound decoding: real files through the platform's reader (libsndfile here, Media Foundation
// under wine), a fake reader for the preferred type and every failing step, the path rules and the
// conversion to 48 kHz stereo.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>

#include "quorvel/studio/sampler/decode.hpp"
#include "tests/fixtures/core/scoped_data_folder.hpp"
#include "tests/fixtures/sampler/sounds.hpp"

namespace quorvel::studio {
namespace {

using testing::ramp;
using testing::write_wav;

const std::vector<float>& samples_of(const PadSlot& slot) {
  static const std::vector<float> none;
  const auto* l = slot.loaded();
  return l != nullptr ? *l->sample : none;
}

std::string error_of(const PadSlot& slot) {
  const auto* f = slot.failed();
  return f != nullptr ? f->error : std::string("(loaded)");
}

class SamplerDecodeFiles : public ::testing::Test {
 protected:
  // Decoding runs where the sampler thread runs it: with the media platform started.
  void SetUp() override { media_started = media_startup(); }
  void TearDown() override {
    if (media_started) media_shutdown();
  }
  bool media_started = false;
  testing::ScopedDataFolder folder;
  std::filesystem::path file(const char* name) const { return folder.root() / name; }
};

TEST_F(SamplerDecodeFiles, LayoutsAndRatesBecomeStereoAt48k) {
  // Mono is doubled, channels past the second are dropped, 44.1 kHz is resampled.
  write_wav(file("mono.wav"), 1, 48000, ramp(1, 4800));
  write_wav(file("six.wav"), 6, 48000, ramp(6, 4800));
  write_wav(file("cd.wav"), 2, 44100, ramp(2, 44100));

  const PadSlot mono = decode_sound_file(file("mono.wav"));
  ASSERT_EQ(samples_of(mono).size(), 9600u) << error_of(mono);
  EXPECT_FALSE(mono.loaded()->cut);
  EXPECT_EQ(*mono.path, file("mono.wav"));
  for (std::size_t f : {0u, 1u, 4799u}) {
    EXPECT_EQ(samples_of(mono)[2 * f], samples_of(mono)[2 * f + 1]);
    EXPECT_FLOAT_EQ(samples_of(mono)[2 * f], static_cast<float>(0.01 + f * 1e-6));
  }

  const PadSlot six = decode_sound_file(file("six.wav"));
  ASSERT_EQ(samples_of(six).size(), 9600u) << error_of(six);
  EXPECT_FLOAT_EQ(samples_of(six)[0], 0.01f);
  EXPECT_FLOAT_EQ(samples_of(six)[1], 0.02f);
  EXPECT_FLOAT_EQ(samples_of(six)[2 * 100 + 1], static_cast<float>(0.02 + 100e-6));

  const PadSlot cd = decode_sound_file(file("cd.wav"));
  // floor(44,100 / (44,100 / 48,000)) = 48,000 frames.
  ASSERT_EQ(samples_of(cd).size(), 96000u) << error_of(cd);
  EXPECT_NEAR(sample_seconds(cd.loaded()->sample), 1.0f, 1e-6f);
}

TEST_F(SamplerDecodeFiles, LongFilesAreCutAtExactlyRateTimes120Frames) {
  // 121 s at 8 kHz: the source keeps exactly 960,000 frames, which become 5,760,000 at 48 kHz.
  write_wav(file("long.wav"), 1, 8000, testing::constant(1, 8000 * 121, 0.25f));
  const PadSlot slot = decode_sound_file(file("long.wav"));
  ASSERT_TRUE(slot.loaded()) << error_of(slot);
  EXPECT_TRUE(slot.loaded()->cut);
  EXPECT_EQ(samples_of(slot).size(), 2u * 5'760'000u);
  EXPECT_FLOAT_EQ(sample_seconds(slot.loaded()->sample), 120.0f);

  // A file within the limit ends with its stream and is whole.
  write_wav(file("exact.wav"), 1, 8000, testing::constant(1, 8000 * 119, 0.25f));
  const PadSlot exact = decode_sound_file(file("exact.wav"));
  ASSERT_TRUE(exact.loaded()) << error_of(exact);
  EXPECT_FALSE(exact.loaded()->cut);
}

TEST_F(SamplerDecodeFiles, FilesThatGiveNoSound) {
  write_wav(file("empty.wav"), 2, 48000, {});
  testing::write_file(file("notes.wav"), "these are my notes, not a sound\n");
  std::filesystem::create_directories(file("folder.wav"));

  struct Case {
    std::filesystem::path path;
    std::string error;
  } cases[] = {
      {file("empty.wav"), "the file has no sound"},
      {file("missing.wav"), "file not found"},
      {file("folder.wav"), "file not found"},
      {std::filesystem::path(), "file not found"},
#ifdef _WIN32
      {R"(\\server\share\a.wav)", "the sound file must be on a local drive"},
      {R"(\\?\UNC\server\share\a.wav)", "the sound file must be on a local drive"},
      {R"(\\.\pipe\a.wav)", "the sound file must be on a local drive"},
#endif
      {"https://example.com/a.wav", "the sound file must be on a local drive"},
      {"relative.wav", "the sound file must be on a local drive"},
  };
  for (const Case& c : cases) {
    const PadSlot slot = decode_sound_file(c.path);
    EXPECT_EQ(slot.path, c.path);
    EXPECT_EQ(error_of(slot), c.error) << c.path;
  }
  // A text file named .wav is refused by the reader, with its message in the text.
  const std::string text = error_of(decode_sound_file(file("notes.wav")));
  EXPECT_TRUE(text.starts_with("Windows can't open this file as audio (") ||
              text == "no audio in this file")
      << text;
  EXPECT_TRUE(text.back() == ')' || text == "no audio in this file") << text;
}

TEST(SamplerDecodePaths, OnlyLocalDrivesUnderWindowsRules) {
  struct Case {
    const char* path;
    bool windows;
    bool posix;
  } cases[] = {
      {R"(C:\Sounds\a.wav)", true, false},
      {"d:/a.wav", true, false},
      {R"(\\?\C:\Sounds\a.wav)", true, false},
      {R"(\\server\share\a.wav)", false, false},
      {R"(\\?\UNC\server\share\a.wav)", false, false},
      {R"(\\.\COM1)", false, false},
      {R"(\\?\Volume{1}\a.wav)", false, false},
      {"file:///C:/a.wav", false, false},
      {"C:a.wav", false, false},
      {R"(\a.wav)", false, false},
      {"/home/u/a.wav", false, true},
      {"a.wav", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_local_drive_path(c.path, base::PathRules::Windows), c.windows) << c.path;
    EXPECT_EQ(is_local_drive_path(c.path, base::PathRules::Posix), c.posix) << c.path;
  }
}

// A reader that plays back a script: the first failing step, the type it reports and its chunks.
enum class Step {
  None,
  Open,
  Select,
  Preferred,
  BuildFallback,
  SetFallback,
  CurrentType,
  Read,
  Buffer
};

struct Script {
  Step fail = Step::None;
  bool preferred_ok = true;
  MediaType type{48000, 2};
  std::deque<std::vector<float>> chunks;
  bool end_flag = true;  // the read after the last chunk reports end of stream
  int deselects = 0;
  int fallbacks_set = 0;
};

const MediaError windows_error{static_cast<std::int32_t>(0xC00D36B4u), "Not supported. \r\n\t"};

class FakeReader final : public SourceReader {
 public:
  explicit FakeReader(Script& s) : s_(s) {}
  MediaResult<void> deselect_all_streams() override {
    ++s_.deselects;
    return std::unexpected(windows_error);  // ignored by the decoder
  }
  MediaResult<void> select_first_audio_stream() override { return result(Step::Select); }
  MediaResult<void> set_preferred_type() override {
    if (!s_.preferred_ok) return std::unexpected(windows_error);
    return result(Step::Preferred);
  }
  MediaResult<void> build_fallback_type() override { return result(Step::BuildFallback); }
  MediaResult<void> set_fallback_type() override {
    ++s_.fallbacks_set;
    return result(Step::SetFallback);
  }
  MediaResult<MediaType> current_type() override {
    if (s_.fail == Step::CurrentType) return std::unexpected(windows_error);
    return s_.type;
  }
  std::expected<ReadOutcome, ReadFailure> read_sample(std::vector<float>& out) override {
    if (s_.fail == Step::Read)
      return std::unexpected(ReadFailure{ReadFailure::Stage::Read, windows_error});
    if (s_.fail == Step::Buffer) {
      return std::unexpected(ReadFailure{ReadFailure::Stage::Buffer, windows_error});
    }
    if (s_.chunks.empty()) return ReadOutcome{s_.end_flag};
    out.insert(out.end(), s_.chunks.front().begin(), s_.chunks.front().end());
    s_.chunks.pop_front();
    return ReadOutcome{false};
  }

 private:
  MediaResult<void> result(Step step) {
    if (s_.fail == step) return std::unexpected(windows_error);
    return {};
  }
  Script& s_;
};

class FakeReaders final : public SourceReaderFactory {
 public:
  explicit FakeReaders(Script& s) : s_(s) {}
  MediaResult<std::unique_ptr<SourceReader>> open(const std::filesystem::path&) const override {
    if (s_.fail == Step::Open) return std::unexpected(windows_error);
    return std::make_unique<FakeReader>(s_);
  }

 private:
  Script& s_;
};

class SamplerDecodeSteps : public SamplerDecodeFiles {
 protected:
  void SetUp() override {
    SamplerDecodeFiles::SetUp();
    write_wav(file("a.wav"), 2, 48000, ramp(2, 10));
  }
  PadSlot run(Script& s) { return decode_sound_file(file("a.wav"), FakeReaders(s)); }
};

TEST_F(SamplerDecodeSteps, PreferredTypeIsTakenAsDelivered) {
  Script s;
  s.chunks = {{0.1f, 0.2f, 0.3f}, {0.4f, 0.5f}};  // chunks need not end on whole frames
  const PadSlot slot = run(s);
  ASSERT_TRUE(slot.loaded()) << error_of(slot);
  EXPECT_EQ(samples_of(slot), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
  EXPECT_EQ(s.deselects, 1);
  EXPECT_EQ(s.fallbacks_set, 0);
}

TEST_F(SamplerDecodeSteps, EveryFailingStepHasItsText) {
  struct Case {
    Step step;
    bool preferred_ok;
    const char* error;
  } cases[] = {
      {Step::Open, true, "Windows can't open this file as audio (Not supported.)"},
      {Step::Select, true, "no audio in this file"},
      {Step::BuildFallback, false, "Not supported."},
      {Step::SetFallback, false, "unsupported audio format (Not supported.)"},
      {Step::CurrentType, true, "Not supported."},
      {Step::Read, true, "decode error (Not supported.)"},
      {Step::Buffer, true, "Not supported."},
  };
  for (const Case& c : cases) {
    Script s;
    s.fail = c.step;
    s.preferred_ok = c.preferred_ok;
    s.chunks = {{0.1f, 0.2f}};
    EXPECT_EQ(error_of(run(s)), c.error) << static_cast<int>(c.step);
  }
}

TEST_F(SamplerDecodeSteps, MissingTypeAttributesAndPartialFrames) {
  // No rate and no channel count: 48 kHz stereo is assumed. A zero channel count means mono.
  Script s;
  s.preferred_ok = false;
  s.type = MediaType{std::nullopt, std::nullopt};
  s.chunks = {{0.5f, -0.5f}};
  const PadSlot stereo = run(s);
  EXPECT_EQ(samples_of(stereo), (std::vector<float>{0.5f, -0.5f})) << error_of(stereo);
  EXPECT_EQ(s.fallbacks_set, 1);

  Script m;
  m.type = MediaType{48000, 0};
  m.chunks = {{0.5f, 0.25f}};
  EXPECT_EQ(samples_of(run(m)), (std::vector<float>{0.5f, 0.5f, 0.25f, 0.25f}));

  // Less than one whole frame decodes to an empty sound that plays nothing.
  Script partial;
  partial.type = MediaType{48000, 6};
  partial.chunks = {{0.1f, 0.2f, 0.3f}};
  const PadSlot p = run(partial);
  ASSERT_TRUE(p.loaded()) << error_of(p);
  EXPECT_TRUE(samples_of(p).empty());

  // Nothing at all: no sound.
  Script none;
  EXPECT_EQ(error_of(run(none)), "the file has no sound");
}

TEST_F(SamplerDecodeSteps, AStreamThatReachesTheLimitWithoutItsEndIsCut) {
  // 1 kHz mono: the limit is 120,000 frames. The last chunk arrives without end of stream.
  Script s;
  s.type = MediaType{1000, 1};
  s.chunks = {std::vector<float>(60'000, 0.1f), std::vector<float>(60'000, 0.1f),
              std::vector<float>(500, 0.9f)};
  const PadSlot slot = run(s);
  ASSERT_TRUE(slot.loaded()) << error_of(slot);
  EXPECT_TRUE(slot.loaded()->cut);
  EXPECT_EQ(s.chunks.size(), 1u) << "reading stops at the limit";
  EXPECT_EQ(samples_of(slot).size(), 2u * 5'760'000u);
}

TEST(SamplerToStereo48k, Table) {
  struct Case {
    std::vector<float> in;
    std::uint32_t channels;
    std::uint32_t rate;
    std::vector<float> out;
  } cases[] = {
      {{0.1f, 0.2f}, 1, 48000, {0.1f, 0.1f, 0.2f, 0.2f}},
      {{0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, 2, 48000, {0.1f, 0.2f, 0.3f, 0.4f}},  // partial frame
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 3, 48000, {1, 2, 4, 5, 7, 8}},
      {{}, 2, 44100, {}},
      // 24 kHz: every source frame gives two, the second halfway to the next; the last holds.
      {{0.0f, 1.0f, 2.0f}, 1, 24000, {0, 0, 0.5f, 0.5f, 1, 1, 1.5f, 1.5f, 2, 2, 2, 2}},
      // 96 kHz: every other frame.
      {{0, 1, 2, 3, 4}, 1, 96000, {0, 0, 2, 2}},
      {{0.5f}, 0, 48000, {0.5f, 0.5f}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_stereo_48k(c.in, c.channels, c.rate), c.out) << c.channels << " " << c.rate;
  }
  // 44.1 kHz: floor(F / (44,100 / 48,000)) frames, in double precision.
  EXPECT_EQ(to_stereo_48k(std::vector<float>(2 * 441, 0.0f), 2, 44100).size(), 2u * 480u);
  EXPECT_EQ(to_stereo_48k(std::vector<float>(2 * 1000, 0.0f), 2, 44100).size(),
            2u * static_cast<std::size_t>(std::floor(1000.0 / (44100.0 / 48000.0))));
}

TEST(SamplerMediaMessages, TrailingWhiteSpaceIsRemoved) {
  EXPECT_EQ(media_message({1, "The parameter is incorrect.\r\n"}), "The parameter is incorrect.");
  EXPECT_EQ(media_message({1, " \t\v\f"}), "");
  EXPECT_EQ(unsupported_format_text({1, "x \n"}), "unsupported audio format (x)");
  EXPECT_EQ(decode_error_text({1, "y"}), "decode error (y)");
}

TEST(SamplerPadConverter, BlocksOfAnySizeGiveTheWholeSourcesFrames) {
  // Blocks cut through frames and through the resampler's taps; every block size, rate and
  // layout gives the floats of the whole source converted at once.
  for (const std::uint32_t channels : {1u, 2u, 6u}) {
    for (const std::uint32_t rate : {8000u, 22050u, 44100u, 48000u, 96000u, 192000u}) {
      const std::vector<float> source = ramp(static_cast<std::uint16_t>(channels), 3001);
      const std::vector<float> whole = to_stereo_48k(source, channels, rate);
      for (const std::size_t block : {1u, 5u, 7u, 64u, 4096u}) {
        PadConverter converter(channels, rate);
        for (std::size_t at = 0; at < source.size(); at += block) {
          const std::size_t n = std::min(block, source.size() - at);
          converter.push(std::span<const float>(source).subspan(at, n));
        }
        EXPECT_EQ(converter.finish(), whole) << channels << " " << rate << " " << block;
      }
    }
  }
}

#ifndef _WIN32
TEST_F(SamplerDecodeFiles, TheReaderOpensOnlyRegularFilesAndNeverWaits) {
  // The reader's own check, for a path that changed after it was looked at: it neither blocks on
  // a pipe without a writer nor reads a device.
  ASSERT_EQ(::mkfifo(file("pipe.wav").c_str(), 0600), 0);
  for (const std::filesystem::path& p :
       {file("pipe.wav"), std::filesystem::path("/dev/zero"), std::filesystem::path("/dev/null")}) {
    auto opened = system_source_readers().open(p);
    ASSERT_FALSE(opened) << p;
    EXPECT_EQ(opened.error().message, "not a regular file") << p;
  }
  write_wav(file("real.wav"), 2, 48000, ramp(2, 480));
  auto real = system_source_readers().open(file("real.wav"));
  ASSERT_TRUE(real) << real.error().message;
  std::vector<float> got;
  ASSERT_TRUE((*real)->read_sample(got));
  EXPECT_EQ(got.size(), 960u);
  EXPECT_EQ(got, ramp(2, 480));
}
#endif

}  // namespace
}  // namespace quorvel::studio
