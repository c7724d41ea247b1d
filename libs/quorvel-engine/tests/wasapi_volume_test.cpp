// The endpoint volume follower: the gain rule (pure) and the follower thread over the simulated
// device set (Linux only).
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "quorvel/engine/volume.hpp"
#ifndef _WIN32
#include "quorvel/engine/sim_devices.hpp"
#endif

namespace quorvel::engine {
namespace {

TEST(VolumeGain, Rule) {
  EXPECT_EQ(volume_gain(true, 0.0f), 0.0f);
  EXPECT_EQ(volume_gain(true, std::nullopt), 0.0f);
  EXPECT_EQ(volume_gain(false, -96.0f), 0.0f);
  EXPECT_FLOAT_EQ(volume_gain(false, -95.0f), std::pow(10.0f, -4.75f));
  EXPECT_EQ(volume_gain(false, 0.0f), 1.0f);
  EXPECT_NEAR(volume_gain(false, -6.0f), 0.501f, 0.001f);
  EXPECT_EQ(volume_gain(false, std::nullopt), 1.0f);
  EXPECT_NEAR(volume_gain(std::nullopt, -6.0f), 0.501f, 0.001f);  // mute unreadable: not muted
}

#ifndef _WIN32
using namespace std::chrono_literals;

class VolumeFollowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::use_manual_clock();
    sim::SimEndpoint e;
    e.id = "{vol}";
    e.name = "Game (TC-HELICON GoXLR)";
    e.direction = Direction::Render;
    e.volume_db = -6.0f;
    sim::SimEndpoint bare = e;
    bare.id = "{bare}";
    bare.has_volume = false;
    sim::reset({{e, bare}});
  }
};

TEST_F(VolumeFollowerTest, FollowsVolumeAndMute) {
  auto f = VolumeFollower::start("{vol}");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_NEAR(f->level(), 0.501f, 0.001f);  // the first reading is there at once
  sim::set_volume("{vol}", -6.0f, true);
  for (int i = 0; i < 2000 && f->level() != 0.0f; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(f->level(), 0.0f);
  sim::inject(sim::Fault{sim::SimCall::GetMute, "{vol}"});
  sim::inject(sim::Fault{sim::SimCall::GetMasterVolumeLevel, "{vol}"});
  for (int i = 0; i < 2000 && f->level() != 1.0f; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(f->level(), 1.0f);  // a vanished endpoint leaves full level, not silence
}

TEST_F(VolumeFollowerTest, StartFailures) {
  auto unknown = VolumeFollower::start("{nope}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "audio device not found: {nope}");
  auto bare = VolumeFollower::start("{bare}");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().text(),
            "audio device not found: {bare}: No such interface supported (0x80004002)");
  sim::inject(sim::Fault{sim::SimCall::ActivateEndpointVolume, "{vol}", 0, true});
  auto empty = VolumeFollower::start("{vol}");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(),
            "audio device not found: {vol}: the call succeeded but returned no object "
            "(0x00000000)");
}

TEST_F(VolumeFollowerTest, HangingEndpointFailsTheStartAfterTheDeadline) {
  sim::inject(sim::Fault{sim::SimCall::ActivateEndpointVolume, "{vol}", 0, false, true});
  auto f = VolumeFollower::start("{vol}", 300ms);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), EngineError::thread_gone());
  sim::release_hangs();  // the thread then reads once, sees its stop flag and ends
}

TEST_F(VolumeFollowerTest, DropDoesNotWaitAndTheThreadEnds) {
  auto f = VolumeFollower::start("{vol}");
  ASSERT_TRUE(f);
  std::shared_ptr<AtomicF32> level = f->shared_level();
  f = std::unexpected(EngineError::thread_gone());  // returns at once
  // The thread lets go of its share of the level when it ends.
  for (int i = 0; i < 2000 && level.use_count() > 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(level.use_count(), 1);
}
#endif

}  // namespace
}  // namespace quorvel::engine
