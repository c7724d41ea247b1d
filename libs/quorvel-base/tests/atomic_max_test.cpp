/*
 * Checks that raise_max and raise_max_f32 leave an atomic cell at the larger of the value it holds
 * and the one offered, first over tables of pairs on one thread, then with four threads raising
 * one cell at once. The float form works on a cell holding the float's 32-bit pattern, so its test
 * converts with std::bit_cast on the way in and out.
 */
#include "quorvel/base/atomic_max.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "quorvel/base/thread.hpp"

namespace quorvel::base {
namespace {

TEST(AtomicMax, RaisesOnlyToALargerValue) {
  struct Case {
    std::uint64_t held, offered, after;
  };
  const Case cases[] = {
      {0, 0, 0},
      {0, 7, 7},
      {7, 3, 7},
      {7, 7, 7},
      {5, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()},
      {std::numeric_limits<std::uint64_t>::max(), 0, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) {
    std::atomic<std::uint64_t> cell{c.held};
    raise_max(cell, c.offered);
    EXPECT_EQ(cell.load(), c.after) << c.held << " offered " << c.offered;
  }
}

TEST(AtomicMax, FloatPatternsOrderLikeTheirNonNegativeFloats) {
  // The smallest float above zero has the bit pattern 1 and zero has 0, so these rows test the
  // closest two patterns.
  const float tiny = std::numeric_limits<float>::denorm_min();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float held, offered, after;
  };
  const Case cases[] = {
      {0.0f, 0.0f, 0.0f},   {0.0f, tiny, tiny},  {tiny, 0.0f, tiny},
      {0.25f, 0.5f, 0.5f},  {0.5f, 0.25f, 0.5f}, {1.0f, 1.0000001f, 1.0000001f},
      {2.0f, 1.999f, 2.0f}, {3.0f, inf, inf},    {inf, 1e30f, inf},
  };
  for (const Case& c : cases) {
    std::atomic<std::uint32_t> cell{std::bit_cast<std::uint32_t>(c.held)};
    raise_max_f32(cell, c.offered);
    EXPECT_EQ(std::bit_cast<float>(cell.load()), c.after) << c.held << " offered " << c.offered;
  }
}

TEST(AtomicMax, ConcurrentRaisesKeepTheLargest) {
  std::atomic<std::uint64_t> cell{0};
  constexpr std::uint64_t per_thread = 20000;
  std::vector<Thread> threads;
  for (std::uint64_t t = 0; t < 4; ++t) {
    // Every thread offers rising and falling values; thread 3 holds the overall largest.
    auto thread = spawn_thread("test-raiser", [&cell, t] {
      // Odd i offers per_thread - i, so i = 1 gives the peak, 19999, early and later offers must
      // not lower it; thread 3 makes it 19999 * 4 + 3 = 79999.
      for (std::uint64_t i = 0; i < per_thread; ++i)
        raise_max(cell, (i % 2 == 0 ? i : per_thread - i) * 4 + t);
    });
    ASSERT_TRUE(thread.has_value());
    threads.push_back(std::move(*thread));
  }
  for (Thread& thread : threads) EXPECT_TRUE(thread.join());
  EXPECT_EQ(cell.load(), (per_thread - 1) * 4 + 3);
}

}  // namespace
}  // namespace quorvel::base
