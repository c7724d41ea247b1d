/*
 * Describes the JSON form of GoXlrStatus, one record that joins the connection details, the
 * device's info, caps and state, and the mute bindings.
 */
#include "quorvel/hal/status.hpp"

#include "quorvel/base/json.hpp"

namespace quorvel::hal {

namespace json = base::json;

const json::Record& GoXlrStatus::json_record() {
  using S = GoXlrStatus;
  // The record is built once and shared by later calls. No field is marked defaulted here, unlike
  // the later additions to DeviceState, so a new field needs a decision on whether older text may
  // lack it.
  static const json::Record r =
      json::record<S>("GoXlrStatus", {
                                         json::field<&S::enabled>("enabled"),
                                         json::field<&S::driver_api>("driver_api"),
                                         json::field<&S::connected>("connected"),
                                         json::field<&S::info>("info"),
                                         json::field<&S::caps>("caps"),
                                         json::field<&S::state>("state"),
                                         json::field<&S::assumed>("assumed"),
                                         json::field<&S::error>("error"),
                                         json::field<&S::log>("log"),
                                         json::field<&S::bindings>("bindings"),
                                     });
  return r;
}

}  // namespace quorvel::hal
