// The simulated device set itself: its built-in endpoints, its JSON file form, sound-file capture
// signals, loopback capture and exclusive use. Linux only.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "quorvel/base/testing/temp_folder.hpp"
#include "quorvel/engine/endpoints.hpp"
#include "quorvel/engine/sim_devices.hpp"
#include "quorvel/engine/wasapi.hpp"

namespace quorvel::engine {
namespace {

using namespace std::chrono_literals;

class SimDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::use_manual_clock();
    sim::reset();
  }
};

TEST_F(SimDevicesTest, BuiltInSetHasTheConsoleAndAnOrdinaryDevice) {
  auto list = list_endpoints(true);
  ASSERT_TRUE(list);
  std::vector<std::string> render, capture;
  for (const auto& e : *list) {
    (e.direction == Direction::Render ? render : capture).push_back(e.name);
    EXPECT_TRUE(e.id.starts_with(e.direction == Direction::Render ? "{0.0.0.00000000}.{"
                                                                  : "{0.0.1.00000000}.{"))
        << e.id;
  }
  const std::string c = " (TC-HELICON GoXLR)";
  EXPECT_EQ(render,
            (std::vector<std::string>{"Speakers (High Definition Audio Device)", "System" + c,
                                      "Game" + c, "Chat" + c, "Music" + c, "Sample" + c}));
  EXPECT_EQ(capture, (std::vector<std::string>{"Microphone (High Definition Audio Device)",
                                               "Chat Mic" + c, "Sample" + c, "Stream Mix 1" + c}));
  auto mic = find_endpoint(Direction::Capture, "Microphone");
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->rate, 44100u);
  EXPECT_EQ(mic->channels, 1u);
  EXPECT_EQ(mic->format, FormatCode::of(SampleFormat::I16));
  EXPECT_FALSE(mic->engine_min_frames);
}

TEST_F(SimDevicesTest, DeviceSetFile) {
  auto set = sim::parse_device_set(R"({"endpoints": [
      {"id": "{a}", "name": "Out", "direction": "Render", "rate": 44100, "format": "I24",
       "exclusive_formats": ["I16"], "engine": null},
      {"id": "{b}", "name": "In", "direction": "Capture", "channels": 1,
       "signal": {"kind": "Sine", "frequency": 100}}]})");
  ASSERT_TRUE(set) << set.error();
  ASSERT_EQ(set->endpoints.size(), 2u);
  const auto& out = set->endpoints[0];
  EXPECT_EQ(out.mix.samples_per_sec, 44100u);
  EXPECT_EQ(classify_mix_format(out.mix).format, FormatCode::of(SampleFormat::I24));
  EXPECT_EQ(out.exclusive_formats, std::vector<SampleFormat>{SampleFormat::I16});
  EXPECT_FALSE(out.engine);
  EXPECT_EQ(out.default_period, 100000);
  const auto& in = set->endpoints[1];
  EXPECT_EQ(in.direction, Direction::Capture);
  EXPECT_EQ(in.mix.channels, 1);
  EXPECT_EQ(in.mix.channel_mask, 0x4u);
  EXPECT_EQ(in.signal.kind, sim::Signal::Kind::Sine);
  EXPECT_EQ(in.signal.frequency, 100.0);
  EXPECT_TRUE(in.engine);

  auto unknown = sim::parse_device_set(R"({"endpoints": [{"id": "x", "name": "y",
      "direction": "Render", "chanels": 2}]})");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("unknown field `chanels`"), std::string::npos) << unknown.error();
  auto missing = sim::parse_device_set(R"({"endpoints": [{"id": "x", "direction": "Render"}]})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("name"), std::string::npos) << missing.error();
  EXPECT_FALSE(sim::parse_device_set(R"({"endpoints": [{"id": "x", "name": "y",
      "direction": "Sideways"}]})"));
  EXPECT_FALSE(sim::parse_device_set(R"({"endpoints": [{"id": "x", "name": "y",
      "direction": "Render", "channels": 0}]})"));
  EXPECT_FALSE(sim::load_device_set("/nonexistent/devices.json"));
}

TEST_F(SimDevicesTest, CaptureFromASoundFile) {
  const base::testing::TempFolder folder("quorvel-sim");
  const auto path = folder / "capture.wav";
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  std::vector<float> ramp(4800);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 4800.0f;
  sf_writef_float(f, ramp.data(), static_cast<sf_count_t>(ramp.size()));
  sf_close(f);

  auto chat_mic = find_endpoint(Direction::Capture, "Chat Mic");
  ASSERT_TRUE(chat_mic);
  ASSERT_TRUE(
      sim::set_signal(chat_mic->id, {sim::Signal::Kind::File, 0, 1.0, path.string(), false}));
  auto captured = std::make_shared<std::vector<float>>();
  auto s = WasapiStream::start(
      {chat_mic->id, PeriodPolicy::lowest(), Direction::Capture, false, StreamMode::Shared},
      StreamCallback::capture([captured](const float* x, std::size_t n, const BlockInfo&) {
        captured->insert(captured->end(), x, x + n);
      }));
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE(sim::run_for(200ms));
  s = std::unexpected(EngineError::thread_gone());
  std::filesystem::remove(path);
  // The mono file plays on both channels, once, in order, then silence.
  ASSERT_EQ(captured->size(), 2u * 9600u);
  std::size_t first = 0;  // the frame of ramp[1], the first sample that is not 0
  while (first < captured->size() / 2 && (*captured)[first * 2] == 0.0f) ++first;
  ASSERT_GE(first, 1u);
  const std::size_t start = first - 1;
  ASSERT_LT(start + 4799, captured->size() / 2);
  for (std::size_t i = 0; i < 4800; ++i) {
    ASSERT_FLOAT_EQ((*captured)[(start + i) * 2], ramp[i]) << i;
    ASSERT_FLOAT_EQ((*captured)[(start + i) * 2 + 1], ramp[i]) << i;
  }
  EXPECT_EQ(captured->back(), 0.0f);
  EXPECT_FALSE(
      sim::set_signal(chat_mic->id, {sim::Signal::Kind::File, 0, 1.0, "/nonexistent.wav"}));
}

TEST_F(SimDevicesTest, LoopbackCapturesWhatTheEndpointPlays) {
  auto game = find_endpoint(Direction::Render, "Game");
  ASSERT_TRUE(game);
  StreamConfig play{game->id, PeriodPolicy::lowest(), Direction::Render, false, StreamMode::Shared};
  auto render = WasapiStream::start(
      play, StreamCallback::render(
                [](float* x, std::size_t n, const BlockInfo&) { std::fill(x, x + n, 0.375f); }));
  ASSERT_TRUE(render);
  StreamConfig loop = play;
  loop.direction = Direction::Capture;
  loop.loopback = true;
  auto peak = std::make_shared<std::atomic<float>>(0.0f);
  auto capture = WasapiStream::start(
      loop, StreamCallback::capture([peak](const float* x, std::size_t n, const BlockInfo&) {
        for (std::size_t i = 0; i < n; ++i) *peak = std::max(peak->load(), x[i]);
      }));
  ASSERT_TRUE(capture) << capture.error().text();
  ASSERT_TRUE(sim::run_for(100ms));
  EXPECT_EQ(peak->load(), 0.375f);
}

TEST_F(SimDevicesTest, RealTimeClockRunsByItself) {
  sim::use_real_time_clock(4.0);
  auto mic = find_endpoint(Direction::Capture, "Microphone");
  ASSERT_TRUE(mic);
  auto frames = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto s = WasapiStream::start(
      {mic->id, PeriodPolicy::lowest(), Direction::Capture, false, StreamMode::Shared},
      StreamCallback::capture([frames](const float*, std::size_t n, const BlockInfo& info) {
        *frames += n / info.channels;
      }));
  ASSERT_TRUE(s);
  const auto start = sim::now();
  for (int i = 0; i < 2000 && *frames < 4800; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(frames->load(), 4800u);
  EXPECT_GT(sim::now(), start);
  s = std::unexpected(EngineError::thread_gone());
  sim::use_manual_clock();
}

// The clock's thread sleeps until a period is due: a 10 ms stream wakes it about once per period
// (not every millisecond), and it runs under a name of its own rather than its starter's.
TEST_F(SimDevicesTest, RealTimeClockWakesOnlyForDuePeriods) {
  sim::use_real_time_clock(1.0);
  auto chat = find_endpoint(Direction::Capture, "Chat Mic");
  ASSERT_TRUE(chat);
  auto frames = std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::uint64_t woken_before = sim::clock_wakeups();
  auto s = WasapiStream::start(
      {chat->id, PeriodPolicy::lowest(), Direction::Capture, false, StreamMode::Shared},
      StreamCallback::capture([frames](const float*, std::size_t n, const BlockInfo& info) {
        *frames += n / info.channels;
      }));
  ASSERT_TRUE(s);
  ASSERT_EQ(s->info().period_frames, 480u);
  for (int i = 0; i < 2000 && *frames < 480u * 30; ++i) std::this_thread::sleep_for(5ms);
  const std::uint64_t periods = frames->load() / 480;
  const std::uint64_t woken = sim::clock_wakeups() - woken_before;
  s = std::unexpected(EngineError::thread_gone());
  sim::use_manual_clock();
  ASSERT_GE(periods, 30u);
  // About one wake-up per period; a loaded machine adds some (the stream thread's reads catch the
  // clock up late, and a wait may return early), up to a little over two per period in a full run
  // beside other work. A millisecond tick would be ten per period.
  EXPECT_LE(woken, 3 * periods + 3) << periods << " periods";

  bool named = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named = named || name == std::string("quorvel-sim-clock").substr(0, 15);
  }
  EXPECT_TRUE(named);
}

TEST_F(SimDevicesTest, ExclusiveUseRefusesOtherStreams) {
  auto speakers = find_endpoint(Direction::Render, "Speakers");
  ASSERT_TRUE(speakers);
  auto silent = [] { return StreamCallback::render([](float*, std::size_t, const BlockInfo&) {}); };
  auto exclusive = WasapiStream::start(
      {speakers->id, PeriodPolicy::requested(480), Direction::Render, false, StreamMode::Exclusive},
      silent());
  ASSERT_TRUE(exclusive) << exclusive.error().text();
  EXPECT_EQ(exclusive->info().buffer_frames, 480u);
  auto shared = WasapiStream::start(
      {speakers->id, PeriodPolicy::lowest(), Direction::Render, false, StreamMode::Shared},
      silent());
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error(), EngineError::device_in_use());
}

}  // namespace
}  // namespace quorvel::engine
#endif
