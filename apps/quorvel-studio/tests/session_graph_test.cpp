// The graph build over the real plug-in rack and the simulated devices: the backend choice with
// the console's simulated ASIO driver, failing slots, the monitor fallback, the 48 kHz rule, the
// voice reaching the output through our VST3 gain and a Debian VST2 plug-in, parameters and main
// controls, state capture, rack changes and the run reports. Linux only: it drives the simulated
// device set.
#ifndef _WIN32
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <thread>

#include "focus_support.hpp"
#include "latency_probe.hpp"
#include "quorvel/base/base64.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/rack/instance.hpp"
#include "quorvel/rack/module.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/core/event_log.hpp"
#include "quorvel/studio/session/graph_build.hpp"
#include "quorvel/studio/session/status_lists.hpp"
#include "records_fixture.hpp"
#include "session_rig.hpp"

namespace quorvel::studio {
namespace {

using testing::chat_mic;
using testing::chat_out;

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace sim = engine::sim;

const std::filesystem::path comp_delay = "/usr/lib/vst/lsp-plugins/comp-delay-stereo.so";

// LSP's effects are shims of one core library, which allocates in its constructors and brings in
// drawing libraries this program does not link. Unloaded with the last effect, those libraries
// take the owners of their allocations with them, and the leak checker counts the allocations as
// ours: the core library is kept loaded for the rest of the test program once an LSP effect is
// used.
void keep_lsp_core_loaded(const std::filesystem::path& effect) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(effect.parent_path(), ec))
    if (base::path_to_utf8_lossy(e.path().filename()).starts_with("lsp-plugins-vst2-"))
      dlopen(e.path().c_str(), RTLD_NOW | RTLD_NODELETE);
}

RackSlot test_slot(const std::string& bundle, std::string state_b64 = {}) {
  auto module = rack::PluginModule::load(testing::test_bundle(bundle));
  EXPECT_TRUE(module) << bundle;
  RackSlot s;
  s.path = testing::test_bundle(bundle);
  s.cid = module ? (*module)->classes().front().cid : std::string();
  s.name = bundle;
  s.vendor = "Quorvel tests";
  s.state_b64 = std::move(state_b64);
  return s;
}

RackSlot vst2_slot(const std::filesystem::path& path) {
  keep_lsp_core_loaded(path);
  auto module = rack::PluginModule::load(path);
  EXPECT_TRUE(module) << path;
  RackSlot s;
  s.path = path;
  s.cid = module ? (*module)->classes().front().cid : std::string();
  s.name = base::path_to_utf8_lossy(path.stem());
  return s;
}

std::vector<InstalledPlugin> installed_rows(const std::vector<RackSlot>& slots) {
  std::vector<InstalledPlugin> rows;
  for (const RackSlot& s : slots)
    rows.push_back(InstalledPlugin{s.path, s.cid, s.name, "", "", ""});
  return rows;
}

// The state blob of our gain plug-in at a gain parameter value (the gain is twice the value).
std::string gain_state(double value) {
  std::vector<std::uint8_t> component(sizeof value);
  std::memcpy(component.data(), &value, sizeof value);
  return base::base64_encode(rack::encode_state_blob(component, {}));
}

GraphConfig config_for(std::string input, std::string output) {
  GraphConfig c;
  c.input = std::move(input);
  c.output = std::move(output);
  c.focus_on = std::make_shared<std::atomic<bool>>(false);
  c.focus_amount = std::make_shared<engine::AtomicF32>(1.0f);
  return c;
}

class SessionGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::reset_simulations();  // no ASIO driver unless a test installs it
  }
  void TearDown() override {
    sim::set_asio_input(nullptr);
    sim::reset_asio();
    sim::reset(sim::default_device_set());
  }
  std::unique_ptr<SessionServices> services(std::vector<RackSlot> allowed = {}) {
    GraphServicesOptions o;
    o.installed = [rows = installed_rows(allowed)] { return rows; };
    return make_graph_services(std::move(o));
  }
  testing::ScopedDataFolder folder_;
};

// ---- backend choice -----------------------------------------------------------------------------

TEST_F(SessionGraph, BackendChoiceTable) {
  struct Row {
    const char* what;
    std::string input, output;
    std::function<void()> driver;
    bool asio;
    std::vector<std::string> inputs, outputs;
  } rows[] = {
      {"console endpoints with the driver",
       chat_mic,
       chat_out,
       [] { sim::install_goxlr_asio_driver(); },
       true,
       {"Chat Mic Mix L", "Chat Mic Mix R"},
       {"Chat L", "Chat R"}},
      {"no driver installed", chat_mic, chat_out, [] {}, false, {}, {}},
      {"a driver name with a trailing space",
       chat_mic,
       chat_out,
       [] {
         sim::install_goxlr_asio_driver();
         sim::registry_delete_key(u"SOFTWARE\\ASIO\\GoXLR ASIO Driver");
         sim::registry_set_string(u"SOFTWARE\\ASIO\\GoXLR ASIO Driver ", u"CLSID",
                                  u"{00000000-0000-0000-0000-000000000000}");
       },
       false,
       {},
       {}},
      {"a driver that does not start",
       chat_mic,
       chat_out,
       [] {
         auto c = sim::goxlr_asio_config();
         c.init_ok = false;
         c.error_message = "no console";
         sim::install_goxlr_asio_driver(c);
       },
       false,
       {},
       {}},
      {"an ordinary microphone",
       "Microphone",
       chat_out,
       [] { sim::install_goxlr_asio_driver(); },
       false,
       {},
       {}},
      {"the sampler pair both ways",
       "Sample (TC-HELICON GoXLR)",
       "Sample (TC-HELICON GoXLR)",
       [] { sim::install_goxlr_asio_driver(); },
       true,
       {"Sample Source Mix L", "Sample Source Mix R"},
       {"Sample Source Mix L", "Sample Source Mix R"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    sim::registry_clear();
    r.driver();
    auto choice = choose_backend(config_for(r.input, r.output));
    ASSERT_TRUE(choice) << choice.error().text();
    EXPECT_EQ(choice->asio, r.asio);
    if (auto* route = std::get_if<engine::AsioRoute>(&choice->backend)) {
      EXPECT_EQ(route->driver, "GoXLR ASIO Driver");
      EXPECT_EQ(route->inputs, r.inputs);
      EXPECT_EQ(route->outputs, r.outputs);
      EXPECT_EQ(route->extra_inputs, sim::goxlr_console_channels());
      ASSERT_TRUE(route->levels);
      EXPECT_EQ(route->levels->size(), 16u);
      EXPECT_EQ(route->levels, choice->levels);
    } else {
      EXPECT_FALSE(r.asio);
      EXPECT_TRUE(std::holds_alternative<engine::WasapiBackend>(choice->backend));
    }
  }
  auto missing = choose_backend(config_for("Nope", chat_out));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "audio device not found: Capture \"Nope\"");
}

// ---- the build ----------------------------------------------------------------------------------

TEST_F(SessionGraph, FailingSlotsKeepTheirErrorsAndTheRunStarts) {
  StudioRack rack;
  RackSlot gain = test_slot("QvtGain");
  RackSlot damaged = test_slot("QvtGain", "@@not base64@@");
  RackSlot refused = test_slot("QvtNoState", gain_state(0.5));
  RackSlot no_activate = test_slot("QvtNoActivate");
  RackSlot stranger = test_slot("QvtMono");  // loads, but is not in the installed list
  rack.slots = {gain, damaged, refused, no_activate, stranger};
  auto s = services({gain, refused, no_activate});
  auto graph = s->build_graph(rack, config_for(chat_mic, chat_out));
  ASSERT_TRUE(graph) << graph.error().text();
  RunningGraph& g = **graph;
  ASSERT_EQ(g.slots.size(), 5u);
  EXPECT_EQ(g.slots[0], (SlotLink{true, 0}));
  for (std::size_t i = 1; i < 5; ++i) EXPECT_FALSE(g.slots[i].loaded) << i;
  EXPECT_EQ(g.load_errors[0], std::nullopt);
  EXPECT_EQ(g.load_errors[1], "saved settings are damaged");
  EXPECT_THAT(*g.load_errors[2], HasSubstr("setState rejected"));
  EXPECT_THAT(*g.load_errors[3], HasSubstr("setActive failed"));
  EXPECT_EQ(g.load_errors[4], "plug-in not installed");
  EXPECT_EQ(g.instances.size(), 1u);
  EXPECT_EQ(g.report.plugins, (std::vector<std::string>{"Qvt Gain"}));
  EXPECT_EQ(g.controls.size(), 1u);
  EXPECT_FALSE(g.asio_channels);
  s->write_session_report(std::move(*graph), "stop");
}

TEST_F(SessionGraph, MonitorRules) {
  StudioRack rack;
  auto s = services();
  // The monitor on the voice output itself: nothing extra, no note.
  GraphConfig same = config_for(chat_mic, chat_out);
  same.monitor = chat_out;
  auto g1 = s->build_graph(rack, same);
  ASSERT_TRUE(g1);
  EXPECT_EQ((*g1)->duplex.monitor(), nullptr);
  EXPECT_FALSE((*g1)->monitor_note);
  s->write_session_report(std::move(*g1), "stop");

  // A monitor that does not exist: the run starts with the note.
  GraphConfig missing = config_for(chat_mic, chat_out);
  missing.monitor = "Nowhere";
  auto g2 = s->build_graph(rack, missing);
  ASSERT_TRUE(g2);
  EXPECT_EQ((*g2)->monitor_note, "audio device not found: Render \"Nowhere\"");
  s->write_session_report(std::move(*g2), "stop");

  // A monitor that fails to open: rebuilt without it, noted, and kept for the next rebuild.
  auto speakers = engine::find_endpoint(engine::Direction::Render, "Speakers");
  ASSERT_TRUE(speakers);
  sim::Fault fault;
  fault.call = sim::SimCall::Initialize;
  fault.endpoint_id = speakers->id;
  sim::inject(fault);
  GraphConfig failing = config_for(chat_mic, chat_out);
  failing.monitor = "Speakers";
  auto g3 = s->build_graph(rack, failing);
  ASSERT_TRUE(g3);
  EXPECT_EQ((*g3)->duplex.monitor(), nullptr);
  ASSERT_TRUE((*g3)->monitor_note);
  EXPECT_THAT(*(*g3)->monitor_note, HasSubstr("WASAPI: "));
  EXPECT_EQ((*g3)->config.monitor, "Speakers");
  s->write_session_report(std::move(*g3), "stop");
}

TEST_F(SessionGraph, AnOutputAt44100HzRunsOnlyWithoutMainRackPlugins) {
  auto config = sim::goxlr_asio_config();
  config.sample_rate = 44100.0;
  sim::install_goxlr_asio_driver(config);
  sim::use_asio_real_time(true);
  RackSlot gain = test_slot("QvtGain");
  auto s = services({gain});
  StudioRack with;
  with.slots = {gain};
  auto refused = s->build_graph(with, config_for(chat_mic, chat_out));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "the output runs at 44100 Hz; VESKO DUO Rack currently needs 48000 Hz");
  auto plain = s->build_graph(StudioRack{}, config_for(chat_mic, chat_out));
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ((*plain)->duplex.rate(), 44100u);
  ASSERT_TRUE((*plain)->asio_channels);
  EXPECT_EQ((*plain)->asio_channels->names.front(), "Mic");
  s->write_session_report(std::move(*plain), "stop");
}

// ---- the voice through the rack -----------------------------------------------------------------

float tail_peak(const std::vector<float>& samples, std::size_t n) {
  float peak = 0.0f;
  for (std::size_t i = samples.size() > n ? samples.size() - n : 0; i < samples.size(); ++i)
    peak = std::max(peak, std::fabs(samples[i]));
  return peak;
}

TEST_F(SessionGraph, TheVoiceReachesTheOutputThroughTheRackOverWasapiAndAsio) {
  RackSlot gain = test_slot("QvtGain", gain_state(0.25));  // gain 0.5
  RackSlot delay = vst2_slot(comp_delay);
  StudioRack rack;
  rack.slots = {gain, delay};
  auto s = services({gain, delay});

  // WASAPI: the console's endpoints without the driver.
  sim::use_manual_clock();
  auto mic = engine::find_endpoint(engine::Direction::Capture, chat_mic);
  auto out = engine::find_endpoint(engine::Direction::Render, chat_out);
  ASSERT_TRUE(mic && out);
  ASSERT_TRUE(sim::set_signal(mic->id, {sim::Signal::Kind::Sine, 1000.0, 0.5, {}}));
  auto graph = s->build_graph(rack, config_for(chat_mic, chat_out));
  ASSERT_TRUE(graph) << graph.error().text();
  EXPECT_EQ((*graph)->instances.size(), 2u);
  EXPECT_FALSE((*graph)->duplex.output().is_asio());
  (void)sim::take_rendered(out->id);
  ASSERT_TRUE(sim::run_for(400ms));
  const auto rendered = sim::take_rendered(out->id);
  EXPECT_NEAR(tail_peak(rendered.samples, 9600), 0.25f, 0.01f);
  s->write_session_report(std::move(*graph), "stop");

  // ASIO: the simulated console driver, the sixteen channel levels filled.
  sim::use_real_time_clock();
  sim::install_goxlr_asio_driver();
  sim::set_asio_input([](std::int32_t channel, std::uint64_t frame) {
    const float sine =
        std::sin(2.0f * 3.14159265f * 1000.0f * static_cast<float>(frame) / 48000.0f);
    if (channel == 18 || channel == 19) return 0.5f * sine;  // Chat Mic Mix
    return channel == 8 ? 0.5f : 0.0f;                       // GoXLR-Game L
  });
  auto asio = s->build_graph(rack, config_for(chat_mic, chat_out));
  ASSERT_TRUE(asio) << asio.error().text();
  EXPECT_TRUE((*asio)->duplex.output().is_asio());
  (void)sim::take_asio_output(4);
  ASSERT_TRUE(sim::run_asio_switches(60));
  const auto chat_l = sim::take_asio_output(4);  // "Chat L"
  EXPECT_NEAR(tail_peak(chat_l, 4800), 0.25f, 0.01f);
  const auto meters = read_meters(**asio, base::Instant{});
  ASSERT_EQ(meters.asio_levels.size(), 16u);
  EXPECT_NEAR(meters.asio_levels[8], 0.5f, 1e-6f);
  s->write_session_report(std::move(*asio), "stop");
}

// The voice output over the simulated devices with the gains at the edge of what the commands
// take (+200 dB) and beyond, as a stored file or an inner caller could hand them on: every sample
// the render endpoint receives is finite, and a voice gain above 1 is limited. A sample that is
// not finite (here from a plug-in that writes NaN) is silence and counts as a glitch.
TEST_F(SessionGraph, TheVoiceOutputNeverCarriesASampleThatIsNotFinite) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto s = services();
  sim::use_manual_clock();
  auto mic = engine::find_endpoint(engine::Direction::Capture, chat_mic);
  auto out = engine::find_endpoint(engine::Direction::Render, chat_out);
  ASSERT_TRUE(mic && out);
  ASSERT_TRUE(sim::set_signal(mic->id, {sim::Signal::Kind::Sine, 1000.0, 0.5, {}}));
  struct Case {
    float gain_db;
    float input_gain_db;
    float live_gain_db;  // then set while running, as set_gain does
  };
  const Case cases[] = {{200.0f, 200.0f, 200.0f}, {771.0f, 0.0f, 1e30f}, {inf, inf, inf},
                        {0.0f, 800.0f, 0.0f},     {-inf, 0.0f, nan},     {nan, nan, 800.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.gain_db << " / " << c.input_gain_db << " / " << c.live_gain_db);
    GraphConfig config = config_for(chat_mic, chat_out);
    config.gain_db = c.gain_db;
    config.input_gain_db = c.input_gain_db;
    auto graph = s->build_graph(StudioRack{}, config);
    ASSERT_TRUE(graph) << graph.error().text();
    engine::DuplexShared& shared = *(*graph)->duplex.shared();
    (void)sim::take_rendered(out->id);
    for (const float gain_db : {c.gain_db, c.live_gain_db}) {
      shared.voice_gain.store(engine::gain_from_db(gain_db));
      ASSERT_TRUE(sim::run_for(200ms));
      const auto rendered = sim::take_rendered(out->id);
      ASSERT_FALSE(rendered.samples.empty());
      for (float v : rendered.samples) ASSERT_TRUE(std::isfinite(v));
      if (shared.voice_gain.load() > 1.0f) {
        EXPECT_LE(tail_peak(rendered.samples, 4800), 0.891f);
      }
    }
    EXPECT_EQ(shared.non_finite_blocks.load(), 0u);
    s->write_session_report(std::move(*graph), "stop");
  }

  // A voice hook that writes NaN: the output is silent, and every such block is a glitch.
  auto config = [](const std::string& id, engine::Direction d) {
    return engine::StreamConfig{id, engine::PeriodPolicy::lowest(), d, false,
                                engine::StreamMode::Shared};
  };
  auto poisoned = engine::Duplex::start(
      engine::WasapiBackend{config(mic->id, engine::Direction::Capture),
                            config(out->id, engine::Direction::Render)},
      0.0f, false, engine::ProcessHook::from([nan](float* x, std::size_t n, std::size_t) {
        std::fill_n(x, n, nan);
      }),
      {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(poisoned) << poisoned.error().text();
  (void)sim::take_rendered(out->id);
  ASSERT_TRUE(sim::run_for(200ms));
  const auto silent = sim::take_rendered(out->id);
  ASSERT_FALSE(silent.samples.empty());
  for (float v : silent.samples) ASSERT_EQ(v, 0.0f);
  EXPECT_GT(poisoned->shared()->non_finite_blocks.load(), 0u);
  EXPECT_GE(voice_glitches(*poisoned), poisoned->shared()->non_finite_blocks.load());
}

// Where the first sample above half of `level` lies, or -1.
long first_above(const std::vector<float>& samples, std::size_t channels, float level) {
  for (std::size_t i = 0; i < samples.size(); i += channels)
    if (std::fabs(samples[i]) > level / 2) return static_cast<long>(i / channels);
  return -1;
}

// The neural stage: a unity engine one hop behind, ready at once, counting the frames the
// worker hands it.
class CountingEngine final : public focus::NeuralEngine {
 public:
  explicit CountingEngine(std::shared_ptr<std::atomic<int>> frames) : frames_(std::move(frames)) {}
  std::size_t hop_size() const override { return inner_.hop_size(); }
  std::expected<float, std::string> process_frame(std::span<const float> in,
                                                  std::span<float> out) override {
    frames_->fetch_add(1);
    return inner_.process_frame(in, out);
  }

 private:
  std::shared_ptr<std::atomic<int>> frames_;
  focus_test::OneHopEngine inner_;
};

// The lag of the whole path is the same on every start (the hand-stepped device clock serves the
// capture of an instant before its render), so two runs, without and with the noise suppression,
// show the stage's own delay. At amount 0 the voice is the dry signal alone, so the lag is exact
// whether or not the worker answered every frame in time.
TEST_F(SessionGraph, TheNoiseSuppressionAtAmountZeroDelaysTheVoiceByExactly1440Samples) {
  // A click in silence, played once by the console's microphone.
  const auto click = folder_.root() / "click.wav";
  {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(click.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> frames(2 * 24000, 0.0f);
    frames[2 * 4800] = frames[2 * 4800 + 1] = 0.5f;
    sf_writef_float(f, frames.data(), 24000);
    sf_close(f);
  }
  RackSlot gain = test_slot("QvtGain");  // unity
  StudioRack rack;
  rack.slots = {gain};
  auto worker_frames = std::make_shared<std::atomic<int>>(0);
  GraphServicesOptions options;
  options.installed = [rows = installed_rows({gain})] { return rows; };
  options.focus_engine = [worker_frames] {
    return std::expected<std::unique_ptr<focus::NeuralEngine>, std::string>(
        std::make_unique<CountingEngine>(worker_frames));
  };
  auto s = make_graph_services(std::move(options));
  sim::use_manual_clock();
  auto out = engine::find_endpoint(engine::Direction::Render, chat_out);
  auto mic = engine::find_endpoint(engine::Direction::Capture, chat_mic);
  ASSERT_TRUE(out && mic);
  const auto position = [&](bool focus_on) {
    EXPECT_TRUE(
        sim::set_signal(mic->id, {sim::Signal::Kind::File, 0.0, 1.0, click.native(), false}));
    GraphConfig config = config_for(chat_mic, chat_out);
    config.focus_on->store(focus_on);
    config.focus_amount->store(0.0f);
    auto graph = s->build_graph(rack, config);
    EXPECT_TRUE(graph);
    if (!graph) return -1L;
    // At amount 0 the rendered voice does not depend on when the worker becomes ready.
    (void)sim::take_rendered(out->id);
    EXPECT_TRUE(sim::run_for(300ms));
    const auto rendered = sim::take_rendered(out->id);
    if (focus_on) {
      // The run goes on until the worker has taken part (it loads its engine on its own thread).
      const int before = worker_frames->load();
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (worker_frames->load() == before && std::chrono::steady_clock::now() < until)
        EXPECT_TRUE(sim::run_for(20ms));
      EXPECT_GT(worker_frames->load(), before) << "the worker never answered a frame";
    }
    s->write_session_report(std::move(*graph), "stop");
    return first_above(rendered.samples, rendered.channels, 0.5f);
  };
  const long dry = position(false);
  ASSERT_GE(dry, 0);
  EXPECT_EQ(position(false), dry);  // the same lag on every start
  for (int run = 0; run < 2; ++run) EXPECT_EQ(position(true) - dry, 1440) << run;
  // The neural stage took part: the run's line counts the frames sent to the worker.
  const std::string events = testing::read_file(event_log_path());
  const auto line = events.rfind("RU Zudez: ");
  ASSERT_NE(line, std::string::npos);
  unsigned late = 0;
  unsigned sent = 0;
  ASSERT_EQ(std::sscanf(events.c_str() + line, "RU Zudez: %u of %u frames late", &late, &sent), 2);
  EXPECT_GT(sent, 0u);
}

// The latency the status gives the page (ring_ms + plugin_latency_ms) is what a click takes from
// the microphone to the voice output, within one period of the output: over WASAPI with RU Zudez
// off and on and with a plug-in that reports 128 samples, and over the console's ASIO driver
// (which plays out the input and output latencies it reports) with RU Zudez off and on.
TEST_F(SessionGraph, TheStatusLatencyIsTheMeasuredOne) {
  using latency_probe::Case;
  struct Row {
    const char* what;
    Case c;
  } rows[] = {
      {"WASAPI", Case{}},
      {"WASAPI, RU Zudez on", Case{.focus_on = true}},
      {"WASAPI, a 128-sample plug-in", Case{.plugin_128 = true}},
      {"ASIO", Case{.asio = true}},
      {"ASIO, RU Zudez on", Case{.asio = true, .focus_on = true}},
  };
  std::vector<double> measured;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string error;
    const auto m = latency_probe::measure(r.c, error);
    ASSERT_TRUE(m) << error;
    EXPECT_GT(m->period_ms, 0.0);
    EXPECT_LE(std::abs(m->status_ms - m->measured_ms), m->period_ms)
        << "status " << m->status_ms << " ms, measured " << m->measured_ms << " ms";
    measured.push_back(m->measured_ms);
  }
  // RU Zudez adds its three frames on both backends; the plug-in its 128 samples.
  EXPECT_NEAR(measured[1] - measured[0], 30.0, 1e-9);
  EXPECT_NEAR(measured[2] - measured[0], 128.0 / 48.0, 1e-9);
  EXPECT_NEAR(measured[4] - measured[3], 30.0, 1e-9);
}

// When no suppressor state can be made, the voice still passes, at the default strength (where
// the gate alone would let it through) and three frames late as ever, and the graph says why.
TEST_F(SessionGraph, WithoutASuppressorStateTheVoicePassesAndTheGraphSaysWhy) {
  using latency_probe::Case;
  std::string error;
  // With its state, the stage shuts a lone click out at that strength: it is no speech.
  const auto filtered = latency_probe::measure(Case{.focus_on = true, .focus_amount = 1.0f}, error);
  EXPECT_FALSE(filtered);
  EXPECT_EQ(error, "the click never reached the output");
  const auto unfiltered = latency_probe::measure(
      Case{.focus_on = true,
           .focus_amount = 1.0f,
           .suppressor =
               [] {
                 return std::expected<focus::SuppressorFactory, std::string>(
                     focus::SuppressorFactory([] { return std::unique_ptr<focus::Suppressor>(); }));
               }},
      error);
  ASSERT_TRUE(unfiltered) << error;
  EXPECT_EQ(unfiltered->focus_note,
            "RU Zudez passes the voice unfiltered: RNNoise could not make its state");
  const auto plain = latency_probe::measure(Case{}, error);
  ASSERT_TRUE(plain) << error;
  EXPECT_NEAR(unfiltered->measured_ms - plain->measured_ms, 30.0, 1e-9);
}

// ---- parameters through the session thread -----------------------------------------------------

class SessionParams : public SessionGraph {
 protected:
  // The session thread with the real graph work and these plug-ins installed.
  void start(StudioRack rack, std::vector<RackSlot> allowed) {
    testing::write_file(rack_json_path(), *rack.to_json());
    auto [tx, rx] = base::channel<SessionCommand>();
    auto shared = std::make_shared<Session::Shared>();
    session_ = std::make_shared<Session>(shared, std::move(tx));
    std::shared_ptr<SessionServices> s = services(std::move(allowed));
    thread_ = std::thread([rx = std::move(rx), shared, s]() mutable {
      run_session_thread(std::move(rx), shared, SessionRuntime{s, &base::real_clock()});
    });
  }
  void TearDown() override {
    session_.reset();
    if (thread_.joinable()) thread_.join();
    SessionGraph::TearDown();
  }
  std::expected<std::vector<Quick>, std::string> filter_params(std::uint64_t index) {
    auto a = session_->request<std::expected<std::vector<Quick>, std::string>>(
        [&](auto r) {
          return SessionCommand::FilterParams{std::move(r), std::nullopt, index};
        },
        20s, "the engine did not respond", base::real_clock());
    return a ? *a : std::unexpected(a.error());
  }
  std::expected<Quick, std::string> set_quick(std::uint64_t index, std::uint32_t id, double v) {
    auto a = session_->request<std::expected<Quick, std::string>>(
        [&](auto r) {
          return SessionCommand::SetQuick{std::move(r), std::nullopt, index, v, id};
        },
        20s, "the engine did not respond", base::real_clock());
    return a ? *a : std::unexpected(a.error());
  }
  StudioRack stored() { return *StudioRack::from_json(testing::read_file(rack_json_path())); }

  std::shared_ptr<Session> session_;
  std::thread thread_;
};

TEST_F(SessionParams, FilterParamsListsAdjustableParametersAndPicksTheMainControl) {
  RackSlot keys = test_slot("QvtKeys");
  RackSlot drive = test_slot("QvtDriveWet");
  RackSlot none = test_slot("QvtNoParams");
  RackSlot chosen = test_slot("QvtGain");
  chosen.quick = Quick{99, "Gone", 0.5, "x"};
  StudioRack rack;
  rack.slots = {keys, drive, none, chosen};
  rack.settings_v = 3;
  start(rack, {keys, drive, none, chosen});

  auto list = filter_params(0);
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> titles;
  for (const Quick& q : *list) titles.push_back(q.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Output Gain", "Threshold"}))
      << "hidden, bypass and read-only parameters are left out";
  EXPECT_EQ((*list)[0].text, "1.00 x") << "the plug-in's own text";
  EXPECT_EQ(stored().slots[0].quick->title, "Threshold") << "the keyword order decides";

  list = filter_params(1);
  ASSERT_TRUE(list);
  EXPECT_EQ(stored().slots[1].quick->title, "Wet Level") << "\"wet\" comes before \"drive\"";

  list = filter_params(2);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(stored().slots[2].quick) << "no parameters: no main control, rack.json written";

  list = filter_params(3);
  ASSERT_TRUE(list);
  EXPECT_EQ(stored().slots[3].quick->title, "Gone") << "an existing main control is kept";

  EXPECT_EQ(filter_params(4).error(), "no such filter");
}

TEST_F(SessionParams, SetQuickOnAStoppedRackChangesTheStoredState) {
  RackSlot gain = test_slot("QvtGain");
  RackSlot keys = test_slot("QvtKeys");
  StudioRack rack;
  rack.slots = {gain, keys};
  rack.settings_v = 3;
  start(rack, {gain, keys});

  auto q = set_quick(0, 0, 0.25);
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(*q, (Quick{0, "Gain", 0.25, "0.50 x"}));
  const StudioRack after = stored();
  EXPECT_EQ(after.slots[0].quick, q);
  EXPECT_EQ(after.slots[0].state_b64, gain_state(0.25));
  // A hidden parameter is accepted by id; an unknown one is not.
  auto hidden = set_quick(1, 5, 0.5);
  ASSERT_TRUE(hidden) << hidden.error();
  EXPECT_EQ(hidden->title, "Hidden Trim");
  EXPECT_EQ(set_quick(1, 77, 0.5).error(), "no such control");
  EXPECT_EQ(set_quick(7, 0, 0.5).error(), "no such filter");
  EXPECT_EQ(session_->status().slots[0].quick, q);
}

TEST_F(SessionParams, ARackChangeWhileRunningEndsTheRunAndStartsANewOne) {
  RackSlot no_state = test_slot("QvtNoState");
  StudioRack rack;
  rack.slots = {no_state};
  rack.settings_v = 3;
  start(rack, {no_state});
  auto started = testing::start_on_chat(*session_);
  ASSERT_TRUE(started);

  // Capture with a plug-in that gives no state: the old state stays, bypass is copied.
  auto snapshot = session_->rack_snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->slots[0].state_b64, "");

  StudioRack next = *snapshot;
  next.ai_focus_amount = 1.5f;
  ASSERT_TRUE(session_->replace_rack(next));
  const std::string events = testing::read_file(event_log_path());
  EXPECT_THAT(events, HasSubstr(" audio stopped (rack changed) after 0 s\n"));
  EXPECT_THAT(events, HasSubstr(" audio restarted (rack changed)\n"));
  const SessionStatus st = session_->status();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.ai_focus_amount, 1.5f);
  // Each run wrote its own report.
  std::size_t reports = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder_.data() / "logs"))
    if (base::path_to_utf8_lossy(e.path().filename()).starts_with("session-")) ++reports;
  EXPECT_EQ(reports, 1u) << "the first run's report; the second run still runs";
}

// ---- reports ------------------------------------------------------------------------------------

TEST_F(SessionGraph, ReportFilesNeverReplaceEachOther) {
  SessionReport r;
  r.started_unix = 1700000000;
  r.input = chat_mic;
  r.output = chat_out;
  r.seconds = 1.5;
  r.max_output_dbfs = std::numeric_limits<float>::infinity();
  r.ended_by = "stop";
  auto first = write_report_file(r);
  auto second = write_report_file(r);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->filename(), "session-1700000000.json");
  EXPECT_EQ(second->filename(), "session-1700000000-1.json");
  EXPECT_EQ(testing::read_file(*first),
            "{\n  \"started_unix\": 1700000000,\n  \"input\": \"" + chat_mic +
                "\",\n  \"output\": \"" + chat_out +
                "\",\n  \"plugins\": [],\n  \"seconds\": 1.5,\n  \"max_input_dbfs\": -120.0,\n"
                "  \"max_output_dbfs\": null,\n  \"active_input_seconds\": 0.0,\n"
                "  \"glitches\": 0,\n  \"mix_gaps\": 0,\n  \"plugin_errors\": 0,\n"
                "  \"gui_edits\": [],\n  \"ended_by\": \"stop\"\n}");
}

}  // namespace
}  // namespace quorvel::studio
#endif
