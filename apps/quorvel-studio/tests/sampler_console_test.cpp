// The sampler driven from the simulated console: the GoXLR worker forwards the bank and pad
// buttons to a real sampler thread, which plays into the simulated device; the sampler's light
// word comes back onto the console's buttons; SamplerClear stops. Linux only (simulated devices).
#ifndef _WIN32
#include <gtest/gtest.h>

#include "quorvel/goxlr/mapping.hpp"
#include "tests/fixtures/goxlr/goxlr_rig.hpp"
#include "tests/fixtures/sampler/sampler_rig.hpp"

namespace quorvel::studio {
namespace {

using namespace std::chrono_literals;
using hal::PanelButton;
namespace sim = goxlr::sim;

TEST(SamplerConsole, PadButtonsPlayTheLightsFollowAndClearStops) {
  testing::SamplerRig sampler;
  sampler.start();
  sampler.sync();
  ASSERT_EQ(sampler.assign(1, 2, sampler.sound("horn.wav", 0.3f, 48000)), AssignResult{});
  sampler.sync();

  testing::GoXlrRig console;
  console.start(sampler.sampler->sender(), sampler.lights);
  console.connect();
  const auto press = [&](PanelButton b) {
    sim::press(0, b, true);
    console.tick(100ms);
    sim::press(0, b, false);
    console.tick(100ms);
    sampler.sync();
  };

  // Bank B: the sampler switches, its word lights B and the pad that has a sound, and the
  // console shows that word.
  (void)sim::take_frames(0);
  press(PanelButton::SamplerSelectB);
  EXPECT_EQ(sampler.status().bank, 1u);
  const std::uint32_t word =
      hal::light_bit(PanelButton::SamplerSelectB) | hal::light_bit(PanelButton::SamplerBottomLeft);
  EXPECT_EQ(sampler.lights->load(), word);
  console.tick(8ms);
  EXPECT_EQ(console.state().app_lights, word);
  bool lit = false;
  for (const auto& f : sim::take_frames(0)) lit = lit || f.id == goxlr::request::button_lights;
  EXPECT_TRUE(lit);

  // The pad plays into the device; SamplerClear stops it.
  press(PanelButton::SamplerBottomLeft);
  EXPECT_FLOAT_EQ(sampler.level(), 0.3f);
  press(PanelButton::SamplerClear);
  EXPECT_EQ(sampler.level(), 0.0f);
  sampler.sync();
  EXPECT_FALSE(sampler.pad(sampler.status(), 1, 2).playing);
  console.shutdown(false);
}

}  // namespace
}  // namespace quorvel::studio
#endif
