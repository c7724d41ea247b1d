/*
 * Turns the voice into mono frames on the audio thread, cleans and gates them, and writes the
 * result back three frames late before the plug-ins run. Each full frame goes through the
 * suppressor and, when the worker is ready, is also sent to it over a ring; the worker's answer
 * replaces the suppressor's output if it arrives in time. FocusLink holds both ring ends and
 * counts late answers. Switching the focus off marks the state stale, so the next enabled call
 * starts again from silence.
 */
#include "quorvel/studio/focus/voice_processor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>
#include <string>

#include <fmt/format.h>

#include "quorvel/studio/core/event_log.hpp"

namespace quorvel::studio::focus {

namespace {

constexpr float in_scale = 32768.0f;
constexpr float out_scale = 1.0f / 32768.0f;  // 2^-15
// Second-order Butterworth high-pass, 250 Hz at 48,000 Hz.
constexpr float hp_b0 = 0.9771256f;
// The numerator coefficients sum to zero, so a constant offset in the input adds nothing to the
// high-pass energy.
constexpr float hp_b1 = -1.9542512f;
constexpr float hp_b2 = 0.9771256f;
constexpr float hp_a1 = -1.9537278f;
constexpr float hp_a2 = 0.95477456f;
constexpr float silence_floor = 1e-12f;
constexpr float speech_threshold = 0.85f;
constexpr float ratio_threshold = 0.1f;
// 250 ms at 48,000 Hz. The gate steps below take 240 samples (5 ms) to open fully and 2,880 (60
// ms) to close.
constexpr std::uint64_t hold_samples = 12'000;
constexpr float gate_rise = 1.0f / 240.0f;
constexpr float gate_fall = 1.0f / 2880.0f;
constexpr std::int64_t wait_ms = 4;

inline void pause_hint() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void write_event(const EventSink& sink, std::string_view line) {
  if (sink) {
    sink(line);
  } else {
    append_event_log(line);
  }
}

bool speech_gate_opens(float probability, float highpass_ratio) {
  return probability >= speech_threshold && highpass_ratio >= ratio_threshold;
}

// Maps the amount to 0 to -60 dB of dry signal: 0 gives 1, 0.5 gives -30 dB (about 0.032). At 1
// the gain is exactly 0, not the 0.001 the formula would give.
float focus_dry_gain(float amount) {
  if (!(amount >= 0.0f)) amount = 0.0f;  // negative or NaN
  if (amount >= 1.0f) return 0.0f;
  return std::pow(10.0f, amount * -60.0f / 20.0f);
}

// ---------------------------------------------------------------------------------------------
// FocusLink

FocusLink::FocusLink(FocusRing::Producer to_worker, FocusRing::Consumer from_worker,
                     SharedFlag ready, std::shared_ptr<base::Parker> worker, EventSink stats_log)
    : to_worker_(std::move(to_worker)),
      from_worker_(std::move(from_worker)),
      ready_(std::move(ready)),
      worker_(std::move(worker)),
      stats_log_(std::move(stats_log)) {}

FocusLink::FocusLink(FocusLink&& other) noexcept {
  *this = std::move(other);
}

FocusLink& FocusLink::operator=(FocusLink&& other) noexcept {
  if (this != &other) {
    close();
    to_worker_ = std::move(other.to_worker_);
    from_worker_ = std::move(other.from_worker_);
    // A moved-from optional still holds a value, so both ends are reset here; otherwise closing
    // `other` would treat it as a live link.
    other.to_worker_.reset();
    other.from_worker_.reset();
    ready_ = std::move(other.ready_);
    worker_ = std::move(other.worker_);
    stats_log_ = std::move(other.stats_log_);
    frames_sent_ = std::exchange(other.frames_sent_, 0);
    frames_late_ = std::exchange(other.frames_late_, 0);
  }
  return *this;
}

// A second call does nothing more: the ends and the parker are already gone, and the late count is
// logged only while the producer end exists.
void FocusLink::close() {
  if (to_worker_ && frames_sent_ != 0) {
    const std::string line =
        fmt::format("RU Zudez: {} of {} frames late", frames_late_, frames_sent_);
    write_event(stats_log_, line);
  }
  to_worker_.reset();
  from_worker_.reset();
  ready_.reset();
  // The worker may be parked: wake it so that it sees the producer end gone at once.
  if (worker_) worker_->unpark();
  worker_.reset();
}

// ---------------------------------------------------------------------------------------------
// VoiceProcessor

VoiceProcessor::VoiceProcessor(VoiceProcessorParts parts)
    : processors_(std::move(parts.processors)),
      focus_on_(std::move(parts.focus_on)),
      focus_amount_(std::move(parts.focus_amount)),
      focus_allowed_(std::move(parts.focus_allowed)),
      supply_(std::make_shared<SuppressorSupply>(std::move(parts.suppressor))),
      link_(std::move(parts.link)),
      clock_(parts.clock != nullptr ? parts.clock : &base::real_clock()) {
  // The first state comes straight from the factory, not from the supply's slot. It is null when
  // the factory is empty or fails, and frame_step() then passes the voice through ungated.
  suppressor_ = supply_->make();
  suppressor_fresh_ = true;
}

VoiceProcessor::~VoiceProcessor() {
  link_.close();
  suppressor_.reset();
  processors_.clear();
}

engine::ProcessHook VoiceProcessor::into_hook(std::unique_ptr<VoiceProcessor> processor) {
  return engine::ProcessHook::from(
      [p = std::move(processor)](float* s, std::size_t n, std::size_t ch) {
        p->process(s, n, ch);
      });
}

// If no fresh state is waiting, the used one carries on and suppressor_fresh_ stays false, so the
// next restart tries the swap again.
void VoiceProcessor::reinitialise() {
  // A state that has run is swapped for a fresh one made ahead: no allocation, no free, no lock.
  if (!suppressor_fresh_ && suppressor_ && supply_->swap_fresh(suppressor_))
    suppressor_fresh_ = true;
  output_frame_.fill(0.0f);
  fallback_frame_.fill(0.0f);
  dry_older_.fill(0.0f);
  dry_newer_.fill(0.0f);
  position_ = 0;
  hold_ = 0;
  gate_ = 0.0f;
  hp_x1_ = hp_x2_ = hp_y1_ = hp_y2_ = 0.0f;
  energy_in_ = energy_hp_ = 0.0f;
  initialised_ = true;
}

void VoiceProcessor::process(float* samples, std::size_t count, std::size_t channels) {
  if (channels == 0) channels = 1;
  const std::size_t frames = count / channels;
  const std::size_t whole = frames * channels;

  const bool allowed = focus_allowed_ && focus_allowed_->load(std::memory_order_relaxed);
  if (allowed) {
    if (!focus_on_ || !focus_on_->load(std::memory_order_relaxed)) {
      initialised_ = false;
    } else {
      if (!initialised_) reinitialise();
      CallState call;
      for (std::size_t f = 0; f < frames; ++f) {
        float* frame = samples + f * channels;
        // Channels beyond the second are not mixed in, yet they receive the mono result below like
        // the others.
        const float x = channels == 1 ? frame[0] : (frame[0] + frame[1]) * 0.5f;
        input_frame_[position_] = x * in_scale;
        const float y =
            ((hp_b0 * x + hp_b1 * hp_x1_) + hp_b2 * hp_x2_) - hp_a1 * hp_y1_ - hp_a2 * hp_y2_;
        hp_x2_ = hp_x1_;
        hp_x1_ = x;
        hp_y2_ = hp_y1_;
        hp_y1_ = y;
        energy_in_ += x * x;
        energy_hp_ += y * y;
        // Taken before frame_step(), which overwrites output_frame_ and sets position_ back to 0;
        // read afterwards, the last sample of a frame would belong to the next one.
        const float out = output_frame_[position_];
        if (++position_ == frame_length) frame_step(call);
        for (std::size_t c = 0; c < channels; ++c) frame[c] = out;
      }
    }
  }

  for (auto& processor : processors_) processor.process(std::span<float>(samples, whole), channels);
}

void VoiceProcessor::frame_step(CallState& call) {
  float probability = 0.0f;
  const bool gated = suppressor_ != nullptr;
  if (gated) {
    probability = suppressor_->process(suppressed_frame_, input_frame_);
    suppressor_fresh_ = false;
  } else {
    // No suppressor state: the frame itself, one frame late, stands in, and with no speech
    // probability to judge by, the gate stays open below.
    suppressed_frame_ = dry_newer_;
    for (float& s : suppressed_frame_) s *= in_scale;
  }
  // The floor avoids dividing by zero on silence; a ratio of 0 cannot open the gate.
  const float ratio = energy_in_ > silence_floor ? energy_hp_ / energy_in_ : 0.0f;
  energy_in_ = 0.0f;
  energy_hp_ = 0.0f;
  if (speech_gate_opens(probability, ratio)) hold_ = hold_samples;

  for (std::size_t i = 0; i < frame_length; ++i) current_[i] = input_frame_[i] * out_scale;

  const float* wet = fallback_frame_.data();
  if (link_.to_worker_ && link_.ready_ && link_.ready_->load(std::memory_order_acquire)) {
    // The count sent so far doubles as the tag wanted now. The frame sent in this step carries the
    // next tag, so step 5 asks for tag 5 and sends tag 6.
    const std::uint32_t wanted = link_.frames_sent_++;
    if (exchange(wanted, call)) {
      // `wet` moves off the fallback only on success, since a failed exchange leaves another
      // frame's samples in wet_frame_.
      wet = wet_frame_.samples.data();
    } else if (wanted != 0) {
      ++link_.frames_late_;
    }
  }
  // Set after the exchange, so the first frame of a call never waits; only later frames in the
  // same call do.
  call.stepped = true;

  const float g = focus_dry_gain(focus_amount_ ? focus_amount_->load() : 1.0f);

  for (std::size_t i = 0; i < frame_length; ++i) {
    const std::uint64_t h = hold_;
    if (!gated) {
      gate_ = 1.0f;
    } else if (h > 0) {
      hold_ = h - 1;
      gate_ = std::min(gate_ + gate_rise, 1.0f);
    } else {
      gate_ = std::max(gate_ - gate_fall, 0.0f);
    }
    // At the step for frame k, dry_older_ holds frame k-2, and the fallback holds the suppressor's
    // output from step k-1, itself one frame late, so the two line up. The gate was judged on
    // frame k and so can start to rise before that speech is heard.
    output_frame_[i] = dry_older_[i] * g + (gate_ * wet[i]) * (1.0f - g);
  }
  dry_older_ = dry_newer_;
  dry_newer_ = current_;
  for (std::size_t i = 0; i < frame_length; ++i)
    fallback_frame_[i] = suppressed_frame_[i] * out_scale;
  position_ = 0;
}

bool VoiceProcessor::exchange(std::uint32_t wanted, CallState& call) {
  FocusRing::Consumer& from = *link_.from_worker_;
  if (call.stepped && wanted != 0) {
    // One budget per call: a second wait in the same call goes on from where the first began.
    if (!call.waited) call.waited = clock_->now();
    const auto began = *call.waited;
    // The cast drops fractions, so 4.9 ms still counts as 4 and the wait ends once 5 ms have
    // passed.
    while (std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - began).count() <=
           wait_ms) {
      const FocusFrame* head = from.peek();
      if (!head) {
        pause_hint();
        continue;
      }
      // The wanted frame is left in the ring for the loop below to pop; anything else at the head
      // is discarded.
      if (head->tag == wanted) break;
      from.pop(scratch_);
    }
  }

  // wet_frame_ carries the outgoing frame first and is then reused for the answers.
  wet_frame_.tag = wanted + 1;
  wet_frame_.samples = current_;
  link_.to_worker_->push(wet_frame_);
  if (link_.worker_) link_.worker_->unpark();

  // Drains answers that came too late for earlier steps. If the wanted tag is not among them, the
  // ring is left empty and the caller keeps the fallback.
  while (from.pop(wet_frame_)) {
    if (wet_frame_.tag == wanted) return true;
  }
  return false;
}

}  // namespace quorvel::studio::focus
