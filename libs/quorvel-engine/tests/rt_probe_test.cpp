// Proof that the probe's hooks see what they are meant to see.
#include "tests/rt_probe.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace quorvel::engine::test {
namespace {

// The probe must be able to fail: each of these does what real-time code must not.
TEST(RtProbe, CountsAllocationsAndFrees) {
  RtCounts counts;
  {
    RtProbe probe;
    auto p = std::make_unique<int>(7);
    std::vector<float> v(100);
    v.push_back(1.0f);
    p.reset();
    counts = probe.counts();
  }
  EXPECT_GE(counts.allocations, 3u);
  EXPECT_EQ(counts.frees, 2u);  // the int and the vector's first buffer
}

TEST(RtProbe, CountsNothingOutsideItsScope) {
  auto outside = std::make_unique<int>(1);
  RtCounts counts;
  {
    RtProbe probe;
    counts = probe.counts();
  }
  outside.reset();
  EXPECT_EQ(counts.allocations, 0u);
  EXPECT_EQ(counts.frees, 0u);
}

TEST(RtProbe, CountsLocksInOurCodeAndInsideTheStandardLibrary) {
  if (!lock_counting_available()) GTEST_SKIP() << "lock calls cannot be interposed on Windows";
  std::mutex mutex;
  std::shared_mutex shared;
  auto sp = std::make_shared<int>(3);
  RtCounts inline_locks;
  RtCounts library_locks;
  {
    RtProbe probe;
    { std::lock_guard lock(mutex); }
    { std::shared_lock lock(shared); }
    inline_locks = probe.counts();
    // This overload takes a mutex from a pool inside libstdc++'s shared object.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    auto copy = std::atomic_load(&sp);
#pragma GCC diagnostic pop
    library_locks = probe.counts();
    (void)copy;
  }
  EXPECT_EQ(inline_locks.locks, 2u);
  EXPECT_GE(library_locks.locks, 3u);
}

}  // namespace
}  // namespace quorvel::engine::test
