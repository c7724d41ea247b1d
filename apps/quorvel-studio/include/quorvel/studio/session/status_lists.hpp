#pragma once
// How the session thread fills its status snapshot: the slot and channel-mix rows built from the
// stored rack (and the running graph or the idle plug-ins), and the meter arithmetic of the
// running status tick.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvel/base/clock.hpp"
#include "quorvel/engine/duplex_shared.hpp"
#include "quorvel/studio/records/rack.hpp"
#include "quorvel/studio/records/session_status.hpp"
#include "quorvel/studio/session/graph.hpp"

namespace quorvel::studio {

// A peak cell read in dB: swapped with 0, then 20 x log10 (the floor at or below 1e-6).
float take_peak_db(engine::AtomicF32& cell);

// The main rack's rows while no graph runs, with the open idle plug-ins' editor, last edit and
// listen peaks (each read resets the idle plug-in's peaks).
std::vector<SlotStatus> idle_slot_statuses(std::span<const RackSlot> slots,
                                           std::span<const IdlePlugin> idle);

// One row per channel mix of the rack, in channel-name order. `runs` are the running graph's
// channel runs (empty without a graph) and `shared` its voice path's block (null without one);
// the channel peaks read reset their cells.
std::vector<MixStatus> mix_statuses(const StudioRack& rack, std::span<const MixRun> runs,
                                    engine::DuplexShared* shared);
std::vector<MixStatus> mix_statuses(const StudioRack& rack, RunningGraph* graph);

// The main rack's rows while a graph runs.
std::vector<SlotStatus> running_slot_statuses(std::span<const RackSlot> slots,
                                              const RunningGraph& graph);

// What one running status tick reads from the voice path, each peak already swapped out.
struct MeterReadings {
  std::vector<float> in_peaks;   // linear, one per capture channel (at most 8)
  std::vector<float> out_peaks;  // linear, one or two
  // ASIO runs: the channel names and the levels read from the route's block (2 per channel).
  std::vector<std::string> asio_names;
  std::vector<float> asio_levels;
  bool has_asio = false;
  // Frames a sample spends between the microphone and the voice output outside the plug-ins: the
  // path's buffers and, while it runs, the noise suppression's fixed delay.
  std::uint64_t path_frames = 0;
  std::uint32_t rate = 48000;
  std::uint64_t glitches = 0;            // the fault counters of the voice path, summed
  std::chrono::nanoseconds cpu_time{0};  // the process's kernel plus user time now
  base::Instant now{};
};

// Rewrites the meter fields of the status (in_peak_db, out_peak_db, cpu_percent, channel_db,
// ring_ms, seconds, glitches) and raises the report's run maxima and active input time. `ring_ms`
// is the latency of the voice path outside the plug-ins (`path_frames`), which the page adds to
// `plugin_latency_ms`.
void apply_meter_tick(SessionStatus& status, SessionReport& report, RunMarks& marks,
                      const MeterReadings& readings);

// The readings of a running graph at `now` (peaks swapped out, counters loaded).
MeterReadings read_meters(RunningGraph& graph, base::Instant now);

// The voice path's fault count: the two streams' glitches, the two ring fault counters and the
// blocks whose samples that were not finite were silenced on the way to a device.
std::uint64_t voice_glitches(const engine::Duplex& duplex);

// The summed latency of the main rack's loaded instances in milliseconds at 48 kHz.
double plugin_latency_ms(const RunningGraph& graph);

}  // namespace quorvel::studio
