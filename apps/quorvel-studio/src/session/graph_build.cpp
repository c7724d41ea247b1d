/*
 * Builds the audio graph of a session and later carries its plug-in states back into the rack. A
 * build picks ASIO or WASAPI, loads the main rack, hands its processors to the voice hook,
 * assembles the channel mixes, starts the duplex path and records what later turns need in a
 * RunningGraph. If the path does not start, the build is repeated with less: without the mixes,
 * then without the monitor. GraphServices puts this and the editor functions behind
 * SessionServices and supplies the clock and the installed set. Slot and instance numbers differ
 * once a plug-in fails to load, and SlotLink maps between them.
 */
#include "quorvel/studio/session/graph_build.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "quorvel/base/base64.hpp"
#include "quorvel/base/files.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/base/log.hpp"
#include "quorvel/brand/brand.hpp"
#include "quorvel/engine/asio.hpp"
#include "quorvel/engine/asio_driver.hpp"
#include "quorvel/engine/endpoints.hpp"
#include "quorvel/engine/wasapi.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/core/event_log.hpp"
#include "quorvel/studio/core/rack_saver.hpp"
#include "quorvel/studio/focus/voice_focus.hpp"
#include "quorvel/studio/session/channel_mix.hpp"
#include "quorvel/studio/session/editors.hpp"
#include "quorvel/studio/session/params.hpp"
#include "quorvel/studio/session/status_lists.hpp"

namespace quorvel::studio {

namespace {

constexpr const char* log_target = "quorvel_studio::session";

// Maps an endpoint name, without its suffix, to the stem of its ASIO channel names. The direction
// is part of the key, so a name can be known for one direction and not for the other.
struct PairRow {
  bool capture;
  std::string_view endpoint;
  std::string_view pair;
};
constexpr PairRow pair_rows[] = {
    {true, "Stream Mix 1", "Stream Mix"},
    {true, "Chat Mic", "Chat Mic Mix"},
    {true, "Sample", "Sample Source Mix"},
    {false, "Game", "Game"},
    {false, "Chat", "Chat"},
    {false, "Music", "Music"},
    {false, "System", "System"},
    {false, "Sample", "Sample Source Mix"},
};

// The instance's state blob into the slot; the old one stays, with a warning, when there is none.
void store_instance_state(RackSlot& slot, rack::PluginInstance& instance) {
  if (auto state = instance.save_state()) {
    slot.state_b64 = base::base64_encode(*state);
  } else {
    base::log::warn(log_target, "{}: settings not saved: {}", slot.name, state.error().display());
  }
}

// Process CPU time as one duration: 2 seconds and 500000000 nanoseconds give 2.5 s.
std::chrono::nanoseconds cpu_now() {
  const engine::CpuTime cpu = engine::process_cpu_time();
  return std::chrono::seconds(cpu.seconds) + std::chrono::nanoseconds(cpu.nanos);
}

// The main rack's plug-ins, made and activated, with each slot's link and load error and each
// loaded plug-in's control cell and latency.
struct MainSlots {
  // Instances, processors, controls and latencies have one entry per loaded plug-in and share an
  // index; links and load_errors have one entry per rack slot.
  std::vector<rack::PluginInstance> instances;
  std::vector<rack::PluginProcessor> processors;
  std::vector<SlotLink> links;
  std::vector<std::optional<std::string>> load_errors;
  std::vector<std::shared_ptr<rack::ControlCell>> controls;
  std::vector<std::uint32_t> latencies;
};

// The main-rack slots, activated; a slot that does not load or activate is left out.
MainSlots load_main_slots(const StudioRack& rack, const InstalledSet& installed) {
  MainSlots main;
  for (const RackSlot& slot : rack.slots) {
    // Starts as an error because std::expected has to hold something; the branches below replace
    // it with a processor or with the reason there is none.
    std::expected<rack::PluginProcessor, std::string> processor = std::unexpected(std::string());
    auto instance = instantiate_slot(slot, installed);
    if (instance) {
      auto active = instance->activate(plugin_rate, plugin_max_block);
      if (active) {
        processor = std::move(*active);
      } else {
        processor = std::unexpected(active.error().display());
      }
    } else {
      processor = std::unexpected(instance.error());
    }
    if (!processor) {
      base::log::warn(log_target, "{}: {}", slot.name, processor.error());
      // A failed slot still gets its link and error, so that both lists keep the rack's numbering.
      // If the second of three slots fails, the links are {true, 0}, {false, 0}, {true, 1}.
      main.links.push_back(SlotLink{false, 0});
      main.load_errors.emplace_back(processor.error());
      continue;
    }
    // Carries the saved bypass flag into the control cell, from which capture_states later reads
    // it back.
    processor->control()->bypass.store(slot.bypass ? 1 : 0);
    // Taken before the push below, so the list's size is the index the new instance will get.
    main.links.push_back(SlotLink{true, main.instances.size()});
    main.load_errors.emplace_back(std::nullopt);
    main.instances.push_back(std::move(*instance));
    main.processors.push_back(std::move(*processor));
  }
  // Collected here because the processors are moved into the voice hook next, while controls and
  // latencies stay with the graph.
  for (const rack::PluginProcessor& p : main.processors) {
    main.controls.push_back(p.control());
    main.latencies.push_back(p.latency_samples());
  }
  return main;
}

// The monitor stream, or why the monitor device was not found.
struct MonitorStream {
  std::optional<engine::StreamConfig> config;
  std::optional<std::string> note;
};

// Three outcomes: a config when the device is found, a note when it is not, and neither when no
// monitor is chosen or it is the output itself, which already plays the voice path.
MonitorStream monitor_stream(const GraphConfig& config) {
  MonitorStream monitor;
  if (config.monitor && *config.monitor != config.output) {
    auto found = engine::find_endpoint(engine::Direction::Render, *config.monitor);
    if (found) {
      monitor.config = shared_stream_config(found->id, engine::Direction::Render);
    } else {
      monitor.note = found.error().text();
    }
  }
  return monitor;
}

// Listen: for sources mixed on this side, on a device that none of them plays on.
std::optional<engine::StreamConfig> listen_stream(
    const StudioRack& rack, const GraphConfig& config,
    const std::vector<engine::DuplexSource>& sources) {
  // Stays empty when no source is mixed here, when the listen device is the output or belongs to
  // an included mix, or when it is not found. The last case leaves no note, unlike the monitor.
  std::optional<engine::StreamConfig> listen;
  const bool mixed_here =
      std::any_of(sources.begin(), sources.end(),
                  [](const engine::DuplexSource& source) { return !source.own_pair; });
  if (mixed_here && config.listen && *config.listen != config.output &&
      std::none_of(rack.mixes.begin(), rack.mixes.end(), [&](const auto& entry) {
        return mix_included(entry.second) && entry.second.output == *config.listen;
      })) {
    if (auto found = engine::find_endpoint(engine::Direction::Render, *config.listen))
      listen = shared_stream_config(found->id, engine::Direction::Render);
  }
  return listen;
}

// The live values of a new voice path. An opened channel stays in the listen mix whatever its
// bypass flags: bypass acts inside its chain only.
void set_live_values(engine::DuplexShared& shared, const StudioRack& rack,
                     const GraphConfig& config, const std::vector<MixRun>& runs) {
  shared.input_gain.store(engine::gain_from_db(config.input_gain_db));
  for (const MixRun& run : runs) {
    // A run without a source, or with one past the fixed number of cells, has nothing to set; the
    // test keeps the index inside the arrays.
    if (!run.source || *run.source >= engine::max_sources) continue;
    float gain = 1.0f;
    // An in-place channel stays at gain 1.0 here, whatever its mute or level setting. For the
    // others a mute gives 0.0 and takes precedence over the mix's level; the run's name must be a
    // key of rack.mixes.
    if (!run.in_place) {
      gain = config.muted_channels.contains(run.name)
                 ? 0.0f
                 : floored_gain(rack.mixes.at(run.name).gain_db);
    }
    shared.source_gains[*run.source].store(gain);
    shared.active[*run.source].store(1);
  }
  shared.monitor_gain.store(floored_gain(config.monitor_db));
  shared.listen_gain.store(floored_gain(config.listen_db));
}

// The event log names each opened channel whose filters run on the channel itself.
void log_in_place_channels(const std::vector<MixRun>& runs, const base::Clock& clock) {
  for (const MixRun& run : runs) {
    if (run.in_place && run.source)
      append_event_log(fmt::format("{}: filters added on the channel itself (ASIO)", run.name),
                       clock);
  }
}

// The running graph's record: its ASIO channels, channel runs, plug-ins, configuration, the
// report's start and the run's first marks.
void fill_record(RunningGraph& graph, const BackendChoice& choice, std::vector<MixRun> runs,
                 MainSlots main, std::optional<std::string> monitor_note, const GraphConfig& config,
                 const base::Clock& clock) {
  if (choice.asio) {
    AsioChannels channels;
    for (std::string_view name : console_channels) channels.names.emplace_back(name);
    channels.levels = choice.levels;
    graph.asio_channels = std::move(channels);
  }
  graph.mixes = std::move(runs);
  // The sizes and plug-in names are read from main.instances before it is moved away below.
  // Editors start out empty, one per loaded plug-in.
  graph.editors.resize(main.instances.size());
  graph.last_edits.resize(main.instances.size());
  for (const rack::PluginInstance& instance : main.instances)
    graph.report.plugins.push_back(instance.class_info().name);
  graph.instances = std::move(main.instances);
  graph.controls = std::move(main.controls);
  graph.latencies = std::move(main.latencies);
  graph.slots = std::move(main.links);
  graph.load_errors = std::move(main.load_errors);
  graph.monitor_note = std::move(monitor_note);
  graph.config = config;
  graph.report.input = config.input;
  graph.report.output = config.output;
  // Whole seconds, rounded down: 12999 ms gives 12. write_report_file uses this number as the file
  // name.
  graph.report.started_unix = clock.unix_ms() / 1000;
  const base::Instant now = clock.now();
  // The same instant fills both time marks; write_session_report measures the run's length from
  // run_start.
  graph.marks = RunMarks{now, now, cpu_now()};
}

// Adds to the free functions what they do not fetch themselves: the time from the options' clock
// and an installed set read for the call. It holds no graph; graphs and idle plug-ins belong to
// the caller.
class GraphServices final : public SessionServices {
 public:
  explicit GraphServices(GraphServicesOptions options) : options_(std::move(options)) {}

  std::expected<std::unique_ptr<RunningGraph>, BuildError> build_graph(
      const StudioRack& rack, const GraphConfig& config) override {
    return build(rack, config, installed_set());
  }

  std::expected<rack::PluginInstance, std::string> instantiate(const RackSlot& slot) override {
    return instantiate_slot(slot, installed_set());
  }

  bool is_installed(const RackSlot& slot) override { return installed_set().contains(slot); }

  // Copies state and bypass of the loaded plug-ins into the rack and saves it. Slots that did not
  // load keep what they had, so a plug-in that is missing for now does not lose its settings.
  void capture_states(RunningGraph& graph, StudioRack& rack) override {
    const auto capture = [](RackSlot& slot, rack::PluginInstance& instance,
                            const std::shared_ptr<rack::ControlCell>* control) {
      store_instance_state(slot, instance);
      if (control != nullptr && *control)
        slot.bypass = (*control)->bypass.load(std::memory_order_relaxed) != 0;
    };
    // Both sizes limit the loop, since the rack passed in may have more or fewer slots than the
    // one the graph was built from.
    for (std::size_t i = 0; i < rack.slots.size() && i < graph.slots.size(); ++i) {
      const SlotLink& link = graph.slots[i];
      if (!link.loaded || link.index >= graph.instances.size()) continue;
      capture(rack.slots[i], graph.instances[link.index],
              link.index < graph.controls.size() ? &graph.controls[link.index] : nullptr);
    }
    for (MixRun& run : graph.mixes) {
      auto mix = rack.mixes.find(run.name);
      // A channel that is no longer in the rack is skipped, and its plug-ins' states are not kept.
      if (mix == rack.mixes.end()) continue;
      auto& slots = mix->second.slots;
      for (std::size_t j = 0; j < slots.size() && j < run.slots.size(); ++j) {
        const SlotLink& link = run.slots[j];
        if (!link.loaded || link.index >= run.instances.size()) continue;
        capture(slots[j], run.instances[link.index],
                link.index < run.controls.size() ? &run.controls[link.index] : nullptr);
      }
    }
    // Clears the mark for the main rack and the channels together, as both were captured above.
    graph.unsaved_edit_since.reset();
    save_rack(rack);
  }

  // Takes the graph over and destroys it: the figures are read from the live graph first, and the
  // caller has no graph left afterwards. A report file that cannot be written is ignored, while
  // the event log line is added before it is tried.
  void write_session_report(std::unique_ptr<RunningGraph> graph,
                            std::string_view ended_by) override {
    const base::Clock& clock = *options_.clock;
    SessionReport& report = graph->report;
    const auto elapsed = clock.now() - graph->marks.run_start;
    // Never negative, even if the clock reads earlier than the start mark.
    report.seconds = std::max(0.0, std::chrono::duration<double>(elapsed).count());
    report.glitches = voice_glitches(graph->duplex);
    report.mix_gaps = graph->duplex.shared()->source_underruns.load();
    report.plugin_errors = 0;
    for (const rack::PluginInstance& instance : graph->instances)
      report.plugin_errors += instance.stats().errors.load();
    report.ended_by = std::string(ended_by);
    append_event_log(fmt::format("audio stopped ({}) after {:.0f} s", ended_by, report.seconds),
                     clock);
    (void)write_report_file(report);
    // The graph goes before the reaping call, so that processors it retires on its way out are
    // within that call's reach.
    graph.reset();
    rack::reap_retired_processors();
  }

  std::vector<std::size_t> close_idle_plugins(std::vector<IdlePlugin>& idle,
                                              StudioRack& rack) override {
    return studio::close_idle_plugins(idle, rack);
  }
  // Takes a slot number and maps it to the instance number that editors and instances share. False
  // means that the slot is unknown, did not load, or its window did not open.
  bool reopen_editor(RunningGraph& graph, std::size_t slot) override {
    if (slot >= graph.slots.size() || !graph.slots[slot].loaded) return false;
    const std::size_t k = graph.slots[slot].index;
    if (k >= graph.instances.size()) return false;
    if (graph.editors.size() < graph.instances.size()) graph.editors.resize(graph.instances.size());
    return open_editor_into(graph.editors[k], graph.instances[k]).has_value();
  }
  void running_editor_turn(RunningGraph& graph, StudioRack& rack) override {
    studio::running_editor_turn(graph, rack, options_.clock->now());
    rack::reap_retired_processors();
    // The suppressor state the voice hook used before its last switch-on is freed here, and the
    // next fresh one made, so that the audio thread does neither.
    if (graph.focus_supply) (void)graph.focus_supply->refill();
  }
  bool idle_editor_turn(std::vector<IdlePlugin>& idle, StudioRack& rack) override {
    return studio::idle_editor_turn(idle, rack, options_.clock->now());
  }
  std::expected<IdlePlugin, std::string> open_idle_plugin(const RackSlot& slot, std::size_t index,
                                                          const std::optional<std::string>& input,
                                                          const SharedF32& input_gain) override {
    return studio::open_idle_plugin(slot, index, input, input_gain, installed_set());
  }

 private:
  // The plug-ins a build or an instance may load (read afresh each time).
  InstalledSet installed_set() const {
    // Without a callback the set is empty. Reading it afresh means that a plug-in installed
    // meanwhile counts from the next call on.
    return InstalledSet(options_.installed ? options_.installed() : std::vector<InstalledPlugin>{});
  }

  // One attempt at a graph. The backend is chosen first, so a missing device fails the build
  // before plug-ins are loaded. build_fallback calls back into this function with a reduced
  // config, so attempts can nest.
  std::expected<std::unique_ptr<RunningGraph>, BuildError> build(const StudioRack& rack,
                                                                 const GraphConfig& config,
                                                                 const InstalledSet& installed) {
    const base::Clock& clock = *options_.clock;

    auto choice = choose_backend(config, options_.asio_waits);
    if (!choice) return std::unexpected(BuildError{choice.error().text(), {}});

    MainSlots main = load_main_slots(rack, installed);

    // The voice hook: the noise suppression (with its "ai-focus" worker) in front of the rack.
    focus::VoiceFocus voice = focus::build_voice_focus(
        std::move(main.processors), config.focus_on, config.focus_amount,
        options_.focus_engine ? options_.focus_engine : focus::default_focus_engine(), {},
        options_.focus_suppressor);
    // The main processors now belong to the hook; `main` keeps the instances, which have to stay
    // alive for as long as the hook runs. The flag is shared, so the store at the rate check below
    // also reaches the graph's copy.
    std::shared_ptr<std::atomic<bool>> focus_allowed = voice.focus_allowed;
    engine::ProcessHook hook = std::move(voice.hook);

    MonitorStream monitor = monitor_stream(config);

    // Channel mixes; in-place channels add their own pairs to the ASIO route.
    ChannelMixes channels =
        assemble_channel_mixes(rack, config, choice->backend, choice->rate, installed);
    // Noted now, and the listen stream worked out next, because the sources are moved into
    // Duplex::start.
    const bool with_sources = !channels.sources.empty();

    std::optional<engine::StreamConfig> listen = listen_stream(rack, config, channels.sources);

    // The voice path; over ASIO it starts from the backend choice's probe, without a second.
    std::optional<engine::AsioProbeAnswered> answered;
    if (choice->probed) answered.emplace(std::string(goxlr_asio_driver), *choice->probed);
    auto duplex =
        engine::Duplex::start(choice->backend, config.gain_db, config.muted, std::move(hook),
                              std::move(channels.sources), monitor.config, listen, options_.waits);
    // Ended before the fallback, whose rebuild goes through choose_backend and probes anew.
    answered.reset();
    if (!duplex) {
      // A retry is a whole new build: what this one made goes first.
      channels.runs.clear();
      // Cleared by hand because the retry runs inside this call, where these locals would
      // otherwise stay alive and leave two instances of a plug-in side by side.
      main.instances.clear();
      // Tells the fallback whether the monitor took part in the failed start; dropping a monitor
      // that was not found could not help.
      const bool monitor_opened = monitor.config && !monitor.note;
      return build_fallback(rack, config, installed, duplex.error(), with_sources, monitor_opened);
    }

    auto graph = std::make_unique<RunningGraph>(std::move(*duplex));
    graph->focus_allowed = focus_allowed;
    graph->focus_supply = std::move(voice.supply);
    graph->focus_note = std::move(voice.note);
    set_live_values(*graph->duplex.shared(), rack, config, channels.runs);
    log_in_place_channels(channels.runs, clock);

    // The rate: the plug-ins and the noise suppression need 48 kHz.
    const std::uint32_t rate = graph->duplex.rate();
    if (rate != 48000) {
      // Suppression is switched off at any other rate, but the build fails only when a main-rack
      // plug-in is loaded. At 44100 Hz an empty rack still gives a running graph, while one loaded
      // plug-in gives the error text.
      focus_allowed->store(false);
      if (!main.instances.empty()) {
        return std::unexpected(BuildError{rack_rate_text(rate), {}});
      }
    }

    fill_record(*graph, *choice, std::move(channels.runs), std::move(main), std::move(monitor.note),
                config, clock);
    return graph;
  }

  // When the voice path did not open: first a build without the channel mixes, then one without
  // the monitor; else the build fails with the voice path's error.
  std::expected<std::unique_ptr<RunningGraph>, BuildError> build_fallback(
      const StudioRack& rack, const GraphConfig& config, const InstalledSet& installed,
      const engine::EngineError& error, bool with_sources, bool monitor_opened) {
    // The note has to make assemble_channel_mixes return no sources, or the retry would enter this
    // branch again. A failure in the retry is returned in place of the first error.
    if (with_sources) {
      GraphConfig without = config;
      without.mixes_off_note = fmt::format("could not open: {}", error.text());
      auto retry = build(rack, without, installed);
      if (!retry) return retry;
      (*retry)->config.mixes_off_note.reset();  // the next rebuild tries the mixes again
      return retry;
    }
    // Reached when no mixes were in play, which includes the retry above, so a full config can
    // take three attempts: everything, without mixes, without mixes and monitor. The reduced copy
    // has no monitor and so cannot come back here. On success the graph gets the config with the
    // monitor again, plus a note saying why it is silent.
    if (config.monitor && monitor_opened) {
      GraphConfig without = config;
      without.monitor.reset();
      auto retry = build(rack, without, installed);
      if (!retry) return retry;
      (*retry)->monitor_note = error.text();
      (*retry)->config = config;
      return retry;
    }
    return std::unexpected(BuildError{error.text(), {}});
  }

  GraphServicesOptions options_;
};

}  // namespace

// The mark is cleared whether or not a state could be stored, so a plug-in that cannot save is not
// asked again on every turn but after its next edit.
void store_idle_state(IdlePlugin& idle, std::vector<RackSlot>& slots) {
  if (idle.slot_index < slots.size() && idle.instance)
    store_instance_state(slots[idle.slot_index], *idle.instance);
  idle.unsaved_edit_since.reset();
}

std::string rack_rate_text(std::uint32_t rate) {
  return fmt::format("the output runs at {} Hz; {} currently needs 48000 Hz", rate,
                     brand::brand().components.rack);
}

engine::StreamConfig shared_stream_config(std::string id, engine::Direction direction,
                                          bool loopback) {
  return engine::StreamConfig{std::move(id), engine::PeriodPolicy{}, direction, loopback,
                              engine::StreamMode::Shared};
}

// Sixteen names, as left and right of eight stereo pairs. choose_backend passes them as the
// route's extra inputs and sizes the level meters by their count, so meters and names have to stay
// in step.
std::vector<std::string> console_driver_channels() {
  return {"GoXLR-Mic L (processed)",
          "GoXLR-Mic R (processed)",
          "GoXLR-Line In L",
          "GoXLR-Line In R",
          "GoXLR-Console (SPDIF) L",
          "GoXLR-Console (SPDIF) R",
          "GoXLR-System L",
          "GoXLR-System R",
          "GoXLR-Game L",
          "GoXLR-Game R",
          "GoXLR-Chat L",
          "GoXLR-Chat R",
          "GoXLR-Music L",
          "GoXLR-Music R",
          "GoXLR-Sample Playback L",
          "GoXLR-Sample Playback R"};
}

// The rest of the name must match a row exactly. "Stream Mix 1" plus the suffix gives "Stream Mix
// L" and "Stream Mix R" for capture, and nothing for render, as no render row has that name.
std::optional<std::pair<std::string, std::string>> goxlr_asio_pair(std::string_view name,
                                                                   bool capture) {
  if (!name.ends_with(goxlr_endpoint_suffix)) return std::nullopt;
  const std::string_view base = name.substr(0, name.size() - goxlr_endpoint_suffix.size());
  for (const PairRow& row : pair_rows) {
    if (row.capture == capture && row.endpoint == base)
      return std::pair{fmt::format("{} L", row.pair), fmt::format("{} R", row.pair)};
  }
  return std::nullopt;
}

// ASIO is used when input and output both map to channel pairs, the driver is installed and it
// answers the probe. Otherwise the endpoints are looked up for shared WASAPI streams, and a
// missing one is the error returned, the input's first.
std::expected<BackendChoice, engine::EngineError> choose_backend(const GraphConfig& config,
                                                                 engine::AsioWaits waits) {
  const auto in_pair = goxlr_asio_pair(config.input, true);
  const auto out_pair = goxlr_asio_pair(config.output, false);
  if (in_pair && out_pair) {
    bool installed = false;
    for (const auto& driver : engine::list_asio_drivers())
      if (driver.name == goxlr_asio_driver) installed = true;
    if (installed) {
      auto probed = engine::probe_asio_driver(goxlr_asio_driver, waits);
      if (probed) {
        auto route = engine::AsioRoute::make(std::string(goxlr_asio_driver),
                                             {in_pair->first, in_pair->second},
                                             {out_pair->first, out_pair->second});
        route.extra_inputs = console_driver_channels();
        // Shared between the route, which goes to the engine, and the choice, from which
        // fill_record passes it to the graph.
        route.levels = std::make_shared<engine::AsioLevels>(route.extra_inputs.size());
        const double rate = probed->sample_rate;
        // Takes its share of the levels before the route is moved into the backend on the next
        // line.
        BackendChoice choice{engine::DuplexBackend{}, true, route.levels};
        choice.backend = std::move(route);
        choice.probed = std::move(*probed);
        // Converting a double that does not fit into an unsigned integer is undefined, so NaN,
        // infinity and rates below 1 become 0 and large ones are capped at the 32-bit maximum.
        // 44100.0 gives 44100.
        choice.rate = std::isfinite(rate) && rate >= 1.0
                          ? static_cast<std::uint32_t>(std::min(rate, 4294967295.0))
                          : 0;
        return choice;
      }
      base::log::info(log_target, "ASIO not used: {}", probed.error().text());
    }
  }
  auto input = engine::find_endpoint(engine::Direction::Capture, config.input);
  if (!input) return std::unexpected(input.error());
  auto output = engine::find_endpoint(engine::Direction::Render, config.output);
  if (!output) return std::unexpected(output.error());
  return BackendChoice{
      engine::WasapiBackend{shared_stream_config(input->id, engine::Direction::Capture),
                            shared_stream_config(output->id, engine::Direction::Render)},
      false, nullptr};
}

// Returns the path written, or nothing when the folder, the JSON text or the file fails, or when a
// thousand names are taken.
std::optional<std::filesystem::path> write_report_file(const SessionReport& report) {
  const auto folder = app_data_dir() / "logs";
  if (!base::create_folders(folder)) return std::nullopt;
  auto text = base::json::to_pretty(report);
  if (!text) return std::nullopt;
  // A run never replaces the report of another run that started in the same second.
  for (int n = 0; n < 1000; ++n) {
    // For a start at 1234 the names tried are session-1234.json, session-1234-1.json and so on up
    // to session-1234-999.json.
    const std::string name = n == 0 ? fmt::format("session-{}.json", report.started_unix)
                                    : fmt::format("session-{}-{}.json", report.started_unix, n);
    const auto path = folder / name;
    auto written = base::os::write_new_file(path, *text);
    // An error ends the search, since another name would not cure it; a plain false means that the
    // name was taken and the next number is tried.
    if (!written) return std::nullopt;
    if (*written) return path;
  }
  return std::nullopt;
}

std::unique_ptr<SessionServices> make_graph_services(GraphServicesOptions options) {
  return std::make_unique<GraphServices>(std::move(options));
}

// The same services with default options, so the callbacks and waits are whatever
// GraphServicesOptions starts with.
std::unique_ptr<SessionServices> make_session_services() {
  return make_graph_services();
}

const base::json::Record& SessionReport::json_record() {
  namespace json = base::json;
  // Made on the first call and shared from then on; initialising a function-local static is
  // thread-safe in C++. The quoted names are the keys in the report files, so changing one changes
  // the file format. JSON has no form for infinity or NaN, so such values are written as null.
  static const json::Record r = json::record<SessionReport>(
      "SessionReport",
      {
          json::field<&SessionReport::started_unix>("started_unix"),
          json::field<&SessionReport::input>("input"),
          json::field<&SessionReport::output>("output"),
          json::field<&SessionReport::plugins>("plugins"),
          json::field<&SessionReport::seconds>("seconds"),
          json::field<&SessionReport::max_input_dbfs>("max_input_dbfs"),
          json::field<&SessionReport::max_output_dbfs>("max_output_dbfs"),
          json::field<&SessionReport::active_input_seconds>("active_input_seconds"),
          json::field<&SessionReport::glitches>("glitches"),
          json::field<&SessionReport::mix_gaps>("mix_gaps"),
          json::field<&SessionReport::plugin_errors>("plugin_errors"),
          json::field<&SessionReport::gui_edits>("gui_edits"),
          json::field<&SessionReport::ended_by>("ended_by"),
      },
      json::nonfinite_as_null);
  return r;
}

}  // namespace quorvel::studio
