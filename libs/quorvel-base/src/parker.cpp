#include "quorvel/base/parker.hpp"

namespace quorvel::base {

bool Parker::park_for(std::chrono::nanoseconds limit) {
  // notified -> empty: a token was waiting. empty -> parked: go to sleep.
  if (state_.fetch_sub(1, std::memory_order_acquire) == notified) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    native::wait_on_address(state_, parked,
                            std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    if (state_.load(std::memory_order_acquire) == notified) break;
  }
  // Back to empty; a token that arrived meanwhile is consumed here.
  return state_.exchange(empty, std::memory_order_acquire) == notified;
}

void Parker::unpark() {
  if (state_.exchange(notified, std::memory_order_release) == parked) native::wake_address(state_);
}

}  // namespace quorvel::base
