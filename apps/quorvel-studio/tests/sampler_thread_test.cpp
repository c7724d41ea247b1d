// The sampler thread on the simulated device set and a fake clock: start-up, assignments, playing
// into the device, output and volume, the light word, device loss, the idle close, replaced sounds
// and the two ways the thread ends. Linux only: the simulated device set stands in for the
// system's.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "quorvel/base/path_text.hpp"
#include "quorvel/studio/sampler/output.hpp"
#include "tests/fixtures/sampler/sampler_rig.hpp"

namespace quorvel::studio {
namespace {

using namespace std::chrono_literals;
using hal::PanelButton;
using testing::peak;
using testing::SamplerRig;

void write_config(SamplerRig& rig, const Config& c) {
  save_sampler_config(c, sampler_config_path(rig.folder.data()));
}

// A reader factory that holds every open until the test lets it go.
class GatedReaders final : public SourceReaderFactory {
 public:
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  mutable std::atomic<int> opens{0};
  MediaResult<std::unique_ptr<SourceReader>> open(const std::filesystem::path& p) const override {
    ++opens;
    opened.wait();
    return system_source_readers().open(p);
  }
};

TEST(SamplerThread, PadsAreDecodedBeforeTheFirstStatus) {
  SamplerRig rig;
  Config c;
  c.bank = 1;
  c.volume_db = -6.0f;
  c.pads[1][2] = rig.sound("horn.wav", 0.5f, 48000);
  c.pads[2][0] = rig.folder.root() / "gone.wav";
  write_config(rig, c);
  GatedReaders readers;
  rig.start(&readers);
  while (readers.opens.load() == 0) std::this_thread::yield();
  // Still decoding: the status holds its initial values and no light is on.
  EXPECT_EQ(rig.status(), SamplerStatus{});
  EXPECT_EQ(rig.lights->load(), 0u);
  readers.gate.set_value();
  ASSERT_TRUE(rig.clock.wait_for_sleepers(1));

  const SamplerStatus s = rig.status();
  ASSERT_EQ(s.pads.size(), 3u);
  EXPECT_EQ(s.bank, 1u);
  EXPECT_EQ(s.volume_db, -6.0f);
  EXPECT_EQ(s.output, "Sample (TC-HELICON GoXLR)");
  EXPECT_FALSE(s.output_open);
  EXPECT_EQ(s.folder, base::path_to_utf8_lossy(rig.folder.data() / "Sounds"));
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(rig.pad(s, 1, 2).name, "horn");
  EXPECT_EQ(rig.pad(s, 1, 2).path, base::path_to_utf8_lossy(*c.pads[1][2]));
  EXPECT_FLOAT_EQ(rig.pad(s, 1, 2).seconds, 1.0f);
  EXPECT_EQ(rig.pad(s, 2, 0).error, "file not found");
  EXPECT_EQ(rig.pad(s, 0, 0), PadStatus{});
  EXPECT_EQ(rig.lights->load(), (1u << 17) | (1u << 21));
}

TEST(SamplerThread, AssignSuccessFailureNoPathAndBankThree) {
  SamplerRig rig;
  rig.start();
  rig.sync();
  const auto first = rig.sound("first.wav", 0.25f, 4800);
  ASSERT_EQ(rig.assign(0, 1, first), AssignResult{});
  rig.sync();
  SamplerStatus s = rig.status();
  EXPECT_EQ(rig.pad(s, 0, 1).name, "first");
  EXPECT_FLOAT_EQ(rig.pad(s, 0, 1).seconds, 0.1f);
  EXPECT_EQ(rig.lights->load(), (1u << 16) | (1u << 20));
  const auto file = sampler_config_path(rig.folder.data());
  EXPECT_EQ(load_sampler_config(file).pads[0][1], first);
  const std::string saved = testing::read_file(file);

  // A file that cannot be decoded changes nothing: the pad keeps its sound, settings and status.
  testing::write_file(rig.folder.root() / "sounds" / "bad.wav", "not a sound");
  auto bad = rig.assign(0, 1, rig.folder.root() / "sounds" / "bad.wav");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Windows can't open this file as audio (")) << bad.error();
  EXPECT_EQ(rig.assign(0, 1, std::filesystem::path("relative.wav")),
            AssignResult(std::unexpected("the sound file must be on a local drive")));
  EXPECT_EQ(rig.assign(0, 1, std::filesystem::path("/tmp/\xff\xfe.wav")),
            AssignResult(std::unexpected("path contains invalid UTF-8 characters")));
  rig.sync();
  EXPECT_EQ(rig.status(), s);
  EXPECT_EQ(testing::read_file(file), saved);
  rig.send(SamplerCmd::Pad{0, 1});
  rig.sync();
  EXPECT_TRUE(rig.status().output_open) << "the kept sound still plays";
  EXPECT_EQ(rig.level(), 0.25f);

  // Bank 3 has no pads.
  EXPECT_EQ(rig.assign(3, 0, first), AssignResult(std::unexpected("no such pad")));
  EXPECT_EQ(rig.assign(0, 4, first), AssignResult(std::unexpected("no such pad")));

  // No path empties the pad, stops it, turns its light off and saves.
  ASSERT_EQ(rig.assign(0, 1, std::nullopt), AssignResult{});
  EXPECT_EQ(rig.level(), 0.0f);
  rig.sync();
  s = rig.status();
  EXPECT_EQ(rig.pad(s, 0, 1), PadStatus{});
  EXPECT_EQ(rig.lights->load(), 1u << 16);
  EXPECT_EQ(load_sampler_config(file).pads[0][1], std::nullopt);
}

TEST(SamplerThread, PlayingVolumeOutputAndErrors) {
  SamplerRig rig;
  rig.start();
  rig.sync();
  ASSERT_EQ(rig.assign(2, 0, rig.sound("tone.wav", 0.5f, 48000)), AssignResult{});
  // The page's pad command makes its bank current and plays into the default device.
  rig.send(SamplerCmd::Pad{2, 0});
  rig.sync();
  EXPECT_EQ(rig.status().bank, 2u);
  EXPECT_FLOAT_EQ(rig.level(), 0.5f);
  rig.sync();
  EXPECT_TRUE(rig.pad(rig.status(), 2, 0).playing);

  // -20 dB: a tenth of the level; the setting is saved.
  rig.send(SamplerCmd::Volume{-20.0f});
  rig.sync();
  EXPECT_NEAR(rig.level(), 0.05f, 1e-6f);
  EXPECT_EQ(load_sampler_config(sampler_config_path(rig.folder.data())).volume_db, -20.0f);
  rig.send(SamplerCmd::Volume{-80.0f});
  rig.sync();
  EXPECT_EQ(rig.status().volume_db, -60.0f);
  EXPECT_EQ(rig.level(), 0.0f);
  rig.send(SamplerCmd::Volume{0.0f});

  // A second press of a playing pad stops it.
  rig.send(SamplerCmd::Pad{2, 0});
  rig.sync();
  EXPECT_EQ(rig.level(), 0.0f);
  rig.sync();
  EXPECT_FALSE(rig.pad(rig.status(), 2, 0).playing);

  // An output that does not exist: closed, the error is published; a good press clears it.
  rig.send(SamplerCmd::Output{"Nowhere"});
  rig.sync();
  SamplerStatus s = rig.status();
  EXPECT_EQ(s.output, "Nowhere");
  EXPECT_FALSE(s.output_open);
  rig.send(SamplerCmd::Pad{2, 0});
  rig.sync();
  EXPECT_EQ(rig.status().error, "audio device not found: Render \"Nowhere\"");
  rig.send(SamplerCmd::StopAll{});  // a closed output: the error stays
  rig.sync();
  EXPECT_EQ(rig.status().error, "audio device not found: Render \"Nowhere\"");
  rig.send(SamplerCmd::Output{"Speakers"});
  rig.sync();
  EXPECT_EQ(rig.status().error, std::nullopt);
  rig.send(SamplerCmd::Pad{2, 0});
  rig.sync();
  s = rig.status();
  EXPECT_TRUE(s.output_open);
  EXPECT_EQ(s.error, std::nullopt);
  const std::string speakers = testing::sim_endpoint_id("Speakers (High Definition Audio Device)");
  engine::sim::run_for(40ms);
  (void)engine::sim::take_rendered(speakers);
  engine::sim::run_for(20ms);
  EXPECT_FLOAT_EQ(peak(engine::sim::take_rendered(speakers).samples), 0.5f);

  // A pad whose file failed reports itself; an empty or blank name is the default device.
  Config c = load_sampler_config(sampler_config_path(rig.folder.data()));
  EXPECT_EQ(c.output, "Speakers");
  rig.send(SamplerCmd::Output{"  "});
  rig.sync();
  EXPECT_EQ(rig.status().output, "Sample (TC-HELICON GoXLR)");
}

TEST(SamplerThread, FailedPadAtStartReportsItsError) {
  SamplerRig rig;
  Config c;
  c.pads[0][3] = rig.folder.root() / "missing.wav";
  write_config(rig, c);
  rig.start();
  rig.send(SamplerCmd::Button{PanelButton::SamplerBottomRight});
  rig.sync();
  EXPECT_EQ(rig.status().error, "Pad A4: file not found");
  EXPECT_FALSE(rig.status().output_open);
}

TEST(SamplerThread, LightWordTable) {
  SamplerRig rig;
  Config c;
  c.pads[0][0] = rig.sound("a.wav", 0.1f, 480);
  c.pads[2][1] = rig.folder.root() / "missing.wav";  // configured, not loaded: still lit
  c.pads[2][3] = rig.sound("b.wav", 0.1f, 480);
  write_config(rig, c);
  rig.start();
  struct Step {
    SamplerCmd::Button button;
    std::uint64_t bank;
    std::uint32_t lights;
  } steps[] = {
      {{PanelButton::SamplerSelectC}, 2, (1u << 18) | (1u << 20) | (1u << 22)},
      {{PanelButton::SamplerSelectB}, 1, 1u << 17},
      {{PanelButton::Fader1Mute}, 1, 1u << 17},  // other buttons do nothing
      {{PanelButton::SamplerSelectA}, 0, (1u << 16) | (1u << 19)},
  };
  for (const Step& st : steps) {
    rig.send(st.button);
    rig.sync();
    EXPECT_EQ(rig.status().bank, st.bank);
    EXPECT_EQ(rig.lights->load(), st.lights) << static_cast<int>(st.button.button);
  }
  // Bank 7 selects bank 2; a pad out of range changes nothing.
  rig.send(SamplerCmd::Bank{7});
  rig.send(SamplerCmd::Pad{1, 5});
  rig.sync();
  EXPECT_EQ(rig.status().bank, 2u);
  EXPECT_EQ(rig.lights->load(), (1u << 18) | (1u << 20) | (1u << 22));
  // The GoXLR worker may overwrite the word; the next turn restores it.
  rig.lights->store(0);
  rig.tick(50ms);
  EXPECT_EQ(rig.lights->load(), (1u << 18) | (1u << 20) | (1u << 22));
  EXPECT_EQ(sampler_lights(Config{}), 1u << 16);
}

TEST(SamplerThread, ConsolePadButtonsPlayAndClearStops) {
  SamplerRig rig;
  rig.start();
  rig.sync();
  ASSERT_EQ(rig.assign(1, 2, rig.sound("c.wav", 0.3f, 48000)), AssignResult{});
  rig.send(SamplerCmd::Button{PanelButton::SamplerSelectB});
  rig.send(SamplerCmd::Button{PanelButton::SamplerBottomLeft});
  rig.sync();
  EXPECT_FLOAT_EQ(rig.level(), 0.3f);
  rig.send(SamplerCmd::Button{PanelButton::SamplerClear});
  rig.sync();
  EXPECT_EQ(rig.level(), 0.0f);
  rig.sync();
  EXPECT_FALSE(rig.pad(rig.status(), 1, 2).playing);
  EXPECT_EQ(rig.status().error, std::nullopt);
}

TEST(SamplerThread, DeviceLossAndReopen) {
  SamplerRig rig;
  rig.start();
  rig.sync();
  ASSERT_EQ(rig.assign(0, 0, rig.sound("long.wav", 0.5f, 48000 * 5)), AssignResult{});
  rig.send(SamplerCmd::Pad{0, 0});
  rig.sync();
  rig.play_for(20ms);
  const auto endpoint = [&] {
    for (const auto& e : engine::sim::default_device_set().endpoints) {
      if (e.id == rig.sample_id) return e;
    }
    return engine::sim::SimEndpoint{};
  }();
  engine::sim::remove_endpoint(rig.sample_id);
  engine::sim::run_for(20ms);
  // The stream has ended: a later turn shows the output closed and the pad no longer playing. The
  // stream's own thread notices the loss in its own time, so the turns go on (a bounded wait) until
  // it has.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (rig.status().output_open && std::chrono::steady_clock::now() < give_up) {
    rig.tick(50ms);
    std::this_thread::sleep_for(1ms);
  }
  SamplerStatus s = rig.status();
  EXPECT_FALSE(s.output_open);
  EXPECT_FALSE(rig.pad(s, 0, 0).playing);
  // While it is gone a press reports it; once it is back the next press reopens the same name.
  rig.send(SamplerCmd::Pad{0, 0});
  rig.sync();
  EXPECT_EQ(rig.status().error, "audio device not found: Render \"Sample (TC-HELICON GoXLR)\"");
  engine::sim::add_endpoint(endpoint);
  rig.send(SamplerCmd::Pad{0, 0});
  rig.sync();
  EXPECT_TRUE(rig.status().output_open);
  EXPECT_EQ(rig.status().error, std::nullopt);
  EXPECT_FLOAT_EQ(rig.level(), 0.5f);
}

TEST(SamplerThread, SilentOutputClosesAfterMoreThanSixtySeconds) {
  SamplerRig rig;
  rig.start();
  rig.sync();
  ASSERT_EQ(rig.assign(0, 0, rig.sound("blip.wav", 0.5f, 4800)), AssignResult{});
  rig.send(SamplerCmd::Pad{0, 0});
  rig.sync();
  rig.play_for(50ms);
  rig.tick(1ms);  // a turn that sees the pad playing
  ASSERT_TRUE(rig.pad(rig.status(), 0, 0).playing);
  rig.play_for(200ms);  // the blip has ended
  rig.tick(50ms);       // this turn finds the output silent: the count starts
  ASSERT_TRUE(rig.status().output_open);
  rig.tick(30s);
  rig.tick(30s);
  EXPECT_TRUE(rig.status().output_open) << "exactly 60 s is not more than 60 s";
  rig.tick(1ms);
  EXPECT_FALSE(rig.status().output_open);
}

TEST(SamplerThread, ReplacedSoundsAreFreedAfterFiveSecondsUnderASteadyStreamOfCommands) {
  SamplerRig rig;
  rig.start();
  rig.sync();
  ASSERT_EQ(rig.assign(0, 0, rig.sound("one.wav", 0.5f, 480)), AssignResult{});
  ASSERT_EQ(rig.assign(0, 0, rig.sound("two.wav", 0.5f, 480)), AssignResult{});
  rig.sync();
  EXPECT_EQ(rig.retired.load(), 1u);
  // Commands keep arriving well within 50 ms of each other; the timers still run on elapsed time.
  for (int i = 0; i < 49; ++i) {
    rig.clock.advance(100ms);
    rig.send(SamplerCmd::Bank{0});
    rig.sync();
    ASSERT_EQ(rig.retired.load(), 1u) << "after " << (i + 1) * 100 << " ms";
  }
  rig.clock.advance(100ms);
  rig.send(SamplerCmd::Bank{0});
  rig.sync();
  EXPECT_EQ(rig.retired.load(), 0u);
}

TEST(SamplerThread, ShutdownSavesAndAClosedChannelDoesNot) {
  {
    SamplerRig rig;
    rig.start();
    rig.send(SamplerCmd::Bank{2});
    rig.sync();
    rig.shutdown();
    EXPECT_EQ(load_sampler_config(sampler_config_path(rig.folder.data())).bank, 2u);
  }
  {
    SamplerRig rig;
    rig.start();
    rig.send(SamplerCmd::Volume{-3.0f});
    rig.send(SamplerCmd::Bank{1});
    rig.sync();
    rig.sampler.reset();  // every sender gone
    rig.thread.join();
    const Config c = load_sampler_config(sampler_config_path(rig.folder.data()));
    EXPECT_EQ(c.volume_db, -3.0f);
    EXPECT_EQ(c.bank, 0u) << "the bank chosen since the last save is not kept";
  }
}

// A Unix socket bound at `path` for the test's life.
class BoundSocket {
 public:
  explicit BoundSocket(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& p = path.native();
    EXPECT_LT(p.size(), sizeof address.sun_path);
    std::copy(p.begin(), p.end(), address.sun_path);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  ~BoundSocket() { ::close(fd_); }

 private:
  int fd_;
};

TEST(SamplerThread, PipesDevicesAndSocketsChosenAsSoundsAreRefusedAndThePadsStillPlay) {
  SamplerRig rig;
  rig.start();
  rig.sync();
  const auto sounds = rig.folder.root() / "sounds";
  std::filesystem::create_directories(sounds);
  // A named pipe nobody writes to: opening it for reading in the usual way waits for a writer.
  ASSERT_EQ(::mkfifo((sounds / "pipe.wav").c_str(), 0600), 0);
  const BoundSocket socket(sounds / "socket.wav");
  for (const std::filesystem::path& p :
       {sounds / "pipe.wav", std::filesystem::path("/dev/null"), std::filesystem::path("/dev/zero"),
        sounds / "socket.wav"}) {
    EXPECT_EQ(rig.assign(1, 2, p), AssignResult(std::unexpected(std::string(not_regular_text))))
        << p;
  }
  // The thread is free: a sound still loads and plays.
  ASSERT_EQ(rig.assign(1, 2, rig.sound("after.wav", 0.5f, 48000)), AssignResult{});
  rig.send(SamplerCmd::Pad{1, 2});
  rig.sync();
  EXPECT_TRUE(rig.status().output_open);
  EXPECT_FLOAT_EQ(rig.level(), 0.5f);
}

}  // namespace
}  // namespace quorvel::studio
#endif
