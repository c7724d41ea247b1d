#pragma once
// What the session and the audio callbacks of one voice-path run share without locks, and the
// processing hook the voice path calls on its output thread.
//
// Every field of `DuplexShared` is one atomic value. Floats are kept as their 32-bit patterns; peak
// meters hold non-negative floats and are raised by an atomic maximum over those patterns (compared
// as unsigned integers, which orders non-negative floats correctly) and read by swapping in zero.
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "quorvel/base/atomic_max.hpp"

namespace quorvel::engine {

// Every field below must be a plain lock-free atomic.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<std::uint8_t>::is_always_lock_free);

// A 32-bit float kept in an atomic 32-bit pattern.
class AtomicF32 {
 public:
  AtomicF32() : AtomicF32(0.0f) {}
  explicit AtomicF32(float value) : bits_(std::bit_cast<std::uint32_t>(value)) {}

  float load() const { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }
  void store(float value) {
    bits_.store(std::bit_cast<std::uint32_t>(value), std::memory_order_relaxed);
  }
  float exchange(float value) {
    return std::bit_cast<float>(
        bits_.exchange(std::bit_cast<std::uint32_t>(value), std::memory_order_relaxed));
  }
  // Raises the value to `value` when that is larger. Meant for non-negative floats only.
  void fetch_max(float value) { base::raise_max_f32(bits_, value); }

 private:
  std::atomic<std::uint32_t> bits_;
};

// Capture sources one voice path mixes at most.
inline constexpr std::size_t max_sources = 8;

// The largest gain in dB a linear gain is made from. Three gains in a row (input, source or
// voice, limiter aside) stay far from the float range at full scale (3 x 200 dB is 10^30), where
// 10^(dB / 20) itself overflows to infinity from about 770.6 dB.
inline constexpr float max_gain_db = 200.0f;

// 10^(dB / 20) in 32-bit float; 0 dB gives exactly 1. The result is always finite: dB above
// max_gain_db count as max_gain_db, minus infinity gives 0 and not-a-number gives 0 (silence).
float gain_from_db(float db);

struct DuplexShared {
  // `voice_gain_db` and `muted` come from the start of the run.
  DuplexShared(float voice_gain_db, bool muted);

  // Largest absolute sample of source k since the last read, after its gain and hook.
  std::array<AtomicF32, max_sources> source_peaks{};
  // Linear gain of source k.
  std::array<AtomicF32, max_sources> source_gains;
  // Last ratio correction of the voice resampler in parts per billion.
  std::atomic<std::int64_t> drift_ppb{0};
  std::atomic<std::uint64_t> voice_underruns{0};
  std::atomic<std::uint64_t> voice_resyncs{0};
  // Capture blocks dropped because the voice ring or a source ring was full.
  std::atomic<std::uint64_t> input_overruns{0};
  // Largest absolute sample of output channels 0 and 1 since the last read, taken after the hook.
  std::array<AtomicF32, 2> voice_peaks{};
  // Voice blocks that did not fit into the monitor ring.
  std::atomic<std::uint64_t> monitor_overruns{0};
  // Sum of the underruns of all source resamplers.
  std::atomic<std::uint64_t> source_underruns{0};
  // Blocks for a device (voice, monitor, listen, second outputs) in which samples that were not
  // finite were replaced by silence.
  std::atomic<std::uint64_t> non_finite_blocks{0};
  // Source k is mixed into the voice output.
  std::array<std::atomic<std::uint8_t>, max_sources> to_mic{};
  // Source k joins the listen mix.
  std::array<std::atomic<std::uint8_t>, max_sources> active;
  AtomicF32 voice_gain;
  // Applied to the captured voice before the hook.
  AtomicF32 input_gain{1.0f};
  // Target fill of the voice ring, in frames.
  std::atomic<std::uint32_t> voice_target{0};
  // Fill of the voice ring in frames after the last block.
  std::atomic<std::uint32_t> voice_fill{0};
  AtomicF32 monitor_gain{1.0f};
  AtomicF32 listen_gain{1.0f};
  // The voice output plays silence.
  std::atomic<std::uint8_t> muted;
  // Set once each when the monitor and listen outputs run.
  std::atomic<std::uint8_t> monitor_enabled{0};
  std::atomic<std::uint8_t> listen_enabled{0};
};

// The peaks of sources 0 .. min(n, 8) - 1, each swapped with 0.
std::vector<float> take_peaks(DuplexShared& shared, std::size_t n);
// One value (left) when n <= 1, else two (left, right), each swapped with 0.
std::vector<float> take_voice_peaks(DuplexShared& shared, std::size_t n);

// A processing step run on the voice output's audio thread: it processes interleaved samples in
// place, call(context, samples, sample count, channel count). The voice path owns it and releases
// the context when done. It must not block.
struct ProcessHookOps {
  void (*release)(void* context);
  void (*call)(void* context, float* samples, std::size_t count, std::size_t channels);
};

class ProcessHook {
 public:
  // Takes ownership of `context`; `ops->release` is called once when the hook goes away.
  ProcessHook(void* context, const ProcessHookOps* ops) : context_(context), ops_(ops) {}

  // A hook around any callable taking (float*, std::size_t count, std::size_t channels).
  template <typename F>
  static ProcessHook from(F fn) {
    static constexpr ProcessHookOps ops{
        [](void* c) { delete static_cast<F*>(c); },
        [](void* c, float* s, std::size_t n, std::size_t ch) { (*static_cast<F*>(c))(s, n, ch); },
    };
    return ProcessHook(new F(std::move(fn)), &ops);
  }

  ProcessHook(ProcessHook&& other) noexcept
      : context_(std::exchange(other.context_, nullptr)),
        ops_(std::exchange(other.ops_, nullptr)) {}
  ProcessHook& operator=(ProcessHook&& other) noexcept {
    if (this != &other) {
      reset();
      context_ = std::exchange(other.context_, nullptr);
      ops_ = std::exchange(other.ops_, nullptr);
    }
    return *this;
  }
  ProcessHook(const ProcessHook&) = delete;
  ProcessHook& operator=(const ProcessHook&) = delete;
  ~ProcessHook() { reset(); }

  void operator()(float* samples, std::size_t count, std::size_t channels) {
    if (ops_ != nullptr && ops_->call != nullptr) ops_->call(context_, samples, count, channels);
  }

 private:
  void reset() {
    if (ops_ != nullptr && ops_->release != nullptr) ops_->release(context_);
    context_ = nullptr;
    ops_ = nullptr;
  }

  void* context_;
  const ProcessHookOps* ops_;
};

}  // namespace quorvel::engine
