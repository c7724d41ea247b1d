// The whole mic → voice-output latency of a built graph on the simulated devices, measured by an
// impulse: a click played once by the console's microphone, found again in what the voice output
// played. Each configuration shows the measured figure ("measured_ms") beside the one the status
// gives the page ("status_ms" = ring_ms + plugin_latency_ms), and their difference
// ("unreported_ms": the capture and render periods and the noise suppression's fixed delay, which
// no status field carries). The device clocks are stepped by hand, so the figures are exact and the
// same on every run; the benchmark's time is only how long one measurement takes.
#ifndef _WIN32
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/engine/asio_sim.hpp"
#include "quorvel/engine/endpoints.hpp"
#include "quorvel/engine/sim_devices.hpp"
#include "quorvel/rack/module.hpp"
#include "quorvel/studio/session/graph_build.hpp"
#include "quorvel/studio/session/status_lists.hpp"
#include "tests/fixtures/core/scoped_data_folder.hpp"
#include "tests/focus_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quorvel;
using namespace quorvel::studio;
namespace sim = engine::sim;

const std::string chat_mic = "Chat Mic (TC-HELICON GoXLR)";
const std::string chat_out = "Chat (TC-HELICON GoXLR)";
// Where the click sits in what the microphone plays, in frames at 48 kHz.
constexpr long click_frame = 4800;

enum class Config { Plain, Focus, Latency128, Asio };

struct Measured {
  double measured_ms = 0.0;
  double status_ms = 0.0;
};

RackSlot bundle_slot(const std::string& bundle) {
  RackSlot s;
  s.path = std::filesystem::path(FOCUS_TEST_PLUGINS) / (bundle + ".vst3");
  if (auto module = rack::PluginModule::load(s.path)) s.cid = (*module)->classes().front().cid;
  s.name = bundle;
  return s;
}

GraphConfig console_config(bool focus_on) {
  GraphConfig c;
  c.input = chat_mic;
  c.output = chat_out;
  c.focus_on = std::make_shared<std::atomic<bool>>(focus_on);
  // At amount 0 the voice is the dry signal alone, delayed as the suppressed one would be.
  c.focus_amount = std::make_shared<engine::AtomicF32>(0.0f);
  return c;
}

long first_above(const std::vector<float>& samples, std::size_t channels, float level) {
  if (channels == 0) return -1;
  for (std::size_t i = 0; i < samples.size(); i += channels)
    if (std::fabs(samples[i]) > level) return static_cast<long>(i / channels);
  return -1;
}

void write_click(const std::filesystem::path& path) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) return;
  std::vector<float> frames(2 * 24000, 0.0f);
  frames[2 * click_frame] = frames[2 * click_frame + 1] = 0.5f;
  sf_writef_float(f, frames.data(), 24000);
  sf_close(f);
}

// What the status would show for this graph: the ring's target fill and the plug-ins' latency.
double status_latency_ms(RunningGraph& graph) {
  const MeterReadings readings = read_meters(graph, base::real_clock().now());
  const double ring_ms = readings.rate == 0 ? 0.0
                                            : static_cast<double>(readings.ring_target_frames) *
                                                  1000.0 / static_cast<double>(readings.rate);
  return ring_ms + plugin_latency_ms(graph);
}

std::optional<std::int32_t> channel_index(const std::vector<sim::SimAsioChannel>& channels,
                                          const std::string& name) {
  for (std::size_t i = 0; i < channels.size(); ++i)
    if (channels[i].name == name) return static_cast<std::int32_t>(i);
  return std::nullopt;
}

std::optional<Measured> measure(Config config, std::string& error) {
  testing::ScopedDataFolder folder;
  sim::reset(sim::default_device_set());
  sim::reset_asio();
  sim::registry_clear();
  sim::use_manual_clock();

  StudioRack rack;
  if (config == Config::Latency128) rack.slots = {bundle_slot("QvtLatency")};
  GraphServicesOptions options;
  options.installed = [slots = rack.slots] {
    std::vector<InstalledPlugin> rows;
    for (const RackSlot& s : slots)
      rows.push_back(InstalledPlugin{s.path, s.cid, s.name, "", "", ""});
    return rows;
  };
  options.focus_engine = [] {
    return std::expected<std::unique_ptr<focus::NeuralEngine>, std::string>(
        std::make_unique<focus_test::OneHopEngine>());
  };
  auto services = make_graph_services(std::move(options));

  if (config == Config::Asio) {
    const sim::SimAsioConfig driver = sim::goxlr_asio_config();
    sim::install_goxlr_asio_driver(driver);
    const auto in = channel_index(driver.inputs, "Chat Mic Mix L");
    const auto out = channel_index(driver.outputs, "Chat L");
    if (!in || !out) {
      error = "the console driver lacks its chat channels";
      return std::nullopt;
    }
    const std::int32_t in_right = *in + 1;
    sim::set_asio_input([left = *in, in_right](std::int32_t channel, std::uint64_t frame) {
      return (channel == left || channel == in_right) && frame == click_frame ? 0.5f : 0.0f;
    });
    auto graph = services->build_graph(rack, console_config(false));
    if (!graph) {
      error = graph.error().text();
      return std::nullopt;
    }
    Measured m;
    m.status_ms = status_latency_ms(**graph);
    (void)sim::take_asio_output(*out);
    sim::run_asio_switches(80);
    const std::vector<float> played = sim::take_asio_output(*out);
    services->write_session_report(std::move(*graph), "stop");
    sim::set_asio_input(nullptr);
    const long at = first_above(played, 1, 0.25f);
    if (at < 0) {
      error = "the click never reached the output";
      return std::nullopt;
    }
    m.measured_ms = static_cast<double>(at - click_frame) / 48.0;
    return m;
  }

  auto mic = engine::find_endpoint(engine::Direction::Capture, chat_mic);
  auto speaker = engine::find_endpoint(engine::Direction::Render, chat_out);
  if (!mic || !speaker) {
    error = "the simulated console endpoints are missing";
    return std::nullopt;
  }
  const auto click = folder.root() / "click.wav";
  write_click(click);
  sim::set_signal(mic->id, {sim::Signal::Kind::File, 0.0, 1.0, click.string(), false});
  auto graph = services->build_graph(rack, console_config(config == Config::Focus));
  if (!graph) {
    error = graph.error().text();
    return std::nullopt;
  }
  Measured m;
  m.status_ms = status_latency_ms(**graph);
  // The noise suppression's worker loads its engine before the device clock moves.
  if (config == Config::Focus) std::this_thread::sleep_for(200ms);
  (void)sim::take_rendered(speaker->id);
  (void)sim::run_for(400ms);
  const auto played = sim::take_rendered(speaker->id);
  services->write_session_report(std::move(*graph), "stop");
  const long at = first_above(played.samples, played.channels, 0.25f);
  if (at < 0) {
    error = "the click never reached the output";
    return std::nullopt;
  }
  m.measured_ms = static_cast<double>(at - click_frame) / 48.0;
  return m;
}

void BM_MicToVoiceOutputLatency(benchmark::State& state, Config config) {
  std::optional<Measured> m;
  std::string error;
  for (auto _ : state) m = measure(config, error);
  if (!m) {
    state.SkipWithError(error.c_str());
    return;
  }
  state.counters["measured_ms"] = m->measured_ms;
  state.counters["status_ms"] = m->status_ms;
  state.counters["unreported_ms"] = m->measured_ms - m->status_ms;
}

BENCHMARK_CAPTURE(BM_MicToVoiceOutputLatency, wasapi_focus_off, Config::Plain)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MicToVoiceOutputLatency, wasapi_focus_on, Config::Focus)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MicToVoiceOutputLatency, wasapi_plugin_128_samples, Config::Latency128)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MicToVoiceOutputLatency, asio_focus_off, Config::Asio)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
#endif
