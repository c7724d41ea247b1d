/*
 * Checks the conversion to Unix milliseconds, the real clock, and the fake clock that the timed
 * tests of this library rely on. The fake clock keeps a steady time for deadlines and a Unix time
 * for stamps: advance moves both, set_unix_ms just the second. The waiting test shows the order
 * other tests follow: start the waiter, wait until it sleeps, then advance.
 */
#include "quorvel/base/clock.hpp"
#include "quorvel/base/testing/fake_clock.hpp"

#include "quorvel/base/thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace quorvel::base {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

struct UnixCase {
  const char* name;
  SysTime time;
  std::uint64_t expected;
};

class UnixMs : public testing::TestWithParam<UnixCase> {};

TEST_P(UnixMs, CountsFrom1970AndNeverBelowZero) {
  EXPECT_EQ(to_unix_ms(GetParam().time), GetParam().expected);
}

// Times before 1970 clamp to 0 instead of wrapping to a huge unsigned number. Fractions are cut,
// not rounded: 1999 us gives 1.
INSTANTIATE_TEST_SUITE_P(
    RuntimeClock, UnixMs,
    testing::Values(UnixCase{"Epoch", SysTime{}, 0}, UnixCase{"JustBefore1970", SysTime{} - 1ms, 0},
                    UnixCase{"LongBefore1970", SysTime{} - 24h * 365 * 10, 0},
                    UnixCase{"SubMillisecondsCut", SysTime{} + 1999us, 1},
                    UnixCase{"Recent", SysTime{} + 1'700'000'000'123ms, 1'700'000'000'123}),
    [](const testing::TestParamInfo<UnixCase>& info) { return info.param.name; });

TEST(RuntimeClock, RealClockIsPlausible) {
  const Clock& clock = real_clock();
  EXPECT_GT(clock.unix_ms(), 1'577'836'800'000u);  // after 2020-01-01
  const Instant a = clock.now();
  // Two readings may be equal, so the check allows that and rules out just a step backwards.
  EXPECT_LE(a, clock.now());
}

TEST(RuntimeClock, FakeClockMovesOnlyWhenAdvanced) {
  FakeClock clock(1'000);
  const Instant start = clock.now();
  EXPECT_EQ(clock.unix_ms(), 1'000u);
  clock.advance(1500ms);
  EXPECT_EQ(clock.now() - start, 1500ms);
  // The start value 1000 plus the 1500 ms advanced.
  EXPECT_EQ(clock.unix_ms(), 2'500u);
  clock.advance(-1h);  // never backwards
  EXPECT_EQ(clock.now() - start, 1500ms);
  clock.set_unix_ms(-5);  // before 1970
  EXPECT_EQ(clock.unix_ms(), 0u);
  EXPECT_EQ(clock.now() - start, 1500ms);
}

TEST(RuntimeClock, DeadlinesSaturate) {
  FakeClock clock;
  EXPECT_EQ(deadline_after(clock, Duration::max()), Instant::max());
  EXPECT_EQ(deadline_after(clock, 2s), clock.now() + 2s);
  // A negative wait gives a deadline in the past; it is not raised to the current time.
  EXPECT_EQ(deadline_after(clock, -2s), clock.now() - 2s);
}

// A waiter of our own (not a channel): asleep until the fake clock reaches its deadline, and not
// woken by an advance that falls short of it.
TEST(RuntimeClock, AdvanceWakesOnlyDueWaits) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
  };
  auto shared = std::make_shared<Shared>();
  FakeClock clock;
  const Instant deadline = clock.now() + 10s;
  Instant woke{};
  auto waiter = spawn_thread("test-waiter", [&] {
    std::unique_lock lock(shared->mutex);
    // The target carries the shared owner beside the raw pointers to its mutex and condition
    // variable. The loop checks the time again because a wait may end early.
    const WaitTarget target{shared, &shared->mutex, &shared->cv};
    while (clock.now() < deadline) clock.wait_until(lock, target, deadline);
    woke = clock.now();
  });
  ASSERT_TRUE(waiter.has_value());
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(9s);
  EXPECT_TRUE(clock.wait_for_sleepers(1, 10s));  // still asleep (waits out a spurious wake-up)
  clock.advance(1s);
  // Checked before the join: advance itself must take due waits off the list, without leaving that
  // to the woken thread.
  EXPECT_EQ(clock.sleepers(), 0u);
  waiter->join();
  EXPECT_EQ(woke, deadline);
}

TEST(RuntimeClock, WaitForSleepersGivesUp) {
  FakeClock clock;
  // Nobody advances the clock here, so the 1 ms limit has to pass in real time.
  EXPECT_FALSE(clock.wait_for_sleepers(1, 1ms));
  EXPECT_TRUE(clock.wait_for_sleepers(0, 1ms));
}

}  // namespace
}  // namespace quorvel::base
