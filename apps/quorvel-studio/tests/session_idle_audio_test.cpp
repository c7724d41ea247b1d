// The idle plug-in's audio side: what the capture callback puts into the idle ring, the ring's
// one-second limit, the block peaks, and the worker that runs our gain plug-in on the ring and
// hands its processor back when stopped.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "quorvel/studio/session/idle_audio.hpp"
#include "test_plugins.hpp"

namespace quorvel::studio {
namespace {

using namespace std::chrono_literals;

// Empties the ring from the consumer side, so a call also resets it for the next push.
std::vector<float> drain(IdleRing& ring) {
  std::vector<float> out;
  while (auto sample = ring.out.pop()) out.push_back(*sample);
  return out;
}

TEST(IdleRing, CaptureBlocksBecomeStereoFramesOfTheFirstTwoChannels) {
  struct Row {
    const char* what;
    std::vector<float> block;
    std::uint64_t channels;
    std::vector<float> ring;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Row rows[] = {
      {"mono: each sample on both sides", {1, 2, 3}, 1, {1, 1, 2, 2, 3, 3}},
      {"no channel count reads as mono", {4, 5}, 0, {4, 4, 5, 5}},
      {"stereo as it comes", {1, 2, 3, 4}, 2, {1, 2, 3, 4}},
      {"only the first two of four", {1, 2, 3, 4, 5, 6, 7, 8}, 4, {1, 2, 5, 6}},
      {"an incomplete last frame is left out", {1, 2, 3, 4, 5}, 3, {1, 2}},
      {"samples pass unchanged, NaN too", {nan, 0.5f}, 2, {nan, 0.5f}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    IdleRing ring;
    idle_capture_push(ring, row.block.data(), row.block.size(), row.channels);
    const std::vector<float> got = drain(ring);
    // Must stop here on a mismatch, because the loop below indexes the expected row by the size of
    // what came out.
    ASSERT_EQ(got.size(), row.ring.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // NaN never compares equal to itself, so EXPECT_EQ would fail even on a sample that passed
      // unchanged.
      if (std::isnan(row.ring[i])) {
        EXPECT_TRUE(std::isnan(got[i]));
      } else {
        EXPECT_EQ(got[i], row.ring[i]);
      }
    }
  }
}

TEST(IdleRing, AFullSecondDropsWholeLaterFramesAndKeepsTheOrder) {
  IdleRing ring;
  // 48,001 stereo frames, each frame numbered on both channels.
  std::vector<float> block;
  // One frame more than a second at 48 kHz, numbered 0 to 48000; floats hold these integers
  // exactly, so the order can be checked by equality.
  for (int f = 0; f < 48001; ++f) block.insert(block.end(), {float(f), float(f)});
  idle_capture_push(ring, block.data(), block.size(), 2);
  EXPECT_EQ(ring.out.fill(), IdleRing::capacity);
  EXPECT_EQ(ring.in.free_space(), 0u);
  // The consumer takes one frame: room for exactly one more.
  EXPECT_EQ(ring.out.pop().value_or(0.0f), 0.0f);
  EXPECT_EQ(ring.out.pop().value_or(0.0f), 0.0f);
  // Two frames are offered where one fits. Their numbers lie above those of the first block, so a
  // leftover frame can't be mistaken for a new one.
  const float next[] = {100000.0f, 100000.0f, 100001.0f, 100001.0f};
  idle_capture_push(ring, next, 4, 2);
  const std::vector<float> rest = drain(ring);
  ASSERT_EQ(rest.size(), IdleRing::capacity);
  // Frame 0 is already popped, so the rest starts at frame 1: i = 5 gives 5 / 2 + 1 = 3. The bound
  // leaves out the last two samples, which belong to the new frame.
  for (std::size_t i = 0; i + 2 < rest.size(); ++i)
    ASSERT_EQ(rest[i], float(i / 2 + 1)) << "frames kept in order";
  EXPECT_EQ(rest[rest.size() - 2], 100000.0f);
  EXPECT_EQ(rest.back(), 100000.0f) << "the frame without room is dropped whole";
  EXPECT_EQ(ring.out.pop().value_or(0.0f), 0.0f) << "an empty ring reads silence";
  // Many wrap-arounds of the indices.
  for (int round = 0; round < 5; ++round) {
    // Each round starts on the ring that drain emptied, so the 60,000 samples fit and none may be
    // dropped.
    idle_capture_push(ring, block.data(), 60000, 2);
    EXPECT_EQ(drain(ring).size(), 60000u);
  }
}

TEST(IdleAudio, BlockPeaksLeaveNaNOut) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The peak is taken on absolute values: -0.5 beats 0.25.
  EXPECT_EQ(block_peak(std::vector<float>{0.25f, -0.5f, nan, 0.1f}), 0.5f);
  EXPECT_EQ(block_peak(std::vector<float>{nan, nan}), 0.0f);
  EXPECT_EQ(block_peak(std::vector<float>{}), 0.0f);
}

TEST(IdleAudio, TheWorkerRunsThePlugInOnTheRingAndHandsItsProcessorBackWhenStopped) {
  testing::TestPlugins plugins;
  rack::PluginInstance& gain = plugins.instance("QvtGain");  // gain 1 at its default
  auto processor = gain.activate(48000.0, 480);
  ASSERT_TRUE(processor);
  IdleWorkerInputs inputs;
  inputs.ring = std::make_shared<IdleRing>();
  inputs.gain = std::make_shared<engine::AtomicF32>(0.5f);
  inputs.peaks = std::make_shared<std::array<engine::AtomicF32, 2>>();
  inputs.stop = std::make_shared<std::atomic<bool>>(false);
  inputs.has_input = true;
  // The worker gets a copy of the inputs; these shared pointers let the test reach the same peaks,
  // stop flag and ring while it runs.
  const auto peaks = inputs.peaks;
  const auto stop = inputs.stop;
  const auto ring = inputs.ring;

  std::optional<rack::PluginProcessor> back;
  // Mutable, since the body moves the captured processor and inputs on. `back` is captured by
  // reference and is read only after the join.
  std::thread worker([&, p = std::move(*processor), in = inputs]() mutable {
    back = run_idle_worker(std::move(p), std::move(in));
  });
  std::vector<float> block(idle_block_samples, 0.8f);
  // Index 10 is a left sample (frame 5), so the left peak below must come from the other samples.
  block[10] = std::numeric_limits<float>::quiet_NaN();
  idle_capture_push(*ring, block.data(), block.size(), 2);
  const auto until = std::chrono::steady_clock::now() + 20s;
  // Waits for an output peak and an emptied ring. The deadline turns a stalled worker into failed
  // checks, and load() leaves the peaks in place for the exchanges below.
  while (((*peaks)[1].load() == 0.0f || ring->in.free_space() < IdleRing::capacity) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  // 0.8 × 0.5 = 0.4; the plug-in at gain 1 then leaves the output peak the same.
  EXPECT_FLOAT_EQ((*peaks)[0].exchange(0.0f), 0.4f) << "the input scaled by the gain";
  EXPECT_FLOAT_EQ((*peaks)[1].exchange(0.0f), 0.4f);
  stop->store(true);
  worker.join();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->max_block(), 480u);
  // Deactivating takes the processor itself, which is why the worker has to return it.
  gain.deactivate(std::move(*back));
  EXPECT_FALSE(gain.active());
}

}  // namespace
}  // namespace quorvel::studio
