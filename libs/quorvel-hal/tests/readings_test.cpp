#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quorvel/hal/apply.hpp"
#include "quorvel/hal/readings.hpp"
#include "quorvel/hal/testing/fake_devices.hpp"

namespace quorvel::hal {
namespace {

using E = DeviceEvent;
using B = PanelButton;
using V = VolumeChannel;
using O = ChangeOrigin;
using Opt = std::optional<std::uint8_t>;

PanelReading reading(std::array<std::uint8_t, 4> faders, std::set<PanelButton> pressed = {},
                     std::array<std::int8_t, 4> encoders = {}) {
  return PanelReading{std::move(pressed), faders, encoders};
}

struct Console {
  DeviceCaps caps;
  DeviceState state;
  // The time of the next reading or write.
  base::Instant now{};
  explicit Console(DeviceModel model)
      : caps(DeviceCaps::for_model(model)), state(initial_device_state(caps)) {}

  std::string read(const PanelReading& r) {
    return testing::events_text(diff_reading(state, r, caps, now));
  }
};

TEST(DiffReading, ButtonsDownAscendingThenUpThenFadersThenKnobs) {
  Console mini(DeviceModel::GoXlrMini);
  mini.state.pressed = {B::Bleep};
  // The first reading of a model without motors takes the faders as they stand.
  EXPECT_EQ(mini.read(reading({191, 0, 191, 191}, {B::Fader2Mute, B::Cough, B::Fader1Mute})),
            "ButtonDown(Fader1Mute); ButtonDown(Fader2Mute); ButtonDown(Cough); ButtonUp(Bleep); "
            "VolumeChanged { channel: Music, value: 0, origin: Hardware }; ");

  Console full(DeviceModel::GoXlrFull);
  full.state.pressed = {B::SamplerClear};
  full.state.last_raw_faders = std::array<std::uint8_t, 4>{191, 191, 191, 191};
  EXPECT_EQ(full.read(reading({191, 191, 191, 180}, {B::EffectFx, B::Fader4Mute}, {0, 3, 0, 0})),
            "ButtonDown(Fader4Mute); ButtonDown(EffectFx); ButtonUp(SamplerClear); "
            "VolumeChanged { channel: System, value: 180, origin: Hardware }; "
            "EncoderChanged { encoder: Gender, value: 3, origin: Hardware }; ");
  EXPECT_EQ(full.state.pressed, (std::set{B::Fader4Mute, B::EffectFx}));
}

TEST(DiffReading, ButtonsTheModelLacksAreDropped) {
  Console mini(DeviceModel::GoXlrMini);
  mini.state.last_raw_faders = std::array<std::uint8_t, 4>{191, 191, 191, 191};
  EXPECT_EQ(mini.read(reading({191, 191, 191, 191}, {B::Cough, B::EffectFx, B::SamplerClear})),
            "ButtonDown(Cough); ");
  EXPECT_EQ(mini.state.pressed, std::set{B::Cough});
  EXPECT_EQ(mini.read(reading({191, 191, 191, 191}, {B::EffectRobot})), "ButtonUp(Cough); ");
  EXPECT_TRUE(mini.state.pressed.empty());
}

TEST(DiffReading, FirstReadingOnEachModel) {
  // With motors the first reading makes no fader events, whatever the faders show.
  Console full(DeviceModel::GoXlrFull);
  EXPECT_EQ(full.read(reading({0, 10, 20, 30})), "");
  EXPECT_EQ(full.state.volumes.at(V::Mic), 191);
  EXPECT_EQ(full.state.last_raw_faders, (std::array<std::uint8_t, 4>{0, 10, 20, 30}));

  // Driven before the first reading: a fader that arrives settles, one that does not stays driven.
  Console planned(DeviceModel::GoXlrFull);
  plan_fader_motors(planned.state, planned.now);
  EXPECT_EQ(planned.read(reading({186, 185, 191, 196})), "");
  EXPECT_EQ(planned.state.motor_pending,
            (std::array<Opt, 4>{std::nullopt, 191, std::nullopt, std::nullopt}));
  EXPECT_EQ(planned.state.motor_settled, (std::array<Opt, 4>{191, std::nullopt, 191, 191}));

  // Without motors every fader whose channel level differs from its position is reported, also a
  // channel that had no level.
  Console mini(DeviceModel::GoXlrMini);
  mini.state.volumes.erase(V::Chat);
  EXPECT_EQ(mini.read(reading({191, 0, 191, 255})),
            "VolumeChanged { channel: Music, value: 0, origin: Hardware }; "
            "VolumeChanged { channel: Chat, value: 191, origin: Hardware }; "
            "VolumeChanged { channel: System, value: 255, origin: Hardware }; ");
  EXPECT_EQ(mini.state.volumes.at(V::Chat), 191);
}

TEST(DiffReading, MotorisedFaderDrivenSettledFree) {
  Console full(DeviceModel::GoXlrFull);
  full.read(reading({191, 191, 191, 191}));
  // The software moves fader A (Mic) to 100 and fader B (Music) to 252, fader C (Chat) to 2.
  full.state.volumes[V::Mic] = 100;
  full.state.volumes[V::Music] = 252;
  full.state.volumes[V::Chat] = 2;
  plan_fader_motors(full.state, full.now);
  ASSERT_EQ(full.state.motor_pending, (std::array<Opt, 4>{100, 252, 2, std::nullopt}));
  ASSERT_EQ(full.state.motor_settled,
            (std::array<Opt, 4>{std::nullopt, std::nullopt, std::nullopt, 191}));
  struct Step {
    std::array<std::uint8_t, 4> raw;
    std::string events;
    std::array<Opt, 4> pending;
    std::array<Opt, 4> settled;
  };
  const Opt no;
  const Step steps[] = {
      // Driven: 6 away either way is still the motor's travel (1 is 251 below 252, not 5 above).
      {{94, 1, 8, 191}, "", {100, 252, 2, no}, {no, no, no, 191}},
      {{106, 1, 8, 191}, "", {100, 252, 2, no}, {no, no, no, 191}},
      // Within 5: settled at the target, the stored volume stays the target.
      {{105, 247, 7, 196}, "", {no, no, no, no}, {100, 252, 2, 191}},
      // Settled: jitter within 5 is ignored.
      {{95, 255, 0, 186}, "", {no, no, no, no}, {100, 252, 2, 191}},
      // 6 away: free at once, and this reading is a free one (253 is 251 above 2).
      {{94, 255, 253, 185},
       "VolumeChanged { channel: Mic, value: 94, origin: Hardware }; "
       "VolumeChanged { channel: Chat, value: 253, origin: Hardware }; "
       "VolumeChanged { channel: System, value: 185, origin: Hardware }; ",
       {no, no, no, no},
       {no, 252, no, no}},
      // Free: the same position again is no change; a new one is.
      {{94, 255, 253, 185}, "", {no, no, no, no}, {no, 252, no, no}},
      {{120, 245, 253, 185},
       "VolumeChanged { channel: Mic, value: 120, origin: Hardware }; "
       "VolumeChanged { channel: Music, value: 245, origin: Hardware }; ",
       {no, no, no, no},
       {no, no, no, no}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.raw[0]) + "," + std::to_string(s.raw[1]) + "," +
                 std::to_string(s.raw[2]) + "," + std::to_string(s.raw[3]));
    EXPECT_EQ(full.read(reading(s.raw)), s.events);
    EXPECT_EQ(full.state.motor_pending, s.pending);
    EXPECT_EQ(full.state.motor_settled, s.settled);
    EXPECT_EQ(full.state.last_raw_faders, s.raw);
  }
  EXPECT_EQ(full.state.volumes.at(V::Mic), 120);
}

// The software sets Music (fader B) to 0 while the fader stands at 191 (or before any reading,
// right after the console opened); what the readings that follow make of fader B.
TEST(DiffReading, AMotorsTravelEndsAtItsDeadlineOrWhenTheReadingsStopComingNearer) {
  using namespace std::chrono_literals;
  struct Reading {
    std::chrono::milliseconds at;  // after the write
    std::uint8_t raw;
    std::string events;
  };
  const auto music = [](int v) {
    return "VolumeChanged { channel: Music, value: " + std::to_string(v) + ", origin: Hardware }; ";
  };
  struct Case {
    const char* what;
    bool read_before;  // a reading (191) came before the write
    std::vector<Reading> readings;
  };
  const std::vector<Case> cases{
      {"the motor arrives",
       true,
       {{100ms, 127, ""}, {200ms, 63, ""}, {300ms, 3, ""}, {400ms, 0, ""}, {2s, 0, ""}}},
      {"a hand takes the fader 30 ms after the write and moves it three times",
       true,
       {{30ms, 150, ""},
        {130ms, 200, ""},
        {230ms, 90, ""},
        {330ms, 90, ""},
        // No reading came nearer for 300 ms: the hand's from here on.
        {530ms, 90, music(90)},
        {630ms, 90, ""},
        {730ms, 120, music(120)}}},
      {"right after the console opened, a hand holds the fader",
       false,
       {{100ms, 77, ""},
        {200ms, 100, ""},
        {300ms, 100, ""},
        {399ms, 100, ""},
        {400ms, 100, music(100)},
        {500ms, 50, music(50)}}},
      {"a motor that never moves",
       true,
       {{100ms, 191, ""}, {299ms, 191, ""}, {300ms, 191, music(191)}, {400ms, 30, music(30)}}},
      {"a motor too slow to arrive: its travel ends at the deadline",
       true,
       {{100ms, 181, ""},
        {400ms, 151, ""},
        {800ms, 111, ""},
        {1200ms, 71, ""},
        {1499ms, 41, ""},
        {1500ms, 40, music(40)},
        {1600ms, 30, music(30)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Console full(DeviceModel::GoXlrFull);
    if (c.read_before) full.read(reading({191, 191, 191, 191}));
    const base::Instant written = full.now;
    full.state.volumes[V::Music] = 0;
    plan_fader_motors(full.state, written);
    for (const Reading& r : c.readings) {
      SCOPED_TRACE(std::to_string(r.at.count()) + " ms: " + std::to_string(r.raw));
      full.now = written + r.at;
      EXPECT_EQ(full.read(reading({191, r.raw, 191, 191})), r.events);
    }
    EXPECT_EQ(int{full.state.volumes.at(V::Music)}, int{c.readings.back().raw});
    EXPECT_EQ(full.state.motor_pending[1], std::nullopt);
    EXPECT_EQ(full.state.motor_travel[1], std::nullopt);
  }
}

TEST(DiffReading, FreeFaderAtThePreviousPositionKeepsASoftwareVolume) {
  for (DeviceModel model : {DeviceModel::GoXlrFull, DeviceModel::GoXlrMini}) {
    Console c(model);
    c.read(reading({191, 191, 191, 191}));
    auto set = apply_to_model(c.state, DeviceCommand{DeviceCommand::SetVolume{V::Mic, 50}}, c.caps);
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(c.read(reading({191, 191, 191, 191})), "");
    EXPECT_EQ(c.state.volumes.at(V::Mic), 50);
  }
}

TEST(DiffReading, OnlyListedFadersAreReadButAllFourPositionsKept) {
  Console c(DeviceModel::GoXlrMini);
  c.caps.faders = {Fader::A, Fader::B};
  EXPECT_EQ(c.read(reading({191, 10, 20, 30})),
            "VolumeChanged { channel: Music, value: 10, origin: Hardware }; ");
  EXPECT_EQ(c.state.volumes.at(V::Chat), 191);
  EXPECT_EQ(c.state.last_raw_faders, (std::array<std::uint8_t, 4>{191, 10, 20, 30}));
}

TEST(DiffReading, KnobsOnBothModels) {
  Console full(DeviceModel::GoXlrFull);
  full.state.last_raw_faders = std::array<std::uint8_t, 4>{191, 191, 191, 191};
  EXPECT_EQ(full.read(reading({191, 191, 191, 191}, {}, {0, 5, -128, 127})),
            "EncoderChanged { encoder: Gender, value: 5, origin: Hardware }; "
            "EncoderChanged { encoder: Reverb, value: -128, origin: Hardware }; "
            "EncoderChanged { encoder: Echo, value: 127, origin: Hardware }; ");
  EXPECT_EQ(full.read(reading({191, 191, 191, 191}, {}, {0, 5, -128, 127})), "");
  EXPECT_EQ(full.state.encoders.at(Knob::Reverb), -128);

  Console mini(DeviceModel::GoXlrMini);
  mini.state.last_raw_faders = std::array<std::uint8_t, 4>{191, 191, 191, 191};
  EXPECT_EQ(mini.read(reading({191, 191, 191, 191}, {}, {1, 2, 3, 4})), "");
  EXPECT_TRUE(mini.state.encoders.empty());
}

}  // namespace
}  // namespace quorvel::hal
