// The channel chain hooks offline, on our test plug-ins: the host's wet law, the serial dry/wet mix
// with a plug-in 128 samples late (stereo and mono, the dry signal aligned to the sample), a
// bypassed dry/wet entry that keeps its delay line, the parallel chain's volume ramp, bypass and
// clamp, and blocks longer than the working buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "quorvel/studio/rack/chain.hpp"
#include "quorvel/studio/session/params.hpp"
#include "test_plugins.hpp"

namespace quorvel::studio {
namespace {

using Level = std::shared_ptr<engine::AtomicF32>;

Level level_cell(float v) {
  return std::make_shared<engine::AtomicF32>(v);
}

class RackChain : public ::testing::Test {
 protected:
  // "QvtDriveWet": unity gain at its default drive. "QvtLatency": the same, 128 frames late.
  ChainEntry entry(const std::string& bundle, Level level) {
    return ChainEntry::make(plugins_.processor(bundle), std::move(level));
  }

  testing::TestPlugins plugins_;
};

TEST_F(RackChain, TheWetLawOnTheSerialChain) {
  struct Row {
    double value;
    float level;
  } rows[] = {{0.0, 0.0f}, {0.25, 1.0f / 3.0f}, {0.5, 1.0f}, {0.75, 1.5f},
              {1.0, 2.0f}, {0.50000001, 1.0f},  {1.7, 2.0f}, {-0.2, 0.0f}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    EXPECT_FLOAT_EQ(dry_wet_level(r.value), r.level);
    ChannelChain chain;
    chain.entries.push_back(entry("QvtDriveWet", level_cell(dry_wet_level(r.value))));
    std::vector<float> block(512, 0.25f);
    channel_chain_process(chain, block.data(), block.size(), 2);
    // Wet (unity) times the level, plus the dry signal (no latency).
    for (float s : block) ASSERT_FLOAT_EQ(s, 0.25f * r.level + 0.25f);
  }
}

// Runs `input` through the chain in blocks of `frames` frames.
std::vector<float> run_blocks(ChannelChain& chain, std::vector<float> input, std::size_t channels,
                              std::size_t frames) {
  for (std::size_t at = 0; at < input.size(); at += frames * channels)
    channel_chain_process(chain, input.data() + at, std::min(frames * channels, input.size() - at),
                          channels);
  return input;
}

TEST_F(RackChain, TheDrySignalIsDelayedByThePluginsLatencyStereoAndMono) {
  for (std::size_t channels : {2u, 1u}) {
    SCOPED_TRACE(channels);
    ChannelChain chain;
    chain.entries.push_back(entry("QvtLatency", level_cell(1.0f)));
    ASSERT_EQ(chain.entries.front().latency, 128u);
    // One click at frame 200 (left 1, right 0.5), run as four 256-frame blocks.
    std::vector<float> in(1024 * channels, 0.0f);
    in[200 * channels] = 1.0f;
    if (channels == 2) in[200 * channels + 1] = 0.5f;
    const auto out = run_blocks(chain, in, channels, 256);
    for (std::size_t f = 0; f < 1024; ++f) {
      const float left = f == 328 ? 2.0f : 0.0f;  // wet and dry, both 128 frames late
      ASSERT_FLOAT_EQ(out[f * channels], left) << f;
      if (channels == 2) {
        ASSERT_FLOAT_EQ(out[f * channels + 1], left / 2) << f;
      }
    }
  }
}

TEST_F(RackChain, ABypassedDryWetEntryPassesTheBlockAndKeepsItsDelayLine) {
  ChannelChain chain;
  chain.entries.push_back(entry("QvtLatency", level_cell(1.0f)));
  const auto bypass = chain.entries.front().bypass;
  std::vector<float> first(512, 0.0f);
  first[250 * 2] = 1.0f;  // frame 250: still in the delay lines at the end of the block
  channel_chain_process(chain, first.data(), first.size(), 2);
  for (float s : first) ASSERT_EQ(s, 0.0f);

  bypass->bypass.store(1);
  std::vector<float> passed(512, 0.1f);
  channel_chain_process(chain, passed.data(), passed.size(), 2);
  for (float s : passed) ASSERT_EQ(s, 0.1f);

  bypass->bypass.store(0);
  std::vector<float> after(512, 0.0f);
  channel_chain_process(chain, after.data(), after.size(), 2);
  // The click comes out 128 frames after it went in, as if the bypassed block had not been.
  for (std::size_t f = 0; f < 256; ++f) ASSERT_FLOAT_EQ(after[f * 2], f == 122 ? 2.0f : 0.0f) << f;
}

TEST_F(RackChain, TheParallelChainRampsToTheFollowedVolume) {
  std::vector<ChainEntry> entries;
  entries.push_back(entry("QvtDriveWet", level_cell(1.0f)));
  const Level volume = level_cell(1.0f);
  ParallelChain chain(std::move(entries), volume);
  std::vector<float> block(512, 0.5f);
  parallel_chain_process(chain, block.data(), block.size(), 2);
  for (float s : block) ASSERT_FLOAT_EQ(s, 0.5f) << "the wet sum only, at unity";

  volume->store(0.5f);
  block.assign(512, 0.5f);
  parallel_chain_process(chain, block.data(), block.size(), 2);
  for (std::size_t f = 0; f < 256; ++f) {
    const float gain = 1.0f - 0.5f * static_cast<float>(f + 1) / 256.0f;
    ASSERT_NEAR(block[2 * f], 0.5f * gain, 1e-6f) << f;
    ASSERT_EQ(block[2 * f], block[2 * f + 1]);
  }
  EXPECT_EQ(block[510], 0.25f) << "the last frame reaches the volume";
  block.assign(512, 0.5f);
  parallel_chain_process(chain, block.data(), block.size(), 2);
  for (float s : block) ASSERT_FLOAT_EQ(s, 0.25f);
}

TEST_F(RackChain, TheParallelChainSumsUnbypassedWetOutputsClampedAndIsSilentWhenAllAreBypassed) {
  std::vector<ChainEntry> entries;
  entries.push_back(entry("QvtDriveWet", level_cell(2.0f)));
  entries.push_back(entry("QvtDriveWet", level_cell(0.5f)));
  const auto first = entries[0].bypass;
  const auto second = entries[1].bypass;
  ParallelChain chain(std::move(entries), nullptr);  // volume not followed: unity
  std::vector<float> block = {0.2f, -0.2f, 0.8f, -0.8f};
  parallel_chain_process(chain, block.data(), block.size(), 2);
  EXPECT_FLOAT_EQ(block[0], 0.5f);  // 0.2 × 2 + 0.2 × 0.5, the dry part left out
  EXPECT_FLOAT_EQ(block[1], -0.5f);
  EXPECT_EQ(block[2], 1.0f) << "clamped";
  EXPECT_EQ(block[3], -1.0f);

  first->bypass.store(1);
  block = {0.2f, -0.2f};
  parallel_chain_process(chain, block.data(), block.size(), 2);
  EXPECT_FLOAT_EQ(block[0], 0.1f);
  second->bypass.store(1);
  block = {0.2f, -0.2f};
  parallel_chain_process(chain, block.data(), block.size(), 2);
  EXPECT_EQ(block, (std::vector<float>{0.0f, 0.0f}));
}

TEST_F(RackChain, BlocksLongerThanTheWorkingBuffers) {
  const std::size_t extra = 1000;
  ChannelChain serial;
  serial.entries.push_back(entry("QvtDriveWet", level_cell(1.0f)));
  std::vector<float> block(chain_scratch_samples + extra, 0.1f);
  channel_chain_process(serial, block.data(), block.size(), 2);
  // Wet plus dry where the working copy reaches; the wet signal alone after it.
  EXPECT_FLOAT_EQ(block[0], 0.2f);
  EXPECT_FLOAT_EQ(block[chain_scratch_samples - 1], 0.2f);
  EXPECT_FLOAT_EQ(block[chain_scratch_samples], 0.1f);
  EXPECT_FLOAT_EQ(block.back(), 0.1f);

  std::vector<ChainEntry> entries;
  entries.push_back(entry("QvtDriveWet", level_cell(1.0f)));
  ParallelChain parallel(std::move(entries), nullptr);
  block.assign(chain_scratch_samples + extra, 0.1f);
  parallel_chain_process(parallel, block.data(), block.size(), 2);
  EXPECT_FLOAT_EQ(block[chain_scratch_samples - 1], 0.1f);
  for (std::size_t i = chain_scratch_samples; i < block.size(); ++i)
    ASSERT_EQ(block[i], 0.0f) << "silent beyond the working copy";
}

}  // namespace
}  // namespace quorvel::studio
