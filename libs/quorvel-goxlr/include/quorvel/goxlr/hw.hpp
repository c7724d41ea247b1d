#pragma once
// The console back-end: GoXlrBackend lists and opens GoXLR and GoXLR Mini units through the USB
// protocol library, and every open unit is a GoXlrDevice that owns its state model, applies
// commands to the model and the unit, and polls the panel. Only the device manager calls them, on
// one thread. Log lines go under "quorvel_goxlr::hw".
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/clock.hpp"
#include "quorvel/goxlr/usb.hpp"
#include "quorvel/hal/manager.hpp"
#include "quorvel/hal/state.hpp"

namespace quorvel::goxlr {

inline constexpr std::string_view hw_log_module = "quorvel_goxlr::hw";

// A state to put on a console when it opens (the content of "state.json"): applied only to the
// console whose serial it names (a state without a serial to any), field by field through the
// command checks; a saved "Condenser" only with the consent it was saved with.
using SavedConsole = hal::SavedState;

// Applies a saved state to the initial state of `caps` field by field; a field the checks refuse
// keeps its initial value.
hal::DeviceState restore_saved_state(const SavedConsole& saved, const hal::DeviceCaps& caps);

// Where the back-end finds the library: the lookup and the loader of the vendor API at a path.
struct BackendSeams {
  std::function<std::optional<std::string>()> locate;
  std::function<UsbResult<std::shared_ptr<UsbLibrary>>(const std::string& path)> load;
  const base::Clock* clock = nullptr;
};
// The system's: locate_driver_api and the platform's loader, the real clock.
BackendSeams system_backend_seams();

class GoXlrDevice;

class GoXlrBackend final : public hal::DeviceBackend {
 public:
  explicit GoXlrBackend(std::optional<SavedConsole> saved,
                        BackendSeams seams = system_backend_seams());
  ~GoXlrBackend() override;

  std::string_view name() const override { return "goxlr"; }
  std::vector<std::string> enumerate() override;
  hal::DeviceResult<std::unique_ptr<hal::HalDevice>> open(std::string_view id) override;

  bool disabled() const { return disabled_; }

  // Shared with the open devices: a closed device leaves its last state here for its serial.
  struct Shared {
    std::map<std::string, SavedConsole> last_states;
  };

 private:
  std::optional<SavedConsole> saved_;
  BackendSeams seams_;
  std::shared_ptr<UsbLibrary> library_;
  std::optional<std::string> failed_load_;  // the path whose loading failed (logged once)
  std::map<std::string, UnitAddress> units_;
  bool disabled_ = false;
  std::shared_ptr<Shared> shared_;
};

class GoXlrDevice final : public hal::HalDevice {
 public:
  GoXlrDevice(hal::DeviceInfo info, std::unique_ptr<UsbUnit> unit,
              NoticeReceiver<Disconnect> disconnects, NoticeReceiver<InputChanged> inputs,
              bool long_routing, bool large_colour_map, hal::DeviceState state,
              const base::Clock& clock, std::shared_ptr<GoXlrBackend::Shared> shared);
  ~GoXlrDevice() override;

  const hal::DeviceInfo& info() const override { return info_; }
  const hal::DeviceCaps& caps() const override { return caps_; }
  const hal::DeviceState& state() const override { return state_; }
  hal::DeviceResult<std::vector<hal::DeviceEvent>> apply(
      const hal::DeviceCommand& command) override;
  hal::DeviceResult<std::vector<hal::DeviceEvent>> poll() override;

  // Whether the open put a saved state on the unit (rather than the initial state).
  bool saved_state_applied() const { return saved_state_applied_; }
  void set_saved_state_applied(bool applied) { saved_state_applied_ = applied; }
  bool long_routing() const { return long_routing_; }
  bool large_colour_map() const { return large_colour_map_; }
  // A failed request in apply() left the unit behind the model; the next poll writes it all.
  bool rewrite_pending() const { return rewrite_pending_; }

  // The writes; each stops at its first failed request.
  hal::DeviceResult<void> write_all();
  hal::DeviceResult<void> write_channel_states(const hal::DeviceState& state);
  hal::DeviceResult<void> write_button_lights(const hal::DeviceState& state);
  hal::DeviceResult<void> write_routing(const hal::DeviceState& state, hal::RouteInput input);
  hal::DeviceResult<void> write_mic_input(const hal::DeviceState& state);
  hal::DeviceResult<void> write_mic_fx(const hal::MicFx& fx);
  hal::DeviceResult<void> write_voice_fx(const hal::DeviceState& state);
  hal::DeviceResult<void> write_knob_effect(hal::Knob knob, std::int8_t value);
  hal::DeviceResult<void> write_colour_map(const hal::Lighting& lighting);
  hal::DeviceResult<void> write_scribble(hal::Fader fader, hal::VolumeChannel channel);
  hal::DeviceResult<void> write_fader_meter(bool on);

 private:
  hal::DeviceResult<std::vector<std::uint8_t>> send(std::uint32_t id,
                                                    std::span<const std::uint8_t> body);
  hal::DeviceResult<void> send_command(const hal::DeviceCommand& command,
                                       const std::vector<hal::DeviceEvent>& events,
                                       hal::DeviceState& next);
  hal::DeviceResult<void> blackout(bool on);

  hal::DeviceInfo info_;
  hal::DeviceCaps caps_;
  hal::DeviceState state_;
  std::unique_ptr<UsbUnit> unit_;
  NoticeReceiver<Disconnect> disconnects_;
  NoticeReceiver<InputChanged> inputs_;
  std::optional<base::Instant> last_panel_read_;
  std::optional<base::Instant> last_level_read_;
  std::map<hal::VolumeChannel, bool> sent_channel_states_;
  bool long_routing_ = false;
  bool large_colour_map_ = false;
  bool saved_state_applied_ = false;
  bool rewrite_pending_ = false;
  const base::Clock& clock_;
  std::shared_ptr<GoXlrBackend::Shared> shared_;
};

}  // namespace quorvel::goxlr
