/*
 * Brings edits made in plug-in windows into the rack, and runs single plug-ins outside a graph so
 * that their windows can be used. A turn takes the edits of an instance, labels the newest,
 * refreshes the slot's quick control and marks the time of the first unsaved edit; windows that
 * were closed are dropped in the same turn. An idle plug-in has its own window, worker thread and,
 * where one opens, microphone stream, with a ring between stream and worker. IdlePlugin::end()
 * takes these down in a fixed order and drops the instance, so its state has to be stored before
 * that.
 */
#include "quorvel/studio/session/editors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "quorvel/base/log.hpp"
#include "quorvel/brand/brand.hpp"
#include "quorvel/engine/endpoints.hpp"
#include "quorvel/engine/wasapi.hpp"
#include "quorvel/rack/editor.hpp"
#include "quorvel/rack/window.hpp"
#include "quorvel/studio/core/rack_saver.hpp"
#include "quorvel/studio/session/graph.hpp"
#include "quorvel/studio/session/graph_build.hpp"
#include "quorvel/studio/session/idle_audio.hpp"
#include "quorvel/studio/session/session.hpp"

namespace quorvel::studio {

namespace {

constexpr const char* log_target = "quorvel_studio::session";

// The last value a batch of edits gave a parameter, when it moved it at all.
std::optional<double> last_value_of(const std::vector<rack::ParamEdit>& edits, std::uint32_t id) {
  std::optional<double> value;
  // Runs to the end of the batch so that a later edit wins: with {7, 0.2}, {3, 0.5}, {7, 0.9}, id
  // 7 gives 0.9 and id 4 gives nothing.
  for (const rack::ParamEdit& e : edits)
    if (e.id == id) value = e.value;
  return value;
}

// The slot-table entry loaded as instance k.
std::optional<std::size_t> slot_of_instance(const std::vector<SlotLink>& links, std::size_t k) {
  // Slot and instance numbers drift apart once a slot fails to load: with links {true, 0}, {false,
  // 0}, {true, 1}, instance 1 is slot 2. The loaded test matters because a failed slot also holds
  // index 0.
  for (std::size_t i = 0; i < links.size(); ++i)
    if (links[i].loaded && links[i].index == k) return i;
  return std::nullopt;
}

// A slot's quick control after a batch that moved its parameter: refreshed from the plug-in.
void refresh_quick(RackSlot& slot, const rack::PluginInstance& instance,
                   const std::vector<rack::ParamEdit>& edits) {
  if (slot.quick && last_value_of(edits, slot.quick->id))
    slot.quick = quick_for_param(instance, slot.quick->id);
}

// Bounds-checked access, for lists that may be shorter than the index expects. The pointer holds
// only until the list is next resized.
template <class T>
T* at(std::vector<T>& list, std::size_t i) {
  return i < list.size() ? &list[i] : nullptr;
}

// The display fault of one editor, logged, into `last`.
void take_editor_fault(const EditorSlot& editor, std::optional<std::string>& last) {
  if (!editor) return;
  // Drains the window's faults: each one is logged, while `last` ends up with the newest.
  while (std::optional<std::string> fault = rack::window::take_display_fault(editor->window())) {
    std::string text = fmt::format("{}: {}", editor->class_name(), *fault);
    base::log::warn(log_target, "{}", text);
    last = std::move(text);
  }
}

// Empties the entry instead of erasing it, because an editor's position is its instance's number.
void destroy_closed(std::vector<EditorSlot>& editors) {
  for (EditorSlot& e : editors)
    if (e && e->closed()) e.reset();
}

// One turn for a channel's plug-ins: first the new edits, then the dry/wet resets that have come
// due, then the closed windows. A run whose mix has left the rack still gets its label and unsaved
// mark, but no quick control is updated.
void mix_run_turn(MixRun& run, StudioRack& rack, base::Instant now,
                  std::optional<base::Instant>& unsaved) {
  auto mix = rack.mixes.find(run.name);
  for (std::size_t j = 0; j < run.instances.size(); ++j) {
    rack::PluginInstance& instance = run.instances[j];
    const std::vector<rack::ParamEdit> edits = instance.take_edits().edits;
    if (edits.empty()) continue;
    if (run.last_edits.size() < run.instances.size()) run.last_edits.resize(run.instances.size());
    run.last_edits[j] = edit_label(instance, edits.back());
    // Keeps the time of the first unsaved edit; later edits do not push it forward, so a long drag
    // cannot put off the save without end.
    if (!unsaved) unsaved = now;
    const auto i = slot_of_instance(run.slots, j);
    if (!i || mix == rack.mixes.end()) continue;
    RackSlot* slot = at(mix->second.slots, *i);
    if (slot == nullptr || !slot->quick) continue;
    const std::optional<double> moved = last_value_of(edits, slot->quick->id);
    if (!moved) continue;
    if (!is_dry_wet_param(*slot)) {
      slot->quick = quick_for_param(instance, slot->quick->id);
      continue;
    }
    // The host mixes dry and wet itself: the plug-in's own control becomes the host's level and
    // goes back to fully wet once the user lets it rest.
    const Quick q = dry_wet_quick(*slot->quick, *moved);
    slot->quick = q;
    if (SharedF32* level = at(run.levels, j); level != nullptr && *level)
      (*level)->store(dry_wet_level(q.value));
    // One pending reset per instance: a new move replaces the old entry and starts the delay
    // again, so the control is not pulled back while the user is still dragging it.
    std::erase_if(run.pending_resets, [&](const PendingReset& r) { return r.instance == j; });
    run.pending_resets.push_back(PendingReset{j, q.id, now});
  }
  for (std::size_t j = 0; j < run.instances.size(); ++j) {
    auto due = std::find_if(run.pending_resets.begin(), run.pending_resets.end(),
                            [&](const PendingReset& r) {
                              return r.instance == j && now - r.at >= dry_wet_reset_delay;
                            });
    if (due == run.pending_resets.end()) continue;
    const std::uint32_t id = due->param;
    // Removed before the parameter is set, so that the reset is sent once per rest. The value 1.0
    // is the fully wet end; the level the user chose lives on in run.levels and in the slot's
    // quick control.
    run.pending_resets.erase(due);
    (void)run.instances[j].set_param(id, 1.0);
  }
  destroy_closed(run.editors);
}

}  // namespace

// Visits the graph's main editors, then its channel editors, then the idle ones, and returns the
// last fault met in that order. Taking a fault removes it from its window, so a second call
// reports just what came up since. A null graph leaves the idle plug-ins.
std::optional<std::string> take_editor_faults(RunningGraph* graph, std::vector<IdlePlugin>& idle) {
  std::optional<std::string> last;
  if (graph) {
    for (const EditorSlot& e : graph->editors) take_editor_fault(e, last);
    for (const MixRun& run : graph->mixes)
      for (const EditorSlot& e : run.editors) take_editor_fault(e, last);
  }
  for (const IdlePlugin& p : idle) take_editor_fault(p.editor, last);
  return last;
}

// Falls back step by step: without a matching parameter the id stands in for the title, and
// without a text from the plug-in the value gets three decimals, so id 12 at 0.5 reads "12 =
// 0.500".
std::string edit_label(const rack::PluginInstance& instance, const rack::ParamEdit& edit) {
  std::string title = std::to_string(edit.id);
  for (const rack::ParamInfo& info : instance.params())
    if (info.id == edit.id) title = info.title;
  std::string text =
      instance.param_text(edit.id, edit.value).value_or(fmt::format("{:.3f}", edit.value));
  return fmt::format("{} = {}", title, text);
}

// On failure a window that is still open in the slot stays there; just a closed one has been
// cleared by then.
std::expected<void, std::string> open_editor_into(EditorSlot& slot,
                                                  const rack::PluginInstance& instance) {
  if (slot && slot->closed()) slot.reset();
  auto editor = rack::EditorWindow::open(instance, brand::brand().components.rack);
  if (!editor) return std::unexpected(editor.error().display());
  slot = std::make_shared<rack::EditorWindow>(std::move(*editor));
  return {};
}

void running_editor_turn(RunningGraph& graph, StudioRack& rack, base::Instant now) {
  if (graph.last_edits.size() < graph.instances.size())
    graph.last_edits.resize(graph.instances.size());
  for (std::size_t k = 0; k < graph.instances.size(); ++k) {
    rack::PluginInstance& instance = graph.instances[k];
    const std::vector<rack::ParamEdit> edits = instance.take_edits().edits;
    if (edits.empty()) continue;
    const std::string label = edit_label(instance, edits.back());
    graph.last_edits[k] = label;
    // The report's list is capped at gui_edit_log_limit; edits past it still update last_edits and
    // the unsaved mark.
    if (graph.report.gui_edits.size() < gui_edit_log_limit)
      graph.report.gui_edits.push_back(fmt::format("{}: {}", instance.class_info().name, label));
    if (!graph.unsaved_edit_since) graph.unsaved_edit_since = now;
    if (const auto i = slot_of_instance(graph.slots, k))
      if (RackSlot* slot = at(rack.slots, *i)) refresh_quick(*slot, instance, edits);
  }
  // Channel edits share the graph's one unsaved mark with the main rack, and capture_states clears
  // it for both.
  for (MixRun& run : graph.mixes) mix_run_turn(run, rack, now, graph.unsaved_edit_since);
  destroy_closed(graph.editors);
}

// Returns true when an edit came in or a plug-in ended, but not for a save alone. The first loop
// handles edits and delayed saves, the second removes plug-ins whose window is closed or absent.
bool idle_editor_turn(std::vector<IdlePlugin>& idle, StudioRack& rack, base::Instant now) {
  bool changed = false;
  for (IdlePlugin& p : idle) {
    if (!p.instance) continue;
    const std::vector<rack::ParamEdit> edits = p.instance->take_edits().edits;
    if (!edits.empty()) {
      p.last_edit = edit_label(*p.instance, edits.back());
      if (RackSlot* slot = at(rack.slots, p.slot_index)) refresh_quick(*slot, *p.instance, edits);
      if (!p.unsaved_edit_since) p.unsaved_edit_since = now;
      changed = true;
    }
    // Measured from the first unsaved edit. store_idle_state clears the mark, so the save happens
    // once per batch and not on every following turn.
    if (p.unsaved_edit_since && now - *p.unsaved_edit_since >= Session::edit_save_delay) {
      store_idle_state(p, rack.slots);
      save_rack(rack);
    }
  }
  for (auto it = idle.begin(); it != idle.end();) {
    if (it->editor && !it->editor->closed()) {
      ++it;
      continue;
    }
    // The state is read before end(), which drops the instance it comes from.
    store_idle_state(*it, rack.slots);
    it->end();
    save_rack(rack);
    it = idle.erase(it);
    changed = true;
  }
  return changed;
}

std::vector<std::size_t> close_idle_plugins(std::vector<IdlePlugin>& idle, StudioRack& rack) {
  std::vector<std::size_t> slots;
  // Empties the caller's list up front, so it holds none of the plug-ins while they are being shut
  // down. The rack is saved once after the loop, and not at all when nothing was idle.
  std::vector<IdlePlugin> closing = std::exchange(idle, {});
  for (IdlePlugin& p : closing) {
    slots.push_back(p.slot_index);
    store_idle_state(p, rack.slots);
    p.end();
  }
  if (!slots.empty()) save_rack(rack);
  return slots;
}

// A microphone that is missing or fails to open is logged and the plug-in goes on without input at
// 48000 Hz; failures of the plug-in, the worker or the window are returned with the slot's name in
// front. Once the worker runs, an early return destroys `idle`, whose destructor stops and joins
// it.
std::expected<IdlePlugin, std::string> open_idle_plugin(const RackSlot& slot, std::size_t index,
                                                        const std::optional<std::string>& input,
                                                        const SharedF32& input_gain,
                                                        const InstalledSet& installed) {
  const auto failed = [&](const std::string& error) {
    return std::unexpected(fmt::format("{}: {}", slot.name, error));
  };
  // 1. The instance with its saved state.
  auto instance = instantiate_slot(slot, installed);
  if (!instance) return failed(instance.error());
  IdlePlugin idle;
  idle.slot_index = index;

  // 2–3. The ring, and the microphone when one is chosen.
  auto ring = std::make_shared<IdleRing>();
  std::uint32_t rate = 48000;
  if (input && !input->empty()) {
    auto found = engine::find_endpoint(engine::Direction::Capture, *input);
    if (!found) {
      base::log::warn(log_target, "filter window: mic {} not found: {}", *input,
                      found.error().text());
    } else {
      auto stream = engine::WasapiStream::start(
          shared_stream_config(found->id, engine::Direction::Capture),
          engine::StreamCallback::capture(
              [ring](const float* samples, std::size_t count, const engine::BlockInfo& block) {
                idle_capture_push(*ring, samples, count, block.channels);
              }));
      if (!stream) {
        base::log::warn(log_target, "filter window: mic {} not opened: {}", *input,
                        stream.error().text());
      } else {
        // The plug-in is activated below at this rate, which is why the stream is opened first.
        rate = stream->info().rate;
        idle.capture = std::move(*stream);
        idle.has_input = true;
      }
    }
  }

  // 4. Activation at the stream's rate.
  auto processor = instance->activate(rate, idle_max_block);
  if (!processor) return failed(processor.error().display());
  idle.instance = std::move(*instance);

  // 5. The worker.
  idle.returned = std::make_shared<std::optional<rack::PluginProcessor>>();
  // The callback and the worker each hold a share of the ring, so it outlives whichever of them
  // ends first.
  IdleWorkerInputs inputs{ring, input_gain, idle.peaks, idle.stop, idle.has_input};
  auto worker = base::spawn_thread(
      "quorvel-idle-plugin", [processor = std::move(*processor), inputs = std::move(inputs),
                              returned = idle.returned]() mutable {
        *returned = run_idle_worker(std::move(processor), std::move(inputs));
      });
  if (!worker) return failed(worker.error().text());
  idle.worker = std::move(*worker);

  // 6. The editor; a failure ends the plug-in without keeping its state.
  auto editor = rack::EditorWindow::open(*idle.instance, brand::brand().components.rack);
  if (!editor) return failed(editor.error().display());
  idle.editor = std::make_shared<rack::EditorWindow>(std::move(*editor));
  return idle;
}

// ---- IdlePlugin -----------------------------------------------------------------------------

IdlePlugin::IdlePlugin(IdlePlugin&& o) noexcept
    : instance(std::exchange(o.instance, std::nullopt)),
      editor(std::move(o.editor)),
      capture(std::exchange(o.capture, std::nullopt)),
      stop(std::move(o.stop)),
      peaks(std::move(o.peaks)),
      worker(std::exchange(o.worker, std::nullopt)),
      returned(std::move(o.returned)),
      has_input(o.has_input),
      last_edit(std::move(o.last_edit)),
      unsaved_edit_since(o.unsaved_edit_since),
      slot_index(o.slot_index) {}

// Ends what this object runs before taking over the other's parts. A moved-from std::optional
// still counts as holding a value, so std::exchange empties it; otherwise the source's own end()
// would join the worker and deactivate the instance a second time.
IdlePlugin& IdlePlugin::operator=(IdlePlugin&& o) noexcept {
  if (this == &o) return *this;
  end();
  instance = std::exchange(o.instance, std::nullopt);
  editor = std::move(o.editor);
  capture = std::exchange(o.capture, std::nullopt);
  stop = std::move(o.stop);
  peaks = std::move(o.peaks);
  worker = std::exchange(o.worker, std::nullopt);
  returned = std::move(o.returned);
  has_input = o.has_input;
  last_edit = std::move(o.last_edit);
  unsaved_edit_since = o.unsaved_edit_since;
  slot_index = o.slot_index;
  return *this;
}

IdlePlugin::~IdlePlugin() {
  end();
}

// May be called repeatedly and on a moved-from object: each step tests its member or resets an
// empty one. The window and the stream go first, then the worker is told to stop.
void IdlePlugin::end() {
  editor.reset();
  capture.reset();  // no more pushes
  if (stop) stop->store(true, std::memory_order_release);
  if (worker) {
    worker->join();
    worker.reset();
  }
  // Read after the join, because the worker writes its processor here as its last act. The
  // instance needs that processor back to deactivate, and so is dropped last.
  if (returned && *returned && instance) instance->deactivate(std::move(**returned));
  returned.reset();
  instance.reset();
}

}  // namespace quorvel::studio
