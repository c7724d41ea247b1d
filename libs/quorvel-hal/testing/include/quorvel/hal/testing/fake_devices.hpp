#pragma once
// Scripted stand-ins for a device family and its devices, for tests of the device manager and of
// its owners. No test framework is needed: a test keeps the shared scripts, drives the code under
// test and looks at what the fakes were asked and what state they hold.
//
//   auto backend = std::make_unique<FakeBackend>();
//   std::shared_ptr<FakeBackendScript> script = backend->script();
//   script->listing = {"unit-1"};
//   manager.add_backend(std::move(backend));
//   manager.tick(now);                                  // opens "unit-1"
//   script->consoles.at("unit-1")->polls.push_back(events);

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel/hal/apply.hpp"
#include "quorvel/hal/caps.hpp"
#include "quorvel/hal/commands.hpp"
#include "quorvel/hal/errors.hpp"
#include "quorvel/hal/events.hpp"
#include "quorvel/hal/manager.hpp"
#include "quorvel/hal/readings.hpp"
#include "quorvel/hal/state.hpp"

namespace quorvel::hal::testing {

// Events as one line of their diagnostic forms, "ButtonDown(Cough); MicFxChanged; ", so that a
// whole list compares (and shows) at once.
inline std::string events_text(const std::vector<DeviceEvent>& events) {
  std::string out;
  for (const DeviceEvent& e : events) out += diagnostic_text(e) + "; ";
  return out;
}

// One scripted poll: events (or an error) handed back as they are, or a panel reading that is
// compared with the console's state the way a real console's poll does.
using FakePoll = std::variant<DeviceResult<std::vector<DeviceEvent>>, PanelReading>;

// A console as the test sees it; it outlives the open device that serves it.
struct FakeConsole {
  DeviceInfo info;
  DeviceCaps caps;
  DeviceState state;
  // When a scripted panel reading is taken (the motors' travel runs on it).
  base::Instant now{};

  // Results of the next polls, front first; an empty queue polls no changes.
  std::deque<FakePoll> polls;
  // Failures of the next commands, front first; while empty, commands go to the state model.
  std::deque<DeviceError> apply_failures;
  // What the device reports about itself at its next poll.
  std::vector<std::string> warnings;

  // What the device was asked, in order (failed commands included).
  std::vector<DeviceCommand> applied;
  int poll_count = 0;
  int open_count = 0;
  bool open = false;

  static std::shared_ptr<FakeConsole> make(std::string id,
                                           DeviceModel model = DeviceModel::GoXlrFull) {
    auto console = std::make_shared<FakeConsole>();
    console->info = DeviceInfo{std::move(id), model,        "S-" + std::string(display_name(model)),
                               std::nullopt,  std::nullopt, BackendKind::Simulator};
    console->caps = DeviceCaps::for_model(model);
    console->state = initial_device_state(console->caps);
    return console;
  }
};

// An open fake console; destroying it closes the console.
class FakeDevice final : public HalDevice {
 public:
  explicit FakeDevice(std::shared_ptr<FakeConsole> console) : console_(std::move(console)) {
    console_->open = true;
    ++console_->open_count;
  }
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;
  ~FakeDevice() override { console_->open = false; }

  const DeviceInfo& info() const override { return console_->info; }
  const DeviceCaps& caps() const override { return console_->caps; }
  const DeviceState& state() const override { return console_->state; }

  DeviceResult<std::vector<DeviceEvent>> apply(const DeviceCommand& command) override {
    console_->applied.push_back(command);
    if (!console_->apply_failures.empty()) {
      DeviceError failure = std::move(console_->apply_failures.front());
      console_->apply_failures.pop_front();
      return std::unexpected(std::move(failure));
    }
    return apply_to_model(console_->state, command, console_->caps);
  }

  DeviceResult<std::vector<DeviceEvent>> poll() override {
    ++console_->poll_count;
    if (console_->polls.empty()) return std::vector<DeviceEvent>{};
    FakePoll next = std::move(console_->polls.front());
    console_->polls.pop_front();
    if (const auto* reading = std::get_if<PanelReading>(&next)) {
      return diff_reading(console_->state, *reading, console_->caps, console_->now);
    }
    return std::get<DeviceResult<std::vector<DeviceEvent>>>(std::move(next));
  }

  std::vector<std::string> take_warnings() override {
    return std::exchange(console_->warnings, {});
  }

 private:
  std::shared_ptr<FakeConsole> console_;
};

// A device family as the test sees it.
struct FakeBackendScript {
  // The ids every enumeration lists, in order (a test changes it between passes).
  std::vector<std::string> listing;
  // Failures of the next opens of an id, front first; while empty, the id opens.
  std::map<std::string, std::deque<DeviceError>, std::less<>> open_failures;
  // The consoles behind the ids. An id opened without one gets a GoXLR in its initial state; a
  // console stays here across closes and reopens.
  std::map<std::string, std::shared_ptr<FakeConsole>, std::less<>> consoles;

  int enumerations = 0;
  // Every open attempt, in order.
  std::vector<std::string> opens;

  // The console behind an id, made (as a GoXLR) when missing.
  std::shared_ptr<FakeConsole> console(std::string_view id,
                                       DeviceModel model = DeviceModel::GoXlrFull) {
    auto it = consoles.find(id);
    if (it == consoles.end())
      it = consoles.emplace(std::string(id), FakeConsole::make(std::string(id), model)).first;
    return it->second;
  }
};

class FakeBackend final : public DeviceBackend {
 public:
  explicit FakeBackend(
      std::shared_ptr<FakeBackendScript> script = std::make_shared<FakeBackendScript>())
      : script_(std::move(script)) {}

  const std::shared_ptr<FakeBackendScript>& script() const { return script_; }

  std::string_view name() const override { return "fake"; }

  std::vector<std::string> enumerate() override {
    ++script_->enumerations;
    return script_->listing;
  }

  DeviceResult<std::unique_ptr<HalDevice>> open(std::string_view id) override {
    script_->opens.emplace_back(id);
    auto failures = script_->open_failures.find(id);
    if (failures != script_->open_failures.end() && !failures->second.empty()) {
      DeviceError failure = std::move(failures->second.front());
      failures->second.pop_front();
      return std::unexpected(std::move(failure));
    }
    return std::make_unique<FakeDevice>(script_->console(id));
  }

 private:
  std::shared_ptr<FakeBackendScript> script_;
};

}  // namespace quorvel::hal::testing
