#pragma once
// Test support for the session thread (Linux: it drives the simulated device set): a double of the
// graph work that opens a real voice path and records every call, a clock that records its waits,
// and a rig that runs the session thread with its own data folder.
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "fixtures/core/scoped_data_folder.hpp"
#include "quorvel/base/testing/fake_clock.hpp"
#include "quorvel/engine/asio_sim.hpp"
#include "quorvel/engine/endpoints.hpp"
#include "quorvel/engine/sim_devices.hpp"
#include "quorvel/studio/session/graph.hpp"
#include "quorvel/studio/session/session.hpp"

namespace quorvel::studio::testing {

using namespace std::chrono_literals;

// Endpoint names of the simulated device set.
inline const std::string chat_mic = "Chat Mic (TC-HELICON GoXLR)";
inline const std::string chat_out = "Chat (TC-HELICON GoXLR)";
inline const std::string game_out = "Game (TC-HELICON GoXLR)";
inline const std::string microphone = "Microphone (High Definition Audio Device)";

// The simulated devices a session test starts from: the default device set on the real-time
// clock, no ASIO driver and no registry entries.
inline void reset_simulations() {
  namespace sim = engine::sim;
  sim::use_real_time_clock();
  sim::reset(sim::default_device_set());
  sim::reset_asio();
  sim::registry_clear();
}

// The graph work as a double: the build opens a real voice path between the named endpoints
// (no hook, no plug-ins) and every call is recorded.
class GraphDouble final : public SessionServices {
 public:
  explicit GraphDouble(const base::Clock& clock) : clock_(clock) {}

  std::expected<std::unique_ptr<RunningGraph>, BuildError> build_graph(
      const StudioRack& rack, const GraphConfig& config) override {
    raise_fault("build");
    // "ASIO" as the output name opens the console's ASIO route instead of WASAPI streams.
    {
      std::unique_lock lock(mutex_);
      log_.push_back("build " + config.input + " -> " + config.output);
      configs_.push_back(config);
      changed_.notify_all();
      changed_.wait(lock, [&] { return !hold_builds_; });
    }
    auto in = engine::find_endpoint(engine::Direction::Capture, config.input);
    if (!in) return std::unexpected(BuildError{"voice input", {in.error().text()}});
    auto out =
        config.output == "ASIO"
            ? std::expected<engine::EndpointInfo, engine::EngineError>(engine::EndpointInfo{})
            : engine::find_endpoint(engine::Direction::Render, config.output);
    if (!out) return std::unexpected(BuildError{"voice output", {out.error().text()}});
    engine::DuplexBackend backend = engine::WasapiBackend{
        engine::StreamConfig{in->id, {}, engine::Direction::Capture, false, {}},
        engine::StreamConfig{out->id, {}, engine::Direction::Render, false, {}}};
    std::shared_ptr<engine::AsioLevels> levels;
    if (config.output == "ASIO") {
      // The console's driver: voice from "Chat Mic Mix" to "Chat", the sixteen channels metered.
      auto route =
          engine::AsioRoute::make(std::string(engine::sim::goxlr_asio_name),
                                  {"Chat Mic Mix L", "Chat Mic Mix R"}, {"Chat L", "Chat R"});
      route.extra_inputs = engine::sim::goxlr_console_channels();
      route.levels = std::make_shared<engine::AsioLevels>(route.extra_inputs.size());
      levels = route.levels;
      backend = std::move(route);
    }
    engine::StreamWaits waits;
    waits.stop_deadline = 2s;
    auto duplex = engine::Duplex::start(backend, config.gain_db, config.muted, std::nullopt, {},
                                        std::nullopt, std::nullopt, waits);
    if (!duplex) return std::unexpected(BuildError{"audio start", {duplex.error().text()}});
    auto graph = std::make_unique<RunningGraph>(std::move(*duplex));
    if (levels)
      graph->asio_channels = AsioChannels{
          {"Mic", "LineIn", "Console", "System", "Game", "Chat", "Music", "Sample"}, levels};
    {
      std::lock_guard lock(mutex_);
      last_shared_ = graph->duplex.shared();
    }
    graph->config = config;
    graph->focus_note = focus_note;
    graph->report.input = config.input;
    graph->report.output = config.output;
    graph->slots = {SlotLink{false, 0}};
    graph->load_errors = {std::string("plug-in not installed")};
    if (live_slots) {
      // Every stored slot "loads" with its own bypass cell; every included channel mix is an
      // opened source in channel-name order.
      graph->slots.clear();
      graph->load_errors.clear();
      for (const RackSlot& slot : rack.slots) {
        graph->slots.push_back(SlotLink{true, graph->controls.size()});
        graph->load_errors.emplace_back();
        graph->controls.push_back(std::make_shared<rack::ControlCell>());
        graph->controls.back()->bypass.store(slot.bypass ? 1 : 0);
      }
      for (const auto& [name, mix] : rack.mixes) {
        if (!mix.to_mic && mix.slots.empty()) continue;
        MixRun run;
        run.name = name;
        for (const RackSlot& slot : mix.slots) {
          run.slots.push_back(SlotLink{true, run.controls.size()});
          run.controls.push_back(std::make_shared<rack::ControlCell>());
          run.controls.back()->bypass.store(slot.bypass ? 1 : 0);
        }
        run.source = graph->mixes.size();
        run.in_place = mix.output == in_place_output;
        graph->mixes.push_back(std::move(run));
      }
    }
    graph->marks = RunMarks{clock_.now(), clock_.now(), {}};
    return graph;
  }
  void capture_states(RunningGraph& graph, StudioRack&) override {
    record("capture");
    graph.unsaved_edit_since.reset();
  }
  void write_session_report(std::unique_ptr<RunningGraph> graph,
                            std::string_view ended_by) override {
    record("report " + std::string(ended_by));
    graph.reset();
  }
  std::vector<std::size_t> close_idle_plugins(std::vector<IdlePlugin>&, StudioRack&) override {
    record("close idle");
    return {};
  }
  std::expected<rack::PluginInstance, std::string> instantiate(const RackSlot&) override {
    return std::unexpected(std::string("plug-in not installed"));
  }
  bool is_installed(const RackSlot& slot) override {
    std::lock_guard lock(mutex_);
    return !installed_filter || installed_filter(slot);
  }
  bool reopen_editor(RunningGraph&, std::size_t) override { return false; }
  void running_editor_turn(RunningGraph&, StudioRack&) override {
    raise_fault("running turn");
    std::lock_guard lock(mutex_);
    ++turns_;
  }
  bool idle_editor_turn(std::vector<IdlePlugin>&, StudioRack&) override { return false; }
  std::expected<IdlePlugin, std::string> open_idle_plugin(const RackSlot&, std::size_t,
                                                          const std::optional<std::string>&,
                                                          const SharedF32&) override {
    return std::unexpected(std::string("plug-in not installed"));
  }

  void record(std::string line) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(line));
    changed_.notify_all();
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<GraphConfig> configs() const {
    std::lock_guard lock(mutex_);
    return configs_;
  }
  // The voice path's shared block of the last graph built.
  std::shared_ptr<engine::DuplexShared> last_shared() const {
    std::lock_guard lock(mutex_);
    return last_shared_;
  }
  int turns() const {
    std::lock_guard lock(mutex_);
    return turns_;
  }
  // The next call of `where` ("build", "running turn") throws `fault` instead of working.
  void inject_fault(std::string where, std::exception_ptr fault) {
    std::lock_guard lock(mutex_);
    fault_where_ = std::move(where);
    fault_ = std::move(fault);
  }
  void raise_fault(std::string_view where) {
    std::exception_ptr fault;
    {
      std::lock_guard lock(mutex_);
      if (!fault_ || fault_where_ != where) return;
      fault = std::exchange(fault_, nullptr);
      log_.push_back("fault " + fault_where_);
      changed_.notify_all();
    }
    std::rethrow_exception(fault);
  }
  void hold_builds(bool hold) {
    std::lock_guard lock(mutex_);
    hold_builds_ = hold;
    changed_.notify_all();
  }
  // Waits (real time) until the log has `n` lines.
  bool wait_log(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return log_.size() >= n; });
  }

 private:
  const base::Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> log_;
  std::vector<GraphConfig> configs_;
  int turns_ = 0;
  std::shared_ptr<engine::DuplexShared> last_shared_;
  bool hold_builds_ = false;
  std::string fault_where_;
  std::exception_ptr fault_;

 public:
  // Builds give every slot a bypass cell and every channel mix a source (see build_graph).
  bool live_slots = false;
  // What every graph gives as its noise suppression's note (set before the session starts).
  std::optional<std::string> focus_note;
  // A channel mix on this output plays in place.
  static constexpr const char* in_place_output = "Music (TC-HELICON GoXLR)";
  // Which slots count as installed; none set: every slot.
  std::function<bool(const RackSlot&)> installed_filter;
};

// A clock that records how long each timed wait on it is asked to sleep.
class RecordingClock final : public base::Clock {
 public:
  base::Instant now() const override { return fake.now(); }
  std::uint64_t unix_ms() const override { return fake.unix_ms(); }
  void wait_until(std::unique_lock<std::mutex>& lock, const base::WaitTarget& target,
                  base::Instant deadline) const override {
    {
      std::lock_guard guard(mutex_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now()));
    }
    fake.wait_until(lock, target, deadline);
  }
  std::vector<std::chrono::milliseconds> take_waits() {
    std::lock_guard guard(mutex_);
    return std::exchange(waits_, {});
  }
  base::FakeClock fake;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::chrono::milliseconds> waits_;
};

// Waits (real time, at most `limit`) for a published status of `session` that satisfies `ok`;
// the last one read.
template <class F>
SessionStatus wait_for_status(const Session& session, F ok,
                              std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  SessionStatus st = session.status();
  while (!ok(st) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
    st = session.status();
  }
  return st;
}

// Starts `session`'s voice path from the console's chat mic to its chat output (at most 60 s of
// real time): the outcome, or the request's own failure.
inline SessionOutcome start_on_chat(Session& session) {
  auto a = session.request<SessionOutcome>(
      [&](auto r) { return SessionCommand::Start{std::move(r), chat_mic, chat_out, 0, 0, false}; },
      60s, "no answer", base::real_clock());
  return a ? *a : std::unexpected(a.error());
}

// The session thread of one test, with its data folder and the double.
class SessionRig {
 public:
  explicit SessionRig(const base::Clock& clock = base::real_clock())
      : clock_(clock), services_(std::make_shared<GraphDouble>(clock)) {}
  ~SessionRig() { stop(); }

  void start() {
    auto [tx, rx] = base::channel<SessionCommand>();
    auto shared = std::make_shared<Session::Shared>();
    session_ = std::make_shared<Session>(shared, std::move(tx));
    thread_ = std::thread([rx = std::move(rx), shared, this]() mutable {
      run_session_thread(std::move(rx), shared, SessionRuntime{services_, &clock_});
    });
  }
  // Closing the queue ends the thread.
  void stop() {
    session_.reset();
    if (thread_.joinable()) thread_.join();
  }

  SessionOutcome start_run(std::string input, std::string output, float gain_db = 0.0f) {
    auto answer = session_->request<SessionOutcome>(
        [&](base::ReplySender<SessionOutcome> r) {
          return SessionCommand::Start{std::move(r), input, output, gain_db, 0.0f, false};
        },
        60s, "the engine did not respond", base::real_clock());
    if (!answer) return std::unexpected(answer.error());
    return *answer;
  }
  // Waits (real time) for a published status that satisfies `ok`.
  template <class F>
  SessionStatus wait_status(F ok) {
    return wait_for_status(*session_, ok);
  }
  // A round trip through the queue: everything sent before has been served.
  void sync() { ASSERT_TRUE(session_->rack_snapshot()); }

  ScopedDataFolder folder;
  const base::Clock& clock_;
  std::shared_ptr<GraphDouble> services_;
  std::shared_ptr<Session> session_;
  std::thread thread_;
};

}  // namespace quorvel::studio::testing
