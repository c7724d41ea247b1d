// The public routing operations over the simulated device set and running applications (the
// simulation exists only in the Linux build).
#ifndef _WIN32
#include <gtest/gtest.h>

#include "quorvel/engine/apps.hpp"
#include "quorvel/engine/endpoints.hpp"
#include "quorvel/engine/sim_devices.hpp"
#include "quorvel/engine/testing/apps_sim.hpp"

namespace quorvel::engine {
namespace {

// Full display names, as list_audio_apps reports them in playing_on and chosen. The tests compare
// them character for character, while find_endpoint gets by with a leading part such as "Game".
constexpr const char* speakers = "Speakers (High Definition Audio Device)";
constexpr const char* game = "Game (TC-HELICON GoXLR)";
constexpr const char* chat = "Chat (TC-HELICON GoXLR)";

class AppsSim : public ::testing::Test {
 protected:
  // The simulation lives outside the fixture, so both halves are reset before and after each test.
  // Kept devices, faults and recorded calls would otherwise leak into the next one, and the
  // set_calls count would be off.
  void SetUp() override {
    sim::reset();
    sim_apps::reset();
  }
  void TearDown() override {
    sim_apps::reset();
    sim::reset();
  }
};

TEST_F(AppsSim, DefaultSetListsApplicationsOnly) {
  auto apps = list_audio_apps();
  ASSERT_TRUE(apps) << apps.error().text();
  ASSERT_EQ(apps->size(), 2u);  // no system sounds, no expired session, not this program
  EXPECT_EQ((*apps)[0].name, "Discord");
  EXPECT_EQ((*apps)[0].playing_on, (std::vector<std::string>{chat}));
  EXPECT_EQ((*apps)[1].name, "Google Chrome");
  EXPECT_EQ((*apps)[1].pids, (std::vector<std::uint32_t>{4100, 4120, 4133}));
  // One entry stands for three processes, and its playing_on gathers the endpoints of their
  // sessions.
  EXPECT_EQ((*apps)[1].playing_on, (std::vector<std::string>{speakers, game}));
  EXPECT_EQ((*apps)[1].chosen, std::nullopt);
}

TEST_F(AppsSim, MoveThenReleaseAProgram) {
  auto game_endpoint = find_endpoint(Direction::Render, "Game");
  ASSERT_TRUE(game_endpoint) << game_endpoint.error().text();
  const std::vector<std::uint32_t> pids{4100, 4120, 4133};
  // The choice is written for each process separately, and for each into both slots, 0 and 1,
  // which the loop checks.
  ASSERT_TRUE(set_app_endpoint(pids, std::string_view(game_endpoint->id)));
  for (std::uint32_t pid : pids) {
    EXPECT_EQ(sim_apps::kept_device(pid, 0), policy_device_string(game_endpoint->id));
    EXPECT_EQ(sim_apps::kept_device(pid, 1), policy_device_string(game_endpoint->id));
  }
  auto apps = list_audio_apps();
  ASSERT_TRUE(apps);
  // What is kept is a policy string built from the endpoint id, yet the list reports the display
  // name, so the string has to be matched back to an active endpoint.
  EXPECT_EQ((*apps)[1].chosen, game);

  // Unplugged: the kept endpoint is no longer an active render endpoint.
  sim::remove_endpoint(game_endpoint->id);
  apps = list_audio_apps();
  ASSERT_TRUE(apps);
  // Nothing has released the choice yet. It reads as absent only because no active endpoint
  // matches the kept string.
  EXPECT_EQ((*apps)[1].chosen, std::nullopt);

  ASSERT_TRUE(set_app_endpoint(pids, std::nullopt));
  for (std::uint32_t pid : pids) {
    EXPECT_EQ(sim_apps::kept_device(pid, 0), std::nullopt);
    EXPECT_EQ(sim_apps::kept_device(pid, 1), std::nullopt);
  }
  // Three processes times two slots make 6 calls for the move, and 6 more for the release.
  EXPECT_EQ(sim_apps::set_calls().size(), 12u);
}

TEST_F(AppsSim, PolicyFallbackAndFailures) {
  sim_apps::set_faults({.factory_current = true});
  const std::vector<std::uint32_t> pids{4100};
  ASSERT_TRUE(set_app_endpoint(pids, std::string_view("{x}")));
  // Factory 0 fails and factory 1 is then tried, so the call as a whole succeeds.
  EXPECT_EQ(sim_apps::activation_calls(), (std::vector<int>{0, 1}));

  sim_apps::set_faults({.factory_current = true, .factory_legacy = true});
  auto r = set_app_endpoint(pids, std::string_view("{x}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Os);
  auto apps = list_audio_apps();  // the list does not need the policy class
  ASSERT_TRUE(apps);
  EXPECT_EQ(apps->size(), 2u);

  // Members left out of the initializer are false, so both factories work again here. Without a
  // session manager the list is empty, not an error.
  sim_apps::set_faults({.session_manager = true});
  apps = list_audio_apps();
  ASSERT_TRUE(apps);
  EXPECT_TRUE(apps->empty());
}

TEST_F(AppsSim, EndpointListFailureIsTheListsError) {
  sim::inject(
      {.call = sim::SimCall::CreateEnumerator, .hresult = static_cast<std::int32_t>(0x80004005)});
  auto apps = list_audio_apps();
  ASSERT_FALSE(apps);
  EXPECT_EQ(apps.error().kind(), EngineError::Kind::Os);
}

TEST_F(AppsSim, OnlyTheRenderEnumerationFailsTheList) {
  // The id is fetched before the faults go in, so this lookup cannot run into them or use up the
  // skipped call.
  auto speakers_endpoint = find_endpoint(Direction::Render, "Speakers");
  ASSERT_TRUE(speakers_endpoint) << speakers_endpoint.error().text();
  // The capture enumeration (the second one) fails, and the speakers' id cannot be read: the
  // list goes on without the capture side and without that endpoint's sessions.
  sim::inject({.call = sim::SimCall::EnumEndpoints,
               .hresult = static_cast<std::int32_t>(0x80004005),
               .skip = 1});
  sim::inject({.call = sim::SimCall::GetId,
               .endpoint_id = speakers_endpoint->id,
               .hresult = static_cast<std::int32_t>(0x8007000E)});
  auto apps = list_audio_apps();
  ASSERT_TRUE(apps) << apps.error().text();
  ASSERT_EQ(apps->size(), 2u);
  EXPECT_EQ((*apps)[1].name, "Google Chrome");
  // The program stays listed through its session on the other endpoint; only the speakers drop out
  // of the two seen in the default set.
  EXPECT_EQ((*apps)[1].playing_on, (std::vector<std::string>{game}));
}

}  // namespace
}  // namespace quorvel::engine
#endif
