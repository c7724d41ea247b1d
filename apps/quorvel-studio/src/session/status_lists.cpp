/*
 * Builds the rows and figures the studio shows about its racks: each row starts from the stored
 * slot or mix and is then overlaid with live values where a plug-in or mix is running. Rows keep
 * the stored order, and a missing live entry leaves the row's earlier value in place. Metering
 * goes in two steps: read_meters gathers raw readings from the running graph, and apply_meter_tick
 * turns them into the status, the report and the marks kept between ticks. Peak cells are emptied
 * as they are read, so two readers of one cell would split its peaks between them.
 */
#include "quorvel/studio/session/status_lists.hpp"

#include <algorithm>
#include <bit>

#include "quorvel/base/path_text.hpp"
#include "quorvel/engine/wasapi.hpp"
#include "quorvel/studio/focus/voice_processor.hpp"

namespace quorvel::studio {

namespace {

// The fields every row takes from its stored slot.
SlotStatus stored_row(const RackSlot& slot) {
  SlotStatus row;
  row.name = slot.name;
  row.vendor = slot.vendor;
  row.file = base::path_to_utf8_lossy(slot.path);
  row.bypass = slot.bypass;
  row.quick = slot.quick;
  return row;
}

// Runs are paired with stored mixes by name and the first match wins. The pointer leads into the
// caller's span, so it lasts no longer than the runs themselves.
const MixRun* find_run(std::span<const MixRun> runs, const std::string& name) {
  for (const MixRun& run : runs)
    if (run.name == name) return &run;
  return nullptr;
}

// Bounds-checked lookup. The live lists can be shorter than the slot list, so callers test the
// pointer instead of trusting the index; it points into the vector and must not be kept past a
// change to it.
template <class T>
const T* entry(const std::vector<T>& list, std::size_t i) {
  return i < list.size() ? &list[i] : nullptr;
}

// An empty list has no maximum to dereference, so no channels at all reads as the meter floor.
float loudest(const std::vector<float>& db) {
  return db.empty() ? meter_floor_db : *std::max_element(db.begin(), db.end());
}

// The live part of a loaded plug-in's row, the same for the voice rack and the channel chains:
// its bypass as it runs (set also when its processing failed), its editor and its last edit.
template <class Run>
void fill_live_fields(SlotStatus& row, const Run& run, std::size_t k) {
  // The list entry is itself a pointer that may be null, hence the second test. Without a control
  // the stored bypass stays in the row.
  if (const auto* control = entry(run.controls, k); control && *control)
    row.bypass = (*control)->bypass.load(std::memory_order_relaxed) != 0;
  if (const EditorSlot* editor = entry(run.editors, k)) row.editor_open = *editor != nullptr;
  if (const auto* edit = entry(run.last_edits, k)) row.last_edit = *edit;
}

}  // namespace

// The exchange reads and resets the cell in one atomic step, so a peak written meanwhile is not
// lost as it could be between a load and a store. The result covers what was written since the
// previous call.
float take_peak_db(engine::AtomicF32& cell) {
  return peak_to_db(cell.exchange(0.0f));
}

// Rows for a rack that is not running. A slot counts as open when an idle plug-in carries its
// index; its two peak cells are touched only if it has an input, and other rows keep their default
// listen levels.
std::vector<SlotStatus> idle_slot_statuses(std::span<const RackSlot> slots,
                                           std::span<const IdlePlugin> idle) {
  std::vector<SlotStatus> rows;
  rows.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    SlotStatus row = stored_row(slots[i]);
    auto open = std::find_if(idle.begin(), idle.end(),
                             [&](const IdlePlugin& p) { return p.slot_index == i; });
    if (open != idle.end()) {
      row.editor_open = true;
      row.last_edit = open->last_edit;
      if (open->has_input) {
        row.listen_in_db = take_peak_db((*open->peaks)[0]);
        row.listen_out_db = take_peak_db((*open->peaks)[1]);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Gives a row for each stored mix, running or not. A run without a source is not active, yet its
// note and load errors still reach the row, so a mix that did not open can say why.
std::vector<MixStatus> mix_statuses(const StudioRack& rack, std::span<const MixRun> runs,
                                    engine::DuplexShared* shared) {
  std::vector<MixStatus> out;
  out.reserve(rack.mixes.size());
  for (const auto& [name, mix] : rack.mixes) {
    const MixRun* run = find_run(runs, name);
    const bool opened = run != nullptr && run->source.has_value();
    MixStatus row;
    row.ch = name;
    row.output = mix.output;
    row.to_mic = mix.to_mic;
    row.gain_db = mix.gain_db;
    row.active = opened;
    row.in_place = opened && run->in_place;
    if (run != nullptr) row.note = run->note;
    // The source number indexes source_peaks directly, so it has to be below max_sources;
    // otherwise the row keeps its default peak.
    if (shared != nullptr && opened && *run->source < engine::max_sources)
      row.peak_db = take_peak_db(shared->source_peaks[*run->source]);
    for (std::size_t i = 0; i < mix.slots.size(); ++i) {
      SlotStatus slot = stored_row(mix.slots[i]);
      slot.adds = slot_adds(mix.slots[i]);
      if (run != nullptr) {
        if (const auto* error = entry(run->load_errors, i)) slot.load_error = *error;
        // Two numberings meet here: i is the stored slot, link->index the place in the run's live
        // lists. If slot 1 of three did not load, slot 2 may sit at live index 1.
        const SlotLink* link = entry(run->slots, i);
        if (opened && link != nullptr && link->loaded) {
          slot.loaded = true;
          fill_live_fields(slot, *run, link->index);
        }
      }
      row.slots.push_back(std::move(slot));
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Without a graph the same rows come out with their stored part only.
std::vector<MixStatus> mix_statuses(const StudioRack& rack, RunningGraph* graph) {
  if (graph == nullptr) return mix_statuses(rack, {}, nullptr);
  return mix_statuses(rack, graph->mixes, graph->duplex.shared().get());
}

std::vector<SlotStatus> running_slot_statuses(std::span<const RackSlot> slots,
                                              const RunningGraph& graph) {
  std::vector<SlotStatus> rows;
  rows.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    SlotStatus row = stored_row(slots[i]);
    if (const auto* error = entry(graph.load_errors, i)) row.load_error = *error;
    const SlotLink* link = entry(graph.slots, i);
    // instances is indexed without a check below, so the bound is tested here; the other live
    // lists go through entry().
    if (link != nullptr && link->loaded && link->index < graph.instances.size()) {
      const std::size_t k = link->index;
      const rack::ProcessStats& stats = graph.instances[k].stats();
      row.loaded = true;
      if (const auto* latency = entry(graph.latencies, k)) row.latency_samples = *latency;
      fill_live_fields(row, graph, k);
      // Counting at least one block avoids a division by zero before the first block is processed.
      // A total of 3,000,000 ns over 1,000 blocks gives 3 µs.
      const std::uint64_t blocks = std::max<std::uint64_t>(stats.blocks.load(), 1);
      row.avg_us = static_cast<double>(stats.total_ns.load()) / static_cast<double>(blocks) / 1e3;
      row.max_us = static_cast<double>(stats.max_ns.load()) / 1e3;
      row.errors = stats.errors.load();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void apply_meter_tick(SessionStatus& status, SessionReport& report, RunMarks& marks,
                      const MeterReadings& readings) {
  status.in_peak_db.clear();
  for (float p : readings.in_peaks) status.in_peak_db.push_back(peak_to_db(p));
  status.out_peak_db.clear();
  for (float p : readings.out_peaks) status.out_peak_db.push_back(peak_to_db(p));

  const float input_level = loudest(status.in_peak_db);
  report.max_input_dbfs = std::max(report.max_input_dbfs, input_level);
  report.max_output_dbfs = std::max(report.max_output_dbfs, loudest(status.out_peak_db));
  // A tick above -50 dB counts as 0.05 s, so the sum matches real time only at 20 calls a second:
  // 40 such ticks add 2 s.
  if (input_level > -50.0f) report.active_input_seconds += 0.05;

  // The CPU figure covers whole seconds; a CPU time that cannot be read (it reads below the
  // mark) leaves the figure and the marks as they are.
  const auto wall = readings.now - marks.cpu_wall_mark;
  if (wall >= std::chrono::seconds(1) && readings.cpu_time >= marks.cpu_time_mark) {
    // With 0.5 s of CPU time over 1.25 s of wall time this gives 40 percent. Both marks then move
    // together, so the next figure covers a fresh interval.
    const double busy =
        std::chrono::duration<double>(readings.cpu_time - marks.cpu_time_mark).count();
    status.cpu_percent = busy / std::chrono::duration<double>(wall).count() * 100.0;
    marks.cpu_wall_mark = readings.now;
    marks.cpu_time_mark = readings.cpu_time;
  }

  if (readings.has_asio) {
    for (std::size_t i = 0; i < readings.asio_names.size(); ++i) {
      // Levels lie in pairs, two for each name: name 3 reads entries 6 and 7. An entry past the
      // end reads as 0, which covers a graph that has names but no level cells.
      const auto level = [&](std::size_t j) {
        return j < readings.asio_levels.size() ? readings.asio_levels[j] : 0.0f;
      };
      update_channel_db(status.channel_db, readings.asio_names[i], level(2 * i), level(2 * i + 1));
    }
  } else {
    status.channel_db.clear();
  }

  // 480 frames at a rate of 48,000 give 10 ms; a zero rate gives 0 instead of a division by zero.
  status.ring_ms = readings.rate == 0 ? 0.0
                                      : static_cast<double>(readings.path_frames) * 1000.0 /
                                            static_cast<double>(readings.rate);
  status.seconds =
      std::max(0.0, std::chrono::duration<double>(readings.now - marks.run_start).count());
  status.glitches = readings.glitches;
}

// Sums the counters without resetting them, so unlike the peaks they can be read by several
// callers.
std::uint64_t voice_glitches(const engine::Duplex& duplex) {
  const engine::DuplexShared& shared = *duplex.shared();
  return duplex.input().stats().glitches.load() + duplex.output().stats().glitches.load() +
         shared.input_overruns.load() + shared.voice_underruns.load() +
         shared.non_finite_blocks.load();
}

// Taking the readings resets the peak and level cells, so each snapshot should go to
// apply_meter_tick once and not be taken again for another purpose.
MeterReadings read_meters(RunningGraph& graph, base::Instant now) {
  MeterReadings r;
  const engine::Duplex& duplex = graph.duplex;
  engine::DuplexShared& shared = *duplex.shared();
  r.in_peaks = engine::take_peaks(duplex.input().stats(),
                                  static_cast<std::size_t>(duplex.input().info().channels));
  r.out_peaks =
      engine::take_voice_peaks(shared, static_cast<std::size_t>(duplex.output().info().channels));
  if (graph.asio_channels) {
    r.has_asio = true;
    r.asio_names = graph.asio_channels->names;
    if (auto& levels = graph.asio_channels->levels) {
      // The cells hold the bits of a float in an integer. Swapping in 0 resets the level, because
      // the bit pattern 0 is 0.0f.
      for (auto& cell : *levels) r.asio_levels.push_back(std::bit_cast<float>(cell.exchange(0)));
    }
  }
  r.path_frames = duplex.latency_frames();
  // The noise suppression delays the voice by a fixed three frames whenever it runs.
  if (graph.focus_allowed && graph.focus_allowed->load() && graph.config.focus_on &&
      graph.config.focus_on->load())
    r.path_frames += focus::focus_stage_delay;
  r.rate = duplex.rate();
  r.glitches = voice_glitches(duplex);
  const engine::CpuTime cpu = engine::process_cpu_time();
  r.cpu_time = std::chrono::seconds(cpu.seconds) + std::chrono::nanoseconds(cpu.nanos);
  r.now = now;
  return r;
}

// Latencies add up because the plug-ins run one after another. At 48 samples to the millisecond,
// 256 and 224 samples make 10 ms.
double plugin_latency_ms(const RunningGraph& graph) {
  double samples = 0.0;
  for (std::uint32_t latency : graph.latencies) samples += latency;
  return samples / 48.0;
}

}  // namespace quorvel::studio
