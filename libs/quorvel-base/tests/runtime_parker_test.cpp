#include "quorvel/base/parker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quorvel::base {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeParker, AnEarlyUnparkIsKeptAsOneToken) {
  Parker parker;
  parker.unpark();
  parker.unpark();  // still one token
  EXPECT_TRUE(parker.park_for(1h));
  EXPECT_FALSE(parker.park_for(1ms));
}

TEST(RuntimeParker, TheLimitEndsAParkWithoutUnpark) {
  Parker parker;
  EXPECT_FALSE(parker.park_for(2ms));
  EXPECT_FALSE(parker.park_for(0ns));
  parker.unpark();
  EXPECT_TRUE(parker.park_for(0ns));
}

// Ping-pong between a parking thread and a waking thread: every round ends by an unpark, whether
// it arrives before the park (token) or while the thread sleeps (address wake).
TEST(RuntimeParker, UnparkWakesASleepingThread) {
  Parker parker;
  std::atomic<int> rounds{0};
  std::atomic<bool> all_woken{true};
  constexpr int total = 500;
  std::thread sleeper([&] {
    for (int i = 0; i < total; ++i) {
      if (!parker.park_for(60s)) all_woken = false;
      rounds.fetch_add(1);
    }
  });
  for (int i = 0; i < total; ++i) {
    if (i % 2 == 1) std::this_thread::sleep_for(100us);  // let the other side fall asleep
    parker.unpark();
    while (rounds.load() == i) std::this_thread::yield();
  }
  sleeper.join();
  EXPECT_EQ(rounds.load(), total);
  EXPECT_TRUE(all_woken.load());
}

}  // namespace
}  // namespace quorvel::base
