#pragma once
// DeviceError: the device layer's error value. The command checks refuse with Unsupported,
// InvalidValue and PhantomPowerUnconfirmed; the device manager and the console back-end raise
// Disconnected, UnknownDevice, Driver and Io. Each kind has a fixed display text around its detail.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::hal {

struct DeviceError {
  enum class Kind : std::uint8_t {
    Unsupported,              // "unsupported: {}"
    InvalidValue,             // "invalid value: {}"
    PhantomPowerUnconfirmed,  // no detail
    Disconnected,             // no detail
    UnknownDevice,            // "unknown device `{}`" with the device id
    Driver,                   // "driver error: {}"
    Io,                       // "device I/O error: {}"
  };

  Kind kind{};
  // What fills the display text; empty for the kinds without one.
  std::string detail;

  static DeviceError unsupported(std::string what) { return {Kind::Unsupported, std::move(what)}; }
  static DeviceError invalid_value(std::string what) {
    return {Kind::InvalidValue, std::move(what)};
  }
  static DeviceError phantom_power_unconfirmed() { return {Kind::PhantomPowerUnconfirmed, {}}; }
  static DeviceError disconnected() { return {Kind::Disconnected, {}}; }
  static DeviceError unknown_device(std::string id) { return {Kind::UnknownDevice, std::move(id)}; }
  static DeviceError driver(std::string what) { return {Kind::Driver, std::move(what)}; }
  static DeviceError io(std::string what) { return {Kind::Io, std::move(what)}; }

  bool is(Kind k) const noexcept { return kind == k; }

  // The display text ("unsupported: GoXLR Mini does not support voice effects").
  std::string text() const;

  friend bool operator==(const DeviceError&, const DeviceError&) = default;
};

template <class T>
using DeviceResult = std::expected<T, DeviceError>;

}  // namespace quorvel::hal
