#pragma once
// What one run of the voice path is made of, as the session thread owns it: the configuration a
// graph is built from, the running graph with its plug-in instances, channel mixes and report,
// and the idle plug-ins whose editors are open while no graph runs.
//
// The session thread reaches the graph build, the state capture, the run report and the idle
// plug-ins only through `SessionServices`, so the thread's own rules (commands, turns, status)
// run the same over the real graph and over a test double.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/base/clock.hpp"
#include "quorvel/base/json_fwd.hpp"
#include "quorvel/base/thread.hpp"
#include "quorvel/engine/asio_stream.hpp"
#include "quorvel/engine/duplex.hpp"
#include "quorvel/engine/volume.hpp"
#include "quorvel/rack/instance.hpp"
#include "quorvel/studio/records/rack.hpp"

namespace quorvel::rack {
class EditorWindow;
}
namespace quorvel::studio::focus {
class SuppressorSupply;
}

namespace quorvel::studio {

// An editor window slot of an instance: empty while no editor is open.
using EditorSlot = std::shared_ptr<rack::EditorWindow>;

// A boolean shared with the audio side.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
// A 32-bit float shared with the audio side.
using SharedF32 = std::shared_ptr<engine::AtomicF32>;

// What a graph is built from. Copying it copies the texts and the set and shares the two cells.
struct GraphConfig {
  std::string input;
  std::string output;
  SharedFlag focus_on;
  SharedF32 focus_amount;
  std::optional<std::string> monitor;
  std::optional<std::string> listen;
  // When present no channel mix is opened and each shows this text as its note.
  std::optional<std::string> mixes_off_note;
  std::set<std::string> muted_channels;
  float gain_db = 0.0f;
  float input_gain_db = 0.0f;
  float monitor_db = 0.0f;
  float listen_db = 0.0f;
  bool muted = false;
};

// One entry of a slot table: whether the stored slot loaded and, when it did, the position of
// its instance in the instance list.
struct SlotLink {
  bool loaded = false;
  std::size_t index = 0;
  friend bool operator==(const SlotLink&, const SlotLink&) = default;
};

// The statistics of one run, written as its report when the run ends.
struct SessionReport {
  std::uint64_t started_unix = 0;
  std::string input;
  std::string output;
  std::vector<std::string> plugins;
  double seconds = 0.0;
  float max_input_dbfs = -120.0f;
  float max_output_dbfs = -120.0f;
  double active_input_seconds = 0.0;
  std::uint64_t glitches = 0;
  std::uint64_t mix_gaps = 0;
  std::uint64_t plugin_errors = 0;
  std::vector<std::string> gui_edits;  // at most 500 "{class}: {edit}"
  std::string ended_by;

  static const base::json::Record& json_record();
};

// A dry/wet parameter to be set back to 1.0 once its instant has passed.
struct PendingReset {
  std::size_t instance = 0;
  std::uint32_t param = 0;
  base::Instant at{};
};

// The time marks of a run: its start (the end of the build), and the wall time and the process's
// CPU time at the last CPU figure.
struct RunMarks {
  base::Instant run_start{};
  base::Instant cpu_wall_mark{};
  std::chrono::nanoseconds cpu_time_mark{0};
};

// One channel mix inside the running graph.
struct MixRun {
  std::string name;
  std::vector<EditorSlot> editors;
  std::vector<rack::PluginInstance> instances;
  std::vector<std::shared_ptr<rack::ControlCell>> controls;
  std::vector<std::optional<std::string>> last_edits;
  std::vector<SlotLink> slots;
  std::vector<std::optional<std::string>> load_errors;
  std::optional<std::string> note;
  std::vector<SharedF32> levels;  // a host-mix cell for each dry/wet instance, else null
  std::vector<PendingReset> pending_resets;
  std::optional<engine::VolumeFollower> follower;
  std::optional<std::size_t> source;  // position of the channel's source in the voice path
  bool in_place = false;
};

// The eight console channels of an ASIO run and the route's level block (left and right of each
// channel in the same order).
struct AsioChannels {
  std::vector<std::string> names;
  std::shared_ptr<engine::AsioLevels> levels;
};

// One run's graph. The members are released in declaration order: the voice path stops before any
// plug-in instance goes away.
struct RunningGraph {
  explicit RunningGraph(engine::Duplex voice_path) : duplex(std::move(voice_path)) {}
  RunningGraph(const RunningGraph&) = delete;
  RunningGraph& operator=(const RunningGraph&) = delete;
  // The editor windows go first: each view is detached while its plug-in instance still exists.
  ~RunningGraph() {
    editors.clear();
    for (MixRun& run : mixes) run.editors.clear();
  }

  engine::Duplex duplex;
  // The noise suppression of the voice hook: its `focus_allowed` cell (cleared when the output
  // does not run at 48 kHz), the supply of fresh suppressor states that the session's turns
  // refill, and why it passes the voice unfiltered when it has no suppressor state.
  SharedFlag focus_allowed;
  std::shared_ptr<focus::SuppressorSupply> focus_supply;
  std::optional<std::string> focus_note;
  std::optional<AsioChannels> asio_channels;
  std::vector<MixRun> mixes;  // in channel-name order
  std::vector<EditorSlot> editors;
  std::vector<rack::PluginInstance> instances;  // the main rack's, in slot order
  std::vector<std::shared_ptr<rack::ControlCell>> controls;
  std::vector<std::uint32_t> latencies;  // each processor's latency after activation, in samples
  std::vector<std::optional<std::string>> last_edits;
  std::vector<SlotLink> slots;
  std::vector<std::optional<std::string>> load_errors;
  std::optional<std::string> monitor_note;
  GraphConfig config;
  SessionReport report;
  RunMarks marks;
  std::optional<base::Instant> unsaved_edit_since;
};

// A plug-in whose editor is open while no graph runs; at most one per main-rack slot. Its end
// (`end`, or the destructor) destroys the editor, then stops the audio in its order: the capture
// stream dropped, the stop flag set, the worker joined and its processor taken back and
// deactivated; then the instance is released.
struct IdlePlugin {
  IdlePlugin() = default;
  IdlePlugin(IdlePlugin&& other) noexcept;
  IdlePlugin& operator=(IdlePlugin&& other) noexcept;
  ~IdlePlugin();
  void end();

  std::optional<rack::PluginInstance> instance;
  EditorSlot editor;
  std::optional<engine::WasapiStream> capture;
  SharedFlag stop = std::make_shared<std::atomic<bool>>(false);
  // Input and output peaks of the worker's blocks, read by swapping in 0.
  std::shared_ptr<std::array<engine::AtomicF32, 2>> peaks =
      std::make_shared<std::array<engine::AtomicF32, 2>>();
  std::optional<base::Thread> worker;
  // Where the worker leaves the processor when it ends.
  std::shared_ptr<std::optional<rack::PluginProcessor>> returned;
  bool has_input = false;
  std::optional<std::string> last_edit;
  std::optional<base::Instant> unsaved_edit_since;
  std::size_t slot_index = 0;
};

// Writes an idle plug-in's current state into its slot of the main rack (the old state stays, with
// a warning, when the plug-in gives none) and clears its unsaved-edit mark.
void store_idle_state(IdlePlugin& idle, std::vector<RackSlot>& slots);

// A build failure: its message and the causes under it.
struct BuildError {
  std::string message;
  std::vector<std::string> causes;
  // The message followed by each cause, each after ": ".
  std::string text() const;
};

// What the session thread asks of the graph and plug-in work.
class SessionServices {
 public:
  virtual ~SessionServices() = default;
  // Builds and starts a graph from the rack and the configuration.
  virtual std::expected<std::unique_ptr<RunningGraph>, BuildError> build_graph(
      const StudioRack& rack, const GraphConfig& config) = 0;
  // Copies every instance's state and bypass into the rack, clears the graph's unsaved-edit mark
  // and writes rack.json.
  virtual void capture_states(RunningGraph& graph, StudioRack& rack) = 0;
  // Ends the run: the graph's report with `ended_by` is written and the graph released.
  virtual void write_session_report(std::unique_ptr<RunningGraph> graph,
                                    std::string_view ended_by) = 0;
  // Stores every idle plug-in's state into the rack and closes it (rack.json written when there
  // was any); the slot indices whose editors were open, in order.
  virtual std::vector<std::size_t> close_idle_plugins(std::vector<IdlePlugin>& idle,
                                                      StudioRack& rack) = 0;
  // A short-lived instance of a stored slot with its saved state (not activated), when its
  // plug-in may be loaded; else the error's full text.
  virtual std::expected<rack::PluginInstance, std::string> instantiate(const RackSlot& slot) = 0;
  // True when the slot's (path, class id) is in the installed list (canonical paths).
  virtual bool is_installed(const RackSlot& slot) = 0;
  // Opens the editor of the main-rack instance of slot `slot` in the graph; false when it cannot.
  virtual bool reopen_editor(RunningGraph& graph, std::size_t slot) = 0;
  // The editor work of a running turn: edits taken and recorded for the main rack and the
  // channel chains, closed editor windows destroyed.
  virtual void running_editor_turn(RunningGraph& graph, StudioRack& rack) = 0;
  // The editor work of an idle turn: edits taken and saved, closed idle plug-ins removed. True
  // when anything changed.
  virtual bool idle_editor_turn(std::vector<IdlePlugin>& idle, StudioRack& rack) = 0;
  // An idle plug-in of main-rack slot `index` with its audio running and its editor open: fed
  // from the capture endpoint named `input` (none, empty, missing or failing: silence at 48 kHz),
  // scaled by the idle input gain. Else the error with its causes.
  virtual std::expected<IdlePlugin, std::string> open_idle_plugin(
      const RackSlot& slot, std::size_t index, const std::optional<std::string>& input,
      const SharedF32& input_gain) = 0;
};

// The services of the program: the real graph build.
std::unique_ptr<SessionServices> make_session_services();

}  // namespace quorvel::studio
