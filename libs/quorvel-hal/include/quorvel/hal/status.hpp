#pragma once
// GoXlrStatus: the console worker's published status, answered compactly by the page command
// "goxlr_status" as {"enabled", "driver_api", "connected", "info", "caps", "state", "assumed",
// "error", "log", "bindings"} in that order, every key present (null where there is no record).

#include <optional>
#include <string>
#include <vector>

#include "quorvel/base/json_fwd.hpp"
#include "quorvel/hal/bindings.hpp"
#include "quorvel/hal/caps.hpp"
#include "quorvel/hal/state.hpp"

namespace quorvel::hal {

struct GoXlrStatus {
  bool enabled = false;
  // Whether the console driver's library file was found at start.
  bool driver_api = false;
  bool connected = false;
  std::optional<DeviceInfo> info;
  std::optional<DeviceCaps> caps;
  std::optional<DeviceState> state;
  std::optional<std::string> assumed;
  std::optional<std::string> error;
  // Recent notes, newest first ("21:07:44  Fader A muted").
  std::vector<std::string> log;
  MuteBindings bindings;

  friend bool operator==(const GoXlrStatus&, const GoXlrStatus&) = default;
  static const base::json::Record& json_record();
};

}  // namespace quorvel::hal
