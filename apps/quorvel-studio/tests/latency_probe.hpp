#pragma once
// The whole mic → voice-output latency of a graph built by the real graph build on the simulated
// devices, measured by an impulse: a click played once by the console's microphone (over WASAPI
// or the console's ASIO driver, which plays out the latencies it reports), found again in what
// the voice output played (at amount 0, or with the gate held open, the voice played does not
// depend on when the stage's worker becomes ready). Beside it, what a status tick of that graph
// gives the page (ring_ms + plugin_latency_ms) and the voice output's period. The device clocks are
// stepped by hand, so the figures are exact and the same on every run. Linux only (simulated
// devices).
#ifndef _WIN32
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/core/scoped_data_folder.hpp"
#include "focus_support.hpp"
#include "quorvel/engine/asio_sim.hpp"
#include "quorvel/engine/endpoints.hpp"
#include "quorvel/engine/sim_devices.hpp"
#include "quorvel/rack/module.hpp"
#include "quorvel/studio/session/graph_build.hpp"
#include "quorvel/studio/session/status_lists.hpp"

namespace latency_probe {

using namespace quorvel;
using namespace quorvel::studio;
namespace sim = engine::sim;

// The console's chat microphone and chat output, the endpoints the graph uses.
inline const std::string chat_mic = "Chat Mic (TC-HELICON GoXLR)";
inline const std::string chat_out = "Chat (TC-HELICON GoXLR)";

// Where the click sits in what the microphone plays, in frames at 48 kHz.
inline constexpr long click_frame = 4800;

struct Case {
  bool asio = false;
  bool focus_on = false;
  // At amount 0 the voice is the dry signal alone, delayed as the suppressed one would be.
  float focus_amount = 0.0f;
  bool plugin_128 = false;             // one plug-in that reports 128 samples of latency
  focus::SuppressorSource suppressor;  // empty: RNNoise
};

struct Measured {
  double measured_ms = 0.0;
  double status_ms = 0.0;  // ring_ms + plugin_latency_ms after a status tick
  double period_ms = 0.0;  // the voice output's
  std::optional<std::string> focus_note;
};

inline long first_above(const std::vector<float>& samples, std::size_t channels, float level) {
  if (channels == 0) return -1;
  for (std::size_t i = 0; i < samples.size(); i += channels)
    if (std::fabs(samples[i]) > level) return static_cast<long>(i / channels);
  return -1;
}

inline void write_click(const std::filesystem::path& path) {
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

inline double status_latency_ms(RunningGraph& graph) {
  SessionStatus status;
  status.plugin_latency_ms = plugin_latency_ms(graph);
  apply_meter_tick(status, graph.report, graph.marks, read_meters(graph, base::real_clock().now()));
  return status.ring_ms + status.plugin_latency_ms;
}

// A built graph and what its voice output played of the click.
struct Played {
  std::unique_ptr<RunningGraph> running;
  std::vector<float> samples;
  std::size_t channels = 1;
};

// The click played by the console's ASIO driver into its chat mic channels, and the driver's chat
// output channel after 80 buffer switches.
inline std::optional<Played> play_over_asio(SessionServices& services, const StudioRack& rack,
                                            const GraphConfig& config, std::string& error) {
  sim::SimAsioConfig driver = sim::goxlr_asio_config();
  driver.play_latencies = true;
  sim::install_goxlr_asio_driver(driver);
  std::optional<std::int32_t> in, out;
  for (std::size_t i = 0; i < driver.inputs.size(); ++i)
    if (driver.inputs[i].name == "Chat Mic Mix L") in = static_cast<std::int32_t>(i);
  for (std::size_t i = 0; i < driver.outputs.size(); ++i)
    if (driver.outputs[i].name == "Chat L") out = static_cast<std::int32_t>(i);
  if (!in || !out) {
    error = "the console driver lacks its chat channels";
    return std::nullopt;
  }
  sim::set_asio_input([left = *in](std::int32_t channel, std::uint64_t frame) {
    return (channel == left || channel == left + 1) && frame == click_frame ? 0.5f : 0.0f;
  });
  auto graph = services.build_graph(rack, config);
  if (!graph) {
    error = graph.error().text();
    sim::set_asio_input(nullptr);
    return std::nullopt;
  }
  Played p;
  p.running = std::move(*graph);
  (void)sim::take_asio_output(*out);
  sim::run_asio_switches(80);
  p.samples = sim::take_asio_output(*out);
  sim::set_asio_input(nullptr);
  return p;
}

// The click played as a file by the console's chat microphone endpoint, and what the chat
// endpoint rendered in 400 ms.
inline std::optional<Played> play_over_wasapi(SessionServices& services, const StudioRack& rack,
                                              const GraphConfig& config,
                                              const std::filesystem::path& folder,
                                              std::string& error) {
  using namespace std::chrono_literals;
  auto mic = engine::find_endpoint(engine::Direction::Capture, chat_mic);
  auto speaker = engine::find_endpoint(engine::Direction::Render, chat_out);
  if (!mic || !speaker) {
    error = "the simulated console endpoints are missing";
    return std::nullopt;
  }
  const auto click = folder / "click.wav";
  write_click(click);
  sim::set_signal(mic->id, {sim::Signal::Kind::File, 0.0, 1.0, click.native(), false});
  auto graph = services.build_graph(rack, config);
  if (!graph) {
    error = graph.error().text();
    return std::nullopt;
  }
  Played p;
  p.running = std::move(*graph);
  (void)sim::take_rendered(speaker->id);
  (void)sim::run_for(400ms);
  auto rendered = sim::take_rendered(speaker->id);
  p.samples = std::move(rendered.samples);
  p.channels = rendered.channels;
  return p;
}

inline std::optional<Measured> measure(const Case& c, std::string& error) {
  quorvel::studio::testing::ScopedDataFolder folder;
  sim::reset(sim::default_device_set());
  sim::reset_asio();
  sim::registry_clear();
  sim::use_manual_clock();

  StudioRack rack;
  if (c.plugin_128) {
    RackSlot s;
    s.path = std::filesystem::path(FOCUS_TEST_PLUGINS) / "QvtLatency.vst3";
    if (auto module = rack::PluginModule::load(s.path)) s.cid = (*module)->classes().front().cid;
    s.name = "QvtLatency";
    rack.slots = {s};
  }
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
  options.focus_suppressor = c.suppressor;
  auto services = make_graph_services(std::move(options));
  GraphConfig config;
  config.input = chat_mic;
  config.output = chat_out;
  config.focus_on = std::make_shared<std::atomic<bool>>(c.focus_on);
  config.focus_amount = std::make_shared<engine::AtomicF32>(c.focus_amount);

  const auto finish = [&](std::unique_ptr<RunningGraph> graph, Measured m,
                          const std::vector<float>& played,
                          std::size_t channels) -> std::optional<Measured> {
    services->write_session_report(std::move(graph), "stop");
    const long at = first_above(played, channels, 0.25f);
    if (at < 0) {
      error = "the click never reached the output";
      return std::nullopt;
    }
    m.measured_ms = static_cast<double>(at - click_frame) / 48.0;
    return m;
  };
  std::optional<Played> p = c.asio
                                ? play_over_asio(*services, rack, config, error)
                                : play_over_wasapi(*services, rack, config, folder.root(), error);
  if (!p) return std::nullopt;
  std::unique_ptr<RunningGraph> running = std::move(p->running);
  const std::vector<float>& played = p->samples;
  const std::size_t channels = p->channels;
  Measured m;
  m.status_ms = status_latency_ms(*running);
  const engine::StreamInfo& out = running->duplex.output().info();
  m.period_ms = out.rate == 0 ? 0.0 : out.period_frames * 1000.0 / out.rate;
  m.focus_note = running->focus_note;
  return finish(std::move(running), m, played, channels);
}

}  // namespace latency_probe
#endif
