#pragma once
// The `Os` error of a failed device call, shared by the code above the device seam.
#include <optional>
#include <string>
#include <string_view>

#include "native/device_seam.hpp"
#include "quorvel/engine/error.hpp"

namespace quorvel::engine::native {

// The message given to a call that reported success but handed back no object.
inline constexpr std::string_view no_object_message = "the call succeeded but returned no object";

// The Windows error of a failed call, made on the thread that made the call: the description of
// the error-information object when there is one, else the system's message for the code, with
// trailing white space removed. Code 0 (success without an object) gets `no_object_message`.
OsError os_error(DeviceSystem& system, HResult code);

inline EngineError os_engine_error(DeviceSystem& system, HResult code) {
  return EngineError::os(os_error(system, code));
}

}  // namespace quorvel::engine::native
