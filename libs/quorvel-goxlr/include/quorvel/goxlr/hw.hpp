#pragma once
// The console back-end: GoXlrBackend lists and opens GoXLR and GoXLR Mini units through the USB
// protocol library, and every open unit is a GoXlrDevice that owns its state model, applies
// commands to the model and the unit, and polls the panel. Only the device manager calls them, on
// one thread. Log lines go under "quorvel_goxlr::hw".
#include <chrono>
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

// A part of the console's state that one write puts on the unit. When a request of it fails, the
// unit may hold something else than the model; the part is then written again from the model.
struct StatePart {
  enum class Kind : std::uint8_t {
    Assignment,     // item: the fader (its channel, scribble and that channel's volume)
    Volume,         // item: the channel
    ChannelStates,  // the mutes
    MicInput,
    Routing,  // item: the routing input
    MicFx,
    Knob,  // item: the knob (its value and its effect value)
    VoiceFx,
    ColourMap,
    FaderMeter,
    ButtonLights,
  };
  Kind kind{};
  std::uint8_t item = 0;
  friend auto operator<=>(const StatePart&, const StatePart&) = default;
};
// How the part is named to the user ("button lights", "Music volume").
std::string part_name(StatePart part);

// A part whose write failed is written again at the first panel reading after a growing delay:
// none after the first failure, then 100 ms, doubling up to 5 s, until it goes through. After
// `resend_report_after` failures in a row it is reported once (GoXlrDevice::take_warnings).
inline constexpr std::chrono::milliseconds resend_first_delay{100};
inline constexpr std::chrono::milliseconds resend_longest_delay{5000};
inline constexpr std::uint32_t resend_report_after = 5;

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
  std::vector<std::string> take_warnings() override;

  // Whether the open put a saved state on the unit (rather than the initial state).
  bool saved_state_applied() const { return saved_state_applied_; }
  void set_saved_state_applied(bool applied) { saved_state_applied_ = applied; }
  bool long_routing() const { return long_routing_; }
  bool large_colour_map() const { return large_colour_map_; }
  // Parts of the state that a failed request left to be written again (from the model).
  std::vector<StatePart> resend_pending() const;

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
  // The parts a command writes, in the order they are sent.
  std::vector<StatePart> parts_of(const hal::DeviceCommand& command,
                                  const std::vector<hal::DeviceEvent>& events,
                                  const hal::DeviceState& next) const;
  hal::DeviceResult<void> write_part(StatePart part, const hal::DeviceState& state);
  hal::DeviceResult<void> send_knob_effect(hal::Knob knob, std::int8_t value,
                                           const hal::DeviceState& state);
  hal::DeviceResult<void> blackout(bool on);
  // A write of `part` failed: it is due again after the growing delay; reported once.
  void part_failed(StatePart part, const hal::DeviceError& error);
  // Writes the parts that are due again; each on its own, so one that keeps failing holds back
  // none of the others.
  void resend_due(base::Instant now);

  struct Pending {
    std::uint32_t failures = 0;
    base::Instant due{};
    bool reported = false;
  };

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
  std::map<StatePart, Pending> pending_;
  std::vector<std::string> warnings_;
  const base::Clock& clock_;
  std::shared_ptr<GoXlrBackend::Shared> shared_;
};

}  // namespace quorvel::goxlr
