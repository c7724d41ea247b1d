#include "quorvel/base/testing/fake_clock.hpp"

#include <algorithm>
#include <utility>

namespace quorvel::base {

FakeClock::FakeClock(std::int64_t unix_ms)
    : now_(Instant{} + std::chrono::hours(1)), unix_ms_(unix_ms) {}

Instant FakeClock::now() const {
  std::lock_guard guard(mutex_);
  return now_;
}

std::uint64_t FakeClock::unix_ms() const {
  std::lock_guard guard(mutex_);
  return unix_ms_ < 0 ? 0 : static_cast<std::uint64_t>(unix_ms_);
}

// Lock order: the waiter holds its own mutex and takes the clock's; `advance` never holds the
// clock's mutex while it takes a waiter's. Registering and checking the time happen under the
// clock's mutex in one step, so an advance either comes before (the check sees it) or after (the
// advance finds the sleeper and must take the waiter's mutex, which it gets only once the waiter
// sleeps on its condition variable). Either way no wake-up is lost.
void FakeClock::wait_until(std::unique_lock<std::mutex>& lock, const WaitTarget& target,
                           Instant deadline) const {
  std::uint64_t id = 0;
  {
    std::lock_guard guard(mutex_);
    if (now_ >= deadline) return;
    id = next_id_++;
    sleepers_.push_back(Sleeper{id, deadline, target});
  }
  sleepers_changed_.notify_all();
  target.cv->wait(lock);
  {
    std::lock_guard guard(mutex_);
    std::erase_if(sleepers_, [id](const Sleeper& s) { return s.id == id; });
  }
  sleepers_changed_.notify_all();
}

void FakeClock::advance(Duration step) {
  if (step < Duration::zero()) step = Duration::zero();
  std::vector<WaitTarget> due;
  {
    std::lock_guard guard(mutex_);
    now_ += step;
    unix_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(step).count();
    // Due sleepers are no longer asleep: they leave the list now, so `sleepers` counts only the
    // waits that are still to be woken by a later advance.
    for (auto it = sleepers_.begin(); it != sleepers_.end();) {
      if (it->deadline <= now_) {
        due.push_back(it->target);
        it = sleepers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  sleepers_changed_.notify_all();
  for (const WaitTarget& target : due) {
    const std::shared_ptr<void> alive = target.owner.lock();
    if (!alive) continue;
    // Taking the waiter's mutex orders this wake-up after the waiter went to sleep.
    { std::lock_guard guard(*target.mutex); }
    target.cv->notify_all();
  }
}

void FakeClock::set_unix_ms(std::int64_t unix_ms) {
  std::lock_guard guard(mutex_);
  unix_ms_ = unix_ms;
}

std::size_t FakeClock::sleepers() const {
  std::lock_guard guard(mutex_);
  return sleepers_.size();
}

bool FakeClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return sleepers_changed_.wait_for(lock, limit, [&] { return sleepers_.size() >= count; });
}

}  // namespace quorvel::base
