// The message pump's wait: it ends when a message is posted to one of the thread's windows or a
// timer falls due, else at its limit; what woke it stays queued for the dispatch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "quorvel/base/clock.hpp"
#include "quorvel/base/testing/fake_clock.hpp"
#include "quorvel/rack/testing/window_sim.hpp"
#include "quorvel/rack/window.hpp"

namespace quorvel::rack::window {
namespace {

using namespace std::chrono_literals;

TEST(WindowWait, APostedMessageWakesTheOwnersWaitAndIsDispatchedOnce) {
  std::atomic<Handle> handle{nullptr};
  std::atomic<bool> failed{false};
  std::atomic<bool> woke{false};
  std::size_t dispatched = 0;
  bool quiet_after = true;
  std::thread owner([&] {
    auto w = create_window();
    if (!w) {
      ADD_FAILURE() << w.error();
      failed = true;
      return;
    }
    handle = *w;
    woke = wait_for_input(10s);
    dispatched = dispatch_pending();
    quiet_after = wait_for_input(15ms);
    destroy_window(*w);
  });
  while (handle.load() == nullptr && !failed) std::this_thread::yield();
  if (failed) {
    owner.join();
    return;
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(post_message(handle.load()));
  owner.join();
  EXPECT_TRUE(woke);
  EXPECT_GE(dispatched, 1u);
  EXPECT_FALSE(quiet_after) << "nothing left after the dispatch: the wait runs to its limit";
}

#ifndef _WIN32
TEST(WindowWait, LimitOnTheGivenClockAndTimersOfTheManualClock) {
  base::FakeClock clock;
  auto w = create_window();
  ASSERT_TRUE(w);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = wait_for_input(15ms, clock) ? 1 : 0; });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(14ms);
  EXPECT_EQ(result.load(), -1);
  clock.advance(1ms);
  waiter.join();
  EXPECT_EQ(result.load(), 0) << "no input within the limit";

  // A window of another thread does not wake this one; a timer of this thread does.
  sim::use_manual_clock(true);
  ASSERT_TRUE(set_timer(*w, 7, 30, [](Handle, std::uint32_t, std::uintptr_t, std::uint32_t) {}));
  std::thread other([&] {
    EXPECT_FALSE(set_timer(*w, 8, 10, nullptr)) << "timers belong to the window's thread";
  });
  other.join();
  EXPECT_FALSE(wait_for_input(0ms, clock));
  sim::advance_clock(30ms);
  EXPECT_TRUE(wait_for_input(15ms, clock));
  EXPECT_EQ(dispatch_pending(), 1u);
  destroy_window(*w);
  sim::use_manual_clock(false);
  EXPECT_FALSE(post_message(*w)) << "a destroyed window takes no messages";
}
#endif

}  // namespace
}  // namespace quorvel::rack::window
