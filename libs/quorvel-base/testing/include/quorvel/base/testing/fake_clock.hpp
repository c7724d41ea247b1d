#pragma once
// The clock of tests: time stands still until the test moves it, and a timed wait on it wakes
// when the test advances past the wait's deadline, so that no test sleeps.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "quorvel/base/clock.hpp"

namespace quorvel::base {

// A clock for tests. Time stands still until `advance` moves it; `advance` wakes every timed wait
// on this clock whose deadline it reaches. Thread-safe.
class FakeClock final : public Clock {
 public:
  // Starts at a fixed monotonic origin and at the given system time.
  explicit FakeClock(std::int64_t unix_ms = 1'700'000'000'000);
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  Instant now() const override;
  std::uint64_t unix_ms() const override;
  void wait_until(std::unique_lock<std::mutex>& lock, const WaitTarget& target,
                  Instant deadline) const override;

  // Moves both the monotonic and the system time forward (negative steps count as zero).
  void advance(Duration step);
  // Sets the system time only (it may go back, or before 1970); the monotonic time stays.
  void set_unix_ms(std::int64_t unix_ms);

  // How many timed waits are asleep on this clock right now.
  std::size_t sleepers() const;
  // Blocks (in real time, at most `limit`) until at least `count` timed waits are asleep on this
  // clock; lets a test advance only once the thread it drives has parked. False on the limit.
  bool wait_for_sleepers(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  struct Sleeper {
    std::uint64_t id;
    Instant deadline;
    WaitTarget target;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable sleepers_changed_;
  Instant now_;
  std::int64_t unix_ms_;
  mutable std::uint64_t next_id_ = 1;
  mutable std::vector<Sleeper> sleepers_;
};

}  // namespace quorvel::base
