/*
 * Tests two holders that are filled once: SetOnce, which takes a value from whoever sets it first,
 * and Lazy, which computes its own on first use. Single-threaded tests fix the results and
 * ownership, then eight threads at a time compete for one object. Counters are read after the
 * joins, when no thread can still change them.
 */
#include "quorvel/base/once.hpp"

#include "quorvel/base/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::base {
namespace {

TEST(RuntimeOnce, SetOnceTakesTheFirstValueOnly) {
  SetOnce<std::string> slot;
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_FALSE(slot.get_copy().has_value());
  EXPECT_TRUE(slot.set("first").has_value());
  const auto refused = slot.set("second");
  ASSERT_FALSE(refused.has_value());
  // The losing value comes back in the error, and the stored one stays as it was.
  EXPECT_EQ(refused.error(), "second");
  ASSERT_NE(slot.get(), nullptr);
  EXPECT_EQ(*slot.get(), "first");
  EXPECT_EQ(slot.get_copy(), "first");
}

TEST(RuntimeOnce, SetOnceDestroysItsValue) {
  auto token = std::make_shared<int>(1);
  {
    SetOnce<std::shared_ptr<int>> slot;
    ASSERT_TRUE(slot.set(token).has_value());
    // One reference here and one in the slot; leaving the block must release the slot's.
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_EQ(token.use_count(), 1);
}

TEST(RuntimeOnce, ConcurrentSetsHaveOneWinner) {
  SetOnce<int> slot;
  std::atomic<int> winners{0};
  std::vector<Thread> threads;
  for (int i = 0; i < 8; ++i) {
    auto t = spawn_thread("test-setter", [&slot, &winners, i] {
      if (slot.set(i).has_value()) ++winners;
      // Whoever reads after its own set attempt sees a value.
      EXPECT_NE(slot.get(), nullptr);
    });
    ASSERT_TRUE(t.has_value());
    threads.push_back(std::move(*t));
  }
  for (Thread& t : threads) t.join();
  // Which of the eight values won depends on scheduling, so the test checks the number of winners
  // and that a value is there, not which one it is.
  EXPECT_EQ(winners.load(), 1);
  ASSERT_NE(slot.get(), nullptr);
}

TEST(RuntimeOnce, LazyComputesOnceForAllThreads) {
  std::atomic<int> calls{0};
  Lazy lazy([&calls] {
    ++calls;
    return std::string("value");
  });
  // Building the object must not run the function; the first dereference does.
  EXPECT_FALSE(lazy.is_initialised());
  std::vector<Thread> threads;
  for (int i = 0; i < 8; ++i) {
    auto t = spawn_thread("test-reader", [&lazy] { EXPECT_EQ(*lazy, "value"); });
    ASSERT_TRUE(t.has_value());
    threads.push_back(std::move(*t));
  }
  for (Thread& t : threads) t.join();
  EXPECT_EQ(lazy->size(), 5u);
  // Eight threads and the size check above read the value, yet the function ran once.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(lazy.is_initialised());
}

}  // namespace
}  // namespace quorvel::base
