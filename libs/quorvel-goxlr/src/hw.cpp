// The console back-end: enumeration, open, poll and apply.
#include "quorvel/goxlr/hw.hpp"

#include <fmt/format.h>

#include <set>

#include "quorvel/base/log.hpp"
#include "quorvel/goxlr/driver_loader.hpp"
#include "quorvel/goxlr/mapping.hpp"
#include "quorvel/hal/apply.hpp"
#include "quorvel/hal/diagnostic.hpp"
#include "quorvel/hal/driver_api.hpp"
#include "quorvel/hal/readings.hpp"

namespace quorvel::goxlr {

using hal::DeviceCommand;
using hal::DeviceError;
using hal::DeviceEvent;
using hal::DeviceResult;
using hal::DeviceState;

namespace {

constexpr std::uint16_t tc_helicon_vendor = 0x1220;
constexpr std::uint16_t goxlr_full_product = 0x8FE0;
constexpr std::uint16_t goxlr_mini_product = 0x8FE4;
// The shortest time between two microphone level reads in poll(); the line below does the same for
// the panel, which is also read at once when the unit has reported an input change.
constexpr auto level_interval = std::chrono::milliseconds(50);
constexpr auto panel_interval = std::chrono::milliseconds(100);

// This text is the key of units_ and the id that open() takes. Without an identifier it is built
// from the port position, so bus 1, address 7 gives "usb-1-7", and the id changes when the unit
// turns up at another address.
std::string device_id(const UnitAddress& a) {
  if (a.identifier) return *a.identifier;
  return fmt::format("usb-{}-{}", a.bus, a.address);
}

template <class T>
std::string diag(const T& value) {
  std::string out;
  hal::diagnostic::put(out, value);
  return out;
}

std::string diag_faders(const std::optional<std::array<std::uint8_t, 4>>& f) {
  return f ? diag(*f) : std::string("None");
}

// Log text for the four faders in order, for example "[None, Some(128), None, None]".
std::string diag_pending(const std::array<std::optional<std::uint8_t>, 4>& p) {
  std::string out = "[";
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (i > 0) out += ", ";
    out += p[i] ? fmt::format("Some({})", *p[i]) : std::string("None");
  }
  return out + "]";
}

}  // namespace

// ---- saved state -----------------------------------------------------------------------------

DeviceState restore_saved_state(const SavedConsole& saved, const hal::DeviceCaps& caps) {
  // The saved state is not copied over but replayed as commands on a fresh state for this model,
  // so each value passes the same checks as a user's command.
  DeviceState state = hal::initial_device_state(caps);
  const DeviceState& s = saved.state;
  // Each command runs on a copy that replaces the state only on success. A refused command
  // therefore costs just its own value: whatever it did to the copy is dropped, and the commands
  // after it still run.
  auto put = [&](DeviceCommand::Variant command) {
    DeviceState copy = state;
    if (hal::apply_to_model(copy, DeviceCommand{std::move(command)}, caps)) state = std::move(copy);
  };
  for (const auto& [channel, level] : s.volumes) put(DeviceCommand::SetVolume{channel, level});
  for (std::size_t f = 0; f < 4; ++f) {
    put(DeviceCommand::AssignFader{static_cast<hal::Fader>(f), s.fader_channels[f]});
  }
  for (std::size_t f = 0; f < 4; ++f) {
    put(DeviceCommand::SetFaderMute{static_cast<hal::Fader>(f), s.fader_muted[f]});
  }
  put(DeviceCommand::SetCoughMute{s.cough_muted});
  for (const auto& [type, db] : s.mic_gain_db) put(DeviceCommand::SetMicGain{type, db});
  // A saved condenser microphone comes back only together with the saved consent to phantom power;
  // without it the command is refused and the type stays as it was.
  put(DeviceCommand::SetMicType{s.mic_type, saved.phantom_power_confirmed});
  for (const auto& [knob, value] : s.encoders) put(DeviceCommand::SetEncoder{knob, value});
  for (const auto& [input, outputs] : s.routing) {
    // The loop goes over the outputs this model has, not over the saved set, so that routes saved
    // as off are switched off too and an output the model lacks is never asked for.
    for (hal::RouteOutput output : caps.route_outputs) {
      put(DeviceCommand::SetRoute{input, output, outputs.contains(output)});
    }
  }
  // An absent optional sends no command and leaves the initial value. The bypass comes after the
  // effect settings, so it is applied to a model that already holds them.
  if (s.mic_fx) put(DeviceCommand::SetMicFx{*s.mic_fx});
  if (s.mic_processing_bypassed) put(DeviceCommand::BypassMicProcessing{});
  if (s.voice_fx) put(DeviceCommand::SetVoiceFx{*s.voice_fx});
  if (s.lighting) put(DeviceCommand::SetLighting{*s.lighting});
  put(DeviceCommand::SetFaderMeter{s.fader_meter});
  put(DeviceCommand::SetAppLights{s.app_lights});
  // Pressed buttons and the microphone level are live readings that poll() fills in, not settings,
  // so a restored state starts without them.
  state.pressed.clear();
  state.mic_level.reset();
  return state;
}

// ---- the back-end ----------------------------------------------------------------------------

GoXlrBackend::GoXlrBackend(std::optional<SavedConsole> saved, BackendSeams seams)
    : saved_(std::move(saved)), seams_(std::move(seams)), shared_(std::make_shared<Shared>()) {
  // open() dereferences this pointer for each device, so a null clock has to be replaced here.
  if (seams_.clock == nullptr) seams_.clock = &base::real_clock();
}

GoXlrBackend::~GoXlrBackend() = default;

// Finds and loads the driver library on demand, then lists the units. The library is loaded once
// and kept. units_ is replaced only after a successful listing; each early return leaves it as the
// previous listing filled it.
std::vector<std::string> GoXlrBackend::enumerate() {
  if (disabled_) return {};
  // An empty locate function counts as "no driver installed". The load function is called without
  // such a check, so it must be set whenever a path can be found.
  const auto path = seams_.locate ? seams_.locate() : std::nullopt;
  if (!path) return {};
  if (!library_) {
    auto loaded = seams_.load(*path);
    if (!loaded) {
      // Loading is tried again on each call, but the error is logged only when the path differs
      // from the one that failed last, which keeps repeated enumeration from filling the log.
      if (failed_load_ != *path) {
        base::log::error(hw_log_module, "driver API library {} not loaded: {}", *path,
                         loaded.error().text);
        failed_load_ = *path;
      }
      return {};
    }
    library_ = std::move(*loaded);
  }
  auto units = library_->list_units();
  if (!units) {
    // An exception out of the driver library ends hardware support for this backend's lifetime:
    // disabled_ is never reset here. An ordinary error is only logged, and the next call lists
    // again.
    if (units.error().panicked) {
      const DeviceError error = DeviceError::driver(units.error().text);
      base::log::error(hw_log_module, "{}; GoXLR hardware support disabled for this session",
                       error.text());
      disabled_ = true;
    } else {
      base::log::warn(hw_log_module, "enumeration: {}", units.error().text);
    }
    return {};
  }
  units_.clear();
  std::vector<std::string> ids;
  for (const auto& unit : *units) {
    std::string id = device_id(unit);
    units_[id] = unit;
    ids.push_back(std::move(id));
  }
  return ids;
}

// The id must come from the last successful enumerate(). The steps are: open the unit, identify
// the model, read serial and versions, choose a starting state, write it all to the console. A
// return on the way destroys the unit through its owning pointer.
DeviceResult<std::unique_ptr<hal::HalDevice>> GoXlrBackend::open(std::string_view id) {
  const auto it = units_.find(std::string(id));
  if (it == units_.end() || !library_) {
    return std::unexpected(DeviceError::unknown_device(std::string(id)));
  }
  // The library gets the sending ends and the device the receiving ends. poll() reads both, and
  // takes the loss of the disconnect sender as a disconnect too.
  auto [disconnect_tx, disconnect_rx] = notice_channel<Disconnect>(4);
  auto [input_tx, input_rx] = notice_channel<InputChanged>(64);
  auto unit = library_->open(it->second, std::move(disconnect_tx), std::move(input_tx));
  if (!unit) return std::unexpected(DeviceError::driver(unit.error().text));

  auto props = (*unit)->properties();
  if (!props) return std::unexpected(DeviceError::io(props.error().text));
  hal::DeviceModel model{};
  // The model decides the capabilities, and through them which requests are sent later, so an
  // unknown product is refused here before any framed request of this function goes out.
  if (props->vendor_id == tc_helicon_vendor && props->product_id == goxlr_full_product) {
    model = hal::DeviceModel::GoXlrFull;
  } else if (props->vendor_id == tc_helicon_vendor && props->product_id == goxlr_mini_product) {
    model = hal::DeviceModel::GoXlrMini;
  } else {
    return std::unexpected(DeviceError::unsupported(fmt::format(
        "unknown TC-Helicon product {:04x}:{:04x}", props->vendor_id, props->product_id)));
  }

  // The serial request must succeed, unlike the firmware and driver queries further down, whose
  // failure only leaves their fields unset. An empty serial is accepted: the unit is then known by
  // its id, and its state is not kept when it closes.
  auto serial_answer = (*unit)->request(request::serial, {});
  if (!serial_answer) return std::unexpected(DeviceError::io(serial_answer.error().text));
  const auto serial_text = parse_serial(*serial_answer);
  if (!serial_text) {
    return std::unexpected(DeviceError::io("serial number answer too short"));
  }
  hal::DeviceInfo info;
  info.id = std::string(id);
  info.model = model;
  info.backend = hal::BackendKind::Hardware;
  if (!serial_text->empty()) info.serial = *serial_text;
  (*unit)->set_identifier(serial_text->empty() ? std::string(id) : *serial_text);

  // Both stay false when the firmware request fails or its answer cannot be parsed; the routing
  // and colour map bodies are then built with false.
  bool long_routing = false, large_map = false;
  if (auto fw = (*unit)->request(request::firmware, {})) {
    if (auto version = parse_firmware(*fw)) {
      info.firmware = version->text();
      long_routing = uses_long_routing(model, *version);
      large_map = uses_large_colour_map(model, *version);
    }
  }
  if (auto driver = (*unit)->driver_version()) {
    std::string text;
    for (std::size_t i = 0; i < driver->parts.size(); ++i) {
      // Joins the parts with dots and none in front: 5, 57, 1 becomes "5.57.1".
      text += (i == 0 ? "" : ".") + std::to_string(driver->parts[i]);
    }
    info.driver = std::move(text);
  }

  const hal::DeviceCaps caps = hal::DeviceCaps::for_model(model);
  // The saved state for this console: what it had when it was last closed in this session, else
  // the saved file's state when it names this console (or none).
  std::optional<SavedConsole> chosen;
  if (info.serial) {
    if (auto last = shared_->last_states.find(*info.serial); last != shared_->last_states.end()) {
      chosen = last->second;
    }
  }
  // The state from this session wins because it is newer than the saved file. A file that names a
  // serial fits only that console, so it is not used for a unit that reports no serial; a file
  // without one fits any console.
  if (!chosen && saved_ && (!saved_->serial || saved_->serial == info.serial)) chosen = saved_;
  DeviceState state = chosen ? restore_saved_state(*chosen, caps) : hal::initial_device_state(caps);
  state.pressed.clear();

  auto device = std::make_unique<GoXlrDevice>(
      std::move(info), std::move(*unit), std::move(disconnect_rx), std::move(input_rx),
      long_routing, large_map, std::move(state), *seams_.clock, shared_);
  device->set_saved_state_applied(chosen.has_value());
  // The device is handed out only once the console holds the model's state. If a write fails, the
  // device is destroyed here and its destructor still stores the state under the serial, so the
  // next open() starts from the same values.
  if (auto written = device->write_all(); !written) return std::unexpected(written.error());
  return std::unique_ptr<hal::HalDevice>(std::move(device));
}

// ---- one device ------------------------------------------------------------------------------

GoXlrDevice::GoXlrDevice(hal::DeviceInfo info, std::unique_ptr<UsbUnit> unit,
                         NoticeReceiver<Disconnect> disconnects,
                         NoticeReceiver<InputChanged> inputs, bool long_routing,
                         bool large_colour_map, DeviceState state, const base::Clock& clock,
                         std::shared_ptr<GoXlrBackend::Shared> shared)
    : info_(std::move(info)),
      caps_(hal::DeviceCaps::for_model(info_.model)),
      state_(std::move(state)),
      unit_(std::move(unit)),
      disconnects_(std::move(disconnects)),
      inputs_(std::move(inputs)),
      long_routing_(long_routing),
      large_colour_map_(large_colour_map),
      clock_(clock),
      shared_(std::move(shared)) {}

// The serial is the key of last_states, so a console without one leaves nothing behind. The map is
// owned jointly with the backend, which lets a device be destroyed after it.
GoXlrDevice::~GoXlrDevice() {
  // The state this console had when it closed is what it gets when it comes back.
  if (shared_ && info_.serial) {
    // The model holds a Condenser only when the user agreed to phantom power (the command checks
    // refuse it otherwise), so the consent goes with it.
    SavedConsole last;
    last.serial = info_.serial;
    last.state = state_;
    last.phantom_power_confirmed = state_.mic_type == hal::MicType::Condenser;
    last.state.pressed.clear();
    shared_->last_states[*info_.serial] = std::move(last);
  }
}

// The way to the unit for the device's requests: it turns a USB error into an I/O error and keeps
// only its text. The meaning of the answer's bytes is left to the caller.
DeviceResult<std::vector<std::uint8_t>> GoXlrDevice::send(std::uint32_t id,
                                                          std::span<const std::uint8_t> body) {
  auto answer = unit_->request(id, body);
  if (!answer) return std::unexpected(DeviceError::io(answer.error().text));
  return std::move(*answer);
}

// One round of reading: disconnects first, then the microphone level, then the panel, whose
// changes become events and update the model. Parts that failed earlier are written again in the
// same round.
DeviceResult<std::vector<DeviceEvent>> GoXlrDevice::poll() {
  const base::Instant now = clock_.now();
  // Checked before any request, so that a console that has gone is reported as disconnected and
  // not as a failed read.
  if (disconnects_.try_take() || disconnects_.senders_gone()) {
    return std::unexpected(DeviceError::disconnected());
  }
  // The queue is emptied in one go: ten waiting notices lead to one panel read, not ten.
  bool input = false;
  while (inputs_.try_take()) input = true;

  // A clock reading earlier than the last one counts as not due, so the subtraction never runs
  // backwards. The time is stored before the request, so a failing read also waits for the full
  // interval.
  if (!last_level_read_ ||
      (now >= *last_level_read_ && now - *last_level_read_ >= level_interval)) {
    last_level_read_ = now;
    auto level = send(request::mic_level, {});
    if (level && level->size() >= 2) {
      // The level is little-endian: bytes 0x34, 0x12 give 0x1234. A failed or short answer only
      // clears the level and the poll goes on, whereas a failed panel read below ends it with an
      // error.
      state_.mic_level = static_cast<std::uint16_t>((*level)[0] | (*level)[1] << 8);
    } else {
      state_.mic_level.reset();
    }
  }

  const bool due = input || !last_panel_read_ ||
                   (now >= *last_panel_read_ && now - *last_panel_read_ >= panel_interval);
  // This return also skips resend_due(), so a failed part whose time has come waits for the next
  // panel read.
  if (!due) return std::vector<DeviceEvent>{};
  last_panel_read_ = now;
  auto answer = send(request::panel, {});
  if (!answer) return std::unexpected(answer.error());
  const auto panel = parse_panel(*answer);
  if (!panel) return std::unexpected(DeviceError::io("panel answer too short"));

  hal::PanelReading reading{pressed_buttons(panel->pressed_mask), panel->faders, panel->encoders};
  // Must come before diff_reading(), while state_ still holds the previous reading to compare
  // with. Unchanged faders are not logged.
  if (!state_.last_raw_faders || *state_.last_raw_faders != reading.faders) {
    base::log::debug(hw_log_module, "raw faders {} (prev {}, motor_pending {}, channels {})",
                     diag(reading.faders), diag_faders(state_.last_raw_faders),
                     diag_pending(state_.motor_pending), diag(state_.fader_channels));
  }
  auto events = hal::diff_reading(state_, reading, caps_, now);
  // Right after the reading, so that the model holds where the user's hands left the faders and
  // a volume written again sends them nowhere.
  resend_due(now);
  for (const auto& event : events) {
    base::log::debug(hw_log_module, "event {}", hal::diagnostic_text(event));
    // The user has already turned the knob on the console, so only the effect value that belongs
    // to the new position is sent. A failure does not fail the poll: the events are still
    // returned, and the knob is queued to be written again, position and effect together.
    if (const auto* knob = std::get_if<DeviceEvent::EncoderChanged>(&event.value);
        knob != nullptr && caps_.voice_effects) {
      if (auto sent = write_knob_effect(knob->encoder, knob->value); !sent) {
        base::log::warn(hw_log_module, "knob {}: {}", hal::name_of(knob->encoder),
                        sent.error().text());
        part_failed({StatePart::Kind::Knob, static_cast<std::uint8_t>(index_of(knob->encoder))},
                    sent.error());
      }
    }
  }
  return events;
}

std::vector<std::string> GoXlrDevice::take_warnings() {
  // Moves the warnings out and leaves an empty list, so each one is delivered once.
  return std::exchange(warnings_, {});
}

// Lists the parts that still have to be written again, whether or not their time has come.
std::vector<StatePart> GoXlrDevice::resend_pending() const {
  std::vector<StatePart> parts;
  for (const auto& [part, pending] : pending_) parts.push_back(part);
  return parts;
}

// Queues a part to be written again or, if it is already queued, puts it off further. apply(),
// poll(), write_all() and resend_due() report their failures here.
void GoXlrDevice::part_failed(StatePart part, const DeviceError& error) {
  Pending& p = pending_[part];
  // The first failure creates the entry and raises the count to 1 before it is used, so failures -
  // 1 below cannot wrap: the delay is computed from 0 for the first failure, 1 for the second. The
  // count stops at its maximum instead of starting over.
  if (p.failures < UINT32_MAX) ++p.failures;
  p.due =
      clock_.now() + hal::growing_delay(p.failures - 1, resend_first_delay, resend_longest_delay);
  // One warning for a run of failures, once the count reaches resend_report_after. The flag goes
  // away with the entry when a write succeeds, so a later run can warn again.
  if (p.reported || p.failures < resend_report_after) return;
  p.reported = true;
  warnings_.push_back(fmt::format(
      "Console keeps refusing the {}: {} (tried again every {} s)", part_name(part), error.text(),
      std::chrono::duration_cast<std::chrono::seconds>(resend_longest_delay).count()));
}

// Writes each due part from the current model, not from the values that failed, so changes made
// since then are included. A success removes the entry; a failure keeps it with a later time.
void GoXlrDevice::resend_due(base::Instant now) {
  bool moved = false;
  for (auto it = pending_.begin(); it != pending_.end();) {
    // Copied because erase() below destroys the key. part_failed() looks up this same existing
    // key, so it adds no entry while the loop is running.
    const StatePart part = it->first;
    if (it->second.due > now) {
      ++it;
      continue;
    }
    if (auto r = write_part(part, state_); !r) {
      part_failed(part, r.error());
      ++it;
      continue;
    }
    // Only a level that reached the unit sets a motor going; a failed one moved nothing.
    moved =
        moved || part.kind == StatePart::Kind::Assignment || part.kind == StatePart::Kind::Volume;
    it = pending_.erase(it);
  }
  // Planned once after the loop, so that several levels written in one round lead to a single
  // plan.
  if (moved && caps_.motorized_faders) hal::plan_fader_motors(state_, now);
}

// Tries the command on a copy, writes the changed parts to the unit, and makes the copy the model
// only when each write succeeded. After an error the caller still sees the old state.
DeviceResult<std::vector<DeviceEvent>> GoXlrDevice::apply(const DeviceCommand& command) {
  DeviceState next = state_;
  auto events = hal::apply_to_model(next, command, caps_);
  if (!events) return std::unexpected(events.error());
  // A blackout changes the lights on the unit but not the model: the copy is dropped, so state_
  // keeps the colours that switching the blackout off writes again.
  if (const auto* b = std::get_if<DeviceCommand::Blackout>(&command.value)) {
    auto sent = blackout(b->on);
    if (!sent) {
      // Lights coming back are written again; lights going dark are left as they are.
      if (!b->on) {
        if (state_.lighting && caps_.rgb_lighting)
          part_failed({StatePart::Kind::ColourMap}, sent.error());
        part_failed({StatePart::Kind::ButtonLights}, sent.error());
      }
      return std::unexpected(sent.error());
    }
    return std::move(*events);
  }
  // No events means that the command changed nothing, so the unit gets no request.
  if (events->empty()) return std::move(*events);

  const std::vector<StatePart> parts = parts_of(command, *events, next);
  // Example: the parts are two assignments, channel states and button lights, and the second
  // assignment fails. Both assignments are queued to be written again from the old state; the last
  // two were never sent and need nothing.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (auto r = write_part(parts[i], next); !r) {
      // The parts sent so far, and the one that failed, may differ on the unit from the model,
      // which keeps its old state: they are written again from it.
      for (std::size_t j = 0; j <= i; ++j) part_failed(parts[j], r.error());
      return std::unexpected(r.error());
    }
  }
  if (caps_.motorized_faders &&
      (std::holds_alternative<DeviceCommand::SetVolume>(command.value) ||
       std::holds_alternative<DeviceCommand::AssignFader>(command.value))) {
    // Planned on the copy, so the motor plan becomes part of the model together with the new level
    // or assignment.
    hal::plan_fader_motors(next, clock_.now());
  }
  // The unit now holds these parts as the model does.
  for (const StatePart& part : parts) pending_.erase(part);
  state_ = std::move(next);
  return std::move(*events);
}

// Translates a command into the parts of the console it touches, in the order they are written. An
// empty list is valid: the model then changes without a request.
std::vector<StatePart> GoXlrDevice::parts_of(const DeviceCommand& command,
                                             const std::vector<DeviceEvent>& events,
                                             const DeviceState& next) const {
  using C = DeviceCommand;
  using K = StatePart::Kind;
  // write_part() and part_name() turn this number back into the enum with a plain cast, so
  // index_of() has to agree with the enumerators' values.
  auto item = [](auto e) { return static_cast<std::uint8_t>(index_of(e)); };
  const auto& v = command.value;
  if (const auto* c = std::get_if<C::SetVolume>(&v)) return {{K::Volume, item(c->channel)}};
  if (std::holds_alternative<C::AssignFader>(v)) {
    std::vector<StatePart> parts;
    // One command can reassign more than one fader, so the parts come from the events and not from
    // the fader named in the command. Channel states and button lights follow, as both are
    // computed from the whole state.
    for (const auto& e : events) {
      if (const auto* a = std::get_if<DeviceEvent::FaderAssigned>(&e.value)) {
        parts.push_back({K::Assignment, item(a->fader)});
      }
    }
    parts.push_back({K::ChannelStates});
    parts.push_back({K::ButtonLights});
    return parts;
  }
  if (std::holds_alternative<C::SetFaderMute>(v) || std::holds_alternative<C::SetCoughMute>(v)) {
    return {{K::ChannelStates}, {K::ButtonLights}};
  }
  if (std::holds_alternative<C::SetMicType>(v)) return {{K::MicInput}};
  if (const auto* c = std::get_if<C::SetMicGain>(&v)) {
    // Gain for a microphone type that is not in use is only kept in the model; selecting that type
    // later writes the microphone input from it.
    if (c->mic_type == next.mic_type) return {{K::MicInput}};
    return {};
  }
  if (const auto* c = std::get_if<C::SetEncoder>(&v)) return {{K::Knob, item(c->encoder)}};
  if (const auto* c = std::get_if<C::SetRoute>(&v)) return {{K::Routing, item(c->input)}};
  if (std::holds_alternative<C::BypassMicProcessing>(v) || std::holds_alternative<C::SetMicFx>(v)) {
    return {{K::MicFx}};
  }
  if (std::holds_alternative<C::SetLighting>(v)) return {{K::ColourMap}, {K::ButtonLights}};
  if (std::holds_alternative<C::SetFaderMeter>(v)) return {{K::FaderMeter}};
  if (std::holds_alternative<C::SetAppLights>(v)) return {{K::ButtonLights}};
  if (std::holds_alternative<C::SetVoiceFx>(v)) return {{K::VoiceFx}, {K::ButtonLights}};
  return {};
}

// Writes one part from the given state: apply() passes the new one that is not yet the model,
// resend_due() the current one. A part with no value in the state sends nothing and counts as
// success, which also takes it off the resend list.
DeviceResult<void> GoXlrDevice::write_part(StatePart part, const DeviceState& state) {
  using K = StatePart::Kind;
  switch (part.kind) {
    case K::Assignment: {
      const auto fader = static_cast<hal::Fader>(part.item);
      const hal::VolumeChannel channel = state.fader_channels[part.item];
      // The fader is chosen by the request id and the channel by the first body byte: fader index
      // 2 with channel index 5 is sent as fader_assignment + 2 with 5, 0, 0, 0.
      const std::uint8_t assign[4] = {static_cast<std::uint8_t>(index_of(channel)), 0, 0, 0};
      if (auto r = send(request::fader_assignment + index_of(fader), assign); !r) {
        return std::unexpected(r.error());
      }
      if (auto r = write_scribble(fader, channel); !r) return r;
      // An assignment also writes the channel's level. A channel without a stored level gets 0
      // here, while the Volume part below skips it.
      const auto level = state.volumes.find(channel);
      const std::uint8_t volume[1] = {level == state.volumes.end() ? std::uint8_t{0}
                                                                   : level->second};
      if (auto r = send(request::volume + index_of(channel), volume); !r) {
        return std::unexpected(r.error());
      }
      return {};
    }
    case K::Volume: {
      const auto channel = static_cast<hal::VolumeChannel>(part.item);
      const auto level = state.volumes.find(channel);
      if (level == state.volumes.end()) return {};
      const std::uint8_t body[1] = {level->second};
      if (auto r = send(request::volume + index_of(channel), body); !r) {
        return std::unexpected(r.error());
      }
      return {};
    }
    case K::ChannelStates:
      return write_channel_states(state);
    case K::MicInput:
      return write_mic_input(state);
    case K::Routing:
      return write_routing(state, static_cast<hal::RouteInput>(part.item));
    case K::MicFx:
      // The bypass takes precedence over stored effect settings, which stay in the model;
      // write_all() decides in the same order.
      if (state.mic_processing_bypassed) return write_mic_fx(hal::MicFx::bypass());
      if (state.mic_fx) return write_mic_fx(*state.mic_fx);
      return {};
    case K::Knob: {
      const auto knob = static_cast<hal::Knob>(part.item);
      const auto value = state.encoders.find(knob);
      if (value == state.encoders.end()) return {};
      // The signed value goes out as its two's complement byte, so -3 is sent as 253. The position
      // is written first, then the effect value derived from it.
      const std::uint8_t body[1] = {static_cast<std::uint8_t>(value->second)};
      if (auto r = send(request::knob + index_of(knob), body); !r) {
        return std::unexpected(r.error());
      }
      return send_knob_effect(knob, value->second, state);
    }
    case K::VoiceFx:
      return write_voice_fx(state);
    case K::ColourMap:
      if (state.lighting) return write_colour_map(*state.lighting);
      return {};
    case K::FaderMeter:
      return write_fader_meter(state.fader_meter);
    case K::ButtonLights:
      return write_button_lights(state);
  }
  return {};
}

// Names a part for the warning in part_failed(), so the text has to fit after "Console keeps
// refusing the".
std::string part_name(StatePart part) {
  using K = StatePart::Kind;
  switch (part.kind) {
    case K::Assignment:
      return fmt::format("fader {} assignment", hal::name_of(static_cast<hal::Fader>(part.item)));
    case K::Volume:
      return fmt::format("{} volume", hal::name_of(static_cast<hal::VolumeChannel>(part.item)));
    case K::ChannelStates:
      return "channel mutes";
    case K::MicInput:
      return "microphone type and gain";
    case K::Routing:
      return fmt::format("{} routing", hal::name_of(static_cast<hal::RouteInput>(part.item)));
    case K::MicFx:
      return "microphone processing";
    case K::Knob:
      return fmt::format("{} knob", hal::name_of(static_cast<hal::Knob>(part.item)));
    case K::VoiceFx:
      return "voice effects";
    case K::ColourMap:
      return "colours";
    case K::FaderMeter:
      return "fader lights";
    case K::ButtonLights:
      return "button lights";
  }
  return "state";
}

// Going dark writes a default colour map and zeroed button lights without touching state_; coming
// back writes both again from state_. If the colour map fails, the button lights are not tried.
DeviceResult<void> GoXlrDevice::blackout(bool on) {
  if (on) {
    if (caps_.rgb_lighting) {
      if (auto r = write_colour_map(hal::Lighting{}); !r) return r;
    }
    const std::array<std::uint8_t, 24> dark{};
    if (auto r = send(request::button_lights, dark); !r) return std::unexpected(r.error());
    return {};
  }
  if (state_.lighting && caps_.rgb_lighting) {
    if (auto r = write_colour_map(*state_.lighting); !r) return r;
  }
  return write_button_lights(state_);
}

// ---- writes ----------------------------------------------------------------------------------

DeviceResult<void> GoXlrDevice::write_all() {
  // Brings a newly opened console to the model's state. The first error ends it and fails open(),
  // with the fader lights as the one exception.
  for (std::size_t f = 0; f < 4; ++f) {
    const std::uint8_t body[4] = {static_cast<std::uint8_t>(index_of(state_.fader_channels[f])), 0,
                                  0, 0};
    if (auto r = send(request::fader_assignment + static_cast<std::uint32_t>(f), body); !r) {
      return std::unexpected(r.error());
    }
  }
  // Goes by the stored levels and not by the faders, so channels that are on no fader get their
  // level too.
  for (const auto& [channel, level] : state_.volumes) {
    const std::uint8_t body[1] = {level};
    if (auto r = send(request::volume + index_of(channel), body); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = write_channel_states(state_); !r) return r;
  if (auto r = write_mic_input(state_); !r) return r;
  // Goes by the model's inputs and not by the routing map, so an input without an entry is written
  // with no outputs instead of keeping what the console had.
  for (hal::RouteInput input : caps_.route_inputs) {
    if (auto r = write_routing(state_, input); !r) return r;
  }
  if (state_.mic_processing_bypassed) {
    if (auto r = write_mic_fx(hal::MicFx::bypass()); !r) return r;
  } else if (state_.mic_fx) {
    if (auto r = write_mic_fx(*state_.mic_fx); !r) return r;
  }
  if (caps_.voice_effects) {
    // Only the knob positions are sent one by one; the effect parameters follow in a single
    // request from write_voice_fx().
    for (const auto& [knob, value] : state_.encoders) {
      const std::uint8_t body[1] = {static_cast<std::uint8_t>(value)};
      if (auto r = send(request::knob + index_of(knob), body); !r) {
        return std::unexpected(r.error());
      }
    }
    if (auto r = write_voice_fx(state_); !r) return r;
  }
  for (std::size_t f = 0; f < 4; ++f) {
    if (auto r = write_scribble(static_cast<hal::Fader>(f), state_.fader_channels[f]); !r) return r;
  }
  if (state_.lighting && caps_.rgb_lighting) {
    if (auto r = write_colour_map(*state_.lighting); !r) return r;
  }
  // A console that refuses this request can still be used: the failure is logged and queued, and
  // poll() tries it again later.
  if (auto r = write_fader_meter(state_.fader_meter); !r) {
    base::log::warn(hw_log_module, "fader lights: {}", r.error().text());
    part_failed({StatePart::Kind::FaderMeter}, r.error());
  }
  if (auto r = write_button_lights(state_); !r) return r;
  if (caps_.motorized_faders) hal::plan_fader_motors(state_, clock_.now());
  return {};
}

// Sends only the channels whose mute differs from what the unit last confirmed. Nothing is
// recorded on a new device, so the first call sends each channel in the map. After a failure the
// channels confirmed so far stay recorded, and the next call skips them unless they have changed.
DeviceResult<void> GoXlrDevice::write_channel_states(const DeviceState& state) {
  for (const auto& [channel, muted] : channel_mute_map(state)) {
    const auto sent = sent_channel_states_.find(channel);
    if (sent != sent_channel_states_.end() && sent->second == muted) continue;
    const std::uint8_t body[1] = {static_cast<std::uint8_t>(muted ? 1 : 0)};
    if (auto r = send(request::channel_state + index_of(channel), body); !r) {
      // The request may have reached the unit before its answer was lost: what it holds is not
      // known, so the next write sends the channel whatever it holds.
      sent_channel_states_.erase(channel);
      return std::unexpected(r.error());
    }
    sent_channel_states_[channel] = muted;
  }
  return {};
}

DeviceResult<void> GoXlrDevice::write_button_lights(const DeviceState& state) {
  const auto body = button_lights_body(state);
  if (auto r = send(request::button_lights, body); !r) return std::unexpected(r.error());
  return {};
}

// An input's outputs are split over two requests. If the second fails, the unit holds only the
// first half, so a resend writes both again. An input missing from the map is treated as having no
// outputs.
DeviceResult<void> GoXlrDevice::write_routing(const DeviceState& state, hal::RouteInput input) {
  const auto it = state.routing.find(input);
  const auto [first, second] = routing_bodies(
      it == state.routing.end() ? std::set<hal::RouteOutput>{} : it->second, long_routing_);
  const auto [first_id, second_id] = routing_ids(input);
  if (auto r = send(first_id, first); !r) return std::unexpected(r.error());
  if (auto r = send(second_id, second); !r) return std::unexpected(r.error());
  return {};
}

DeviceResult<void> GoXlrDevice::write_mic_input(const DeviceState& state) {
  const auto entries = mic_input_entries(state);
  if (auto r = send(request::mic_params, param_body(entries)); !r)
    return std::unexpected(r.error());
  return {};
}

// The settings are spread over two parameter groups with a request each. An error in the second
// leaves the first already changed on the unit, so the two are always written as a pair.
DeviceResult<void> GoXlrDevice::write_mic_fx(const hal::MicFx& fx) {
  if (auto r = send(request::mic_params, param_body(mic_fx_mic_entries(fx, caps_.model))); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = send(request::effect_params, param_body(mic_fx_effect_entries(fx, caps_.model)));
      !r) {
    return std::unexpected(r.error());
  }
  return {};
}

DeviceResult<void> GoXlrDevice::write_voice_fx(const DeviceState& state) {
  if (auto r = send(request::effect_params, param_body(voice_fx_entries(state))); !r) {
    return std::unexpected(r.error());
  }
  return {};
}

// For a knob turned by hand: it uses the current model and sends the effect without the position.
DeviceResult<void> GoXlrDevice::write_knob_effect(hal::Knob knob, std::int8_t value) {
  return send_knob_effect(knob, value, state_);
}

DeviceResult<void> GoXlrDevice::send_knob_effect(hal::Knob knob, std::int8_t value,
                                                 const DeviceState& state) {
  // Success without a request on models that lack voice effects, so write_part() can call this for
  // any knob.
  if (!caps_.voice_effects) return {};
  const ParamEntry entry =
      int_entry(knob_effect_key(knob), knob_effect_value(knob, value, gender_range_of(state)));
  if (auto r = send(request::effect_params, param_body(std::span(&entry, 1))); !r) {
    return std::unexpected(r.error());
  }
  return {};
}

DeviceResult<void> GoXlrDevice::write_colour_map(const hal::Lighting& lighting) {
  // The size of the map was settled in open() from the model and firmware version and stays the
  // same while the device is open.
  if (auto r = send(request::colour_map, colour_map_body(lighting, large_colour_map_)); !r) {
    return std::unexpected(r.error());
  }
  return {};
}

DeviceResult<void> GoXlrDevice::write_scribble(hal::Fader fader, hal::VolumeChannel channel) {
  if (!caps_.scribble_strips) return {};
  const auto body = scribble_body(render_label(scribble_label(channel)));
  if (auto r = send(request::scribble + index_of(fader), body); !r) {
    return std::unexpected(r.error());
  }
  return {};
}

// Each fader gets its own request. An error stops at that fader, and a resend starts again with
// the first, so the same setting may be sent twice.
DeviceResult<void> GoXlrDevice::write_fader_meter(bool on) {
  for (std::uint32_t f = 0; f < 4; ++f) {
    const std::uint8_t body[2] = {1, static_cast<std::uint8_t>(on ? 1 : 0)};
    if (auto r = send(request::fader_display + f, body); !r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace quorvel::goxlr

namespace quorvel::goxlr {

BackendSeams system_backend_seams() {
  // The values are given by position: find the library, load it, tell the time. Tests or other
  // callers can pass their own set to the backend instead.
  return {[] { return hal::locate_driver_api(); },
          [](const std::string& path) { return load_driver_library(path); }, &base::real_clock()};
}

}  // namespace quorvel::goxlr
