// Endpoint lists and the lookup of an endpoint by id or name, over the simulated device set.
#ifndef _WIN32
#include <gtest/gtest.h>

#include "quorvel/engine/endpoints.hpp"
#include "quorvel/engine/sim_devices.hpp"

namespace quorvel::engine {
namespace {

using sim::Fault;
using sim::SimCall;

// Sets only what the lookup matches on; the other fields keep the simulator's defaults, which make
// the endpoint active with two channels.
sim::SimEndpoint endpoint_of(std::string id, std::string name, Direction d) {
  sim::SimEndpoint e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.direction = d;
  return e;
}

// The simulated device set is global, so SetUp installs it afresh before each test: eight active
// endpoints and a disabled one. Tests may then add endpoints or inject faults on top.
class EndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::use_manual_clock();
    sim::DeviceSet set;
    // The names collide on purpose: "Speakers" exists in both directions and also begins "Speakers
    // 2", and two render endpoints share one full name. Render and capture are interleaved here so
    // that the grouping in the list can be seen.
    set.endpoints = {endpoint_of("{r1}", "Speakers", Direction::Render),
                     endpoint_of("{c1}", "Speakers", Direction::Capture),
                     endpoint_of("{r2}", "Speakers 2", Direction::Render),
                     endpoint_of("{r3}", "Chat (TC-HELICON GoXLR)", Direction::Render),
                     endpoint_of("{r4}", "Chat (TC-HELICON GoXLR)", Direction::Render),
                     endpoint_of("{c2}", "Mic A", Direction::Capture),
                     endpoint_of("{c3}", "Mic B", Direction::Capture),
                     endpoint_of("{c4}", "Ünïcode Mic", Direction::Capture)};
    auto disabled = endpoint_of("{r5}", "Disabled Speakers", Direction::Render);
    disabled.active = false;
    set.endpoints.push_back(disabled);
    sim::reset(set);
  }
};

TEST_F(EndpointsTest, ListsRenderThenCaptureWithoutDetails) {
  auto list = list_endpoints(false);
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::string> ids;
  for (auto& e : *list) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"{r1}", "{r2}", "{r3}", "{r4}", "{c1}", "{c2}", "{c3}",
                                           "{c4}"}));
  // Without details the format code is 255, the channel count 0 and the period absent, so callers
  // must not take these for measured values.
  EXPECT_EQ((*list)[0].format.code, 255);
  EXPECT_EQ((*list)[0].channels, 0u);
  EXPECT_FALSE((*list)[0].min_period_ms);
  // Index 4 is the first capture endpoint, after the four active render ones; the disabled {r5}
  // takes no place.
  EXPECT_EQ((*list)[4].direction, Direction::Capture);
}

// The rules of the lookup, one per row: only active endpoints of the asked direction count, an id
// must match whole, a full name beats a partial one, and case is ignored even beyond ASCII.
// Partial text that fits several names is an error listing them, not a guess.
TEST_F(EndpointsTest, Lookup) {
  struct Case {
    Direction d;
    std::string text;
    std::string id;     // expected result, or
    std::string error;  // expected error text
  };
  // "Speakers" finds {r1} although "Speakers 2" also begins with it, while "speak" is the full
  // name of neither and so is ambiguous. The full name shared by {r3} and {r4} is no error: the
  // first one listed wins. Empty text fits every capture name.
  const Case cases[] = {
      {Direction::Render, "Speakers", "{r1}", ""},
      {Direction::Render, "speak", "", "device name is ambiguous: Speakers | Speakers 2"},
      {Direction::Render, "SPEAKERS 2", "{r2}", ""},
      {Direction::Render, "{r3}", "{r3}", ""},
      {Direction::Render, "{r", "", "audio device not found: Render \"{r\""},
      {Direction::Render, "Chat (TC-HELICON GoXLR)", "{r3}", ""},
      {Direction::Capture, "Speakers", "{c1}", ""},
      {Direction::Capture, "", "",
       "device name is ambiguous: Speakers | Mic A | Mic B | Ünïcode Mic"},
      {Direction::Capture, "ünïcode", "{c4}", ""},
      {Direction::Capture, "USB Mic", "", "audio device not found: Capture \"USB Mic\""},
      {Direction::Render, "Disabled", "", "audio device not found: Render \"Disabled\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto found = find_endpoint(c.d, c.text);
    // A row with no error text expects a hit.
    if (c.error.empty()) {
      ASSERT_TRUE(found) << found.error().text();
      EXPECT_EQ(found->id, c.id);
      EXPECT_EQ(found->direction, c.d);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().text(), c.error);
    }
  }
}

TEST_F(EndpointsTest, EmptyTextWithOneEndpointFindsIt) {
  // This replaces the whole set from SetUp, so empty text has a single capture candidate and no
  // render candidate at all: the first is a hit, the second is "not found" rather than
  // "ambiguous".
  sim::reset({{endpoint_of("{only}", "Only", Direction::Capture)}});
  auto found = find_endpoint(Direction::Capture, "");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "{only}");
  auto none = find_endpoint(Direction::Render, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "audio device not found: Render \"\"");
}

TEST_F(EndpointsTest, FoundEndpointCarriesDetails) {
  auto e = endpoint_of("{d}", "Detailed", Direction::Render);
  e.mix = wave_format(6, SampleFormat::I24In32, 0);
  // In units of 100 ns, so 26667 comes back as 2.6667 ms.
  e.minimum_period = 26667;
  // The third value, 144, must come back as the minimum; the neighbouring 48 would show up if the
  // two were mixed up.
  e.engine = sim::EnginePeriods{480, 48, 144, 480};
  sim::add_endpoint(e);
  auto found = find_endpoint(Direction::Render, "Detailed");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->channels, 6u);
  EXPECT_EQ(found->rate, 48000u);
  EXPECT_EQ(found->format, FormatCode::of(SampleFormat::I24In32));
  ASSERT_TRUE(found->min_period_ms);
  EXPECT_DOUBLE_EQ(*found->min_period_ms, 2.6667);
  EXPECT_EQ(found->engine_default_frames, 480u);
  EXPECT_EQ(found->engine_min_frames, 144u);

  // Without IAudioClient3 the engine periods stay absent; the rest is filled.
  auto old = endpoint_of("{o}", "Older", Direction::Render);
  old.engine.reset();
  sim::add_endpoint(old);
  auto older = find_endpoint(Direction::Render, "Older");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->channels, 2u);
  EXPECT_TRUE(older->min_period_ms);
  EXPECT_FALSE(older->engine_min_frames);
  EXPECT_FALSE(older->engine_default_frames);
}

// Each row breaks one step of the listing, from creating the enumerator to reading an id. Such a
// failure fails the whole list, whereas an unreadable name or refused details only leave gaps in
// one entry.
TEST_F(EndpointsTest, ListingFailures) {
  struct Case {
    Fault fault;
    std::string text;
  };
  // The casts are needed because these codes exceed the positive range of int32_t, and a braced
  // initializer allows no narrowing. The row with status 0 covers a call that reports success but
  // hands back no object.
  const Case cases[] = {
      {{SimCall::CreateEnumerator, "", static_cast<std::int32_t>(0x800401F0)},
       "WASAPI: 0x800401F0"},
      {{SimCall::EnumEndpoints, "", static_cast<std::int32_t>(0x80004005)},
       "WASAPI: Unspecified error (0x80004005)"},
      {{SimCall::GetCount, "", static_cast<std::int32_t>(0x8007000E)},
       "WASAPI: Not enough memory resources are available to complete this operation. "
       "(0x8007000E)"},
      {{SimCall::Item, "{r2}", 0, true},
       "WASAPI: the call succeeded but returned no object (0x00000000)"},
      {{SimCall::GetId, "{c2}", static_cast<std::int32_t>(0x80070057)},
       "WASAPI: The parameter is incorrect. (0x80070057)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Drops the fault of the row before, so that each row meets only its own.
    sim::clear_faults();
    sim::inject(c.fault);
    auto list = list_endpoints(false);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().text(), c.text);
  }
  // A friendly name that cannot be read is empty, not an error.
  sim::clear_faults();
  sim::inject(Fault{SimCall::ReadFriendlyName, "{r1}"});
  auto list = list_endpoints(true);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].name, "");
  // The details are filled although the name of the same endpoint could not be read.
  EXPECT_EQ((*list)[0].channels, 2u);
  // Details the device refuses stay absent.
  sim::inject(Fault{SimCall::ActivateAudioClient, "{r2}"});
  auto partial = list_endpoints(true);
  ASSERT_TRUE(partial);
  EXPECT_EQ((*partial)[1].channels, 0u);
  EXPECT_FALSE((*partial)[1].min_period_ms);
  // The engine periods are still there, so they do not depend on the activation that was refused.
  EXPECT_TRUE((*partial)[1].engine_min_frames);
}

TEST_F(EndpointsTest, AnIdThatNoLongerOpensIsNotFound) {
  // The fault hits only the opening by id; {r2} is still listed. The name therefore resolves
  // first, and the error then carries the resolved id instead of the direction and the text asked
  // for.
  sim::inject(Fault{SimCall::GetDevice, "{r2}", static_cast<std::int32_t>(0x80070490)});
  auto found = find_endpoint(Direction::Render, "Speakers 2");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text(), "audio device not found: {r2}");
}

}  // namespace
}  // namespace quorvel::engine
#endif
