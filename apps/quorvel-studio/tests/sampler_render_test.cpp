// The render callback called directly: commands, mixing on 1, 2 and 6 channels, partial frames,
// the gain, clamping, voices that run out, the playing flags and the full command queue.
#include <gtest/gtest.h>

#include "quorvel/studio/sampler/output.hpp"

namespace quorvel::studio {
namespace {

Sample sound(std::vector<float> values) {
  return std::make_shared<const std::vector<float>>(std::move(values));
}

struct Rig {
  Rig() : Rig(make_render_queue(), make_return_queue()) {}
  Rig(std::pair<RenderProducer, RenderConsumer> c, std::pair<ReturnProducer, ReturnConsumer> r)
      : commands(std::move(c.first)),
        returns(std::move(r.second)),
        state(std::move(c.second), std::move(r.first), shared) {}

  RenderProducer commands;
  ReturnConsumer returns;
  std::shared_ptr<SamplerShared> shared = std::make_shared<SamplerShared>();
  RenderState state;

  void queue(RenderCmd c) { ASSERT_TRUE(commands.push_from(c)); }
  std::vector<float> render(std::size_t samples, std::uint64_t channels) {
    std::vector<float> out(samples, 7.0f);  // stale data the callback must overwrite
    engine::BlockInfo info;
    info.channels = channels;
    render_sampler(state, out.data(), out.size(), info);
    return out;
  }
  bool playing(std::size_t slot) const { return shared->playing[slot].load(); }
  std::size_t returned() {
    std::size_t n = 0;
    Sample s;
    while (returns.pop(s)) ++n;
    return n;
  }
};

TEST(SamplerRender, ChannelLayouts) {
  struct Case {
    std::uint64_t channels;
    std::size_t samples;
    std::vector<float> out;
  } cases[] = {
      // Mono gets the average of left and right.
      {1, 3, {0.3f, 0.7f, 0.0f}},
      // Stereo as it is; a 7-sample period mixes 3 frames and leaves the 7th sample 0.
      {2, 7, {0.2f, 0.4f, 0.6f, 0.8f, 0.0f, 0.0f, 0.0f}},
      // Six channels: left and right in the first two, silence in the rest.
      {6, 12, {0.2f, 0.4f, 0, 0, 0, 0, 0.6f, 0.8f, 0, 0, 0, 0}},
      // A stream that reports no channels counts as mono.
      {0, 2, {0.3f, 0.7f}},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.shared->set_gain(2.0f);
    rig.queue(RenderCmd::play(3, sound({0.1f, 0.2f, 0.3f, 0.4f})));
    const auto out = rig.render(c.samples, c.channels);
    ASSERT_EQ(out.size(), c.out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_FLOAT_EQ(out[i], c.out[i]) << "channels " << c.channels << " sample " << i;
    }
  }
}

TEST(SamplerRender, VoiceWithThreeSamplesLeftPlaysOneFrameAndEnds) {
  Rig rig;
  rig.queue(RenderCmd::play(5, sound({0.5f, 0.25f, 0.125f})));
  const auto out = rig.render(6, 2);
  EXPECT_EQ(out, (std::vector<float>{0.5f, 0.25f, 0, 0, 0, 0}));
  EXPECT_FALSE(rig.playing(5));
  EXPECT_TRUE(rig.state.voices.empty());
  EXPECT_EQ(rig.returned(), 1u) << "the finished sound goes back to the sampler thread";
}

TEST(SamplerRender, VoicesSumAndClampAndContinueAcrossPeriods) {
  Rig rig;
  for (std::uint32_t slot : {0u, 1u, 2u}) rig.queue(RenderCmd::play(slot, sound({1, -1, 1, -1})));
  auto out = rig.render(2, 2);
  EXPECT_EQ(out, (std::vector<float>{1.0f, -1.0f}));
  EXPECT_TRUE(rig.playing(0) && rig.playing(1) && rig.playing(2));
  out = rig.render(4, 2);  // the last frame, then nothing
  EXPECT_EQ(out, (std::vector<float>{1.0f, -1.0f, 0, 0}));
  EXPECT_FALSE(rig.playing(0) || rig.playing(1) || rig.playing(2));
  EXPECT_EQ(rig.returned(), 3u);
}

TEST(SamplerRender, PlayRestartsStopAndStopAllClearFlags) {
  Rig rig;
  rig.queue(RenderCmd::play(4, sound({0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f})));
  rig.render(2, 2);
  // A second Play of the slot restarts it; one voice per slot.
  rig.queue(RenderCmd::play(4, sound({0.9f, 0.9f, 0.8f, 0.8f, 0.7f, 0.7f, 0.6f, 0.6f})));
  auto out = rig.render(2, 2);
  EXPECT_EQ(out, (std::vector<float>{0.9f, 0.9f}));
  EXPECT_EQ(rig.state.voices.size(), 1u);
  EXPECT_EQ(rig.returned(), 1u);

  // Stop of a slot without a voice only clears its flag.
  rig.shared->playing[9] = true;
  rig.queue(RenderCmd::stop(9));
  rig.render(2, 2);
  EXPECT_FALSE(rig.playing(9));
  EXPECT_TRUE(rig.playing(4));

  rig.queue(RenderCmd::stop(4));
  out = rig.render(2, 2);
  EXPECT_EQ(out, (std::vector<float>{0, 0}));
  EXPECT_FALSE(rig.playing(4));
  EXPECT_EQ(rig.returned(), 1u);

  // StopAll ends every voice and clears all twelve flags, also those without voices.
  rig.queue(RenderCmd::play(0, sound({0.1f, 0.1f, 0.1f, 0.1f})));
  rig.queue(RenderCmd::play(11, sound({0.1f, 0.1f, 0.1f, 0.1f})));
  rig.render(0, 2);
  rig.shared->playing[7] = true;
  rig.queue(RenderCmd::stop_all());
  rig.render(2, 2);
  for (std::size_t s = 0; s < sampler_slots; ++s) EXPECT_FALSE(rig.playing(s)) << s;
  EXPECT_TRUE(rig.state.voices.empty());
  EXPECT_EQ(rig.returned(), 2u);
}

TEST(SamplerRender, TheSixtyFifthQueuedCommandIsRefused) {
  auto [q, q_out] = make_render_queue();
  for (int i = 0; i < 64; ++i) {
    RenderCmd c = RenderCmd::stop(static_cast<std::uint32_t>(i % 12));
    ASSERT_TRUE(q.push_from(c)) << i;
  }
  RenderCmd extra = RenderCmd::play(1, sound({0.1f, 0.1f}));
  EXPECT_FALSE(q.push_from(extra));
  EXPECT_TRUE(extra.sample) << "a refused entry stays with the caller";
  RenderCmd first;
  ASSERT_TRUE(q_out.pop(first));
  EXPECT_EQ(first.slot, 0u);
  EXPECT_TRUE(q.push_from(extra));
  RenderCmd c;
  int n = 0;
  while (q_out.pop(c)) ++n;
  EXPECT_EQ(n, 64);
  EXPECT_TRUE(c.sample) << "entries leave in push order, the re-pushed Play last";
}

// The volume as the sampler keeps it (the one before being -6 dB) and its gain: the infinities are
// the two ends of the range, not-a-number leaves the volume as it was.
TEST(SamplerGain, VolumeToGain) {
  struct Case {
    float db;
    float clamped;
    float gain;
  } cases[] = {
      {-80.0f, -60.0f, 0.0f},
      {-60.0f, -60.0f, 0.0f},
      {0.0f, 0.0f, 1.0f},
      {-6.0f, -6.0f, 0.501187f},
      {20.0f, 12.0f, 3.981072f},
      {std::numeric_limits<float>::infinity(), 12.0f, 3.981072f},
      {-std::numeric_limits<float>::infinity(), -60.0f, 0.0f},
      {std::numeric_limits<float>::quiet_NaN(), -6.0f, 0.501187f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clamp_sampler_db(c.db, -6.0f), c.clamped) << c.db;
    EXPECT_NEAR(sampler_gain(clamp_sampler_db(c.db, -6.0f)), c.gain, 1e-5f) << c.db;
  }
}

}  // namespace
}  // namespace quorvel::studio
