#pragma once
// Plug-in editors in the session: opening an editor on a running instance, the idle plug-ins
// (an instance of a stored slot with its editor and its own audio while no graph runs), and what
// every loop turn does with open editors: edits taken, labelled, logged and saved, channel
// plug-ins' dry/wet parameters set back, closed windows destroyed.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvel/base/clock.hpp"
#include "quorvel/rack/com.hpp"
#include "quorvel/rack/instance.hpp"
#include "quorvel/studio/records/rack.hpp"
#include "quorvel/studio/session/graph.hpp"
#include "quorvel/studio/session/params.hpp"

namespace quorvel::studio {

// The GUI edit log of a run keeps at most this many entries.
inline constexpr std::size_t gui_edit_log_limit = 500;
// A channel plug-in's own dry/wet parameter goes back to 1.0 this long after its last move.
inline constexpr std::chrono::milliseconds dry_wet_reset_delay{600};
// Idle plug-ins run blocks of at most 480 frames.
inline constexpr std::size_t idle_max_block = 480;

// "{title} = {text}" of one edit: the parameter's title (else its id) and the plug-in's display
// of the value (else the value with three decimals).
std::string edit_label(const rack::PluginInstance& instance, const rack::ParamEdit& edit);

// Opens an editor on a running instance into an editor slot, replacing what the slot held.
// Else the editor error's text.
std::expected<void, std::string> open_editor_into(EditorSlot& slot,
                                                  const rack::PluginInstance& instance);

// What the open editors' windows met on the display since the last call (an X error on a
// plug-in's connection, an editor closed because its connection to the X server was lost), each
// logged once as "{plug-in}: {text}"; the last of them for the status, when there was any. Taken
// after the pump, before closed editors are destroyed.
std::optional<std::string> take_editor_faults(RunningGraph* graph, std::vector<IdlePlugin>& idle);

// The editor work of one turn while a graph runs (the 2-second save is the caller's).
void running_editor_turn(RunningGraph& graph, StudioRack& rack, base::Instant now);

// The editor work of one turn while idle plug-ins are open; true when anything changed.
bool idle_editor_turn(std::vector<IdlePlugin>& idle, StudioRack& rack, base::Instant now);

// Stores every idle plug-in's state into the rack and closes it; rack.json is written once when
// there was any. The closed plug-ins' slot indices, in list order.
std::vector<std::size_t> close_idle_plugins(std::vector<IdlePlugin>& idle, StudioRack& rack);

// An idle plug-in of main-rack slot `index`; errors as "{slot name}: {error}".
std::expected<IdlePlugin, std::string> open_idle_plugin(const RackSlot& slot, std::size_t index,
                                                        const std::optional<std::string>& input,
                                                        const SharedF32& input_gain,
                                                        const InstalledSet& installed);

}  // namespace quorvel::studio
