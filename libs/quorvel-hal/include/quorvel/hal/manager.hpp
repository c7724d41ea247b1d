#pragma once
// The device manager: the device-independent core of console control. It holds the backends
// (each lists and opens the devices of one family), the open devices, a back-off record for each
// device that failed to open, and the mute bindings that turn mute buttons into mute commands.
//
// One owner calls every operation from one thread; nothing here locks. The manager never reads a
// clock: the owner hands the current monotonic instant to tick().

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel/base/clock.hpp"
#include "quorvel/hal/bindings.hpp"
#include "quorvel/hal/caps.hpp"
#include "quorvel/hal/commands.hpp"
#include "quorvel/hal/errors.hpp"
#include "quorvel/hal/events.hpp"
#include "quorvel/hal/state.hpp"

namespace quorvel::hal {

// One open device. Destroying it closes the device.
class HalDevice {
 public:
  virtual ~HalDevice() = default;

  virtual const DeviceInfo& info() const = 0;
  virtual const DeviceCaps& caps() const = 0;
  virtual const DeviceState& state() const = 0;
  // Changes the device and its state model; the changes made, or the refusal or failure.
  virtual DeviceResult<std::vector<DeviceEvent>> apply(const DeviceCommand& command) = 0;
  // The changes seen on the device since the last poll. Called on every pass of the manager; the
  // device decides how often it really reads the hardware.
  virtual DeviceResult<std::vector<DeviceEvent>> poll() = 0;
  // What the device has to tell its owner since the last call (a write it keeps failing to
  // make, for instance), each once; the manager passes them on as Warning notices.
  virtual std::vector<std::string> take_warnings() { return {}; }
};

// The wait before the next attempt after `failures` failed attempts in a row: none before the
// first failure, `first` after it, doubling with each further failure, never more than `cap`.
std::chrono::milliseconds growing_delay(std::uint32_t failures, std::chrono::milliseconds first,
                                        std::chrono::milliseconds cap);

// A family of devices.
class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;

  // A short name ("goxlr").
  virtual std::string_view name() const = 0;
  // The ids of the devices the backend can see now, in its own order; empty when it cannot look.
  virtual std::vector<std::string> enumerate() = 0;
  // Opens a device, ready to poll.
  virtual DeviceResult<std::unique_ptr<HalDevice>> open(std::string_view id) = 0;
};

// The back-off of an id whose last open failed.
struct RetryState {
  base::Instant retry_at{};
  std::uint32_t failures = 0;

  friend bool operator==(const RetryState&, const RetryState&) = default;
};

// What one pass of the manager reports.
namespace notice {

// A device was opened and is now in the manager's devices.
struct Connected {
  DeviceInfo info;
  DeviceCaps caps;
  friend bool operator==(const Connected&, const Connected&) = default;
};
// An open device was closed and removed: its poll failed, or a command met its disconnection.
// `last_state` is the device's state model as it was when it was removed, so that the owner can
// keep the changes made just before the console went away.
struct Disconnected {
  std::string id;
  std::string reason;
  DeviceState last_state;
  friend bool operator==(const Disconnected&, const Disconnected&) = default;
};
// Opening a device failed; no new attempt before `retry_ms`.
struct Error {
  std::string id;
  std::string message;
  std::uint64_t retry_ms = 0;
  friend bool operator==(const Error&, const Error&) = default;
};
// Something an open device reports about itself (HalDevice::take_warnings).
struct Warning {
  std::string id;
  std::string message;
  friend bool operator==(const Warning&, const Warning&) = default;
};
// One change reported by an open device.
struct Event {
  std::string id;
  DeviceEvent event;
  friend bool operator==(const Event&, const Event&) = default;
};

}  // namespace notice

struct ManagerNotice {
  using Connected = notice::Connected;
  using Disconnected = notice::Disconnected;
  using Error = notice::Error;
  using Event = notice::Event;
  using Warning = notice::Warning;
  using Variant = std::variant<Connected, Disconnected, Error, Event, Warning>;

  Variant value;

  ManagerNotice() = default;
  template <class A>
  requires std::constructible_from<Variant, A> &&
      (!std::same_as<std::remove_cvref_t<A>, ManagerNotice>)ManagerNotice(A data)
      : value(std::move(data)) {}  // NOLINT(google-explicit-constructor)

  template <class A>
  const A* as() const noexcept {
    return std::get_if<A>(&value);
  }

  friend bool operator==(const ManagerNotice&, const ManagerNotice&) = default;
};

class DeviceManager {
 public:
  // Log lines of the manager are written under this module.
  static constexpr std::string_view log_module = "quorvel_hal::manager";
  static constexpr std::chrono::milliseconds enumeration_interval{1000};

  // No backends; the default mute bindings; the first pass enumerates.
  DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;
  DeviceManager(DeviceManager&&) = default;
  DeviceManager& operator=(DeviceManager&&) = default;
  ~DeviceManager();

  // Appends a backend; the next pass enumerates at once.
  void add_backend(std::unique_ptr<DeviceBackend> backend);

  // The open device with that id, or null.
  const HalDevice* device(std::string_view id) const;

  const MuteBindings& bindings() const { return bindings_; }
  // Takes effect at the next button event a pass handles.
  void set_bindings(MuteBindings bindings) { bindings_ = std::move(bindings); }

  // One pass: polls every open device (running their button actions), removes the devices whose
  // poll failed, and enumerates and opens when due. The notices in the order made.
  std::vector<ManagerNotice> tick(base::Instant now);

  // Runs one command on an open device: its changes, or the error. A device that reports its
  // disconnection is removed; the next pass reports it as Disconnected.
  DeviceResult<std::vector<DeviceEvent>> execute(std::string_view id, const DeviceCommand& command);

 private:
  void poll_devices(std::vector<ManagerNotice>& notices,
                    std::vector<std::pair<std::string, DeviceError>>& failed);
  bool enumeration_due(base::Instant now) const;
  void enumerate(base::Instant now, std::vector<ManagerNotice>& notices);
  // Removes and closes a device, keeping its last state in a Disconnected notice.
  notice::Disconnected remove_device(const std::string& id, const DeviceError& reason);

  std::vector<std::unique_ptr<DeviceBackend>> backends_;
  std::optional<base::Instant> last_enumeration_;
  std::map<std::string, std::unique_ptr<HalDevice>, std::less<>> devices_;
  std::map<std::string, RetryState, std::less<>> retries_;
  MuteBindings bindings_;
  // Devices that execute() removed, reported by the next pass.
  std::vector<notice::Disconnected> removed_by_execute_;
};

}  // namespace quorvel::hal
