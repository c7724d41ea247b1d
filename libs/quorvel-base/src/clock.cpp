#include "quorvel/base/clock.hpp"

namespace quorvel::base {
namespace {

// A real wait never asks the C++ library for a far-away wake-up: some implementations overflow on
// huge time points. Callers loop, so sleeping at most this long at a time changes nothing.
constexpr auto longest_real_sleep = std::chrono::hours(1);

}  // namespace

Instant RealClock::now() const {
  return std::chrono::steady_clock::now();
}

std::uint64_t RealClock::unix_ms() const {
  return to_unix_ms(std::chrono::system_clock::now());
}

void RealClock::wait_until(std::unique_lock<std::mutex>& lock, const WaitTarget& target,
                           Instant deadline) const {
  const Instant now = std::chrono::steady_clock::now();
  if (now >= deadline) return;
  const Instant until = deadline - now > longest_real_sleep ? now + longest_real_sleep : deadline;
  target.cv->wait_until(lock, until);
}

const Clock& real_clock() {
  static const RealClock clock;
  return clock;
}

std::uint64_t to_unix_ms(std::chrono::system_clock::time_point t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Instant deadline_after(const Clock& clock, Duration wait) {
  const Instant now = clock.now();
  if (wait > Duration::zero() && wait >= Instant::max() - now) return Instant::max();
  return now + wait;
}

}  // namespace quorvel::base
