/*
 * Turns a device error into one line of text by its kind; `detail` is used only by the kinds whose
 * phrase has a place for it.
 */
#include "quorvel/hal/errors.hpp"

namespace quorvel::hal {

std::string DeviceError::text() const {
  switch (kind) {
    case Kind::Unsupported:
      return "unsupported: " + detail;
    case Kind::InvalidValue:
      return "invalid value: " + detail;
    case Kind::PhantomPowerUnconfirmed:
      return "enabling +48V phantom power requires explicit confirmation";
    case Kind::Disconnected:
      return "device disconnected";
    case Kind::UnknownDevice:
      return "unknown device `" + detail + "`";
    case Kind::Driver:
      return "driver error: " + detail;
    case Kind::Io:
      return "device I/O error: " + detail;
  }
  // Reached only when `kind` holds none of the listed values. Without a default label, compilers
  // can warn about an enumerator that has no case.
  return "device error";
}

}  // namespace quorvel::hal
