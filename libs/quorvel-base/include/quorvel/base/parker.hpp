#pragma once
// A thread parker: one thread sleeps in `park_for` until another calls `unpark` or a time limit
// passes. One wake token is kept, so an `unpark` that comes before the `park_for` is not lost.
//
// `unpark` may be called from real-time code: it is one atomic exchange, plus one system call
// (futex wake on Linux, WakeByAddressSingle on Windows) only when the other thread is asleep.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace quorvel::base {

class Parker {
 public:
  Parker() = default;
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  // Called by the one thread that parks. Returns true when woken by an `unpark` (the token is
  // used up), false when `limit` passed first. Spurious OS wake-ups do not end the wait early.
  bool park_for(std::chrono::nanoseconds limit);
  // Wakes the parked thread, or lets its next `park_for` return at once. Never blocks.
  void unpark();

 private:
  static constexpr std::int32_t empty = 0;
  static constexpr std::int32_t notified = 1;
  static constexpr std::int32_t parked = -1;

  std::atomic<std::int32_t> state_{empty};
};

namespace native {
// Sleeps while *word == expected, at most `limit`; may return early for no reason.
void wait_on_address(std::atomic<std::int32_t>& word, std::int32_t expected,
                     std::chrono::nanoseconds limit);
// Wakes one thread sleeping on `word`.
void wake_address(std::atomic<std::int32_t>& word);
}  // namespace native

}  // namespace quorvel::base
