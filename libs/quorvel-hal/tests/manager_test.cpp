/*
 * Drives a DeviceManager through passes at chosen instants, with fake backends and consoles in
 * place of hardware. A test scripts listings, open failures, poll results and apply failures,
 * calls tick, and compares the notices as short lines of text. The script and its consoles are
 * shared with the backend that the manager owns, so a test can change them between passes and
 * inspect them afterwards. Time moves just where a test moves it, which makes the enumeration and
 * retry limits exact to the millisecond.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/base/log.hpp"
#include "quorvel/hal/manager.hpp"
#include "quorvel/hal/testing/fake_devices.hpp"

namespace quorvel::hal {
namespace {

using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::FakeBackendScript;
using testing::FakeConsole;
using B = PanelButton;
using C = DeviceCommand;
using E = DeviceEvent;
using Events = std::vector<DeviceEvent>;

// A notice as one short line, to compare whole passes at once.
std::string line(const ManagerNotice& n) {
  // The id comes from the device info but the model name from the capabilities, so a test that
  // changes the model has to set both.
  if (const auto* c = n.as<ManagerNotice::Connected>()) {
    return "Connected " + c->info.id + " " + std::string(display_name(c->caps.model));
  }
  if (const auto* d = n.as<ManagerNotice::Disconnected>()) {
    return "Disconnected " + d->id + ": " + d->reason;
  }
  if (const auto* e = n.as<ManagerNotice::Error>()) {
    return "Error " + e->id + ": " + e->message + " (" + std::to_string(e->retry_ms) + " ms)";
  }
  if (const auto* w = n.as<ManagerNotice::Warning>()) return "Warning " + w->id + ": " + w->message;
  // Event is the kind left over after the checks above; std::get would throw for any other.
  const auto& ev = std::get<ManagerNotice::Event>(n.value);
  return "Event " + ev.id + ": " + diagnostic_text(ev.event);
}

std::vector<std::string> lines(const std::vector<ManagerNotice>& notices) {
  std::vector<std::string> out;
  for (const ManagerNotice& n : notices) out.push_back(line(n));
  return out;
}

// A manager with one fake backend and a stepped monotonic instant.
struct Rig {
  // The manager owns the backend, and script is the handle that remains to the test. The instant
  // starts an hour above zero, which leaves room for steps backwards.
  DeviceManager manager;
  std::shared_ptr<FakeBackendScript> script;
  base::Instant now = base::Instant{} + 1h;

  explicit Rig(std::vector<std::string> listing = {}) {
    auto backend = std::make_unique<FakeBackend>();
    // Has to be fetched before the move below, after which backend is null.
    script = backend->script();
    script->listing = std::move(listing);
    manager.add_backend(std::move(backend));
  }
  std::vector<std::string> tick() { return lines(manager.tick(now)); }
  // Moves the shared instant first, so steps add up: 999 ms followed by 1 ms makes a full second
  // since the pass before them.
  std::vector<std::string> tick_after(base::Duration step) {
    now += step;
    return tick();
  }
  std::shared_ptr<FakeConsole> console(const std::string& id) { return script->console(id); }
};

// Fixes the order of notices in a pass: events by device id, then removals, then the results of
// enumeration in listing order.
TEST(DeviceManager, NoticeOrderWithinOnePass) {
  Rig rig({"b", "a"});
  // Set before the first pass, since that pass opens the console and reports its model.
  rig.console("a")->info.model = DeviceModel::GoXlrMini;
  rig.console("a")->caps = DeviceCaps::for_model(DeviceModel::GoXlrMini);
  EXPECT_EQ(rig.tick(), (std::vector<std::string>{"Connected b GoXLR", "Connected a GoXLR Mini"}));
  EXPECT_EQ(rig.script->opens, (std::vector<std::string>{"b", "a"}));

  // Polled by id: a's event and its button action, then b's; then the removal of the failed
  // device "b"; then the enumeration's opens in listing order ("b" again, "d" failing).
  rig.script->listing = {"b", "d", "a"};
  // Failures are queued by id and used up one per attempt, so a single entry makes one open fail
  // and the next succeed.
  rig.script->open_failures["d"] = {DeviceError::driver("busy")};
  // A queued entry answers one poll. Device b therefore delivers its event in the next pass and
  // its failure in the one after.
  rig.console("a")->polls.push_back(Events{E::ButtonDown{B::Fader1Mute}, E::ButtonUp{B::Bleep}});
  rig.console("b")->polls.push_back(Events{E::ButtonDown{B::EffectFx}});
  rig.console("b")->polls.push_back(std::unexpected(DeviceError::io("read timed out")));
  // Only 100 ms have passed since the first enumeration, so the new listing is not looked at yet
  // and "d" is absent. Adding 900 ms below completes the second.
  EXPECT_EQ(rig.tick_after(100ms), (std::vector<std::string>{
                                       "Event a: ButtonDown(Fader1Mute)",
                                       "Event a: FaderMuteChanged { fader: A, muted: true }",
                                       "Event a: ButtonUp(Bleep)",
                                       "Event b: ButtonDown(EffectFx)",
                                   }));
  rig.console("b")->state.volumes[VolumeChannel::Game] = 7;  // its last change before it goes
  const DeviceState b_last = rig.console("b")->state;
  // The notices themselves are kept, because the text of a disconnection leaves out last_state.
  auto notices = rig.manager.tick(rig.now += 900ms);
  EXPECT_EQ(lines(notices), (std::vector<std::string>{
                                "Disconnected b: device I/O error: read timed out",
                                "Connected b GoXLR",
                                "Error d: driver error: busy (500 ms)",
                            }));
  // The state reported is the one at the loss, including the volume of 7 that no event announced,
  // although the same unit is open again by now.
  EXPECT_EQ(notices[0].as<ManagerNotice::Disconnected>()->last_state, b_last);
  EXPECT_EQ(rig.console("b")->open_count, 2);
  EXPECT_TRUE(rig.console("b")->open);
}

TEST(DeviceManager, WarningsOfADeviceComeBeforeItsEventsAndOnce) {
  Rig rig({"a"});
  EXPECT_EQ(rig.tick(), (std::vector<std::string>{"Connected a GoXLR"}));
  rig.console("a")->warnings = {"lights keep failing", "routing keeps failing"};
  rig.console("a")->polls.push_back(Events{E::ButtonDown{B::Bleep}});
  EXPECT_EQ(rig.tick_after(10ms), (std::vector<std::string>{
                                      "Warning a: lights keep failing",
                                      "Warning a: routing keeps failing",
                                      "Event a: ButtonDown(Bleep)",
                                  }));
  // Warnings are handed over once; a second pass without new ones reports nothing.
  EXPECT_TRUE(rig.tick_after(10ms).empty());
  // A device whose poll fails still has its say before it is removed.
  rig.console("a")->warnings = {"last words"};
  rig.console("a")->polls.push_back(std::unexpected(DeviceError::io("gone")));
  EXPECT_EQ(rig.tick_after(10ms), (std::vector<std::string>{
                                      "Warning a: last words",
                                      "Disconnected a: device I/O error: gone",
                                  }));
}

TEST(DeviceManager, GrowingDelayTable) {
  using std::chrono::milliseconds;
  // The delay is first doubled for each failure after the first, up to cap: the sixth gives 100 ms
  // * 32 = 3200 ms, and the seventh would give 6400 ms and is cut to 5000 ms. No failures mean no
  // delay, and a huge count must end at the cap without overflowing.
  struct Case {
    std::uint32_t failures;
    milliseconds first, cap, delay;
  } cases[] = {
      {0, 100ms, 5000ms, 0ms},    {1, 100ms, 5000ms, 100ms},  {2, 100ms, 5000ms, 200ms},
      {6, 100ms, 5000ms, 3200ms}, {7, 100ms, 5000ms, 5000ms}, {4000000000u, 100ms, 5000ms, 5000ms},
      {1, 500ms, 5000ms, 500ms},  {5, 500ms, 5000ms, 5000ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(growing_delay(c.failures, c.first, c.cap), c.delay) << c.failures;
  }
}

TEST(DeviceManager, EnumeratesAtOnceThenOnceASecondOrWhenARetryFallsDue) {
  Rig rig({"x"});
  rig.tick();
  EXPECT_EQ(rig.script->enumerations, 1);  // the first pass after new()
  rig.tick_after(999ms);
  EXPECT_EQ(rig.script->enumerations, 1);
  // Exactly one second counts as due, so the limit is inclusive.
  rig.tick_after(1ms);
  EXPECT_EQ(rig.script->enumerations, 2);
  // A clock that reads earlier than the last enumeration counts as no time passed.
  rig.tick_after(-5s);
  EXPECT_EQ(rig.script->enumerations, 2);
  // Makes up for the step back and lands 999 ms after the second enumeration, one millisecond
  // short of the next.
  rig.tick_after(5s + 999ms);
  EXPECT_EQ(rig.script->enumerations, 2);

  // add_backend: the next pass enumerates every backend at once.
  auto second = std::make_unique<FakeBackend>();
  auto second_script = second->script();
  second_script->listing = {"y"};
  // One failure is queued, so the retry half a second later succeeds.
  second_script->open_failures["y"] = {DeviceError::io("no answer")};
  rig.manager.add_backend(std::move(second));
  EXPECT_EQ(rig.tick_after(1ms),
            (std::vector<std::string>{"Error y: device I/O error: no answer (500 ms)"}));
  EXPECT_EQ(rig.script->enumerations, 3);
  EXPECT_EQ(second_script->enumerations, 1);

  // The retry of "y" falls due after 500 ms, before the next second is up.
  rig.tick_after(499ms);
  EXPECT_EQ(second_script->enumerations, 1);
  EXPECT_EQ(rig.tick_after(1ms), (std::vector<std::string>{"Connected y GoXLR"}));
  EXPECT_EQ(second_script->enumerations, 2);
  // The second is counted from the latest enumeration, the retry's, and not from the last regular
  // one.
  rig.tick_after(999ms);
  EXPECT_EQ(second_script->enumerations, 2);
}

TEST(DeviceManager, WithoutBackendsAPassReportsNothing) {
  DeviceManager manager;
  EXPECT_TRUE(manager.tick(base::Instant{}).empty());
  // An id that is not open yields a null pointer, so callers have to check it before use.
  EXPECT_EQ(manager.device("x"), nullptr);
}

TEST(DeviceManager, RetryDelaysGrowToFiveSecondsAndStartAgainAfterASuccess) {
  Rig rig({"u"});
  auto& failures = rig.script->open_failures["u"];
  for (int i = 0; i < 6; ++i) failures.push_back(DeviceError::driver("open failed"));
  std::vector<std::uint64_t> delays;
  // Each round makes one attempt. With a delay of 500 ms the check comes at 499 ms, and the next
  // round starts at 800 ms, 300 ms after the retry fell due.
  for (int i = 0; i < 6; ++i) {
    auto notices = rig.manager.tick(rig.now);
    ASSERT_EQ(notices.size(), 1u);
    const auto* error = notices[0].as<ManagerNotice::Error>();
    ASSERT_NE(error, nullptr);
    delays.push_back(error->retry_ms);
    const auto delay = std::chrono::milliseconds(error->retry_ms);
    // Just before the delay is up the id is skipped, also when a second has passed.
    rig.tick_after(delay - 1ms);
    // The next attempt comes a little late; its delay counts from that pass.
    rig.now += 301ms;
  }
  // Doubling from 500 ms would give 8000 ms at the fifth failure; the cap holds it at 5000 ms from
  // there on.
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{500, 1000, 2000, 4000, 5000, 5000}));
  // Six rounds, six opens: the passes just before the delay was up made no attempt.
  EXPECT_EQ(rig.script->opens.size(), 6u);

  EXPECT_EQ(rig.tick(), (std::vector<std::string>{"Connected u GoXLR"}));
  rig.console("u")->polls.push_back(std::unexpected(DeviceError::disconnected()));
  // The successful open cleared the count of failures, so this failure waits 500 ms again instead
  // of 5000 ms. The loss and the new attempt fall into the same pass, as a second has gone by
  // since the last enumeration.
  rig.script->open_failures["u"] = {DeviceError::driver("open failed")};
  EXPECT_EQ(rig.tick_after(1s), (std::vector<std::string>{
                                    "Disconnected u: device disconnected",
                                    "Error u: driver error: open failed (500 ms)",
                                }));
}

TEST(DeviceManager, RetryOfAnIdNoLongerListedKeepsEnumerationDue) {
  Rig rig({"gone"});
  rig.script->open_failures["gone"] = {DeviceError::io("x")};
  rig.tick();
  // With the id gone from the listing, no open can settle its retry. It stays due from 500 ms on,
  // so the passes at 500, 510 and 520 ms each enumerate, which makes four with the first.
  rig.script->listing.clear();
  rig.tick_after(500ms);
  rig.tick_after(10ms);
  rig.tick_after(10ms);
  EXPECT_EQ(rig.script->enumerations, 4);
}

TEST(DeviceManager, AnIdListedTwiceOrByTwoBackendsIsOpenedOnce) {
  Rig rig({"x", "x", "z", "z"});
  rig.script->open_failures["z"] = {DeviceError::io("no")};
  auto second = std::make_unique<FakeBackend>();
  auto second_script = second->script();
  // Both ids were dealt with through the first backend in the same pass: x is open, and z is
  // waiting for its retry. The second backend is therefore not asked to open either.
  second_script->listing = {"z", "x"};
  rig.manager.add_backend(std::move(second));
  EXPECT_EQ(rig.tick(), (std::vector<std::string>{"Connected x GoXLR",
                                                  "Error z: device I/O error: no (500 ms)"}));
  EXPECT_EQ(rig.script->opens, (std::vector<std::string>{"x", "z"}));
  EXPECT_TRUE(second_script->opens.empty());
}

// A fader mute or Cough under each behaviour, pressed and released, from either mute state.
TEST(DeviceManager, MuteButtonBehaviours) {
  struct Row {
    ButtonBehaviour behaviour;
    bool muted_before;
    bool press;
    std::optional<bool> command_muted;  // the mute the command asks for, none: no command
  };
  using BB = ButtonBehaviour;
  // Toggle acts on the press alone and inverts the present mute. The two push behaviours set a
  // fixed value on press and its opposite on release, whatever the mute was before.
  const Row rows[] = {
      {BB::Toggle, false, true, true},      {BB::Toggle, true, true, false},
      {BB::Toggle, false, false, {}},       {BB::Toggle, true, false, {}},
      {BB::PushToTalk, true, true, false},  {BB::PushToTalk, false, true, false},
      {BB::PushToTalk, false, false, true}, {BB::PushToTalk, true, false, true},
      {BB::PushToMute, false, true, true},  {BB::PushToMute, true, true, true},
      {BB::PushToMute, true, false, false}, {BB::PushToMute, false, false, false},
  };
  const B buttons[] = {B::Fader1Mute, B::Fader2Mute, B::Fader3Mute, B::Fader4Mute, B::Cough};
  // The index doubles as the fader number: entries 0 to 3 are the mute buttons of faders A to D.
  // Cough, at 4, takes its own branch and so does not index fader_muted.
  for (std::size_t b = 0; b < std::size(buttons); ++b) {
    for (const Row& row : rows) {
      const B button = buttons[b];
      SCOPED_TRACE(std::string(name_of(button)) + " " + std::string(name_of(row.behaviour)) +
                   (row.press ? " press" : " release") + (row.muted_before ? ", muted" : ""));
      // A new rig for each row keeps applied commands and mutes from leaking into the next.
      Rig rig({"g"});
      rig.tick();
      auto console = rig.console("g");
      const bool cough = button == B::Cough;
      if (cough) {
        // Written straight into the fake's state, so the starting mute causes neither a command
        // nor an event.
        console->state.cough_muted = row.muted_before;
      } else {
        console->state.fader_muted[b] = row.muted_before;
      }
      rig.manager.set_bindings(MuteBindings{{{button, row.behaviour}}});
      console->polls.push_back(
          Events{row.press ? E{E::ButtonDown{button}} : E{E::ButtonUp{button}}});
      const std::vector<std::string> notices = rig.tick_after(10ms);

      std::vector<DeviceCommand> expected;
      if (row.command_muted) {
        expected.push_back(cough ? C{C::SetCoughMute{*row.command_muted}}
                                 : C{C::SetFaderMute{static_cast<Fader>(b), *row.command_muted}});
      }
      EXPECT_EQ(console->applied, expected);
      // A command is made even when the mute already holds the value; only changes are events.
      const bool changes = row.command_muted && *row.command_muted != row.muted_before;
      // The button event is one notice and a real change adds a second. Releasing PushToTalk when
      // already muted sends the command but yields one notice.
      EXPECT_EQ(notices.size(), changes ? 2u : 1u);
    }
  }
}

TEST(DeviceManager, OtherButtonsNeverActAndTheStateIsReadPerEvent) {
  Rig rig({"g"});
  rig.tick();
  auto console = rig.console("g");
  // Bleep, EffectFx and SamplerClear get a behaviour although they have no mute to act on, and
  // Fader3Mute loses its own. Both cases must end without a command.
  MuteBindings bindings = default_mute_bindings();
  bindings.behaviors[B::Bleep] = ButtonBehaviour::Toggle;
  bindings.behaviors[B::EffectFx] = ButtonBehaviour::PushToMute;
  bindings.behaviors[B::SamplerClear] = ButtonBehaviour::PushToTalk;
  bindings.behaviors.erase(B::Fader3Mute);
  rig.manager.set_bindings(bindings);
  console->polls.push_back(Events{E::ButtonDown{B::Bleep}, E::ButtonDown{B::EffectFx},
                                  E::ButtonDown{B::SamplerClear}, E::ButtonDown{B::Fader3Mute},
                                  E::ButtonUp{B::SamplerClear}});
  EXPECT_EQ(rig.tick_after(10ms).size(), 5u);
  EXPECT_TRUE(console->applied.empty());
  EXPECT_EQ(rig.manager.bindings(), bindings);

  // Toggle reads the state as the earlier events of the same poll left it.
  console->polls.push_back(Events{E::ButtonDown{B::Cough}, E::ButtonDown{B::Fader1Mute},
                                  E::ButtonUp{B::Fader1Mute}, E::ButtonDown{B::Fader1Mute}});
  // The new bindings apply to events already queued, because the behaviour is looked up when the
  // pass handles them.
  rig.manager.set_bindings(default_mute_bindings());
  // Fader A is muted by the first press and opened by the second within one poll. Each change is
  // reported right after the button event that caused it.
  EXPECT_EQ(rig.tick_after(10ms), (std::vector<std::string>{
                                      "Event g: ButtonDown(Cough)",
                                      "Event g: CoughMuteChanged { muted: true }",
                                      "Event g: ButtonDown(Fader1Mute)",
                                      "Event g: FaderMuteChanged { fader: A, muted: true }",
                                      "Event g: ButtonUp(Fader1Mute)",
                                      "Event g: ButtonDown(Fader1Mute)",
                                      "Event g: FaderMuteChanged { fader: A, muted: false }",
                                  }));
}

TEST(DeviceManager, BindingsReplacedWhileAButtonIsHeld) {
  Rig rig({"g"});
  rig.tick();
  auto console = rig.console("g");
  console->state.fader_muted[1] = true;
  // The press opens the muted fader. Under this behaviour the release would mute it again, but the
  // bindings are looked up afresh for the release.
  rig.manager.set_bindings(MuteBindings{{{B::Fader2Mute, ButtonBehaviour::PushToTalk}}});
  console->polls.push_back(Events{E::ButtonDown{B::Fader2Mute}});
  rig.tick_after(10ms);
  EXPECT_FALSE(console->state.fader_muted[1]);
  // Released under Toggle: nothing happens, the fader stays open.
  rig.manager.set_bindings(MuteBindings{{{B::Fader2Mute, ButtonBehaviour::Toggle}}});
  console->polls.push_back(Events{E::ButtonUp{B::Fader2Mute}});
  EXPECT_EQ(rig.tick_after(10ms), (std::vector<std::string>{"Event g: ButtonUp(Fader2Mute)"}));
  // The one command is the unmute from the press; the release added none.
  EXPECT_EQ(console->applied.size(), 1u);
  EXPECT_FALSE(console->state.fader_muted[1]);
}

TEST(DeviceManager, FailedButtonActionIsLoggedAndTheDeviceKept) {
  Rig rig({"g"});
  rig.tick();
  auto console = rig.console("g");
  // Hits the first command applied, the fader mute; the Cough command after it in the same poll
  // goes through.
  console->apply_failures.push_back(DeviceError::io("write failed"));
  console->polls.push_back(Events{E::ButtonDown{B::Fader1Mute}, E::ButtonDown{B::Cough}});

  // Set before the pass so that the warning gets through to the captured stderr. The filter is
  // global, so it is put back afterwards for the tests that follow.
  base::log::set_filter(base::log::Filter::parse("quorvel_hal=warn"));
  ::testing::internal::CaptureStderr();
  const std::vector<std::string> notices = rig.tick_after(10ms);
  const std::string err = ::testing::internal::GetCapturedStderr();
  base::log::set_filter(base::log::Filter());

  EXPECT_NE(err.find("quorvel_hal::manager"), std::string::npos) << err;
  EXPECT_NE(err.find("g: button action SetFaderMute { fader: A, muted: true } failed: "
                     "device I/O error: write failed"),
            std::string::npos)
      << err;
  // The failed action leaves no notice of its own; it shows in the log and in the absence of a
  // FaderMuteChanged.
  EXPECT_EQ(notices, (std::vector<std::string>{
                         "Event g: ButtonDown(Fader1Mute)",
                         "Event g: ButtonDown(Cough)",
                         "Event g: CoughMuteChanged { muted: true }",
                     }));
  EXPECT_NE(rig.manager.device("g"), nullptr);
  EXPECT_TRUE(console->open);
}

TEST(DeviceManager, ExecuteRunsOnTheOpenDevice) {
  Rig rig({"g"});
  rig.tick();
  auto console = rig.console("g");

  auto unknown = rig.manager.execute("nope", C{C::SetCoughMute{true}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "unknown device `nope`");
  EXPECT_TRUE(console->applied.empty());

  auto done = rig.manager.execute("g", C{C::SetVolume{VolumeChannel::Music, 12}});
  ASSERT_TRUE(done.has_value());
  // The events of a command go back to the caller. The pass at the end of this test is empty, so
  // they are not reported a second time.
  EXPECT_EQ(*done, (Events{E::VolumeChanged{VolumeChannel::Music, 12, ChangeOrigin::Software}}));
  EXPECT_EQ(rig.manager.device("g")->state().volumes.at(VolumeChannel::Music), 12);

  // Refusals and other failures leave the device open.
  auto refused = rig.manager.execute("g", C{C::SetMicGain{MicType::Jack, 73}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(DeviceError::Kind::InvalidValue));
  console->apply_failures.push_back(DeviceError::io("stall"));
  // An I/O error from execute is passed on unchanged and does not close the device, unlike the
  // same kind of error from a poll.
  EXPECT_EQ(rig.manager.execute("g", C{C::SetCoughMute{true}}).error(), DeviceError::io("stall"));
  EXPECT_NE(rig.manager.device("g"), nullptr);
  EXPECT_TRUE(rig.tick_after(10ms).empty());
}

TEST(DeviceManager, ExecuteMeetingADisconnectionHandsTheLastStateToTheNextPass) {
  Rig rig({"g"});
  rig.tick();
  auto console = rig.console("g");
  ASSERT_TRUE(rig.manager.execute("g", C{C::SetVolume{VolumeChannel::Chat, 3}}).has_value());
  // A copy taken before the loss; the console's own state may change once the unit is opened
  // again.
  const DeviceState last = console->state;

  console->apply_failures.push_back(DeviceError::disconnected());
  auto lost = rig.manager.execute("g", C{C::SetCoughMute{true}});
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), DeviceError::disconnected());
  // The device is dropped within execute itself, so a second command already meets an unknown id
  // before any pass has run.
  EXPECT_EQ(rig.manager.device("g"), nullptr);
  EXPECT_FALSE(console->open);
  EXPECT_EQ(rig.manager.execute("g", C{C::SetCoughMute{true}}).error().text(),
            "unknown device `g`");

  // The next pass reports the loss with the state, then reopens the listed unit when due.
  auto notices = rig.manager.tick(rig.now += 1s);
  // Execute told its caller about the error, but the notice with the last state waits for the next
  // pass. It then comes ahead of the reopening, which is due after the full second.
  EXPECT_EQ(lines(notices),
            (std::vector<std::string>{"Disconnected g: device disconnected", "Connected g GoXLR"}));
  EXPECT_EQ(notices[0].as<ManagerNotice::Disconnected>()->last_state, last);
  EXPECT_EQ(last.volumes.at(VolumeChannel::Chat), 3);
  // The stored loss is reported once and then forgotten.
  EXPECT_TRUE(rig.tick_after(10ms).empty());
}

TEST(DeviceManager, AFakeConsoleReadsItsPanel) {
  Rig rig({"g"});
  rig.tick();
  auto console = rig.console("g");
  // A poll entry can be a raw panel reading instead of ready events; the fake then derives the
  // events from the difference to its state.
  PanelReading r;
  r.pressed = {B::Cough};
  r.faders = {191, 191, 191, 191};
  console->polls.push_back(r);
  // The same fader positions with no button pressed, so the release of Cough is the one
  // difference.
  console->polls.push_back(PanelReading{{}, r.faders, {}});
  EXPECT_EQ(rig.tick_after(10ms), (std::vector<std::string>{
                                      "Event g: ButtonDown(Cough)",
                                      "Event g: CoughMuteChanged { muted: true }",
                                  }));
  // No bindings were set, so the manager's starting ones apply: Cough mutes on press and opens on
  // release.
  EXPECT_EQ(rig.tick_after(10ms), (std::vector<std::string>{
                                      "Event g: ButtonUp(Cough)",
                                      "Event g: CoughMuteChanged { muted: false }",
                                  }));
}

}  // namespace
}  // namespace quorvel::hal
