#pragma once
// The graph build and what surrounds a run: the choice of the backend (the console's ASIO driver
// or two WASAPI endpoints), the build with its fallbacks, the capture of plug-in states into the
// rack, and the run report.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/base/clock.hpp"
#include "quorvel/engine/asio_driver.hpp"
#include "quorvel/engine/duplex.hpp"
#include "quorvel/engine/error.hpp"
#include "quorvel/studio/focus/neural_engine.hpp"
#include "quorvel/studio/focus/suppressor.hpp"
#include "quorvel/studio/plugins/plugins.hpp"
#include "quorvel/studio/session/graph.hpp"

namespace quorvel::studio {

// The endpoint-name suffix of the console's endpoints.
inline constexpr std::string_view goxlr_endpoint_suffix = " (TC-HELICON GoXLR)";
// The registry name of the console's ASIO driver.
inline constexpr std::string_view goxlr_asio_driver = engine::goxlr_asio_driver_name;
// The console's channels as the graph meters them, in the order of their 16 driver channels.
inline constexpr std::array<std::string_view, 8> console_channels = {
    "Mic", "LineIn", "Console", "System", "Game", "Chat", "Music", "Sample"};
// Plug-ins are activated at this rate, for blocks of up to this many frames.
inline constexpr double plugin_rate = 48000.0;
inline constexpr std::size_t plugin_max_block = 8192;
// Why plug-ins cannot run on an output at `rate`.
std::string rack_rate_text(std::uint32_t rate);
// A standard shared-mode stream configuration (no period requested) of an endpoint.
engine::StreamConfig shared_stream_config(std::string id, engine::Direction direction,
                                          bool loopback = false);
// 0 at -60 dB or below, else 10^(dB / 20): the monitor, listen and channel mix gains.
inline float floored_gain(float db) {
  return db <= -60.0f ? 0.0f : engine::gain_from_db(db);
}

// The driver's channels of the console's channels, left before right.
std::vector<std::string> console_driver_channels();

// The driver channel pair ("{} L", "{} R") of a console endpoint, capture or render.
std::optional<std::pair<std::string, std::string>> goxlr_asio_pair(std::string_view name,
                                                                   bool capture);

struct BackendChoice {
  engine::DuplexBackend backend;
  bool asio = false;
  std::shared_ptr<engine::AsioLevels> levels;  // ASIO: the route's 16 levels
  // The rate the voice output will run at: the driver's, or WASAPI's shared-mode 48 kHz.
  std::uint32_t rate = 48000;
  // ASIO: what the probe read from the driver; the voice path starts from it.
  std::optional<engine::AsioDriverInfo> probed;
};

// The console's ASIO driver when both devices are console endpoints with a pair and the driver
// is installed and answers (one probe, within `waits`; its answer goes with the choice); else
// the two WASAPI endpoints found by name.
std::expected<BackendChoice, engine::EngineError> choose_backend(const GraphConfig& config,
                                                                 engine::AsioWaits waits = {});

struct GraphServicesOptions {
  // The plug-ins a build may load (read once per build).
  std::function<std::vector<InstalledPlugin>()> installed = [] { return installed_plugins(); };
  const base::Clock* clock = &base::real_clock();
  engine::StreamWaits waits{};
  // How long the build's probe of the console's ASIO driver waits.
  engine::AsioWaits asio_waits{};
  // The neural stage of the noise suppression; empty: the program's built-in model.
  focus::NeuralEngineFactory focus_engine;
  // The noise suppression's recurrent suppressor; empty: RNNoise.
  focus::SuppressorSource focus_suppressor;
};

// The session's services over the real graph build.
std::unique_ptr<SessionServices> make_graph_services(GraphServicesOptions options = {});

// The run report's file for a start time: "session-{started}.json" in the "logs" folder, or the
// first of "session-{started}-1.json", "-2", … that does not exist yet; created exclusively.
// Returns the path written, or none when nothing could be written.
std::optional<std::filesystem::path> write_report_file(const SessionReport& report);

}  // namespace quorvel::studio
