// The render callback under the engine's real-time probe: no heap allocation, no free and no lock
// on the audio thread, also when the last reference to a sound arrives there because the sound was
// replaced while its Play was still queued.
#include <gtest/gtest.h>

#include "quorvel/studio/sampler/output.hpp"
#include "tests/rt_probe.hpp"

namespace quorvel::studio {
namespace {

using engine::test::RtCounts;
using engine::test::RtProbe;

Sample sound(std::size_t frames, float value) {
  return std::make_shared<const std::vector<float>>(2 * frames, value);
}

TEST(SamplerRenderRealTime, NoAllocationFreeOrLock) {
  auto [commands, render_commands] = make_render_queue();
  auto [render_returns, returns] = make_return_queue();
  auto shared = std::make_shared<SamplerShared>();
  RenderState state(std::move(render_commands), std::move(render_returns), shared);
  std::vector<float> buffer(480 * 6);
  engine::BlockInfo info;

  // Twelve pads, each kept by its slot as the sampler thread keeps it.
  std::vector<Sample> pads;
  for (std::uint32_t s = 0; s < sampler_slots; ++s) pads.push_back(sound(1000 + 100 * s, 0.05f));
  // A replaced sound: the queued Play holds its only reference.
  Sample replaced = sound(700, 0.1f);
  const std::weak_ptr<const std::vector<float>> replaced_watch = replaced;

  std::vector<RenderCmd> script;
  for (std::uint32_t s = 0; s < sampler_slots; ++s) script.push_back(RenderCmd::play(s, pads[s]));
  script.push_back(RenderCmd::play(3, pads[4]));  // restart with another sound
  script.push_back(RenderCmd::stop(5));
  script.push_back(RenderCmd::play(6, std::move(replaced)));

  RtCounts counts;
  {
    RtProbe probe;
    for (RenderCmd& c : script) ASSERT_TRUE(commands.push_from(c));
    for (int period = 0; period < 40; ++period) {
      info.channels = period % 3 == 0 ? 2 : 6;
      render_sampler(state, buffer.data(), period % 2 == 0 ? 960 : 480 * 6, info);
    }
    RenderCmd all = RenderCmd::stop_all();
    ASSERT_TRUE(commands.push_from(all));
    render_sampler(state, buffer.data(), 960, info);
    counts = probe.counts();
  }
  EXPECT_EQ(counts.allocations, 0u);
  EXPECT_EQ(counts.frees, 0u);
  if (engine::test::lock_counting_available()) {
    EXPECT_EQ(counts.locks, 0u);
  }

  // The replaced sound outlived the audio thread: it comes back here and is freed here.
  EXPECT_FALSE(replaced_watch.expired());
  Sample back;
  std::size_t returned = 0;
  while (returns.pop(back)) {
    ++returned;
    back.reset();
  }
  EXPECT_EQ(returned, sampler_slots + 1 + 1);  // twelve, the restarted sound, the replaced one
  EXPECT_TRUE(replaced_watch.expired());
}

}  // namespace
}  // namespace quorvel::studio
