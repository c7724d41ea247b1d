/*
 * Keeps the open devices by id and turns what they report into a list of notices for the caller.
 * Each tick polls the open devices, applies the mute commands that button events call for, drops
 * devices whose poll failed, and then looks for new devices when an enumeration is due. Ids that
 * fail to open are held in a retry table with growing delays. Commands from outside go through
 * execute, which may drop a device between ticks; its Disconnected notice then waits for the next
 * tick.
 */
#include "quorvel/hal/manager.hpp"

#include <algorithm>
#include <utility>

#include "quorvel/base/log.hpp"

namespace quorvel::hal {

namespace {

// 500 ms after the first failed open, doubling to 5 s.
std::chrono::milliseconds retry_delay(std::uint32_t failures) {
  // Failures 1, 2, 3 and 4 give 500, 1000, 2000 and 4000 ms; the fifth would give 8000 and is cut
  // to 5000.
  return growing_delay(failures, std::chrono::milliseconds(500), std::chrono::seconds(5));
}

// The mute button of fader A..D, or none.
std::optional<Fader> fader_of_mute_button(PanelButton b) {
  switch (b) {
    case PanelButton::Fader1Mute:
      return Fader::A;
    case PanelButton::Fader2Mute:
      return Fader::B;
    case PanelButton::Fader3Mute:
      return Fader::C;
    case PanelButton::Fader4Mute:
      return Fader::D;
    default:
      return std::nullopt;
  }
}

// The command a press or release makes under the bindings. Only the four fader mutes and Cough
// act; a behaviour bound to any other button is kept but never acts.
std::optional<DeviceCommand> button_action(const DeviceEvent& event, const DeviceState& state,
                                           const MuteBindings& bindings) {
  PanelButton button{};
  bool pressed = false;
  if (const auto* down = event.as<event::ButtonDown>()) {
    button = down->button;
    pressed = true;
  } else if (const auto* up = event.as<event::ButtonUp>()) {
    button = up->button;
  } else {
    return std::nullopt;
  }
  const std::optional<ButtonBehaviour> behaviour = bindings.behaviour_of(button);
  if (!behaviour) return std::nullopt;
  const std::optional<Fader> fader = fader_of_mute_button(button);
  // Cough is the one acting button without a fader, so from here on an empty fader means Cough.
  if (!fader && button != PanelButton::Cough) return std::nullopt;

  // The Fader value doubles as the index into fader_muted. Only Toggle uses the current state; the
  // push behaviours set the mute from the button alone.
  const bool currently_muted =
      fader ? state.fader_muted[static_cast<std::size_t>(*fader)] : state.cough_muted;
  bool muted = false;
  switch (*behaviour) {
    case ButtonBehaviour::Toggle:
      // Toggle acts on the press only; acting on the release as well would undo it at once.
      if (!pressed) return std::nullopt;
      muted = !currently_muted;
      break;
    case ButtonBehaviour::PushToTalk:
      // Press unmutes and release mutes; PushToMute below is the exact reverse.
      muted = !pressed;
      break;
    case ButtonBehaviour::PushToMute:
      muted = pressed;
      break;
  }
  if (fader) return DeviceCommand{DeviceCommand::SetFaderMute{*fader, muted}};
  return DeviceCommand{DeviceCommand::SetCoughMute{muted}};
}

}  // namespace

// Doubles the first delay once for each failure after the first, up to the cap. Zero failures give
// no delay. The loop also stops once the cap is reached, so a huge failure count neither overflows
// the delay nor runs long.
std::chrono::milliseconds growing_delay(std::uint32_t failures, std::chrono::milliseconds first,
                                        std::chrono::milliseconds cap) {
  if (failures == 0) return std::chrono::milliseconds::zero();
  std::chrono::milliseconds delay = first;
  for (std::uint32_t n = 1; n < failures && delay < cap; ++n) delay *= 2;
  return std::min(delay, cap);
}

DeviceManager::DeviceManager() : bindings_(default_mute_bindings()) {}

DeviceManager::~DeviceManager() = default;

void DeviceManager::add_backend(std::unique_ptr<DeviceBackend> backend) {
  backends_.push_back(std::move(backend));
  // Forgetting the last enumeration makes the next tick enumerate at once, so the new backend's
  // devices need not wait for the interval.
  last_enumeration_.reset();
}

// The pointer is owned by the manager and dangles once tick or execute removes the device, so look
// it up again rather than keep it.
const HalDevice* DeviceManager::device(std::string_view id) const {
  auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : it->second.get();
}

// Runs one pass and returns its notices in the order they happened. Removal comes before
// enumeration, so a device lost in this pass can be opened again in the same pass if its backend
// still lists it and an enumeration is due.
std::vector<ManagerNotice> DeviceManager::tick(base::Instant now) {
  std::vector<ManagerNotice> notices;
  // Failed polls are collected and removed afterwards, because poll_devices is iterating over
  // devices_ and erasing the current entry would invalidate its iterator.
  std::vector<std::pair<std::string, DeviceError>> failed;
  poll_devices(notices, failed);

  // Devices that a command found disconnected since the last pass come first: they went before
  // any of this pass's polls failed.
  for (notice::Disconnected& gone : removed_by_execute_) notices.emplace_back(std::move(gone));
  removed_by_execute_.clear();
  for (const auto& [id, error] : failed) notices.emplace_back(remove_device(id, error));

  if (enumeration_due(now)) enumerate(now, notices);
  return notices;
}

void DeviceManager::poll_devices(std::vector<ManagerNotice>& notices,
                                 std::vector<std::pair<std::string, DeviceError>>& failed) {
  for (auto& [id, device] : devices_) {
    DeviceResult<std::vector<DeviceEvent>> polled = device->poll();
    // Warnings are taken before the poll result is checked, so a device that has just failed still
    // gets its last warnings reported.
    for (std::string& warning : device->take_warnings()) {
      notices.emplace_back(notice::Warning{id, std::move(warning)});
    }
    if (!polled) {
      failed.emplace_back(id, std::move(polled.error()));
      continue;
    }
    for (const DeviceEvent& event : *polled) {
      // The state is read per event, so it holds the actions of the earlier events of this poll.
      std::optional<DeviceCommand> action = button_action(event, device->state(), bindings_);
      // The button event goes out before the changes it causes, so a listener sees the press first
      // and the mute second.
      notices.emplace_back(notice::Event{id, event});
      if (!action) continue;
      DeviceResult<std::vector<DeviceEvent>> applied = device->apply(*action);
      // A failed button action is only logged. The device stays in devices_ whatever the error;
      // removal is left to a failed poll or to execute.
      if (!applied) {
        base::log::warn(log_module, "{}: button action {} failed: {}", id, diagnostic_text(*action),
                        applied.error().text());
        continue;
      }
      for (const DeviceEvent& change : *applied) notices.emplace_back(notice::Event{id, change});
    }
  }
}

bool DeviceManager::enumeration_due(base::Instant now) const {
  if (!last_enumeration_) return true;
  // A clock that reads earlier than the last enumeration counts as no time passed.
  const base::Duration elapsed = std::max(now - *last_enumeration_, base::Duration::zero());
  if (elapsed >= enumeration_interval) return true;
  // A retry that has come due brings the enumeration forward, since retry delays can be shorter
  // than the interval.
  return std::any_of(retries_.begin(), retries_.end(),
                     [&](const auto& entry) { return entry.second.retry_at <= now; });
}

void DeviceManager::enumerate(base::Instant now, std::vector<ManagerNotice>& notices) {
  last_enumeration_ = now;
  for (const std::unique_ptr<DeviceBackend>& backend : backends_) {
    for (const std::string& id : backend->enumerate()) {
      // Skips devices that are already open. It also means that when two backends list the same
      // id, the one added first gets it.
      if (devices_.contains(id)) continue;
      auto retry = retries_.find(id);
      // Other ids may have caused this enumeration, so each id still has to wait out its own
      // delay.
      if (retry != retries_.end() && retry->second.retry_at > now) continue;

      DeviceResult<std::unique_ptr<HalDevice>> opened = backend->open(id);
      if (opened) {
        // A successful open clears the failure count; if the device fails to open later, its
        // delays start again at 500 ms.
        if (retry != retries_.end()) retries_.erase(retry);
        const HalDevice& device = **opened;
        // The notice is built while opened still owns the device; after the move on the next line
        // that pointer is null.
        notices.emplace_back(notice::Connected{device.info(), device.caps()});
        devices_.emplace(id, std::move(*opened));
        continue;
      }
      if (retry == retries_.end()) retry = retries_.emplace(id, RetryState{now, 0}).first;
      RetryState& state = retry->second;
      // The count stops at its maximum, because wrapping to 0 would make the delay zero.
      if (state.failures < UINT32_MAX) ++state.failures;
      const std::chrono::milliseconds delay = retry_delay(state.failures);
      state.retry_at = now + delay;
      notices.emplace_back(
          notice::Error{id, opened.error().text(), static_cast<std::uint64_t>(delay.count())});
    }
  }
}

// Sends a command to one open device and returns its result unchanged. When the error is
// Disconnected the device is also removed, and the caller gets the error now and the notice at the
// next tick. Other errors leave the device open.
DeviceResult<std::vector<DeviceEvent>> DeviceManager::execute(std::string_view id,
                                                              const DeviceCommand& command) {
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::unexpected(DeviceError::unknown_device(std::string(id)));
  DeviceResult<std::vector<DeviceEvent>> result = it->second->apply(command);
  if (!result && result.error().is(DeviceError::Kind::Disconnected)) {
    removed_by_execute_.push_back(remove_device(it->first, result.error()));
  }
  return result;
}

// The id must be in devices_, as the lookup is not checked. It may be a reference to the map's own
// key, as execute passes it->first, so it must not be read after the erase.
notice::Disconnected DeviceManager::remove_device(const std::string& id,
                                                  const DeviceError& reason) {
  auto it = devices_.find(id);
  // The last state is copied into the notice, since the device that holds it is destroyed next.
  notice::Disconnected gone{id, reason.text(), it->second->state()};
  devices_.erase(it);  // closes the device
  return gone;
}

}  // namespace quorvel::hal
