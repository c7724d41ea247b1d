#pragma once
// The gate a stream thread passes each time it calls its owner's hooks (the stream callbacks).
// The owner closes it when it drops the stream: from then on the thread is refused, and close()
// returns only once no hook call is in progress, so no hook of a dropped stream ever runs after
// the drop returned, even when the thread itself is still stuck in a device call and is left
// behind. One thread enters; entering and leaving neither lock nor allocate.
#include <atomic>
#include <cstdint>
#include <thread>

namespace quorvel::engine {

class HookGate {
 public:
  // True when the hooks may run now; the caller then calls leave() after them.
  bool enter() noexcept {
    std::uint32_t open = 0;
    return state_.compare_exchange_strong(open, inside_bit, std::memory_order_acq_rel,
                                          std::memory_order_acquire);
  }
  void leave() noexcept { state_.fetch_and(~inside_bit, std::memory_order_release); }

  bool closed() const noexcept {
    return (state_.load(std::memory_order_acquire) & closed_bit) != 0;
  }
  // Refuses every later entry and waits for a hook call in progress (a bounded block of ours).
  void close() noexcept {
    state_.fetch_or(closed_bit, std::memory_order_acq_rel);
    while ((state_.load(std::memory_order_acquire) & inside_bit) != 0) std::this_thread::yield();
  }

 private:
  static constexpr std::uint32_t inside_bit = 1;
  static constexpr std::uint32_t closed_bit = 2;
  std::atomic<std::uint32_t> state_{0};
};

}  // namespace quorvel::engine
