// The channel chain hooks under the engine's real-time probe: no heap allocation, no free and no
// lock while they run, with dry/wet entries and their delay lines, a plain entry, bypass changes, a
// channel count that changes between blocks and blocks longer than the working buffers.
#include <gtest/gtest.h>

#include <vector>

#include "quorvel/studio/rack/chain.hpp"
#include "test_plugins.hpp"
#include "tests/rt_probe.hpp"

namespace quorvel::studio {
namespace {

using engine::test::RtCounts;
using engine::test::RtProbe;

TEST(RackChainRealTime, NoAllocationFreeOrLock) {
  testing::TestPlugins plugins;
  const auto entry = [&](const char* bundle, float level) {
    return ChainEntry::make(plugins.processor(bundle),
                            level < 0 ? nullptr : std::make_shared<engine::AtomicF32>(level));
  };
  ChannelChain serial;
  serial.entries.push_back(entry("QvtLatency", 1.0f));
  serial.entries.push_back(entry("QvtGain", -1.0f));
  std::vector<ChainEntry> wet;
  wet.push_back(entry("QvtLatency", 0.5f));
  wet.push_back(entry("QvtDriveWet", 1.5f));
  const auto volume = std::make_shared<engine::AtomicF32>(0.5f);
  ParallelChain parallel(std::move(wet), volume);
  const auto bypass = serial.entries.front().bypass;
  std::vector<float> block(chain_scratch_samples + 960, 0.25f);

  RtCounts counts;
  {
    RtProbe probe;
    for (int i = 0; i < 24; ++i) {
      const std::size_t channels = i % 5 == 4 ? 1 : 2;
      const std::size_t count = i == 10 ? block.size() : 480 * channels;
      bypass->bypass.store(i % 3 == 2 ? 1 : 0);
      volume->store(i % 2 == 0 ? 0.5f : 1.0f);
      channel_chain_process(serial, block.data(), count, channels);
      parallel_chain_process(parallel, block.data(), count, channels);
    }
    counts = probe.counts();
  }
  EXPECT_EQ(counts.allocations, 0u);
  EXPECT_EQ(counts.frees, 0u);
  if (engine::test::lock_counting_available()) {
    EXPECT_EQ(counts.locks, 0u);
  }
}

}  // namespace
}  // namespace quorvel::studio
