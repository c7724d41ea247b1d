/*
 * Turns the rack's channel mixes into sources for the duplex stream, each paired with a run record
 * that the session keeps. For each included mix the plug-ins are loaded, the checks decide whether
 * the channel can open, and only then is the chain activated and put into the source's hook. The
 * processors move into that hook while the plug-in instances stay in the run; shared control and
 * level cells connect the two. A mix that cannot open still gets a run, with a note saying why.
 */
#include "quorvel/studio/session/channel_mix.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "quorvel/base/log.hpp"
#include "quorvel/brand/brand.hpp"
#include "quorvel/engine/endpoints.hpp"
#include "quorvel/engine/volume.hpp"
#include "quorvel/studio/rack/chain.hpp"
#include "quorvel/studio/session/graph_build.hpp"

namespace quorvel::studio {

namespace {

constexpr const char* log_target = "quorvel_studio::session";

// The activated chain of an opened channel: its entries, and per instance its control cell and
// level cell (none for a slot that is not dry/wet).
struct ActiveChain {
  // The four vectors run in parallel, and SlotLink::index is a position in them.
  std::vector<ChainEntry> entries;
  std::vector<rack::PluginInstance> instances;
  std::vector<std::shared_ptr<rack::ControlCell>> controls;
  std::vector<SharedF32> levels;
};

// Sets every loaded dry/wet slot fully wet with the host's level cell and activates the
// instances; a slot whose plug-in does not activate becomes a slot that did not load.
ActiveChain activate_chain(const std::vector<RackSlot>& slots, ChannelSlots& loaded) {
  ActiveChain chain;
  for (std::size_t j = 0; j < slots.size() && j < loaded.slot_table.size(); ++j) {
    SlotLink& link = loaded.slot_table[j];
    if (!link.loaded || link.index >= loaded.instances.size()) continue;
    const RackSlot& slot = slots[j];
    rack::PluginInstance& instance = loaded.instances[link.index];
    SharedF32 level;
    // The plug-in's own control is set to 1.0 because the host does the blending, with the slot's
    // value as the level. Other slots keep a null level.
    if (is_dry_wet_param(slot)) {
      (void)instance.set_param(slot.quick->id, 1.0);
      level = std::make_shared<engine::AtomicF32>(dry_wet_level(slot.quick->value));
    }
    auto processor = instance.activate(plugin_rate, plugin_max_block);
    if (!processor) {
      const std::string text = processor.error().display();
      base::log::warn(log_target, "{}: {}", slot.name, text);
      // The failed instance is not moved into the chain, so it goes away when the caller replaces
      // loaded.instances.
      link = SlotLink{false, 0};
      loaded.load_errors[j] = text;
      continue;
    }
    processor->control()->bypass.store(slot.bypass ? 1 : 0);
    // Indices are counted anew: if the second of three plug-ins fails to activate, the third moves
    // from index 2 to 1. Its control and level are copied below before the processor and level are
    // moved into the entry.
    link = SlotLink{true, chain.instances.size()};
    chain.controls.push_back(processor->control());
    chain.levels.push_back(level);
    chain.entries.push_back(ChainEntry::make(std::move(*processor), std::move(level)));
    chain.instances.push_back(std::move(instance));
  }
  return chain;
}

}  // namespace

// The table and the errors get one entry per slot, the instances only the loaded ones. If the
// second of three slots fails, the links are 0, none and 1, with two instances. One failure does
// not stop the rest.
ChannelSlots instantiate_channel_slots(const std::vector<RackSlot>& slots,
                                       const InstalledSet& installed) {
  ChannelSlots result;
  for (const RackSlot& slot : slots) {
    auto instance = instantiate_slot(slot, installed);
    if (!instance) {
      base::log::warn(log_target, "{}: {}", slot.name, instance.error());
      result.slot_table.push_back(SlotLink{false, 0});
      result.load_errors.emplace_back(instance.error());
      continue;
    }
    result.slot_table.push_back(SlotLink{true, result.instances.size()});
    result.load_errors.emplace_back(std::nullopt);
    result.instances.push_back(std::move(*instance));
  }
  return result;
}

ChannelMixes assemble_channel_mixes(const StudioRack& rack, const GraphConfig& config,
                                    engine::DuplexBackend& backend, std::uint32_t output_rate,
                                    const InstalledSet& installed) {
  ChannelMixes out;
  // Null when the backend is of another kind. It points into the caller's backend, so the output
  // pairs added below change that object.
  engine::AsioRoute* route = std::get_if<engine::AsioRoute>(&backend);
  for (const auto& [name, mix] : rack.mixes) {
    if (!mix_included(mix)) continue;
    // Loaded even if the channel will not open: the rate check needs to know whether any plug-in
    // loaded, and the run reports the load errors either way.
    ChannelSlots loaded = instantiate_channel_slots(mix.slots, installed);
    MixRun run;
    run.name = name;

    // Whether the channel can be opened, and why not.
    std::optional<engine::EndpointInfo> endpoint;
    // The first reason that applies becomes the note, and the endpoint is looked up only if the
    // earlier ones do not.
    if (config.mixes_off_note) {
      run.note = config.mixes_off_note;
    } else if (mix.output.empty() || mix.output == config.output) {
      run.note = fmt::format("this channel is {}'s own output", brand::brand().product.name);
    } else if (auto found = engine::find_endpoint(engine::Direction::Render, mix.output); !found) {
      run.note = found.error().text();
    } else if (output_rate != 48000 && !loaded.instances.empty()) {
      // The chain's plug-ins run at 48 kHz only.
      run.note = rack_rate_text(output_rate);
    } else {
      endpoint = std::move(*found);
    }

    if (endpoint) {
      ActiveChain chain = activate_chain(mix.slots, loaded);
      loaded.instances = std::move(chain.instances);
      run.controls = std::move(chain.controls);
      run.levels = std::move(chain.levels);

      const auto pair = goxlr_asio_pair(mix.output, false);
      // The processing stays in place only with an ASIO route, a known output pair and nothing but
      // dry/wet slots. The test for an empty list is needed because all_of is true for one.
      const bool in_place = route != nullptr && pair && !mix.slots.empty() &&
                            std::all_of(mix.slots.begin(), mix.slots.end(),
                                        [](const RackSlot& s) { return is_dry_wet_param(s); });
      engine::DuplexSource source;
      source.stream = shared_stream_config(endpoint->id, engine::Direction::Capture, true);
      if (in_place) {
        route->second_outputs.push_back(pair->first);
        route->second_outputs.push_back(pair->second);
        // Two entries make one pair, so after the second pair is added 4 / 2 - 1 gives index 1. It
        // must follow both push_backs.
        source.own_pair = route->second_outputs.size() / 2 - 1;
        run.in_place = true;
        // Stays null if the follower does not start; the channel then opens all the same, without
        // following the volume.
        SharedF32 volume;
        if (auto follower = engine::VolumeFollower::start(endpoint->id)) {
          volume = follower->shared_level();
          run.follower.emplace(std::move(*follower));
        } else {
          base::log::warn(log_target, "{}: Windows volume not followed: {}", name,
                          follower.error().text());
        }
        source.hook.emplace(
            parallel_chain_hook(ParallelChain(std::move(chain.entries), std::move(volume))));
        // An in-place channel is not sent to the mic, whatever mix.to_mic says.
        source.to_mic = false;
      } else {
        source.hook.emplace(channel_chain_hook(ChannelChain{std::move(chain.entries)}));
        source.to_mic = mix.to_mic;
      }
      // Taken before the push, so it is the index the new source will have.
      run.source = out.sources.size();
      out.sources.push_back(std::move(source));
    }

    run.slots = std::move(loaded.slot_table);
    run.load_errors = std::move(loaded.load_errors);
    // Sized before the instances are moved out below, so that each instance has its editor and
    // last-edit entry at the same index.
    run.editors.resize(loaded.instances.size());
    run.last_edits.resize(loaded.instances.size());
    run.instances = std::move(loaded.instances);
    out.runs.push_back(std::move(run));
  }
  return out;
}

}  // namespace quorvel::studio
