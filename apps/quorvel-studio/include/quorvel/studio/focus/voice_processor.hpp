#pragma once
// The voice hook of a running graph: the noise-suppression stage (suppressor, speech gate and the
// exchange with the "ai-focus" worker), then every loaded main-rack plug-in in rack order.
//
// With the stage on, the voice leaves exactly 1,440 samples (three frames) late, whichever wet
// source served and whatever the amount; with it off, the block passes undelayed.
//
// The suppressor state is never made or freed here: the hook starts from one made with it, and
// each time the stage is switched on after it has run, it swaps the used state for a fresh one
// from its `SuppressorSupply` (which the session refills away from the audio thread). When no
// fresh state is waiting yet (the stage switched off and on again faster than the supply was
// refilled) the stage goes on with the state it has. When no state could be made at all, the
// frames pass as they are (the gate held open), still 1,440 samples late.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "quorvel/base/clock.hpp"
#include "quorvel/base/parker.hpp"
#include "quorvel/engine/duplex_shared.hpp"
#include "quorvel/rack/instance.hpp"
#include "quorvel/studio/focus/focus_ring.hpp"
#include "quorvel/studio/focus/suppressor.hpp"

namespace quorvel::studio::focus {

// The stage's fixed delay while it runs, in samples at 48 kHz.
inline constexpr std::size_t focus_stage_delay = 3 * frame_length;

// Cells the session shares with the hook; each is one atomic value.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedLevel = std::shared_ptr<engine::AtomicF32>;

// Where event-log lines go; empty means the program's event log.
using EventSink = std::function<void(std::string_view)>;
// One line to `sink`, or to the program's event log when it is empty.
void write_event(const EventSink& sink, std::string_view line);

// The gate opens (its hold re-armed) when the frame's speech probability is at least 0.85 and its
// share of energy above 250 Hz at least 0.1, both inclusive.
bool speech_gate_opens(float probability, float highpass_ratio);
// Weight of the dry signal for an amount (clamped to 0..1; NaN counts as 0): 10^(-3 amount),
// and 0 at amount 1.
float focus_dry_gain(float amount);

// The voice hook's side of the exchange with the worker. Without ring ends there is no worker.
class FocusLink {
 public:
  FocusLink() = default;
  FocusLink(FocusRing::Producer to_worker, FocusRing::Consumer from_worker, SharedFlag ready,
            std::shared_ptr<base::Parker> worker, EventSink stats_log = {});
  FocusLink(FocusLink&& other) noexcept;
  FocusLink& operator=(FocusLink&& other) noexcept;
  FocusLink(const FocusLink&) = delete;
  FocusLink& operator=(const FocusLink&) = delete;
  ~FocusLink() { close(); }

  bool has_worker() const { return to_worker_.has_value(); }
  // The worker has loaded its engine.
  bool worker_ready() const { return ready_ && ready_->load(std::memory_order_acquire); }
  std::uint32_t frames_sent() const { return frames_sent_; }
  std::uint32_t frames_late() const { return frames_late_; }

  // Writes "RU Zudez: {late} of {sent} frames late" when a worker was linked and frames were
  // sent, then lets go of both ring ends (which tells the worker to end). Idempotent.
  void close();

 private:
  friend class VoiceProcessor;
  std::optional<FocusRing::Producer> to_worker_;
  std::optional<FocusRing::Consumer> from_worker_;
  SharedFlag ready_;
  std::shared_ptr<base::Parker> worker_;
  EventSink stats_log_;
  std::uint32_t frames_sent_ = 0;
  std::uint32_t frames_late_ = 0;
};

struct VoiceProcessorParts {
  std::vector<rack::PluginProcessor> processors;
  SharedFlag focus_on;
  SharedLevel focus_amount;
  SharedFlag focus_allowed;
  // Makes the hook's suppressor states, through the hook's `SuppressorSupply`.
  SuppressorFactory suppressor;
  FocusLink link;
  // Times the bounded wait for a missing answer.
  const base::Clock* clock = &base::real_clock();
};

class VoiceProcessor {
 public:
  explicit VoiceProcessor(VoiceProcessorParts parts);
  VoiceProcessor(const VoiceProcessor&) = delete;
  VoiceProcessor& operator=(const VoiceProcessor&) = delete;
  // The link goes first (stats line), then the suppressor, then the processors.
  ~VoiceProcessor();

  // Interleaved block processed in place; a channel count of 0 counts as 1; a trailing partial
  // interleaved frame is left untouched.
  void process(float* samples, std::size_t count, std::size_t channels);

  const FocusLink& link() const { return link_; }
  // The speech gate's gain after the last frame step (0 to 1).
  float gate() const { return gate_; }
  // Where the hook takes its fresh suppressor states from; refilled away from the audio thread.
  const std::shared_ptr<SuppressorSupply>& supply() const { return supply_; }
  // False when no suppressor state could be made: the frames then pass as they are.
  bool has_suppressor() const { return suppressor_ != nullptr; }

  // The hook the voice path runs; it owns the processor.
  static engine::ProcessHook into_hook(std::unique_ptr<VoiceProcessor> processor);

 private:
  struct CallState {
    bool stepped = false;                 // a frame step already ran in this call
    std::optional<base::Instant> waited;  // when this call's one wait budget began
  };

  void reinitialise();
  void frame_step(CallState& call);
  // The worker's answer for `wanted` into wet_frame_; false when it is missing.
  bool exchange(std::uint32_t wanted, CallState& call);

  std::vector<rack::PluginProcessor> processors_;
  SharedFlag focus_on_;
  SharedLevel focus_amount_;
  SharedFlag focus_allowed_;
  std::shared_ptr<SuppressorSupply> supply_;
  std::unique_ptr<Suppressor> suppressor_;
  bool suppressor_fresh_ = false;  // `suppressor_` has not run a frame yet
  FocusLink link_;
  const base::Clock* clock_;

  using Frame = std::array<float, frame_length>;
  Frame input_frame_{};
  Frame suppressed_frame_{};
  Frame fallback_frame_{};
  Frame dry_older_{};
  Frame dry_newer_{};
  Frame output_frame_{};
  Frame current_{};
  FocusFrame wet_frame_{};
  FocusFrame scratch_{};
  std::size_t position_ = 0;
  std::uint64_t hold_ = 0;
  float gate_ = 0.0f;
  float hp_x1_ = 0.0f, hp_x2_ = 0.0f, hp_y1_ = 0.0f, hp_y2_ = 0.0f;
  float energy_in_ = 0.0f, energy_hp_ = 0.0f;
  bool initialised_ = false;
};

}  // namespace quorvel::studio::focus
