// The back-end against the simulated console: enumeration, open, the saved state, polling on a
// fake clock, writes on the wire, faults and unplugging.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "quorvel/base/log.hpp"
#include "quorvel/base/testing/fake_clock.hpp"
#include "quorvel/goxlr/driver_loader.hpp"
#include "quorvel/goxlr/hw.hpp"
#include "quorvel/goxlr/mapping.hpp"
#include "quorvel/goxlr/sim_console.hpp"
#include "quorvel/hal/apply.hpp"
#include "quorvel/hal/driver_api.hpp"
#include "quorvel/os/registry_sim.hpp"
#include "quorvel/os/windows_files.hpp"

namespace quorvel::goxlr {
namespace {

using namespace std::chrono_literals;
using hal::DeviceCommand;
using hal::DeviceError;
using hal::DeviceModel;

// Drives the back-end through a simulated driver and console, on a clock that moves only when a
// test advances it. The watcher thread is off, so a notice from the console reaches a device only
// after the test calls library->pump(), and the device acts on it at its next poll(). A typical
// test sets up units, opens one, drops the frames of the opening write with sim::take_frames(0),
// does one thing and compares the frames, events and state that follow. The library pointer is
// filled when the back-end loads the driver, so it can be used only after that.
class BackendSim : public ::testing::Test {
 protected:
  void SetUp() override { setup({sim::SimUnitConfig{}}); }
  void TearDown() override {
    os::sim::registry_clear();
    os::sim::clear_entries();
  }

  // SetUp() has already installed one default unit; a test that needs others calls this again,
  // which clears the registry and file entries before the driver is installed anew.
  void setup(std::vector<sim::SimUnitConfig> units) {
    os::sim::registry_clear();
    os::sim::clear_entries();
    sim::reset(std::move(units));
    install_simulated_driver();
  }

  BackendSeams seams() {
    return {[] { return hal::locate_driver_api(); },
            [this](const std::string& path) -> UsbResult<std::shared_ptr<UsbLibrary>> {
              DriverLoadOptions options;
              // Without the thread, notices are read exactly where a test calls pump(), so the
              // results do not depend on timing.
              options.library.notification_thread = false;
              // An empty lambda, not an empty function: make_tusb_library() would replace the
              // latter with a real 1 ms sleep.
              options.library.between_reads = [] {};
              auto lib = load_driver_library(path, options);
              // The back-end sees only the general library type; the tests keep the concrete one
              // because they need pump(). After a failed load the pointer stays as it was.
              if (lib) library = std::dynamic_pointer_cast<TusbLibrary>(*lib);
              return lib;
            },
            &clock};
  }

  std::unique_ptr<GoXlrBackend> backend(std::optional<SavedConsole> saved = std::nullopt) {
    return std::make_unique<GoXlrBackend>(std::move(saved), seams());
  }

  // Enumerates and opens the first unit.
  std::unique_ptr<GoXlrDevice> open(GoXlrBackend& b) {
    // Enumerating comes first because open() takes one of the identifiers it returns. With no unit
    // the result is null, which the callers check with ASSERT_TRUE.
    const auto ids = b.enumerate();
    if (ids.empty()) return nullptr;
    auto device = b.open(ids[0]);
    if (!device) {
      ADD_FAILURE() << device.error().text();
      return nullptr;
    }
    // Ownership moves from the base pointer to a GoXlrDevice pointer, so that tests can reach
    // members such as resend_pending(). The cast is unchecked and relies on this back-end making
    // only that type.
    return std::unique_ptr<GoXlrDevice>(static_cast<GoXlrDevice*>(device->release()));
  }

  // Keeps order and repeats, so a comparison also shows a request sent twice or in the wrong
  // place.
  static std::vector<std::uint32_t> ids_of(const std::vector<sim::Frame>& frames) {
    std::vector<std::uint32_t> ids;
    for (const auto& f : frames) ids.push_back(f.id);
    return ids;
  }
  // First frame with this id, or null. The pointer refers into the given vector, so it must not be
  // used after that vector is assigned again.
  static const sim::Frame* find(const std::vector<sim::Frame>& frames, std::uint32_t id) {
    for (const auto& f : frames) {
      if (f.id == id) return &f;
    }
    return nullptr;
  }

  base::FakeClock clock;
  std::shared_ptr<TusbLibrary> library;
};

TEST_F(BackendSim, ListsOpensAndWritesTheWholeState) {
  auto b = backend();
  EXPECT_EQ(b->name(), "goxlr");
  // The identifier is made of bus and address: the default unit sits at bus 1, address 7.
  EXPECT_EQ(b->enumerate(), std::vector<std::string>{"usb-1-7"});
  auto device = b->open("usb-1-7");
  ASSERT_TRUE(device) << device.error().text();
  const auto& info = (*device)->info();
  EXPECT_EQ(info.model, DeviceModel::GoXlrFull);
  EXPECT_EQ(info.serial, "S220202153DI7");
  EXPECT_EQ(info.firmware, "1.5.0.0");
  EXPECT_EQ(info.driver, "5.20.0.1");
  EXPECT_EQ(info.backend, hal::BackendKind::Hardware);
  const auto frames = sim::take_frames(0);
  ASSERT_GE(frames.size(), 3u);
  // The open starts with the Framer's reset at index 0, and the first real request follows with
  // index 1.
  EXPECT_EQ(frames[0].id, request::reset);
  EXPECT_EQ(frames[0].index, 0u);
  EXPECT_EQ(frames[1].id, request::serial);
  EXPECT_EQ(frames[1].index, 1u);
  // The simulated console counts the frames it finds wrong; zero means that it accepted the whole
  // opening write.
  EXPECT_EQ(sim::frame_errors(0), 0u);
  // The whole write: assignments, volumes, mutes, mic, routing, knobs, scribbles, fader
  // displays, lights.
  EXPECT_EQ(find(frames, request::fader_assignment + 1)->body,
            (std::vector<std::uint8_t>{7, 0, 0, 0}));  // Music on fader B
  EXPECT_EQ(find(frames, request::scribble)->body.size(), 1024u);
  EXPECT_EQ(find(frames, 0x804002)->body.size(), 26u);
  EXPECT_EQ(find(frames, request::fader_display + 3)->body, (std::vector<std::uint8_t>{1, 1}));
  // The lights close the write; AFailedFaderLightRequestDoesNotFailTheOpen uses this to see that
  // an open ran to its end.
  EXPECT_EQ(frames.back().id, request::button_lights);
  EXPECT_EQ(b->open("usb-9-9").error(), DeviceError::unknown_device("usb-9-9"));
}

TEST_F(BackendSim, NoDriverLibraryListsNothing) {
  // Undoes the installation made by SetUp(), so that the search for the driver finds nothing.
  os::sim::registry_clear();
  os::sim::clear_entries();
  auto b = backend();
  EXPECT_TRUE(b->enumerate().empty());
  // Still null because no load succeeded: a missing driver gives an empty list, not an error.
  EXPECT_FALSE(library);
}

TEST_F(BackendSim, FirmwareDecidesTheLayouts) {
  struct Case {
    DeviceModel model;
    std::optional<std::string> firmware;
    std::size_t colour_map, routing;
  };
  const std::vector<Case> cases{
      {DeviceModel::GoXlrFull, "1.3.40.0", 520, 22},  {DeviceModel::GoXlrFull, "1.3.39.0", 328, 22},
      {DeviceModel::GoXlrFull, "1.5.0.0", 520, 26},   {DeviceModel::GoXlrFull, "2.0.0.0", 520, 26},
      {DeviceModel::GoXlrFull, "0.9.0.0", 328, 22},   {DeviceModel::GoXlrMini, "1.1.8.0", 520, 22},
      {DeviceModel::GoXlrMini, "1.1.7.0", 328, 22},   {DeviceModel::GoXlrMini, "1.3.0.0", 520, 26},
      {DeviceModel::GoXlrFull, std::nullopt, 328, 22}};
  for (const auto& c : cases) {
    sim::SimUnitConfig unit;
    unit.model = c.model;
    unit.firmware = c.firmware;
    setup({unit});
    auto b = backend();
    auto device = open(*b);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->info().firmware, c.firmware);
    ASSERT_TRUE(device->apply(DeviceCommand{DeviceCommand::SetLighting{hal::Lighting{}}}));
    // Nothing has been taken since the open, so these frames hold the routing of the opening write
    // as well as the colour map of the command.
    const auto frames = sim::take_frames(0);
    const std::string what = c.firmware.value_or("none");
    ASSERT_TRUE(find(frames, request::colour_map)) << what;
    EXPECT_EQ(find(frames, request::colour_map)->body.size(), c.colour_map) << what;
    EXPECT_EQ(find(frames, 0x804003)->body.size(), c.routing) << what;
  }
}

TEST_F(BackendSim, RefusedAndFailingUnits) {
  sim::SimUnitConfig other;
  // An unknown product is still listed; it is refused only when it is opened, with both ids in the
  // text.
  other.product_id = 0x8FE1;
  setup({other});
  auto b = backend();
  EXPECT_EQ(b->open(b->enumerate().at(0)).error().text(),
            "unsupported: unknown TC-Helicon product 1220:8fe1");

  sim::SimUnitConfig no_serial;
  // The serial is read after the unit is opened, so this failure has a handle to give back.
  no_serial.serial_fails = true;
  setup({no_serial});
  b = backend();
  EXPECT_TRUE(b->open(b->enumerate().at(0)).error().is(DeviceError::Kind::Io));
  EXPECT_EQ(sim::open_handles(0), 0u);  // the failed open closed the unit

  sim::SimUnitConfig empty_serial;
  empty_serial.serial = "";
  setup({empty_serial});
  b = backend();
  auto device = open(*b);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->info().serial, std::nullopt);
}

TEST_F(BackendSim, PanicsInTheLibrary) {
  auto b = backend();
  // The exception is caught in the library and comes back as the error of this one open; the text
  // names the step that was running.
  sim::set_throw_in_open(true);
  EXPECT_EQ(b->open(b->enumerate().at(0)).error().text(),
            "driver error: GoXLR driver API panicked during open");
  sim::set_throw_in_open(false);
  // A panic while listing turns the whole back-end off. The last check lifts the fault first, so
  // the list that stays empty comes from the disabled back-end and not from the driver.
  sim::set_throw_in_enumerate(true);
  EXPECT_TRUE(b->enumerate().empty());
  EXPECT_TRUE(b->disabled());
  sim::set_throw_in_enumerate(false);
  EXPECT_TRUE(b->enumerate().empty());  // not asked again
}

TEST_F(BackendSim, SavedStateGoesOnlyToItsConsoleFieldByField) {
  const auto caps = hal::DeviceCaps::for_model(DeviceModel::GoXlrFull);
  // Each change tests one rule: the volume is restored, the mic type needs consent, pressed
  // buttons are not restored, and a value out of range is refused without losing the other fields.
  hal::DeviceState saved = hal::initial_device_state(caps);
  saved.volumes[hal::VolumeChannel::Music] = 17;
  saved.mic_type = hal::MicType::Condenser;
  saved.pressed.insert(hal::PanelButton::Cough);
  saved.mic_gain_db[hal::MicType::Dynamic] = 200;  // beyond the gain range: refused
  const std::uint8_t initial_gain =
      hal::initial_device_state(caps).mic_gain_db.at(hal::MicType::Dynamic);
  struct Case {
    const char* what;
    std::optional<std::string> serial;
    bool consent;
    bool applied;
    hal::MicType mic;
  };
  // Consent affects the mic type alone: the second case has none and still gets the volume. A
  // saved state that names no serial fits whichever console is there, while one that names another
  // serial is ignored as a whole, even with consent.
  const std::vector<Case> cases{
      {"its serial, with consent", "S220202153DI7", true, true, hal::MicType::Condenser},
      {"no serial named", std::nullopt, false, true, hal::MicType::Dynamic},
      {"another console", "OTHER", true, false, hal::MicType::Dynamic},
  };
  for (const auto& c : cases) {
    setup({sim::SimUnitConfig{}});
    auto b = backend(SavedConsole{c.serial, 1700000000, saved, c.consent});
    auto device = open(*b);
    ASSERT_TRUE(device) << c.what;
    EXPECT_EQ(device->saved_state_applied(), c.applied) << c.what;
    // Works in both directions because the initial Music volume is not 17: the value has to be
    // there when the state was applied and absent when it was not.
    EXPECT_EQ(device->state().volumes.at(hal::VolumeChannel::Music) == 17, c.applied) << c.what;
    EXPECT_EQ(device->state().mic_type, c.mic) << c.what;
    // The saved gain of 200 is refused in each case, so the initial gain remains even where the
    // rest was taken over.
    EXPECT_EQ(device->state().mic_gain_db.at(hal::MicType::Dynamic), initial_gain) << c.what;
    EXPECT_TRUE(device->state().pressed.empty()) << c.what;
  }
}

TEST_F(BackendSim, ReplugGetsTheLastState) {
  auto b = backend();
  auto device = open(*b);
  ASSERT_TRUE(device);
  ASSERT_TRUE(device->apply(DeviceCommand{DeviceCommand::SetVolume{hal::VolumeChannel::Game, 33}}));
  sim::unplug(0);
  // Reads the removal notice from the driver and passes it to the device; the next poll then
  // reports the disconnection.
  library->pump();
  EXPECT_EQ(device->poll().error(), DeviceError::disconnected());
  device.reset();
  sim::replug(0);
  device = open(*b);
  ASSERT_TRUE(device);
  // This back-end was made without a SavedConsole, so the state can only be the one it kept from
  // the device that was unplugged.
  EXPECT_TRUE(device->saved_state_applied());
  EXPECT_EQ(device->state().volumes.at(hal::VolumeChannel::Game), 33);
  EXPECT_EQ(sim::frame_errors(0), 0u);
}

TEST_F(BackendSim, PollReadsWhenDue) {
  auto b = backend();
  auto device = open(*b);
  ASSERT_TRUE(device);
  sim::take_frames(0);
  // The first poll reads both values, since neither has been read since the open.
  ASSERT_TRUE(device->poll());
  EXPECT_EQ(ids_of(sim::take_frames(0)),
            (std::vector<std::uint32_t>{request::mic_level, request::panel}));
  EXPECT_EQ(device->state().mic_level, 1234);
  // 10 ms after that reading nothing is due, and a poll with nothing due sends no request at all.
  clock.advance(10ms);
  auto events = device->poll();
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
  EXPECT_TRUE(sim::take_frames(0).empty());
  // Now 50 ms have passed since the first reading: the level is due again, but the panel, which is
  // read less often, is not.
  clock.advance(40ms);
  ASSERT_TRUE(device->poll());
  EXPECT_EQ(ids_of(sim::take_frames(0)), std::vector<std::uint32_t>{request::mic_level});
  // A press arrives as a notice: the panel is read at once.
  sim::press(0, hal::PanelButton::Cough, true);
  library->pump();
  // One millisecond is too little for a scheduled reading, so the event below can only come from
  // the notice.
  clock.advance(1ms);
  events = device->poll();
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->at(0), hal::DeviceEvent(hal::DeviceEvent::ButtonDown{hal::PanelButton::Cough}));
  // A lost level answer leaves the level unknown; the panel is still read.
  sim::set_fault(0, sim::Fault::Lost, request::mic_level);
  // 100 ms is enough for both the level and the panel to be due, so the lost level answer and the
  // panel reading fall in the same poll.
  clock.advance(100ms);
  ASSERT_TRUE(device->poll());
  EXPECT_EQ(device->state().mic_level, std::nullopt);
  // A failed panel read fails the poll.
  sim::set_fault(0, sim::Fault::Fail, request::panel);
  clock.advance(100ms);
  EXPECT_TRUE(device->poll().error().is(DeviceError::Kind::Io));
}

TEST_F(BackendSim, MotorTravelIsNotAHand) {
  auto b = backend();
  auto device = open(*b);
  ASSERT_TRUE(device);
  ASSERT_TRUE(
      device->apply(DeviceCommand{DeviceCommand::SetVolume{hal::VolumeChannel::Music, 250}}));
  // The fader passes through positions between the old volume and 250 while its motor runs. Over
  // 600 ms of polling, any event would mean that such a position was taken for a move by hand.
  for (int i = 0; i < 6; ++i) {
    clock.advance(100ms);
    auto events = device->poll();
    ASSERT_TRUE(events);
    for (const auto& e : *events) ADD_FAILURE() << hal::diagnostic_text(e);
  }
  EXPECT_EQ(sim::fader_positions(0)[1], 250);
  // Once the motor has arrived, a real move counts: one event, and the volume of Music, which is
  // on fader B, follows it.
  sim::move_fader(0, hal::Fader::B, 100);
  library->pump();
  clock.advance(1ms);
  auto events = device->poll();
  ASSERT_TRUE(events);
  EXPECT_EQ(events->size(), 1u);
  EXPECT_EQ(device->state().volumes.at(hal::VolumeChannel::Music), 100);
}

TEST_F(BackendSim, MuteAndBlackoutOnTheWire) {
  auto b = backend();
  auto device = open(*b);
  ASSERT_TRUE(device);
  sim::take_frames(0);
  ASSERT_TRUE(device->apply(DeviceCommand{DeviceCommand::SetFaderMute{hal::Fader::B, true}}));
  auto frames = sim::take_frames(0);
  // One request for the channel and one for the lights. The first id ends in 7, the number that
  // the fader assignment uses for Music on fader B.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].id, 0x809007u);
  EXPECT_EQ(frames[0].body, std::vector<std::uint8_t>{1});
  EXPECT_EQ(frames[1].id, request::button_lights);
  // This byte goes to 1 with the mute. The blackout sends it as 0, and it has to be 1 again
  // afterwards, because the blackout hides the lights without changing the mute.
  EXPECT_EQ(frames[1].body[9], 1);
  // Nothing changes: nothing is sent.
  ASSERT_TRUE(device->apply(DeviceCommand{DeviceCommand::SetFaderMute{hal::Fader::B, true}}));
  EXPECT_TRUE(sim::take_frames(0).empty());

  ASSERT_TRUE(device->apply(DeviceCommand{DeviceCommand::Blackout{true}}));
  frames = sim::take_frames(0);
  // A blackout needs both requests: black colours, and a light state of zero for each of the 24
  // buttons.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].id, request::colour_map);
  EXPECT_EQ(frames[0].body, colour_map_body(hal::Lighting{}, true));  // every colour black
  EXPECT_EQ(frames[1].body, std::vector<std::uint8_t>(24, 0));
  ASSERT_TRUE(device->apply(DeviceCommand{DeviceCommand::Blackout{false}}));
  frames = sim::take_frames(0);
  ASSERT_EQ(frames.size(), 1u);  // no Lighting in the state: only the buttons come back
  EXPECT_EQ(frames[0].body[9], 1);
  EXPECT_EQ(frames[0].body[0], 2);
}

TEST_F(BackendSim, AFailedApplyKeepsTheStateAndWritesItsPartsAgainAtTheNextReading) {
  auto b = backend();
  auto device = open(*b);
  ASSERT_TRUE(device);
  const hal::DeviceState before = device->state();
  // The console answers with another index, so the Framer refuses the answer and forgets its own
  // index. That is why the frames of the next poll begin with a reset.
  sim::set_fault(0, sim::Fault::WrongIndex, request::button_lights);
  const auto r = device->apply(DeviceCommand{DeviceCommand::SetCoughMute{true}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(DeviceError::Kind::Io));
  // The command fails as a whole, so the model does not keep half of it, although the console has
  // already taken the mute.
  EXPECT_EQ(device->state(), before);
  using K = StatePart::Kind;
  // What the console now shows of these two parts is uncertain, so both are marked to be written
  // again from the unchanged state.
  EXPECT_EQ(device->resend_pending(),
            (std::vector<StatePart>{{K::ChannelStates}, {K::ButtonLights}}));
  sim::take_frames(0);
  ASSERT_TRUE(device->poll());
  // The Mic mute went through before the lights failed: the model's "not muted" goes back, with
  // the lights; nothing else of the state is sent again.
  const auto frames = sim::take_frames(0);
  // The scheduled readings come first and the pending parts after them, each sent once.
  EXPECT_EQ(ids_of(frames),
            (std::vector<std::uint32_t>{request::reset, request::mic_level, request::panel,
                                        request::channel_state, request::button_lights}));
  EXPECT_EQ(frames.at(3).body, std::vector<std::uint8_t>{0});
  EXPECT_TRUE(device->resend_pending().empty());
  // A single failure that the next attempt repairs is not reported to the user.
  EXPECT_TRUE(device->take_warnings().empty());
  EXPECT_EQ(sim::frame_errors(0), 0u);
}

TEST_F(BackendSim, TurningAKnobSendsItsEffectValue) {
  // Reverb at 10: 10 x 36 div 24 - 36 = -21, under key 118; the Mini has no voice effects.
  for (const DeviceModel model : {DeviceModel::GoXlrFull, DeviceModel::GoXlrMini}) {
    sim::SimUnitConfig unit;
    unit.model = model;
    setup({unit});
    auto b = backend();
    auto device = open(*b);
    ASSERT_TRUE(device);
    // Reads the panel once before the turn, so that the turn is the only change the next reading
    // can find.
    ASSERT_TRUE(device->poll());
    sim::take_frames(0);
    sim::turn_knob(0, hal::Knob::Reverb, 10);
    library->pump();
    clock.advance(1ms);
    auto events = device->poll();
    ASSERT_TRUE(events);
    const auto frames = sim::take_frames(0);
    const sim::Frame* effect = find(frames, request::effect_params);
    if (model == DeviceModel::GoXlrMini) {
      // On the Mini the turn must not lead to an effect request; the checks below apply to the
      // full model only.
      EXPECT_EQ(effect, nullptr);
      continue;
    }
    ASSERT_EQ(events->size(), 1u);
    ASSERT_NE(effect, nullptr);
    // Two 32-bit values, low byte first: key 118, then -21, which in two's complement is
    // 0xFFFFFFEB and so is sent as EB FF FF FF.
    EXPECT_EQ(effect->body, (std::vector<std::uint8_t>{118, 0, 0, 0, 0xEB, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(find(frames, request::knob + 2), nullptr) << "the knob is where the hand left it";
  }
}

TEST_F(BackendSim, AFailedFaderLightRequestDoesNotFailTheOpen) {
  // The second fader display request fails: the open logs it, writes the rest (the button lights
  // last) and succeeds; the fader lights are written again at the first reading.
  sim::set_fault(0, sim::Fault::Fail, request::fader_display + 1);
  base::log::set_filter(base::log::Filter::parse("quorvel_goxlr::hw=warn"));
  ::testing::internal::CaptureStderr();
  auto b = backend();
  auto opened = b->open(b->enumerate().at(0));
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The capture has ended and the filter is put back before the first ASSERT, which would leave
  // the test early and pass the changed filter on to later tests.
  base::log::set_filter(base::log::Filter{});
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_NE(log.find("fader lights: device I/O error: "), std::string::npos) << log;
  auto frames = sim::take_frames(0);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().id, request::button_lights);
  EXPECT_TRUE(find(frames, request::fader_display + 1));
  // A refused request ends the writing of its own part, while the parts after it still go out. The
  // part is therefore written again in full, including the display that had already succeeded.
  EXPECT_FALSE(find(frames, request::fader_display + 2)) << "the fader display write stopped";
  // Refers to the device owned by opened, which has to stay alive to the end of the test.
  auto& device = static_cast<GoXlrDevice&>(**opened);
  EXPECT_EQ(device.resend_pending(), std::vector<StatePart>{{StatePart::Kind::FaderMeter}});
  ASSERT_TRUE(device.poll());
  frames = sim::take_frames(0);
  for (std::uint32_t f = 0; f < 4; ++f) EXPECT_TRUE(find(frames, request::fader_display + f)) << f;
  EXPECT_TRUE(device.resend_pending().empty());
}

// Requests in each simulated second of `seconds`, polling every 8 ms as the worker does; `during`
// runs at the start of each second, `after_pass` gets each pass's frames.
std::vector<std::size_t> requests_per_second(
    GoXlrDevice& device, base::FakeClock& clock, int seconds,
    const std::function<void(int)>& during = {},
    const std::function<void(const std::vector<sim::Frame>&)>& after_pass = {}) {
  // 125 passes of 8 ms make up one simulated second.
  return sim::requests_per_second(
      0, seconds, 125,
      [&] {
        clock.advance(8ms);
        // Holds while requests are being refused as well: a failed rewrite of a part must not fail
        // the poll.
        EXPECT_TRUE(device.poll());
      },
      during, after_pass);
}

// Requests the console can be made to need, with what makes it need them and the part the
// warning names.
struct RefusedRequestCase {
  const char* what;
  std::uint32_t failing;
  std::function<void(GoXlrDevice&)> trigger;  // makes the console need the failing request
  const char* part;
  // Left out by the cases that need no preparation, so it has to be tested before it is called.
  std::function<void(GoXlrDevice&)> before = {};  // while the console still takes everything
};

std::vector<RefusedRequestCase> refused_request_cases() {
  // A lighting that differs from the default. It is applied while the console still accepts it, so
  // that the default lighting in the trigger is a real change; a command that changes nothing
  // sends nothing.
  hal::Lighting lit;
  lit.button_on = hal::Rgb{1, 2, 3};
  return {
      {"colours", request::colour_map,
       [](GoXlrDevice& d) {
         // The command has to fail, because its request is refused. The part is to be tried again
         // all the same.
         EXPECT_FALSE(d.apply(DeviceCommand{DeviceCommand::SetLighting{hal::Lighting{}}}));
       },
       "colours",
       [lit](GoXlrDevice& d) {
         EXPECT_TRUE(d.apply(DeviceCommand{DeviceCommand::SetLighting{lit}}));
       }},
      {"button lights", request::button_lights,
       [](GoXlrDevice& d) {
         EXPECT_FALSE(d.apply(DeviceCommand{DeviceCommand::SetAppLights{1u << 19}}));
       },
       "button lights"},
      {"fader lights", request::fader_display + 2,
       [](GoXlrDevice& d) {
         EXPECT_FALSE(d.apply(DeviceCommand{DeviceCommand::SetFaderMeter{false}}));
       },
       "fader lights"},
      {"a knob turned by hand", request::effect_params,
       [](GoXlrDevice&) { sim::turn_knob(0, hal::Knob::Echo, 12); }, "Echo knob"},
  };
}

TEST_F(BackendSim, ARequestThatFailsForEverIsTriedLessOftenReportedOnceAndFightsNoHand) {
  const std::vector<RefusedRequestCase> cases = refused_request_cases();

  // The normal rate: the level and the panel, read on their own schedule.
  auto b = backend();
  auto control = open(*b);
  ASSERT_TRUE(control);
  ASSERT_TRUE(control->poll());
  sim::take_frames(0);
  // The highest of three quiet seconds becomes the yardstick for the request counts below.
  const auto normal = requests_per_second(*control, clock, 3);
  // The device has to be gone before setup() replaces the simulated unit under it.
  control.reset();
  const std::size_t normal_rate = *std::max_element(normal.begin(), normal.end());
  ASSERT_GT(normal_rate, 0u);

  for (const RefusedRequestCase& c : cases) {
    SCOPED_TRACE(c.what);
    setup({sim::SimUnitConfig{}});
    b = backend();
    auto device = open(*b);
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->poll());
    if (c.before) c.before(*device);
    sim::take_frames(0);
    sim::set_fault(0, sim::Fault::Fail, c.failing, sim::for_ever);
    c.trigger(*device);
    // The refused request, when the trigger sent it, and then its retries.
    std::vector<base::Instant> retries;
    // Takes the frames of the trigger at the present clock time, so that the first refusal counts
    // as the start of the series of delays.
    sim::note_arrivals(clock, c.failing, retries)(sim::take_frames(0));
    // A hand takes fader B (Music) to 20 while the console keeps refusing.
    const auto counts = requests_per_second(
        *device, clock, 30,
        [&](int s) {
          if (s == 2) sim::move_fader(0, hal::Fader::B, 20);
        },
        sim::note_arrivals(clock, c.failing, retries));
    for (std::size_t s = 0; s < counts.size(); ++s) {
      // Room is left above the normal rate because a refused request costs more than itself: the
      // index is lost, and the next request needs a reset in front of it.
      EXPECT_LE(counts[s], 2 * normal_rate) << "second " << s;
    }
    // Tried again at the first panel reading (every 104 ms here), at once and then after a delay
    // of 100 ms that doubles up to 5 s: 0, 0.1, 0.3, 0.7, 1.5, 3.1, 6.3, 11.3 s...
    EXPECT_GE(retries.size(), 10u);
    // Retries happen only at panel readings. Polls come every 8 ms, so a reading due after 100 ms
    // takes place at the 13th pass, after 104 ms, and a retry may be late by that much; 105 ms
    // allows for it.
    EXPECT_EQ(sim::doubling_gap_faults(retries, 100ms, 5s, 105ms), std::vector<std::string>{});
    // The repeated writes must not drag the fader back: it stays where the hand put it, and the
    // model agrees.
    EXPECT_EQ(sim::fader_positions(0)[1], 20);
    EXPECT_EQ(device->state().volumes.at(hal::VolumeChannel::Music), 20);
    EXPECT_FALSE(device->resend_pending().empty());
    const auto warnings = device->take_warnings();
    // One warning for about ten refusals, given with the longest delay of 5 s, which its last
    // words name.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(std::string("Console keeps refusing the ") + c.part +
                                        ": device I/O error: "))
        << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with(" (tried again every 5 s)")) << warnings[0];

    // The console takes it again: one more write, then the requests are the normal ones.
    sim::clear_faults(0);
    (void)requests_per_second(*device, clock, 6);
    EXPECT_TRUE(device->resend_pending().empty());
    EXPECT_TRUE(device->take_warnings().empty());
    const auto quiet = requests_per_second(*device, clock, 2);
    EXPECT_LE(quiet[0], normal_rate);
    EXPECT_LE(quiet[1], normal_rate);
    // The successful rewrite did not move the fader either.
    EXPECT_EQ(sim::fader_positions(0)[1], 20);
    EXPECT_EQ(sim::frame_errors(0), 0u);
  }
}

// A unit given the levels of someone speaking answers each reading of its mic level with the
// next of them, from the first again after the last; the level read is the device's state.
TEST_F(BackendSim, MicLevelsFollowTheSpeaker) {
  const auto units = sim::parse_config(R"([{"mic_levels": [100, 2000, 300]}])");
  ASSERT_TRUE(units) << units.error().text();
  setup(*units);
  auto b = backend();
  auto device = open(*b);
  ASSERT_TRUE(device);
  std::vector<std::optional<std::uint16_t>> read;
  for (int i = 0; i < 4; ++i) {
    // 50 ms is the time after which the level is due again, so each pass reads exactly one new
    // level.
    clock.advance(50ms);
    ASSERT_TRUE(device->poll());
    read.push_back(device->state().mic_level);
  }
  EXPECT_EQ(read, (std::vector<std::optional<std::uint16_t>>{100, 2000, 300, 100}));
}

TEST_F(BackendSim, UnitsFromTheConfigurationText) {
  const auto units = sim::parse_config(
      R"([{"model": "GoXlrMini", "serial": "M1", "bus": 2, "address": 3, "firmware": null}])");
  ASSERT_TRUE(units) << units.error().text();
  ASSERT_EQ(units->size(), 1u);
  EXPECT_EQ(units->at(0).model, DeviceModel::GoXlrMini);
  EXPECT_EQ(units->at(0).firmware, std::nullopt);
  setup(*units);
  auto b = backend();
  EXPECT_EQ(b->enumerate(), std::vector<std::string>{"usb-2-3"});
  // An unknown model name fails the parsing; it is not replaced by the default model.
  EXPECT_FALSE(sim::parse_config(R"([{"model": "Nope"}])"));
}

}  // namespace
}  // namespace quorvel::goxlr
#endif
