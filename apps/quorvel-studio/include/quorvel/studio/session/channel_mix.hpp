#pragma once
// The channel mixes of a graph build: each console channel with a chain or sent to the mic is
// loaded, opened as a loopback capture of its own endpoint when it can be, and given its chain
// hook, mixed into the voice or listen output, or played in place on its own ASIO output pair.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/engine/duplex.hpp"
#include "quorvel/studio/session/graph.hpp"
#include "quorvel/studio/session/params.hpp"

namespace quorvel::studio {

// The plug-ins of one channel's slots, loaded but not activated.
struct ChannelSlots {
  std::vector<rack::PluginInstance> instances;          // the slots that loaded, in slot order
  std::vector<SlotLink> slot_table;                     // one per slot
  std::vector<std::optional<std::string>> load_errors;  // one per slot
};

// Loads every slot; a slot that does not load keeps its error and is logged ("{}: {}").
ChannelSlots instantiate_channel_slots(const std::vector<RackSlot>& slots,
                                       const InstalledSet& installed);

struct ChannelMixes {
  std::vector<MixRun> runs;                   // one per included channel, in channel-name order
  std::vector<engine::DuplexSource> sources;  // one per opened channel, in the same order
};

// The channel mixes of the rack for a voice path on `backend` whose output runs at `output_rate`.
// The own pairs of in-place channels are appended to an ASIO route's second outputs. A chain
// plug-in that does not activate is left out like one that does not load.
ChannelMixes assemble_channel_mixes(const StudioRack& rack, const GraphConfig& config,
                                    engine::DuplexBackend& backend, std::uint32_t output_rate,
                                    const InstalledSet& installed);

// A channel mix that takes part in the graph: sent to the mic, or with at least one slot.
inline bool mix_included(const ChannelMix& mix) {
  return mix.to_mic || !mix.slots.empty();
}

}  // namespace quorvel::studio
