// The noise suppression's switch-on under the engine's real-time probe: the block in which the
// stage switches on (at the start of a run, after it has run and been switched off, and again
// before the session has refilled its supply) makes no allocation, frees nothing and takes no
// lock. The RNNoise states it needs are made and freed by the supply's refill, off that thread.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "quorvel/studio/focus/voice_processor.hpp"
#include "tests/rt_probe.hpp"

namespace quorvel::studio::focus {
namespace {

using engine::test::RtCounts;
using engine::test::RtProbe;

TEST(FocusRealTime, SwitchingTheStageOnAllocatesNothing) {
  auto factory = make_rnnoise_suppressor_factory();
  ASSERT_TRUE(factory) << factory.error();
  VoiceProcessorParts parts;
  parts.focus_on = std::make_shared<std::atomic<bool>>(true);
  parts.focus_amount = std::make_shared<engine::AtomicF32>(0.5f);
  parts.focus_allowed = std::make_shared<std::atomic<bool>>(true);
  parts.suppressor = std::move(*factory);
  const SharedFlag on = parts.focus_on;
  auto vp = std::make_unique<VoiceProcessor>(std::move(parts));  // the graph build's state
  ASSERT_TRUE(vp->has_suppressor());
  const std::shared_ptr<SuppressorSupply> supply = vp->supply();
  ASSERT_TRUE(supply->refill());  // the build's spare

  std::vector<float> block(2 * 960);
  std::size_t n = 0;
  const auto next_block = [&] {
    for (std::size_t i = 0; i < block.size(); i += 2, ++n)
      block[i] = block[i + 1] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * n / 48000.0f);
  };
  const auto run = [&](bool stage_on) {
    on->store(stage_on);
    next_block();
    vp->process(block.data(), block.size(), 2);
  };

  struct Case {
    const char* what;
    std::function<void()> before;  // off the audio thread, not probed
    bool spare_before;             // a fresh state waits in the supply
    bool spare_after;              // it still waits: the block did not take it
  } cases[] = {
      // The constructor's state has not run yet: it serves as it is.
      {"first block of a run that starts with the stage on", [] {}, true, true},
      {"switched on after the stage ran", [&] { run(false); }, true, false},
      {"switched on again after the session's turn refilled the supply",
       [&] {
         (void)supply->refill();
         run(false);
       },
       true, false},
      // Nothing to take: the stage goes on with the state it has.
      {"switched on again before the supply was refilled", [&] { run(false); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    ASSERT_EQ(supply->has_fresh(), c.spare_before);
    RtCounts counts;
    {
      RtProbe probe;
      run(true);
      run(true);
      counts = probe.counts();
    }
    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.frees, 0u);
    if (engine::test::lock_counting_available()) {
      EXPECT_EQ(counts.locks, 0u);
    }
    EXPECT_EQ(supply->has_fresh(), c.spare_after);
  }
  // The refill frees the state handed back and makes the next one.
  EXPECT_TRUE(supply->refill());
  EXPECT_TRUE(supply->has_fresh());
}

}  // namespace
}  // namespace quorvel::studio::focus
