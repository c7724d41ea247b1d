// The simulated device set itself: its built-in endpoints, its JSON file form, sound-file capture
// signals, loopback capture, exclusive use, and its device calls as the stream threads make them.
// Linux only.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>

#include <sys/stat.h>

#include "quorvel/base/testing/fake_clock.hpp"
#include "quorvel/base/testing/temp_folder.hpp"
#include "quorvel/engine/asio.hpp"
#include "quorvel/engine/asio_sim.hpp"
#include "quorvel/engine/asio_stream.hpp"
#include "quorvel/engine/endpoints.hpp"
#include "quorvel/engine/sim_devices.hpp"
#include "quorvel/engine/wasapi.hpp"
#include "src/native/device_seam.hpp"
#include "tests/rt_probe.hpp"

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

// A started shared-mode client opened through the device calls, as a stream thread opens one.
struct SeamClient {
  std::unique_ptr<native::Event> event;
  std::unique_ptr<native::AudioClient> audio;
  std::unique_ptr<native::CaptureClient> capture;
  std::unique_ptr<native::RenderClient> render;
  std::uint32_t buffer_frames = 0;
  std::uint32_t channels = 0;
};

void open_started(const std::string& id, Direction direction, SeamClient& c) {
  native::DeviceSystem& system = native::device_system();
  std::unique_ptr<native::DeviceEnumerator> enumerator;
  ASSERT_EQ(system.create_enumerator(enumerator), native::s_ok);
  std::unique_ptr<native::Device> device;
  ASSERT_EQ(enumerator->get_device(std::u16string(id.begin(), id.end()), device), native::s_ok);
  ASSERT_EQ(device->activate_audio_client(c.audio), native::s_ok);
  std::optional<WaveFormat> mix;
  ASSERT_EQ(c.audio->get_mix_format(mix), native::s_ok);
  ASSERT_TRUE(mix);
  c.channels = mix->channels;
  ASSERT_EQ(
      c.audio->initialize(native::ShareMode::Shared, native::streamflags_eventcallback, 0, 0, *mix),
      native::s_ok);
  ASSERT_EQ(system.create_event(c.event), native::s_ok);
  ASSERT_EQ(c.audio->set_event_handle(*c.event), native::s_ok);
  ASSERT_EQ(c.audio->get_buffer_size(c.buffer_frames), native::s_ok);
  if (direction == Direction::Capture) {
    ASSERT_EQ(c.audio->get_capture_service(c.capture), native::s_ok);
  } else {
    ASSERT_EQ(c.audio->get_render_service(c.render), native::s_ok);
  }
  ASSERT_EQ(c.audio->start(), native::s_ok);
}

// One period of the calls the stream threads make: the render client fills all the room in its
// buffer with `value`, the capture client reads every waiting packet into `captured`, which has
// room reserved for them (both mix formats are F32).
void serve(SeamClient& render, SeamClient& capture, float value, std::vector<float>& captured) {
  std::uint32_t padding = 0;
  ASSERT_EQ(render.audio->get_current_padding(padding), native::s_ok);
  const std::uint32_t room = render.buffer_frames - padding;
  std::uint8_t* out = nullptr;
  ASSERT_EQ(render.render->get_buffer(room, out), native::s_ok);
  for (std::size_t i = 0; i < static_cast<std::size_t>(room) * render.channels; ++i)
    std::memcpy(out + 4 * i, &value, 4);
  ASSERT_EQ(render.render->release_buffer(room, 0), native::s_ok);
  captured.clear();
  std::uint32_t next = 0;
  while (capture.capture->get_next_packet_size(next) == native::s_ok && next != 0) {
    const std::uint8_t* data = nullptr;
    std::uint32_t frames = 0, flags = 0;
    std::uint64_t position = 0, qpc = 0;
    ASSERT_EQ(capture.capture->get_buffer(data, frames, flags, position, qpc), native::s_ok);
    const std::size_t at = captured.size();
    captured.resize(at + static_cast<std::size_t>(frames) * capture.channels);
    std::memcpy(captured.data() + at, data, 4 * (captured.size() - at));
    ASSERT_EQ(capture.capture->release_buffer(frames), native::s_ok);
  }
}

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

// Writes interleaved float samples as a 48 kHz sound file of `channels` channels (a float WAV
// unless told).
bool write_float_wav(const std::filesystem::path& path, int channels,
                     const std::vector<float>& samples,
                     int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) return false;
  const auto frames = static_cast<sf_count_t>(samples.size()) / channels;
  const bool written = sf_writef_float(f, samples.data(), frames) == frames;
  return sf_close(f) == 0 && written;
}

// The "asio" member of a device set file: the console's ASIO driver installed (switches in real
// time), its named input channels playing their signals as a stream of the driver captures them.
TEST_F(SimDevicesTest, DeviceSetFileBringsTheAsioDriver) {
  struct AsioBack {  // the driver as the other tests expect it, whatever happens here
    ~AsioBack() { sim::reset_asio(); }
  } back;
  const base::testing::TempFolder folder("quorvel-sim");
  const auto path = folder / "voice.wav";
  std::vector<float> ramp(2 * 4800);  // left i / 4800, right -i / 4800
  for (std::size_t i = 0; i < 4800; ++i) {
    ramp[2 * i] = static_cast<float>(i) / 4800.0f;
    ramp[2 * i + 1] = -ramp[2 * i];
  }
  ASSERT_TRUE(write_float_wav(path, 2, ramp));

  auto set = sim::parse_device_set(R"({"endpoints": [], "asio": {"inputs": [
      {"channel": "GoXLR-Chat R", "signal": {"kind": "File", "amplitude": 1, "path": ")" +
                                   path.native() + R"("}},
      {"channel": "GoXLR-Game L", "signal": {"kind": "Sine", "frequency": 1000,
                                             "amplitude": 0.25}}]}})");
  ASSERT_TRUE(set) << set.error();
  ASSERT_TRUE(set->asio_inputs);
  ASSERT_EQ(set->asio_inputs->size(), 2u);
  EXPECT_EQ((*set->asio_inputs)[0].channel, "GoXLR-Chat R");
  EXPECT_EQ((*set->asio_inputs)[0].signal.kind, sim::Signal::Kind::File);
  sim::registry_clear();
  sim::reset(*set);
  const auto drivers = list_asio_drivers();
  ASSERT_EQ(drivers.size(), 1u);
  EXPECT_EQ(drivers[0].name, "GoXLR ASIO Driver");

  sim::use_asio_real_time(false);  // the switches one by one, as this test runs them
  std::vector<float> captured;
  base::FakeClock still;
  auto streams = AsioStream::start(
      AsioRoute::make(std::string(sim::goxlr_asio_name), {"GoXLR-Chat R", "GoXLR-Game L"},
                      {"Chat L", "Chat R"}),
      StreamCallback::capture([&](const float* s, std::size_t n, const BlockInfo&) {
        captured.insert(captured.end(), s, s + n);
      }),
      StreamCallback::render(nullptr), std::nullopt, AsioStreamOptions{&still});
  ASSERT_TRUE(streams.has_value()) << streams.error().text();
  ASSERT_TRUE(sim::run_asio_switches(2));
  streams = std::unexpected(EngineError::thread_gone());
  ASSERT_EQ(captured.size(), 2u * 512u);
  for (std::size_t k = 0; k < 512; ++k) {
    // The file's right channel plays on the driver's right channel; Int32 samples round.
    ASSERT_NEAR(captured[2 * k], ramp[2 * k + 1], 1e-6) << k;
    const double sine = 0.25 * std::sin(2.0 * std::numbers::pi * 1000.0 * k / 48000.0);
    ASSERT_NEAR(captured[2 * k + 1], sine, 1e-6) << k;
  }
  EXPECT_FALSE(sim::parse_device_set(R"({"endpoints": []})")->asio_inputs);
}

TEST(SimDeviceSetFile, BadAsioMembersAreRefused) {
  struct Case {
    const char* asio;
    const char* error;
  };
  const Case cases[] = {
      {R"({"inputs": [{"channel": "GoXLR-Chat X"}]})", R"(asio: no input channel "GoXLR-Chat X")"},
      {R"({"inputs": [{"channel": "Chat L"}]})", R"(asio: no input channel "Chat L")"},
      {R"({"inputs": [{"channel": "GoXLR-Game L"}, {"channel": "GoXLR-Game L"}]})",
       R"(asio: input channel "GoXLR-Game L" given twice)"},
      {R"({"inputs": [{"chanel": "GoXLR-Game L"}]})", "unknown field `chanel`"},
      {R"({"input": []})", "unknown field `input`"},
      {R"({"inputs": [{"channel": "GoXLR-Game L", "signal": {"kind": "Noise"}}]})", "Noise"},
  };
  for (const Case& c : cases) {
    auto set = sim::parse_device_set(std::string(R"({"endpoints": [], "asio": )") + c.asio + "}");
    ASSERT_FALSE(set) << c.asio;
    EXPECT_NE(set.error().find(c.error), std::string::npos) << set.error();
  }
}

// A set file the simulation cannot use, or one whose signal files are no regular files, is
// refused at once with one error line, and the built-in set is used: a pipe would never be
// opened until someone writes to it, and /dev/zero never ends. A usable file is used, silently.
TEST(SimDeviceSetFile, StartsOnlyFromWhatItCanRead) {
  const base::testing::TempFolder folder("quorvel-sim");
  const auto fifo = folder / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto sound = folder / "voice.wav";
  ASSERT_TRUE(write_float_wav(sound, 1, std::vector<float>(480, 0.25f)));
  // A set file whose endpoint plays `signal_file` and whose ASIO input plays `asio_file`.
  const auto set_naming = [&folder](const std::string& name, const std::string& signal_file,
                                    const std::string& asio_file) {
    const auto path = folder / name;
    std::ofstream(path) << R"({"endpoints": [{"id": "{in}", "name": "In", "direction": "Capture",
        "signal": {"kind": "File", "path": ")"
                        << signal_file << R"("}}], "asio": {"inputs": [{"channel": "GoXLR-Chat L",
        "signal": {"kind": "File", "path": ")"
                        << asio_file << R"("}}]}})";
    return path.native();
  };
  struct Case {
    std::string path;
    std::string error;  // empty: the file's set is used
  };
  const std::string s = sound.native(), f = fifo.native(), d = folder.path().native();
  const Case cases[] = {
      {set_naming("good.json", s, s), ""},
      {f, "cannot read " + f + ": not a regular file: it is a pipe"},
      {"/dev/zero", "cannot read /dev/zero: not a regular file: it is a device"},
      {d, "cannot read " + d + ": "},
      {set_naming("pipe.json", f, s),
       d + "/pipe.json: signal file " + f + " is not a regular file"},
      {set_naming("folder.json", d, s),
       d + "/folder.json: signal file " + d + " is not a regular file"},
      {set_naming("asio.json", s, "/dev/zero"),
       d + "/asio.json: signal file /dev/zero is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ::testing::internal::CaptureStderr();
    const sim::DeviceSet set = sim::starting_device_set(c.path);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.error.empty()) {
      EXPECT_EQ(err, "");
      ASSERT_EQ(set.endpoints.size(), 1u);
      EXPECT_EQ(set.endpoints[0].signal.path, s);
      continue;
    }
    EXPECT_EQ(set, sim::default_device_set());
    EXPECT_EQ(std::ranges::count(err, '\n'), 1) << err;
    EXPECT_NE(err.find("simulated devices: " + c.error), std::string::npos) << err;
    EXPECT_NE(err.find("; using the built-in set"), std::string::npos) << err;
  }
}

// What the built-in set's Chat Mic captures over 200 ms of the device clock with `signal`.
std::vector<float> chat_mic_capture(const sim::Signal& signal) {
  auto chat_mic = find_endpoint(Direction::Capture, "Chat Mic");
  EXPECT_TRUE(chat_mic);
  if (!chat_mic) return {};
  auto set = sim::set_signal(chat_mic->id, signal);
  EXPECT_TRUE(set) << set.error();
  auto captured = std::make_shared<std::vector<float>>();
  auto s = WasapiStream::start(
      {chat_mic->id, PeriodPolicy::lowest(), Direction::Capture, false, StreamMode::Shared},
      StreamCallback::capture([captured](const float* x, std::size_t n, const BlockInfo&) {
        captured->insert(captured->end(), x, x + n);
      }));
  EXPECT_TRUE(s) << s.error().text();
  EXPECT_TRUE(sim::run_for(200ms));
  s = std::unexpected(EngineError::thread_gone());
  return std::move(*captured);
}

// The stereo capture of a mono `ramp` played once: the ramp in order on both channels (within
// `tolerance`), then silence.
void expect_played_once(const std::vector<float>& captured, const std::vector<float>& ramp,
                        float tolerance) {
  ASSERT_EQ(captured.size(), 2u * 9600u);
  std::size_t first = 0;  // the frame of ramp[1], the first sample that is not 0
  while (first < captured.size() / 2 && captured[first * 2] == 0.0f) ++first;
  ASSERT_GE(first, 1u);
  const std::size_t start = first - 1;
  ASSERT_LT(start + ramp.size() - 1, captured.size() / 2);
  for (std::size_t i = 0; i < ramp.size(); ++i) {
    ASSERT_NEAR(captured[(start + i) * 2], ramp[i], tolerance) << i;
    ASSERT_NEAR(captured[(start + i) * 2 + 1], ramp[i], tolerance) << i;
  }
  EXPECT_EQ(captured.back(), 0.0f);
}

// 4,800 frames rising from 0 to just under 1.
std::vector<float> capture_ramp() {
  std::vector<float> ramp(4800);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 4800.0f;
  return ramp;
}

TEST_F(SimDevicesTest, CaptureFromASoundFile) {
  const base::testing::TempFolder folder("quorvel-sim");
  const auto path = folder / "capture.wav";
  const std::vector<float> ramp = capture_ramp();
  ASSERT_TRUE(write_float_wav(path, 1, ramp));
  // The mono file plays on both channels, once, in order, then silence.
  expect_played_once(chat_mic_capture({sim::Signal::Kind::File, 0, 1.0, path.native(), false}),
                     ramp, 0.0f);
  auto chat_mic = find_endpoint(Direction::Capture, "Chat Mic");
  ASSERT_TRUE(chat_mic);
  EXPECT_FALSE(
      sim::set_signal(chat_mic->id, {sim::Signal::Kind::File, 0, 1.0, "/nonexistent.wav"}));
}

// A sound file's header only claims its length: a FLAC file of 4,800 frames whose header says
// 2^35 (128 GiB of samples) plays its 4,800 frames. A pipe or a device in a sound file's place is
// refused at once, never waited on or read without end.
TEST_F(SimDevicesTest, ASoundFileIsReadForWhatItHolds) {
  const base::testing::TempFolder folder("quorvel-sim");
  const auto path = folder / "claims.flac";
  const std::vector<float> ramp = capture_ramp();
  ASSERT_TRUE(write_float_wav(path, 1, ramp, SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
  {  // STREAMINFO's total: the low 36 bits of its bytes 10 to 17 (file bytes 18 to 25), after the
     // sample size's low four bits.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(21);
    char total[5] = {};
    file.read(total, 1);
    total[0] = static_cast<char>((total[0] & 0xF0) | 0x08);  // 2^35
    file.seekp(21);
    file.write(total, sizeof total);
  }
  SF_INFO info{};
  SNDFILE* claimed = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(claimed, nullptr);
  sf_close(claimed);
  ASSERT_EQ(info.frames, sf_count_t{1} << 35);
  ASSERT_EQ(info.channels, 1);
  expect_played_once(chat_mic_capture({sim::Signal::Kind::File, 0, 1.0, path.native(), false}),
                     ramp, 2.0f / 32768.0f);  // 16-bit samples

  const auto fifo = folder / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto chat_mic = find_endpoint(Direction::Capture, "Chat Mic");
  ASSERT_TRUE(chat_mic);
  for (const auto& [file, error] :
       {std::pair<std::string, std::string>{fifo.native(), "not a regular file: it is a pipe"},
        {"/dev/zero", "not a regular file: it is a device"}}) {
    auto refused = sim::set_signal(chat_mic->id, {sim::Signal::Kind::File, 0, 1.0, file});
    ASSERT_FALSE(refused) << file;
    EXPECT_EQ(refused.error(), error);
  }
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

// The voice path's steady periods, on the clock and in the calls the stream threads make, neither
// allocate nor free: a stream thread may catch the clock up itself, so both run on those threads.
TEST_F(SimDevicesTest, SteadyPeriodsNeitherAllocateNorFree) {
  auto chat_mic = find_endpoint(Direction::Capture, "Chat Mic");
  auto system = find_endpoint(Direction::Render, "System");
  ASSERT_TRUE(chat_mic && system);
  SeamClient mic, out;
  ASSERT_NO_FATAL_FAILURE(open_started(chat_mic->id, Direction::Capture, mic));
  ASSERT_NO_FATAL_FAILURE(open_started(system->id, Direction::Render, out));
  std::vector<float> captured;
  captured.reserve(static_cast<std::size_t>(mic.buffer_frames) * mic.channels);
  // The first periods make what the set keeps from then on.
  for (int i = 0; i < 5; ++i) {
    sim::advance(10ms);
    ASSERT_NO_FATAL_FAILURE(serve(out, mic, 0.25f, captured));
  }
  test::RtCounts counts;
  std::size_t frames = 0;
  {
    test::RtProbe probe;
    for (int i = 0; i < 200; ++i) {
      sim::advance(10ms);
      serve(out, mic, 0.25f, captured);
      frames += captured.size() / mic.channels;
    }
    counts = probe.counts();
  }
  EXPECT_EQ(counts.allocations, 0u);
  EXPECT_EQ(counts.frees, 0u);
  EXPECT_EQ(frames, 200u * 480u);
  const sim::Rendered played = sim::take_rendered(system->id);
  ASSERT_EQ(played.channels, 2u);
  ASSERT_GE(played.samples.size(), 200u * 480u * 2u);
  EXPECT_TRUE(std::all_of(played.samples.end() - 200 * 480 * 2, played.samples.end(),
                          [](float v) { return v == 0.25f; }));
}

// A Sine capture signal is amplitude x sin(2 pi f n / rate) of the device frame n on every channel,
// to within a float's rounding, period after period.
TEST_F(SimDevicesTest, SineCaptureFollowsItsFormula) {
  auto chat_mic = find_endpoint(Direction::Capture, "Chat Mic");
  ASSERT_TRUE(chat_mic);
  ASSERT_TRUE(sim::set_signal(chat_mic->id, {sim::Signal::Kind::Sine, 1234.5, 0.75, {}}));
  SeamClient mic;
  ASSERT_NO_FATAL_FAILURE(open_started(chat_mic->id, Direction::Capture, mic));
  ASSERT_EQ(mic.channels, 2u);
  double worst = 0.0;
  std::size_t checked = 0;
  for (int period = 0; period < 300; ++period) {
    sim::advance(10ms);
    // The packet of the period that has just passed ends at the frame before now.
    const std::int64_t end = sim::now().count() * 48000 / 1000000000;
    std::uint32_t next = 0;
    ASSERT_EQ(mic.capture->get_next_packet_size(next), native::s_ok);
    ASSERT_EQ(next, 480u);
    const std::uint8_t* data = nullptr;
    std::uint32_t frames = 0, flags = 0;
    std::uint64_t position = 0, qpc = 0;
    ASSERT_EQ(mic.capture->get_buffer(data, frames, flags, position, qpc), native::s_ok);
    for (std::uint32_t f = 0; f < frames; ++f) {
      const double n = static_cast<double>(end - frames + f);
      const double exact = 0.75 * std::sin(2.0 * std::numbers::pi * 1234.5 * n / 48000.0);
      for (std::uint32_t k = 0; k < 2; ++k) {
        float v = 0.0f;
        std::memcpy(&v, data + 4 * (2 * f + k), 4);
        worst = std::max(worst, std::fabs(v - exact));
        ++checked;
      }
    }
    ASSERT_EQ(mic.capture->release_buffer(frames), native::s_ok);
  }
  EXPECT_EQ(checked, 300u * 480u * 2u);
  // Within one float step at 0.5 to 1: rounding, where a frame of phase would be 0.12 off.
  EXPECT_LE(worst, 0x1p-24);
}

// A client opened before a reset and dropped after it leaves the clients of the new set as they
// are, though its place in the list of clients is taken by one of theirs.
TEST_F(SimDevicesTest, ClientDroppedAfterAResetLeavesTheNewClientsAlone) {
  auto open_mic = [](SeamClient& c) {
    auto chat_mic = find_endpoint(Direction::Capture, "Chat Mic");
    ASSERT_TRUE(chat_mic);
    open_started(chat_mic->id, Direction::Capture, c);
  };
  SeamClient before, after;
  ASSERT_NO_FATAL_FAILURE(open_mic(before));
  const std::size_t made = sim::clients().size();
  sim::reset();
  ASSERT_NO_FATAL_FAILURE(open_mic(after));
  ASSERT_EQ(sim::clients().size(), made);
  before = {};
  const std::vector<sim::ClientRecord> records = sim::clients();
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(records.back().started);
  EXPECT_FALSE(records.back().released);
}

}  // namespace
}  // namespace quorvel::engine
#endif
