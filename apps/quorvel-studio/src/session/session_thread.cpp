// The session thread: start-up from rack.json, the loop with its three modes (stopped, editing
// idle, running), the message pump, the running and idle turns, the status tick with its device
// check, and the handlers of the commands that begin and end runs.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <type_traits>

#include "quorvel/base/base64.hpp"
#include "quorvel/base/log.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/brand/brand.hpp"
#include "quorvel/rack/editor.hpp"
#include "quorvel/rack/instance.hpp"
#include "quorvel/rack/plugin_guard.hpp"
#include "quorvel/rack/text.hpp"
#include "quorvel/rack/window.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/core/event_log.hpp"
#include "quorvel/studio/core/rack_saver.hpp"
#include "quorvel/studio/core/stored_file.hpp"
#include "quorvel/studio/session/editors.hpp"
#include "quorvel/studio/session/graph.hpp"
#include "quorvel/studio/session/graph_build.hpp"
#include "quorvel/studio/session/params.hpp"
#include "quorvel/studio/session/session.hpp"
#include "quorvel/studio/session/status_lists.hpp"

namespace quorvel::studio {

namespace {

using Cmd = SessionCommand;

constexpr const char* log_target = "quorvel_studio::session";

// What the status and the waiting caller are told when a fault reached the thread's boundary.
std::string fault_text(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return fmt::format("the audio engine failed: {}", e.what());
  } catch (...) {
    return "the audio engine failed: unknown error";
  }
}

template <class T>
concept HasReply = requires(T c) {
  c.reply;
};

// The requests whose work is wasted once nobody waits for the answer.
template <class T>
constexpr bool skipped_when_unwaited =
    std::is_same_v<T, Cmd::Start> || std::is_same_v<T, Cmd::AddPlugin> ||
    std::is_same_v<T, Cmd::OpenEditor> || std::is_same_v<T, Cmd::FilterParams> ||
    std::is_same_v<T, Cmd::SetQuick>;

bool same_start(const Cmd::Start& a, const Cmd::Start& b) {
  return a.input == b.input && a.output == b.output && a.gain_db == b.gain_db &&
         a.input_gain_db == b.input_gain_db && a.muted == b.muted;
}

// The stored rack at thread start: rack.json, or the default rack when it is missing or
// cannot be read; a damaged file is kept aside before it is rewritten.
StudioRack load_stored_rack(bool& defaulted) {
  const auto path = rack_json_path();
  StoredText stored = read_stored_text(path);
  defaulted = true;
  if (stored.state == StoredState::valid) {
    if (auto rack = StudioRack::from_json(stored.text)) {
      defaulted = false;
      return std::move(*rack);
    }
  }
  if (stored.state != StoredState::missing) (void)keep_bad_file_aside(path);
  return StudioRack{};
}

// Every slot's name and vendor no longer than a plug-in's class record holds. add_plugin refuses
// longer ones, but a rack stored before it did (or a backup of one) may hold texts of any length,
// which every status answer would carry: the slots are kept, their texts cut. The cut is told
// where the user sees it, as a repaired stored file is: the event log, and the diagnostic log at
// the level its default filter passes. `source` names the rack in those lines ("rack.json").
// Whether any text was cut.
bool fit_slot_texts(StudioRack& rack, std::string_view source, const base::Clock& clock) {
  std::size_t cut = 0;
  const auto fit = [&](std::string& text) {
    const std::size_t kept = base::utf16_prefix(text, rack::class_text_units).size();
    if (kept == text.size()) return;
    text.resize(kept);
    ++cut;
  };
  const auto fit_slots = [&](std::vector<RackSlot>& slots) {
    for (RackSlot& slot : slots) {
      fit(slot.name);
      fit(slot.vendor);
    }
  };
  fit_slots(rack.slots);
  for (auto& entry : rack.mixes) fit_slots(entry.second.slots);
  if (cut == 0) return false;
  const std::string text = fmt::format(
      "{} held {} plug-in names or vendors longer than {} UTF-16 units; they were cut to that "
      "length",
      source, cut, rack::class_text_units);
  base::log::error(log_target, "{}", text);
  append_event_log(text, clock);
  return true;
}

class SessionThread {
 public:
  SessionThread(base::Receiver<SessionCommand> commands, std::shared_ptr<Session::Shared> shared,
                SessionRuntime runtime)
      : commands_(std::move(commands)),
        shared_(std::move(shared)),
        services_(runtime.services ? std::move(runtime.services)
                                   : std::shared_ptr<SessionServices>(make_session_services())),
        clock_(runtime.clock ? *runtime.clock : base::real_clock()) {}

  void run() {
    guarded(nullptr, [&] { start_up(); });
    for (bool closed = false; !closed;) {
      std::optional<SessionCommand> current;
      guarded(&current, [&] {
        std::expected<SessionCommand, base::RecvError> next = take();
        if (next) {
          current.emplace(std::move(*next));
          handle(*current);
        } else if (next.error() == base::RecvError::Closed) {
          closed = true;
        } else if (graph_) {
          running_turn();
        } else if (!idle_.empty()) {
          idle_turn();
        }
      });
    }
    // The queue is closed: what the thread owns goes without a capture or a report.
    graph_.reset();
    idle_.clear();
    rack::reap_retired_processors();
  }

 private:
  // ---- the thread's boundary --------------------------------------------------------------

  // Runs one step of the thread. A fault that escapes it (an allocation that failed, a throwing
  // call in plug-in or device work) does not end the thread: it is logged, the run is ended with
  // its plug-in states saved, the status tells it, and the request being served gets it as its
  // answer. The thread then goes on serving its queue.
  template <class F>
  void guarded(std::optional<SessionCommand>* current, F step) {
    try {
      step();
    } catch (...) {
      recover(fault_text(std::current_exception()), current);
    }
  }

  void recover(const std::string& text, std::optional<SessionCommand>* current) {
    base::log::error(log_target, "{}", text);
    try {
      if (graph_) end_run("error");
    } catch (...) {
      base::log::error(log_target, "the run could not be ended in order");
    }
    graph_.reset();
    try {
      (void)services_->close_idle_plugins(idle_, rack_);
    } catch (...) {
      base::log::error(log_target, "the idle plug-ins could not be closed in order");
    }
    idle_.clear();
    try {
      StatusLists lists = stopped_lists();
      std::lock_guard lock(shared_->mutex);
      SessionStatus& st = shared_->status;
      show_stopped(st, std::move(lists), StoppedMeters::cleared);
      st.error = text;
    } catch (...) {
      std::lock_guard lock(shared_->mutex);
      shared_->status.running = false;
      shared_->status.error = text;
    }
    for (auto& reply : std::exchange(start_replies_, {})) (void)reply.send(std::unexpected(text));
    if (current != nullptr && *current)
      std::visit([&](auto& c) { answer_fault(c, text); }, (*current)->value);
  }

  // A request whose handler failed gets the fault as its error; Shutdown its acknowledgement. A
  // rack copy cannot carry an error: its caller fails with its own text.
  template <class C>
  static void answer_fault(C& c, const std::string& text) {
    if constexpr (HasReply<C>) {
      if constexpr (requires { c.reply.send(std::unexpected(text)); }) {
        (void)c.reply.send(std::unexpected(text));
      } else if constexpr (std::is_same_v<C, Cmd::Shutdown>) {
        (void)c.reply.send();
      }
    }
  }

  // ---- start-up and the loop --------------------------------------------------------------

  void start_up() {
    // Editor windows are made on this thread: it is per-monitor DPI aware itself, as the
    // process-wide setting can no longer be made once the main window exists.
    (void)rack::window::set_thread_dpi_awareness_per_monitor_v2();
    bool defaulted = false;
    rack_ = load_stored_rack(defaulted);
    bool changed = fit_slot_texts(rack_, "rack.json", clock_);
    if (defaulted || rack_.settings_v < StudioRack::current_settings_v) {
      rack_.ai_focus = true;
      rack_.settings_v = StudioRack::current_settings_v;
      changed = true;
    }
    if (changed) save_rack(rack_);
    focus_switch_->store(rack_.ai_focus);
    focus_amount_cell_->store(std::clamp(rack_.ai_focus_amount, 0.0f, 1.0f));
    {
      std::lock_guard lock(shared_->mutex);
      SessionStatus& st = shared_->status;
      apply_lists(st, stopped_lists());
      st.ai_focus = rack_.ai_focus;
      st.ai_focus_amount = rack_.ai_focus_amount;
    }
    last_status_tick_ = clock_.now();
  }

  // The next command: one held back by the last handler first; then a poll while audio runs or
  // idle editors are open, else a wait of at most 100 ms.
  std::expected<SessionCommand, base::RecvError> take() {
    if (held_) {
      SessionCommand c = std::move(*held_);
      held_.reset();
      return c;
    }
    if (graph_ || !idle_.empty()) return commands_.try_recv();
    return commands_.recv_timeout(Session::idle_wait, clock_);
  }

  // Waits at most 15 ms for window input, then dispatches every waiting message.
  void pump() {
    rack::window::wait_for_input(Session::pump_wait, clock_);
    rack::window::dispatch_pending();
  }

  // What the editors met on the display shows in the status.
  void show_editor_faults() {
    std::optional<std::string> fault = take_editor_faults(graph_.get(), idle_);
    if (!fault) return;
    std::lock_guard lock(shared_->mutex);
    shared_->status.error = std::move(*fault);
  }

  void running_turn() {
    pump();
    show_editor_faults();
    services_->running_editor_turn(*graph_, rack_);
    const base::Instant now = clock_.now();
    if (graph_->unsaved_edit_since && now - *graph_->unsaved_edit_since >= Session::edit_save_delay)
      services_->capture_states(*graph_, rack_);
    if (now - last_status_tick_ >= Session::status_period) status_tick(now);
  }

  void idle_turn() {
    pump();
    show_editor_faults();
    const bool changed = services_->idle_editor_turn(idle_, rack_);
    const base::Instant now = clock_.now();
    if (!changed && now - last_status_tick_ < Session::idle_refresh) return;
    last_status_tick_ = now;
    publish_lists({.slots = stopped_rows(idle_)});
  }

  // The running status tick: meters, CPU, rows, then the device check.
  void status_tick(base::Instant now) {
    last_status_tick_ = now;
    MeterReadings readings = read_meters(*graph_, now);
    // A plug-in that failed since the last tick is bypassed and marked before its row is made.
    const std::optional<std::string> fault = take_plugin_faults();
    auto slots = running_slot_statuses(rack_.slots, *graph_);
    mark_fault_rows(slots);
    auto mixes = mix_rows(graph_.get());
    const bool alive = graph_->duplex.input().running() && graph_->duplex.output().running();
    {
      std::lock_guard lock(shared_->mutex);
      SessionStatus& st = shared_->status;
      apply_meter_tick(st, graph_->report, graph_->marks, readings);
      st.slots = std::move(slots);
      st.mixes = std::move(mixes);
      if (fault) st.error = *fault;
      if (!alive) {
        show_stopped(st, stopped_lists(), StoppedMeters::kept);
        st.error = device_stopped_text;
      }
    }
    if (!alive) end_run("device stopped");
  }

  // Takes the running graph out, captures its plug-in states into the rack (rack.json written)
  // and ends the run with its report. What a plug-in's teardown threw, when one did: its row is
  // marked and the text is returned for the status.
  std::optional<std::string> end_run(std::string_view ended_by) {
    std::unique_ptr<RunningGraph> graph = std::move(graph_);
    services_->capture_states(*graph, rack_);
    services_->write_session_report(std::move(graph), ended_by);
    return settle_plugin_faults();
  }

  // ---- plug-in faults ---------------------------------------------------------------------

  // A plug-in that threw somewhere (its instance's fault cell says where): the running one is
  // watched through its cell; once seen, its slot row carries the fault until the next Start.
  struct SlotFault {
    std::optional<std::string> mark;
    std::shared_ptr<rack::PluginFault> cell;
    std::shared_ptr<rack::ControlCell> control;
  };
  struct FaultWatch {
    std::string name;
    std::shared_ptr<rack::PluginFault> cell;
    std::shared_ptr<rack::ControlCell> control;
  };

  // The cells of a graph's instances, by slot: the main rack's and each channel chain's.
  void watch_plugins(const RunningGraph& graph) {
    watch_slots(faults_of(std::nullopt), graph.slots, graph.instances, graph.controls);
    for (const MixRun& run : graph.mixes)
      watch_slots(faults_of(run.name), run.slots, run.instances, run.controls);
  }

  static void watch_slots(std::vector<SlotFault>& faults, const std::vector<SlotLink>& links,
                          const std::vector<rack::PluginInstance>& instances,
                          const std::vector<std::shared_ptr<rack::ControlCell>>& controls) {
    for (std::size_t i = 0; i < links.size() && i < faults.size(); ++i) {
      const SlotLink& link = links[i];
      if (!link.loaded || link.index >= instances.size()) continue;
      faults[i].cell = instances[link.index].fault();
      faults[i].control = link.index < controls.size() ? controls[link.index] : nullptr;
    }
  }

  // The slots of the list `mix` names (the main rack's for none), when the rack has it.
  const std::vector<RackSlot>* slots_of(const std::optional<std::string>& mix) const {
    if (!mix) return &rack_.slots;
    auto found = rack_.mixes.find(*mix);
    return found == rack_.mixes.end() ? nullptr : &found->second.slots;
  }

  // The fault records of the slot list `mix` names, one per slot of it.
  std::vector<SlotFault>& faults_of(const std::optional<std::string>& mix) {
    std::vector<SlotFault>& faults = mix ? mix_faults_[*mix] : slot_faults_;
    const std::vector<RackSlot>* slots = slots_of(mix);
    faults.resize(slots != nullptr ? slots->size() : 0);
    return faults;
  }

  // Reports every watched plug-in that failed since the last look: logged, its processing
  // bypassed when that is what failed, its slot marked. The status text of the last one.
  std::optional<std::string> take_plugin_faults() {
    std::optional<std::string> text;
    const auto seen =
        [&](const std::string& name, std::shared_ptr<rack::PluginFault>& cell,
            const std::shared_ptr<rack::ControlCell>& control) -> std::optional<std::string> {
      if (!cell || !cell->failed()) return std::nullopt;
      std::string what = rack::RackError::plugin(*rack::plugin_fault_text(*cell)).display();
      if (cell->stops_audio() && control) control->bypass.store(1);
      cell.reset();  // told once
      base::log::warn(log_target, "{}: {}", name, what);
      text = fmt::format("{}: {}", name, what);
      return what;
    };
    const auto mark = [&](const std::optional<std::string>& mix) {
      std::vector<SlotFault>& faults = faults_of(mix);
      const std::vector<RackSlot>* slots = slots_of(mix);
      if (!slots) return;
      for (std::size_t i = 0; i < faults.size() && i < slots->size(); ++i)
        if (auto what = seen((*slots)[i].name, faults[i].cell, faults[i].control))
          faults[i].mark = std::move(what);
    };
    mark(std::nullopt);
    for (auto& entry : mix_faults_) mark(entry.first);
    for (FaultWatch& w : fault_watches_) (void)seen(w.name, w.cell, w.control);
    std::erase_if(fault_watches_, [](const FaultWatch& w) { return !w.cell; });
    return text;
  }

  // Every slot's fault record, the main rack's first.
  template <class F>
  void each_slot_fault(F f) {
    for (SlotFault& fault : slot_faults_) f(fault);
    for (auto& entry : mix_faults_)
      for (SlotFault& fault : entry.second) f(fault);
  }

  // After a graph's teardown: what its plug-ins threw, then no cell of it is watched any more.
  std::optional<std::string> settle_plugin_faults() {
    std::optional<std::string> text = take_plugin_faults();
    each_slot_fault([](SlotFault& f) {
      f.cell.reset();
      f.control.reset();
    });
    fault_watches_.clear();
    return text;
  }

  // A slot leaves its list: its plug-in is still watched (by name) until its teardown is seen.
  void forget_slot_fault(const std::optional<std::string>& mix, std::size_t index) {
    std::vector<SlotFault>& faults = faults_of(mix);
    if (index >= faults.size()) return;
    SlotFault& f = faults[index];
    const std::vector<RackSlot>* slots = slots_of(mix);
    if (f.cell && slots && index < slots->size())
      fault_watches_.push_back(FaultWatch{(*slots)[index].name, f.cell, f.control});
    faults.erase(faults.begin() + static_cast<std::ptrdiff_t>(index));
  }

  // The whole rack is replaced: every slot leaves.
  void forget_slot_faults() {
    const auto forget = [&](const std::optional<std::string>& mix) {
      for (std::size_t i = faults_of(mix).size(); i-- > 0;) forget_slot_fault(mix, i);
    };
    forget(std::nullopt);
    // Forgetting a slot changes its list, never the map's entries.
    for (const auto& entry : mix_faults_) forget(entry.first);
    mix_faults_.clear();
  }

  // Rows of slots whose plug-in failed carry the fault where they have no load error.
  static void mark_fault_rows(std::vector<SlotStatus>& rows, const std::vector<SlotFault>& faults) {
    for (std::size_t i = 0; i < rows.size() && i < faults.size(); ++i)
      if (faults[i].mark && !rows[i].load_error) rows[i].load_error = faults[i].mark;
  }
  void mark_fault_rows(std::vector<SlotStatus>& rows) const { mark_fault_rows(rows, slot_faults_); }

  // The channel rows of the rack (and of `graph`, when one runs), their failed plug-ins marked.
  std::vector<MixStatus> mix_rows(RunningGraph* graph) const {
    std::vector<MixStatus> rows = mix_statuses(rack_, graph);
    for (MixStatus& row : rows)
      if (auto found = mix_faults_.find(row.ch); found != mix_faults_.end())
        mark_fault_rows(row.slots, found->second);
    return rows;
  }

  // The rows of the rack while no graph runs, with the idle plug-ins `open` shown open.
  std::vector<SlotStatus> stopped_rows(std::span<const IdlePlugin> open) const {
    std::vector<SlotStatus> rows = idle_slot_statuses(rack_.slots, open);
    mark_fault_rows(rows);
    return rows;
  }

  // ---- the status lists -------------------------------------------------------------------

  // Status rows made from the thread's own rack; a list left out keeps the status's.
  struct StatusLists {
    std::optional<std::vector<SlotStatus>> slots;
    std::optional<std::vector<MixStatus>> mixes;
  };

  // The rows of the rack while no graph runs: the slots (with the idle plug-ins `open` shown
  // open), then the channel mixes.
  StatusLists stopped_lists(std::span<const IdlePlugin> open = {}) {
    return StatusLists{stopped_rows(open), mix_rows(nullptr)};
  }

  static void apply_lists(SessionStatus& st, StatusLists lists) {
    if (lists.slots) st.slots = std::move(*lists.slots);
    if (lists.mixes) st.mixes = std::move(*lists.mixes);
  }

  // Publishes rows made before the status is locked.
  void publish_lists(StatusLists lists) {
    std::lock_guard lock(shared_->mutex);
    apply_lists(shared_->status, std::move(lists));
  }

  // Whether a stopped status also clears the monitor and the peak meters.
  enum class StoppedMeters { kept, cleared };

  // The status of a run that ended or did not start again, on the locked status: nothing runs, no
  // ASIO, no channel meters, the stopped rack's rows. Stop and a fault also clear the monitor and
  // the peaks; a stopped device and a failed rebuild leave them. The error is the caller's.
  static void show_stopped(SessionStatus& st, StatusLists lists, StoppedMeters meters) {
    st.running = false;
    st.channel_db.clear();
    st.asio = false;
    if (meters == StoppedMeters::cleared) {
      st.monitor_active = false;
      st.monitor_note.reset();
      st.in_peak_db.clear();
      st.out_peak_db.clear();
    }
    apply_lists(st, std::move(lists));
  }

  // ---- commands -------------------------------------------------------------------------------

  void handle(SessionCommand& command) {
    std::visit([&](auto& c) { serve(c); }, command.value);
  }

  template <class C>
  void serve(C& c) {
    if (closing_) {
      // After Shutdown nothing starts audio or edits the rack: requests answer that the program
      // is closing, the rest is dropped. The rack can still be read.
      if constexpr (std::is_same_v<C, Cmd::GetRack> || std::is_same_v<C, Cmd::Shutdown>) {
        on(c);
      } else if constexpr (HasReply<C>) {
        c.reply.send(std::unexpected(session_closing_text()));
      }
      return;
    }
    if constexpr (skipped_when_unwaited<C> && !std::is_same_v<C, Cmd::Start>) {
      if (c.reply.is_closed()) return;
    }
    on(c);
  }

  // Every request has its own handler below: a request added to SessionCommand without one does
  // not compile.

  void on(Cmd::Start& first) {
    // Starts queued right behind this one with the same arguments are served by the same build.
    std::vector<base::ReplySender<SessionOutcome>>& replies = start_replies_;
    replies.clear();
    replies.push_back(std::move(first.reply));
    for (;;) {
      auto more = commands_.try_recv();
      if (!more) break;
      auto* start = std::get_if<Cmd::Start>(&more->value);
      if (start == nullptr || !same_start(*start, first)) {
        held_ = std::move(*more);
        break;
      }
      replies.push_back(std::move(start->reply));
    }
    std::erase_if(replies, [](const auto& r) { return r.is_closed(); });
    if (replies.empty()) return;
    const SessionOutcome outcome = start(first);
    for (auto& reply : std::exchange(replies, {})) reply.send(outcome);
  }

  void on(Cmd::Stop&) {
    std::optional<std::string> fault;
    if (graph_) fault = end_run("stop");
    std::lock_guard lock(shared_->mutex);
    show_stopped(shared_->status, stopped_lists(), StoppedMeters::cleared);
    if (fault) shared_->status.error = *fault;
  }

  void on(Cmd::OpenEditor& c) { c.reply.send(open_editor(c)); }

  SessionOutcome open_editor(const Cmd::OpenEditor& c) {
    if (c.mix) {
      MixRun* run = find_mix_run(*c.mix);
      if (run == nullptr)
        return std::unexpected(
            fmt::format("Switch this channel on (to the mic) and start {} to open its filters.",
                        brand::brand().product.name));
      return open_running_editor(run->slots, run->instances, run->editors, c.index);
    }
    if (graph_)
      return open_running_editor(graph_->slots, graph_->instances, graph_->editors, c.index);
    for (IdlePlugin& p : idle_) {
      if (p.slot_index != c.index) continue;
      if (p.editor) rack::bring_to_front(p.editor->window());
      return {};
    }
    if (c.index >= rack_.slots.size()) return std::unexpected("no such filter");
    auto opened =
        services_->open_idle_plugin(rack_.slots[c.index], c.index, c.input, idle_input_gain_);
    if (!opened) return std::unexpected(opened.error());
    idle_.push_back(std::move(*opened));
    publish_lists({.slots = stopped_rows(idle_)});
    return {};
  }

  // An editor on the running instance of slot `index`: the open window brought to the front, or
  // a new one.
  static SessionOutcome open_running_editor(const std::vector<SlotLink>& links,
                                            std::vector<rack::PluginInstance>& instances,
                                            std::vector<EditorSlot>& editors, std::uint64_t index) {
    if (index >= links.size() || !links[index].loaded || links[index].index >= instances.size())
      return std::unexpected("this filter is not loaded");
    const std::size_t k = links[index].index;
    if (editors.size() < instances.size()) editors.resize(instances.size());
    EditorSlot& editor = editors[k];
    if (editor && !editor->closed()) {
      rack::bring_to_front(editor->window());
      return {};
    }
    return open_editor_into(editor, instances[k]);
  }

  void on(Cmd::GetRack& c) {
    if (graph_) services_->capture_states(*graph_, rack_);
    for (IdlePlugin& p : idle_) store_idle_state(p, rack_.slots);
    save_rack(rack_);
    c.reply.send(rack_);
  }

  void on(Cmd::ReplaceRack& c) {
    // The idle plug-ins belong to the rack being discarded: closed without keeping their states.
    idle_.clear();
    forget_slot_faults();
    rack_ = std::move(c.rack);
    (void)fit_slot_texts(rack_, "the new rack", clock_);
    const auto failed = rebuild_after_rack_change();
    focus_switch_->store(rack_.ai_focus);
    focus_amount_cell_->store(std::clamp(rack_.ai_focus_amount, 0.0f, 1.0f));
    {
      std::lock_guard lock(shared_->mutex);
      shared_->status.ai_focus = rack_.ai_focus;
      shared_->status.ai_focus_amount = rack_.ai_focus_amount;
    }
    send_outcome(c.reply, failed);
  }

  // ---- rack editing ---------------------------------------------------------------------------

  void refresh_status_lists() { publish_lists(stopped_lists()); }

  MixRun* find_mix_run(const std::string& name) {
    if (!graph_) return nullptr;
    for (MixRun& run : graph_->mixes)
      if (run.name == name) return &run;
    return nullptr;
  }

  // The bypass flag of the loaded instance of slot `index` in a slot table.
  static void store_bypass(const std::vector<SlotLink>& links,
                           const std::vector<std::shared_ptr<rack::ControlCell>>& controls,
                           std::uint64_t index, bool bypass) {
    if (index >= links.size() || !links[index].loaded) return;
    const std::size_t k = links[index].index;
    if (k < controls.size() && controls[k]) controls[k]->bypass.store(bypass ? 1 : 0);
  }

  void on(Cmd::SetBypass& c) {
    std::vector<RackSlot>* slots = slot_list_mut(c.mix);
    if (slots == nullptr) return;
    if (c.index < slots->size()) {
      (*slots)[c.index].bypass = c.bypass;
      save_rack(rack_);
    }
    if (!graph_) {
      refresh_status_lists();
      return;
    }
    if (!c.mix) {
      store_bypass(graph_->slots, graph_->controls, c.index, c.bypass);
      return;
    }
    // Bypass acts inside the chain only: the channel stays in its mixes and is heard dry.
    if (MixRun* run = find_mix_run(*c.mix))
      store_bypass(run->slots, run->controls, c.index, c.bypass);
  }

  void on(Cmd::AddPlugin& c) {
    if (c.mix && slot_list_mut(c.mix) == nullptr) {
      c.reply.send(std::unexpected(fmt::format("unknown channel {}", *c.mix)));
      return;
    }
    if (!services_->is_installed(c.slot)) {
      c.reply.send(std::unexpected(std::string(not_installed_text)));
      return;
    }
    if (graph_) services_->capture_states(*graph_, rack_);
    slot_list_mut(c.mix)->push_back(std::move(c.slot));
    send_outcome(c.reply, rebuild_after_rack_change());
  }

  static void send_outcome(base::ReplySender<SessionOutcome>& reply,
                           const std::optional<std::string>& failed) {
    if (failed) {
      reply.send(std::unexpected(*failed));
    } else {
      reply.send(SessionOutcome{});
    }
  }

  void on(Cmd::RemovePlugin& c) {
    std::vector<RackSlot>* slots = slot_list_mut(c.mix);
    if (slots == nullptr || c.index >= slots->size()) return;
    (void)services_->close_idle_plugins(idle_, rack_);
    if (graph_) services_->capture_states(*graph_, rack_);
    forget_slot_fault(c.mix, c.index);
    slots = slot_list_mut(c.mix);
    slots->erase(slots->begin() + static_cast<std::ptrdiff_t>(c.index));
    (void)rebuild_after_rack_change();
  }

  // The channel's entry in the rack, made when missing; none for a name that is not a console
  // channel.
  ChannelMix* mix_entry(const std::string& ch) {
    if (slot_list_mut(ch) == nullptr) return nullptr;
    return &rack_.mixes[ch];
  }

  void on(Cmd::SetMix& c) {
    auto existing = rack_.mixes.find(c.ch);
    MixRun* run = find_mix_run(c.ch);
    if (existing != rack_.mixes.end() && existing->second.output == c.output && run != nullptr &&
        run->source) {
      if (*run->source < engine::max_sources)
        graph_->duplex.shared()->to_mic[*run->source].store(c.to_mic ? 1 : 0);
      existing->second.to_mic = c.to_mic;
      save_rack(rack_);
      return;
    }
    if (mix_entry(c.ch) == nullptr) return;
    if (graph_) services_->capture_states(*graph_, rack_);
    ChannelMix& mix = rack_.mixes[c.ch];
    mix.output = c.output;
    mix.to_mic = c.to_mic;
    (void)rebuild_after_rack_change();
  }

  void on(Cmd::SetMixGain& c) {
    ChannelMix* mix = mix_entry(c.ch);
    if (mix == nullptr) return;
    if (c.muted) {
      muted_channels_.insert(c.ch);
    } else {
      muted_channels_.erase(c.ch);
    }
    // A NaN on either side counts as a change.
    if (!(mix->gain_db == c.db)) {
      mix->gain_db = c.db;
      save_rack(rack_);
    }
    if (!graph_) {
      publish_lists({.mixes = mix_rows(nullptr)});
      return;
    }
    graph_->config.muted_channels = muted_channels_;
    MixRun* run = find_mix_run(c.ch);
    if (run == nullptr || run->in_place || !run->source || *run->source >= engine::max_sources)
      return;
    const float level = c.muted ? -100.0f : c.db;
    graph_->duplex.shared()->source_gains[*run->source].store(floored_gain(level));
  }

  void on(Cmd::MovePlugin& c) {
    const std::uint64_t target =
        c.index + static_cast<std::uint64_t>(static_cast<std::int64_t>(c.delta));
    const std::uint64_t n = rack_.slots.size();
    if (c.index >= n || target >= n) return;
    (void)services_->close_idle_plugins(idle_, rack_);
    if (graph_) services_->capture_states(*graph_, rack_);
    // The slot moves to the target; the slots between shift by one towards its old place.
    const auto from = static_cast<std::ptrdiff_t>(c.index);
    const auto to = static_cast<std::ptrdiff_t>(target);
    const auto move = [&](auto first) {
      if (from < to) {
        std::rotate(first + from, first + from + 1, first + to + 1);
      } else if (to < from) {
        std::rotate(first + to, first + from, first + from + 1);
      }
    };
    move(rack_.slots.begin());
    slot_faults_.resize(rack_.slots.size());
    move(slot_faults_.begin());  // a slot's fault goes with it
    (void)rebuild_after_rack_change();
  }

  // ---- live voice parameters --------------------------------------------------------------

  void on(Cmd::SetGain& c) {
    if (graph_) {
      graph_->duplex.shared()->voice_gain.store(engine::gain_from_db(c.db));
      graph_->config.gain_db = c.db;
    }
    std::lock_guard lock(shared_->mutex);
    shared_->status.gain_db = c.db;
  }

  void on(Cmd::SetInputGain& c) {
    const float gain = engine::gain_from_db(c.db);
    if (graph_) {
      graph_->duplex.shared()->input_gain.store(gain);
      graph_->config.input_gain_db = c.db;
    }
    idle_input_gain_->store(gain);
    std::lock_guard lock(shared_->mutex);
    shared_->status.input_gain_db = c.db;
  }

  void on(Cmd::SetMuted& c) {
    if (graph_) {
      graph_->duplex.shared()->muted.store(c.muted ? 1 : 0);
      graph_->config.muted = c.muted;
    }
    std::lock_guard lock(shared_->mutex);
    shared_->status.muted = c.muted;
  }

  void on(Cmd::SetFocus& c) {
    focus_switch_->store(c.on);
    rack_.ai_focus = c.on;
    save_rack(rack_);
    std::lock_guard lock(shared_->mutex);
    shared_->status.ai_focus = c.on;
  }

  void on(Cmd::SetFocusAmount& c) {
    // NaN is taken as 0.
    const float a = c.amount > 0.0f ? std::min(c.amount, 1.0f) : 0.0f;
    focus_amount_cell_->store(a);
    rack_.ai_focus_amount = a;
    save_rack(rack_);
    std::lock_guard lock(shared_->mutex);
    shared_->status.ai_focus_amount = a;
  }

  // Captures the states and rebuilds on the running graph's changed configuration.
  void rebuild_for_device_change() {
    services_->capture_states(*graph_, rack_);
    (void)rebuild_after_rack_change();
  }

  void on(Cmd::SetMonitor& c) {
    const bool changed = c.device != monitor_device_;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->status.monitor = c.device;
      shared_->status.monitor_db = c.db;
    }
    monitor_db_ = c.db;
    if (graph_) {
      graph_->config.monitor = c.device;
      graph_->config.monitor_db = c.db;
      graph_->duplex.shared()->monitor_gain.store(floored_gain(c.db));
      if (changed) rebuild_for_device_change();
    }
    {
      std::lock_guard lock(shared_->mutex);
      SessionStatus& st = shared_->status;
      st.monitor_active = graph_ && graph_->duplex.monitor() != nullptr;
      st.monitor_note = graph_ ? graph_->monitor_note : std::nullopt;
    }
    monitor_device_ = c.device;
  }

  void on(Cmd::SetMixListen& c) {
    const bool changed = c.device != listen_device_;
    listen_db_ = c.db;
    if (graph_) {
      graph_->config.listen = c.device;
      graph_->config.listen_db = c.db;
      graph_->duplex.shared()->listen_gain.store(floored_gain(c.db));
      if (changed) rebuild_for_device_change();
    }
    listen_device_ = c.device;
  }

  void on(Cmd::FilterParams& c) { c.reply.send(filter_params(c.mix, c.index)); }

  void on(Cmd::SetQuick& c) { c.reply.send(set_quick(c.mix, c.index, c.value, c.id)); }

  // ---- parameters -------------------------------------------------------------------------

  // The slot list a command names: the main rack, or a console channel's list (an empty entry
  // is made for a console channel without one; other names have no list).
  std::vector<RackSlot>* slot_list_mut(const std::optional<std::string>& mix) {
    if (!mix) return &rack_.slots;
    if (std::find(console_channels.begin(), console_channels.end(), *mix) == console_channels.end())
      return nullptr;
    return &rack_.mixes[*mix].slots;
  }

  // The instance that serves a slot now: an idle plug-in's, or the running graph's.
  rack::PluginInstance* slot_instance(const std::optional<std::string>& mix, std::uint64_t index) {
    if (!mix && !graph_) {
      for (IdlePlugin& p : idle_)
        if (p.slot_index == index && p.instance) return &*p.instance;
      return nullptr;
    }
    if (!graph_) return nullptr;
    const std::vector<SlotLink>* links = &graph_->slots;
    std::vector<rack::PluginInstance>* instances = &graph_->instances;
    if (mix) {
      auto run = std::find_if(graph_->mixes.begin(), graph_->mixes.end(),
                              [&](const MixRun& r) { return r.name == *mix; });
      if (run == graph_->mixes.end()) return nullptr;
      links = &run->slots;
      instances = &run->instances;
    }
    if (index >= links->size() || !(*links)[index].loaded) return nullptr;
    const std::size_t k = (*links)[index].index;
    return k < instances->size() ? &(*instances)[k] : nullptr;
  }

  std::expected<std::vector<Quick>, std::string> filter_params(
      const std::optional<std::string>& mix, std::uint64_t index) {
    std::vector<Quick> list;
    if (rack::PluginInstance* instance = slot_instance(mix, index)) {
      list = list_params(*instance);
    } else {
      std::vector<RackSlot>* slots = slot_list_mut(mix);
      if (slots == nullptr || index >= slots->size()) return std::unexpected("no such filter");
      auto made = services_->instantiate((*slots)[index]);
      if (!made) return std::unexpected(made.error());
      list = list_params(*made);
    }
    std::vector<RackSlot>* slots = slot_list_mut(mix);
    if (slots != nullptr && index < slots->size() && !(*slots)[index].quick) {
      (*slots)[index].quick = choose_main_control(list);
      save_rack(rack_);
    }
    return list;
  }

  std::expected<Quick, std::string> set_quick(const std::optional<std::string>& mix,
                                              std::uint64_t index, double value, std::uint32_t id) {
    // The host's own dry/wet control of a channel slot.
    if (mix) {
      if (std::optional<Quick> q = set_dry_wet(*mix, index, value, id)) return *q;
    }

    std::optional<Quick> changed;
    bool saved_later = false;
    if (rack::PluginInstance* instance = slot_instance(mix, index)) {
      (void)instance->set_param(id, value);
      changed = quick_for_param(*instance, id);
      if (!changed) return std::unexpected("no such control");
      saved_later = true;
    } else {
      auto set = set_quick_offline(mix, index, value, id);
      if (!set) return set;
      changed = *set;
    }
    std::vector<RackSlot>* slots = slot_list_mut(mix);
    if (slots != nullptr && index < slots->size()) (*slots)[index].quick = changed;

    keep_quick_change(mix, index, saved_later);
    if (!graph_) publish_lists(stopped_lists(idle_));
    return *changed;
  }

  // The dry/wet control of channel slot `index` when `id` names it: the slot's value and its
  // running level set, rack.json written. Nothing when it is another control.
  std::optional<Quick> set_dry_wet(const std::string& mix, std::uint64_t index, double value,
                                   std::uint32_t id) {
    auto entry = rack_.mixes.find(mix);
    if (entry == rack_.mixes.end() || index >= entry->second.slots.size()) return std::nullopt;
    RackSlot& slot = entry->second.slots[index];
    if (!is_dry_wet_param(slot) || slot.quick->id != id) return std::nullopt;
    Quick q = dry_wet_quick(*slot.quick, value);
    slot.quick = q;
    if (SharedF32 level = mix_level_cell(mix, index)) level->store(dry_wet_level(q.value));
    save_rack(rack_);
    if (!graph_) publish_lists({.mixes = mix_rows(nullptr)});
    return q;
  }

  // A control of a slot without a live instance: set on a temporary one, which runs one block
  // so that the value takes, and whose state then goes into the slot.
  std::expected<Quick, std::string> set_quick_offline(const std::optional<std::string>& mix,
                                                      std::uint64_t index, double value,
                                                      std::uint32_t id) {
    std::vector<RackSlot>* slots = slot_list_mut(mix);
    if (slots == nullptr || index >= slots->size()) return std::unexpected("no such filter");
    auto made = services_->instantiate((*slots)[index]);
    if (!made) return std::unexpected(made.error());
    auto processor = made->activate(48000.0, 480);
    if (!processor) return std::unexpected(processor.error().display());
    (void)made->set_param(id, value);
    std::vector<float> silence(960, 0.0f);
    processor->process(silence, 2);
    made->deactivate(std::move(*processor));
    std::optional<Quick> changed = quick_for_param(*made, id);
    if (!changed) return std::unexpected("no such control");
    auto state = made->save_state();
    if (!state) return std::unexpected(state.error().display());
    (*slots)[index].state_b64 = base::base64_encode(*state);
    return *changed;
  }

  // A live instance's change is saved with the next capture of the run or of the idle plug-in;
  // any other change writes rack.json now.
  void keep_quick_change(const std::optional<std::string>& mix, std::uint64_t index,
                         bool saved_later) {
    const base::Instant now = clock_.now();
    IdlePlugin* idle = nullptr;
    if (!graph_ && !mix) {
      for (IdlePlugin& p : idle_)
        if (p.slot_index == index) idle = &p;
    }
    if (graph_ && saved_later) {
      if (!graph_->unsaved_edit_since) graph_->unsaved_edit_since = now;
    } else if (idle != nullptr && saved_later) {
      if (!idle->unsaved_edit_since) idle->unsaved_edit_since = now;
    } else {
      save_rack(rack_);
    }
  }

  // The host-mix level cell of a loaded channel slot in the running graph.
  SharedF32 mix_level_cell(const std::string& mix, std::uint64_t index) {
    if (!graph_) return nullptr;
    for (MixRun& run : graph_->mixes) {
      if (run.name != mix || index >= run.slots.size() || !run.slots[index].loaded) continue;
      const std::size_t k = run.slots[index].index;
      return k < run.levels.size() ? run.levels[k] : nullptr;
    }
    return nullptr;
  }

  // ---- rack changes -----------------------------------------------------------------------

  // Writes rack.json and, while a graph runs, replaces it with one built from the changed rack.
  // The failure text of the new build, when it fails.
  std::optional<std::string> rebuild_after_rack_change() {
    save_rack(rack_);
    std::unique_ptr<RunningGraph> old = std::move(graph_);
    if (!old) {
      refresh_status_lists();
      return std::nullopt;
    }
    const GraphConfig config = old->config;
    services_->write_session_report(std::move(old), "rack changed");
    const std::optional<std::string> fault = settle_plugin_faults();
    auto built = services_->build_graph(rack_, config);
    if (!built) {
      const std::string text = built.error().text();
      StatusLists lists = stopped_lists();
      std::lock_guard lock(shared_->mutex);
      SessionStatus& st = shared_->status;
      show_stopped(st, std::move(lists), StoppedMeters::kept);
      st.error = text;
      return text;
    }
    RunningGraph& graph = **built;
    const bool asio = graph.duplex.output().is_asio();
    // The event log (trimmed now and then) is written before the status is locked.
    append_event_log(std::string("audio restarted (rack changed)") + (asio ? " (ASIO)" : ""),
                     clock_);
    auto mixes = mix_rows(&graph);
    {
      std::lock_guard lock(shared_->mutex);
      SessionStatus& st = shared_->status;
      st.plugin_latency_ms = plugin_latency_ms(graph);
      st.monitor_active = graph.duplex.monitor() != nullptr;
      st.monitor_note = graph.monitor_note;
      st.mixes = std::move(mixes);
      st.asio = asio;
      st.ai_focus_note = focus_note(graph);
      if (fault) st.error = *fault;
    }
    watch_plugins(graph);
    graph_ = std::move(*built);
    return std::nullopt;
  }

  // Why the noise suppression cannot run on this graph's output, or cannot filter, if so.
  static std::optional<std::string> focus_note(const RunningGraph& graph) {
    if (graph.duplex.rate() == 48000) return graph.focus_note;
    return fmt::format("RU Zudez needs 48 kHz; the output runs at {} Hz", graph.duplex.rate());
  }

  void on(Cmd::Shutdown& c) {
    closing_ = true;
    (void)services_->close_idle_plugins(idle_, rack_);
    if (graph_) end_run("app closed");
    c.reply.send();
  }

  SessionOutcome start(const Cmd::Start& c) {
    // 1. End the current run; 2. close the idle plug-ins, remembering their slots. The rows
    // keep only what the plug-ins of the run being ended throw in their teardown.
    each_slot_fault([](SlotFault& f) { f.mark.reset(); });
    std::optional<std::string> fault;
    if (graph_) fault = end_run("restart");
    const std::vector<std::size_t> reopen = services_->close_idle_plugins(idle_, rack_);

    // 3. The configuration; 4. the build, with the status left as it was.
    const GraphConfig config = start_config(c);
    auto built = services_->build_graph(rack_, config);

    // The event log and the editors (a plug-in builds its view inside) come before the status is
    // locked: the page's status reads never wait on them.
    std::optional<std::string> failed;
    bool asio = false;
    if (!built) {
      failed = built.error().text();
      append_event_log("audio start failed: " + *failed, clock_);
    } else {
      RunningGraph& graph = **built;
      asio = graph.duplex.output().is_asio();
      append_event_log(
          fmt::format("audio started: {} -> {}{}", c.input, c.output, asio ? " (ASIO)" : ""),
          clock_);
      reopen_editors(graph, reopen);
    }
    auto idle_rows = stopped_rows({});

    // 5. The status for the new attempt.
    std::lock_guard lock(shared_->mutex);
    SessionStatus& st = shared_->status;
    show_start_attempt(st, c, std::move(idle_rows));

    // 6. A failed build.
    if (failed) {
      st.error = *failed;
      return std::unexpected(*failed);
    }

    // 7. A running graph.
    if (fault) st.error = *fault;
    RunningGraph& graph = **built;
    watch_plugins(graph);
    st.running = true;
    st.asio = asio;
    st.ai_focus_note = focus_note(graph);
    st.plugin_latency_ms = plugin_latency_ms(graph);
    st.monitor_active = graph.duplex.monitor() != nullptr;
    st.monitor_note = graph.monitor_note;
    graph_ = std::move(*built);
    return {};
  }

  // The graph a Start asks for, with the session's present switches, cells and devices.
  GraphConfig start_config(const Cmd::Start& c) const {
    GraphConfig config;
    config.input = c.input;
    config.output = c.output;
    config.focus_on = focus_switch_;
    config.focus_amount = focus_amount_cell_;
    config.monitor = monitor_device_;
    config.listen = listen_device_;
    config.muted_channels = muted_channels_;
    config.gain_db = c.gain_db;
    config.input_gain_db = c.input_gain_db;
    config.monitor_db = monitor_db_;
    config.listen_db = listen_db_;
    config.muted = c.muted;
    return config;
  }

  // The editors that were open before the restart open again on their slots' new plug-ins.
  void reopen_editors(RunningGraph& graph, const std::vector<std::size_t>& reopen) {
    for (std::size_t slot : reopen) {
      if (slot < graph.slots.size() && graph.slots[slot].loaded)
        (void)services_->reopen_editor(graph, slot);
    }
  }

  // The status of a Start not yet known to run: the requested devices and levels, no meters, no
  // error. The caller holds the status lock.
  void show_start_attempt(SessionStatus& st, const Cmd::Start& c,
                          std::vector<SlotStatus>&& idle_rows) {
    st.slots = std::move(idle_rows);
    st.input = c.input;
    st.output = c.output;
    st.in_peak_db.clear();
    st.out_peak_db.clear();
    st.mixes.clear();
    st.ai_focus_note.reset();
    st.monitor = monitor_device_;
    st.monitor_note.reset();
    st.error.reset();
    st.cpu_percent = 0.0;
    st.ring_ms = 0.0;
    st.plugin_latency_ms = 0.0;
    st.glitches = 0;
    st.seconds = 0.0;
    st.channel_db.clear();
    st.gain_db = c.gain_db;
    st.input_gain_db = c.input_gain_db;
    st.ai_focus_amount = rack_.ai_focus_amount;
    st.monitor_db = monitor_db_;
    st.running = false;
    st.asio = false;
    st.muted = c.muted;
    st.ai_focus = rack_.ai_focus;
    st.monitor_active = false;
  }

  base::Receiver<SessionCommand> commands_;
  std::shared_ptr<Session::Shared> shared_;
  std::shared_ptr<SessionServices> services_;
  const base::Clock& clock_;

  StudioRack rack_;
  std::unique_ptr<RunningGraph> graph_;
  std::vector<IdlePlugin> idle_;
  SharedFlag focus_switch_ = std::make_shared<std::atomic<bool>>(false);
  SharedF32 focus_amount_cell_ = std::make_shared<engine::AtomicF32>(0.0f);
  SharedF32 idle_input_gain_ = std::make_shared<engine::AtomicF32>(1.0f);
  std::optional<std::string> monitor_device_;
  float monitor_db_ = 0.0f;
  std::optional<std::string> listen_device_;
  float listen_db_ = 0.0f;
  std::set<std::string> muted_channels_;
  base::Instant last_status_tick_{};
  // Set by Shutdown: from then on nothing starts audio or edits the rack.
  bool closing_ = false;
  // A command taken from the queue while collapsing Starts, served next.
  std::optional<SessionCommand> held_;
  // The callers of the Start being served (it and the identical ones queued behind it).
  std::vector<base::ReplySender<SessionOutcome>> start_replies_;
  // The fault records of the main rack's slots and of each channel chain's (by channel name), one
  // per slot in list order; and the plug-ins of slots removed while they still run.
  std::vector<SlotFault> slot_faults_;
  std::map<std::string, std::vector<SlotFault>> mix_faults_;
  std::vector<FaultWatch> fault_watches_;
};

}  // namespace

void run_session_thread(base::Receiver<SessionCommand> commands,
                        std::shared_ptr<Session::Shared> shared, SessionRuntime runtime) {
  SessionThread thread(std::move(commands), std::move(shared), std::move(runtime));
  thread.run();
}

}  // namespace quorvel::studio
