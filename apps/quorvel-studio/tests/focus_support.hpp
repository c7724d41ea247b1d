#pragma once
// Test parts for the noise-suppression stage: a scripted suppressor, test engines, a worker that
// answers in line between calls, a clock that ticks on every reading, and signal helpers.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/base/clock.hpp"
#include "quorvel/studio/focus/focus_ring.hpp"
#include "quorvel/studio/focus/neural_engine.hpp"
#include "quorvel/studio/focus/suppressor.hpp"
#include "quorvel/studio/focus/voice_processor.hpp"

namespace focus_test {

using namespace quorvel::studio::focus;

// Probability from a script (frame by frame, the last value repeating; 0 when empty); output the
// input of the previous frame, so its lag is exactly one frame.
class ScriptedSuppressor final : public Suppressor {
 public:
  explicit ScriptedSuppressor(std::shared_ptr<std::vector<float>> script)
      : script_(std::move(script)) {}
  float process(std::span<float, frame_length> out,
                std::span<const float, frame_length> in) override {
    std::copy(previous_.begin(), previous_.end(), out.begin());
    std::copy(in.begin(), in.end(), previous_.begin());
    if (script_->empty()) return 0.0f;
    const float p = (*script_)[std::min(frame_, script_->size() - 1)];
    ++frame_;
    return p;
  }

 private:
  std::shared_ptr<std::vector<float>> script_;
  std::array<float, frame_length> previous_{};
  std::size_t frame_ = 0;
};

inline SuppressorFactory scripted(std::vector<float> probabilities) {
  auto script = std::make_shared<std::vector<float>>(std::move(probabilities));
  return [script] { return std::make_unique<ScriptedSuppressor>(script); };
}

// An engine whose output is its input one hop late, times `gain`; frames listed in `nan_at`
// (by call number) come out with one NaN sample, those in `fail_at` fail.
class OneHopEngine final : public NeuralEngine {
 public:
  explicit OneHopEngine(float gain = 1.0f, std::size_t hop = frame_length)
      : gain_(gain), hop_(hop), previous_(hop, 0.0f) {}
  std::vector<std::size_t> nan_at;
  std::vector<std::size_t> fail_at;
  std::size_t hop_size() const override { return hop_; }
  std::expected<float, std::string> process_frame(std::span<const float> in,
                                                  std::span<float> out) override {
    const std::size_t call = calls_++;
    for (std::size_t i = 0; i < hop_; ++i) out[i] = previous_[i] * gain_;
    std::copy_n(in.begin(), hop_, previous_.begin());
    if (std::find(fail_at.begin(), fail_at.end(), call) != fail_at.end()) {
      return std::unexpected(std::string("engine failure"));
    }
    if (std::find(nan_at.begin(), nan_at.end(), call) != nan_at.end()) out[7] = std::nanf("");
    return 0.0f;
  }

 private:
  float gain_;
  std::size_t hop_;
  std::vector<float> previous_;
  std::size_t calls_ = 0;
};

// Each reading of `now` moves the clock on by one millisecond, so a bounded wait ends after a
// few readings and the readings count how long it waited.
class TickingClock final : public quorvel::base::Clock {
 public:
  quorvel::base::Instant now() const override {
    return quorvel::base::Instant{} + std::chrono::milliseconds(ticks_.fetch_add(1) + 1);
  }
  std::uint64_t unix_ms() const override { return 0; }
  void wait_until(std::unique_lock<std::mutex>&, const quorvel::base::WaitTarget&,
                  quorvel::base::Instant) const override {}
  std::int64_t ticks() const { return ticks_.load(); }

 private:
  mutable std::atomic<std::int64_t> ticks_{0};
};

// The worker's side of the rings, served by the test between `process` calls.
struct InlineWorker {
  std::optional<FocusRing::Consumer> to_worker;
  std::optional<FocusRing::Producer> from_worker;
  SharedFlag ready = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<NeuralEngine> engine = std::make_unique<OneHopEngine>();

  // The hook's side; call once.
  FocusLink link(EventSink stats_log = [](std::string_view) {}) {
    auto [to_p, to_c] = make_focus_ring();
    auto [from_p, from_c] = make_focus_ring();
    to_worker.emplace(std::move(to_c));
    from_worker.emplace(std::move(from_p));
    return FocusLink(std::move(to_p), std::move(from_c), ready,
                     std::make_shared<quorvel::base::Parker>(), std::move(stats_log));
  }
  // Answers every queued frame (as the worker body does, without the NaN check).
  std::size_t serve() {
    FocusFrame in;
    FocusFrame out;
    std::size_t n = 0;
    while (to_worker->pop(in)) {
      out.tag = in.tag;
      out.samples.fill(0.0f);
      if (engine->process_frame(in.samples, out.samples)) from_worker->push(out);
      ++n;
    }
    return n;
  }
  // Takes every queued frame without answering.
  std::size_t swallow() {
    FocusFrame in;
    std::size_t n = 0;
    while (to_worker->pop(in)) ++n;
    return n;
  }
};

struct Cells {
  SharedFlag on = std::make_shared<std::atomic<bool>>(true);
  SharedLevel amount = std::make_shared<quorvel::engine::AtomicF32>(0.0f);
  SharedFlag allowed = std::make_shared<std::atomic<bool>>(true);
};

inline std::unique_ptr<VoiceProcessor> make_processor(
    const Cells& cells, SuppressorFactory s, FocusLink link = {},
    const quorvel::base::Clock* clock = nullptr,
    std::vector<quorvel::rack::PluginProcessor> rack = {}) {
  VoiceProcessorParts parts;
  parts.processors = std::move(rack);
  parts.focus_on = cells.on;
  parts.focus_amount = cells.amount;
  parts.focus_allowed = cells.allowed;
  parts.suppressor = std::move(s);
  parts.link = std::move(link);
  if (clock != nullptr) parts.clock = clock;
  return std::make_unique<VoiceProcessor>(std::move(parts));
}

// Runs `signal` (interleaved) through `vp` in blocks of `block` frames; `between` runs after
// every call.
inline std::vector<float> run_blocks(VoiceProcessor& vp, std::vector<float> signal,
                                     std::size_t channels, std::size_t block,
                                     const std::function<void()>& between = {}) {
  for (std::size_t at = 0; at < signal.size(); at += block * channels) {
    const std::size_t n = std::min(block * channels, signal.size() - at);
    vp.process(signal.data() + at, n, channels);
    if (between) between();
  }
  return signal;
}

// An alternating ±level signal: all of its energy passes the high-pass.
inline std::vector<float> buzz(std::size_t frames, float level) {
  std::vector<float> s(frames);
  for (std::size_t i = 0; i < frames; ++i) s[i] = (i % 2 == 0) ? level : -level;
  return s;
}

}  // namespace focus_test
