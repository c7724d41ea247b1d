#pragma once
// Injectable clocks. Code whose rules depend on time takes a `const Clock&`: the real clock in the
// program, a fake clock in tests (quorvel/base/testing/fake_clock.hpp), which tests move forward
// by hand so that nothing sleeps.
//
// Timed waits (channels, replies) sleep through `Clock::wait_until`, so a wait on a fake clock is
// woken when the test advances that clock past the wait's deadline.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace quorvel::base {

// A point on a monotonic clock. The fake clock uses the same type with its own origin, so an
// instant is only meaningful together with the clock it came from.
using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// What a timed wait sleeps on. `owner` owns `mutex` and `cv` (it is the shared state of a channel
// or a reply): a fake clock that wakes the wait keeps the owner alive while it touches them.
struct WaitTarget {
  std::weak_ptr<void> owner;
  std::mutex* mutex = nullptr;
  std::condition_variable* cv = nullptr;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time.
  virtual Instant now() const = 0;
  // System time in whole milliseconds since 1970-01-01 UTC; instants before 1970 read as 0.
  virtual std::uint64_t unix_ms() const = 0;

  // Called with `lock` held on *target.mutex. Sleeps until target.cv is notified or until this
  // clock has reached `deadline`, and may return early for no reason: callers loop, checking
  // their condition and `now() >= deadline` under the lock before each call.
  virtual void wait_until(std::unique_lock<std::mutex>& lock, const WaitTarget& target,
                          Instant deadline) const = 0;
};

// The process's real clock (std::chrono::steady_clock and system_clock).
class RealClock final : public Clock {
 public:
  Instant now() const override;
  std::uint64_t unix_ms() const override;
  void wait_until(std::unique_lock<std::mutex>& lock, const WaitTarget& target,
                  Instant deadline) const override;
};

// The one real clock instance; default argument of every timed wait.
const Clock& real_clock();

// Milliseconds since 1970 of a system time point; 0 for points before 1970.
std::uint64_t to_unix_ms(std::chrono::system_clock::time_point t);

// `clock.now() + wait`, saturated at Instant::max() so that very long waits never overflow.
Instant deadline_after(const Clock& clock, Duration wait);

}  // namespace quorvel::base
