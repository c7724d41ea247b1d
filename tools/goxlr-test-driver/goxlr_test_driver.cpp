// The test driver library: each export forwards to the simulated console's table, and no C++
// exception leaves the library. A few extra exports let tests drive the simulated units.
#include <windows.h>

#include "quorvel/goxlr/sim_console.hpp"

namespace sim = quorvel::goxlr::sim;

namespace {

// Runs `call` and passes its status through unchanged; whatever it throws becomes
// TUSB_STATUS_REQUEST_FAILED, so the caller sees an ordinary failed request. The call finishes
// before this returns, which is why the exports below can hand in lambdas that capture their
// parameters by reference.
template <class F>
TusbStatus shielded(F&& call) {
  try {
    return call();
  } catch (...) {
    // The exception's type and text are dropped here, so a caller can't tell a thrown failure from
    // a table entry that returned this same status itself.
    return TUSB_STATUS_REQUEST_FAILED;
  }
}

}  // namespace

// extern "C" turns off C++ name mangling, so each function is exported under a C name that a
// program loading the library at run time can look up. Two exports therefore can't share a name
// and differ only in their parameters.
#define QV_EXPORT extern "C" __declspec(dllexport)

QV_EXPORT std::uint32_t TUSB_CALL TUSBAUDIO_GetApiVersion() {
  return sim::api().GetApiVersion();
}
QV_EXPORT std::int32_t TUSB_CALL TUSBAUDIO_CheckApiVersion(std::uint32_t major,
                                                           std::uint32_t minor) {
  return sim::api().CheckApiVersion(major, minor);
}
QV_EXPORT TusbStatus TUSB_CALL TUSBAUDIO_EnumerateDevices() {
  return shielded([] { return sim::api().EnumerateDevices(); });
}
// The result is a plain count with no room for a status, so `shielded` doesn't fit and the
// function has its own catch. A failure reads as 0 devices, the same answer as when nothing is
// connected.
QV_EXPORT std::uint32_t TUSB_CALL TUSBAUDIO_GetDeviceCount() {
  try {
    return sim::api().GetDeviceCount();
  } catch (...) {
    return 0;
  }
}
// The table alone writes `*h`. When it throws, this wrapper leaves `*h` as it is, so the returned
// status decides whether the handle may be used.
QV_EXPORT TusbStatus TUSB_CALL TUSBAUDIO_OpenDeviceByIndex(std::uint32_t index, TusbHandle* h) {
  return shielded([&] { return sim::api().OpenDeviceByIndex(index, h); });
}
QV_EXPORT TusbStatus TUSB_CALL TUSBAUDIO_CloseDevice(TusbHandle h) {
  return shielded([&] { return sim::api().CloseDevice(h); });
}
QV_EXPORT TusbStatus TUSB_CALL TUSBAUDIO_GetDeviceProperties(TusbHandle h,
                                                             TusbDeviceProperties* p) {
  return shielded([&] { return sim::api().GetDeviceProperties(h, p); });
}
QV_EXPORT TusbStatus TUSB_CALL TUSBAUDIO_GetDeviceInstanceIdString(TusbHandle h, char16_t* text,
                                                                   std::uint32_t chars) {
  return shielded([&] { return sim::api().GetDeviceInstanceIdString(h, text, chars); });
}
// The buffer, its size and the byte count go to the table untouched. No length is checked here, so
// any limit or short read is the table's decision.
QV_EXPORT TusbStatus TUSB_CALL TUSBAUDIO_GetUsbConfigDescriptor(TusbHandle h, std::uint8_t* buffer,
                                                                std::uint32_t size,
                                                                std::uint32_t* bytes) {
  return shielded([&] { return sim::api().GetUsbConfigDescriptor(h, buffer, size, bytes); });
}
QV_EXPORT TusbStatus TUSB_CALL TUSBAUDIO_GetDriverInfo(TusbDriverInfo* info) {
  return shielded([&] { return sim::api().GetDriverInfo(info); });
}
QV_EXPORT TusbStatus TUSB_CALL TUSBAUDIO_ClassVendorRequestOut(
    TusbHandle h, std::uint8_t recipient, std::uint8_t type, std::uint8_t request,
    std::uint16_t value, std::uint16_t index, const std::uint8_t* data, std::uint16_t length) {
  return shielded([&] {
    return sim::api().ClassVendorRequestOut(h, recipient, type, request, value, index, data,
                                            length);
  });
}
// The counterpart of ClassVendorRequestOut: here `buffer` is writable and is filled for the
// caller. A USB device may answer with less than was asked for, hence the separate `transferred`
// beside `length`.
QV_EXPORT TusbStatus TUSB_CALL TUSBAUDIO_ClassVendorRequestIn(
    TusbHandle h, std::uint8_t recipient, std::uint8_t type, std::uint8_t request,
    std::uint16_t value, std::uint16_t index, std::uint8_t* buffer, std::uint16_t length,
    std::uint16_t* transferred) {
  return shielded([&] {
    return sim::api().ClassVendorRequestIn(h, recipient, type, request, value, index, buffer,
                                           length, transferred);
  });
}
// `event` stays an untyped pointer on its way through, and this library keeps no copy of it.
// Registrations are state of the simulated console, not of these wrappers.
QV_EXPORT TusbStatus TUSB_CALL TUSBAUDIO_RegisterDeviceNotification(TusbHandle h,
                                                                    std::uint32_t kinds,
                                                                    void* event,
                                                                    std::uint32_t flags) {
  return shielded([&] { return sim::api().RegisterDeviceNotification(h, kinds, event, flags); });
}
QV_EXPORT TusbStatus TUSB_CALL TUSBAUDIO_RegisterPnpNotification(void* arrival, void* removal,
                                                                 void* window,
                                                                 std::uint32_t message,
                                                                 std::uint32_t flags) {
  return shielded(
      [&] { return sim::api().RegisterPnpNotification(arrival, removal, window, message, flags); });
}
QV_EXPORT TusbStatus TUSB_CALL TUSBAUDIO_ReadDeviceNotification(TusbHandle h, std::uint32_t* kind,
                                                                std::uint8_t* data,
                                                                std::uint32_t size,
                                                                std::uint32_t* bytes) {
  return shielded([&] { return sim::api().ReadDeviceNotification(h, kind, data, size, bytes); });
}
// Returns the table's own pointer without copying the text, so the string lives exactly as long as
// the table keeps it.
QV_EXPORT const char* TUSB_CALL TUSBAUDIO_StatusCodeStringA(TusbStatus status) {
  return sim::api().StatusCodeStringA(status);
}

// Test controls.
QV_EXPORT void QvSim_Unplug(std::uint32_t unit) {
  // The test controls name a simulated unit by number and need no open handle. They also carry no
  // TUSB_CALL, so a test's function pointer for them must use the compiler's default calling
  // convention, unlike those for the driver functions.
  sim::unplug(unit);
}
// Only the number of frames crosses the library boundary, not the container, so the test and the
// library needn't share a C++ runtime or container layout.
QV_EXPORT std::uint32_t QvSim_FrameCount(std::uint32_t unit) {
  return static_cast<std::uint32_t>(sim::take_frames(unit).size());
}
// The cast fixes the result at 32 bits for the exported signature, whatever integer type the
// simulation counts in.
QV_EXPORT std::uint32_t QvSim_FrameErrors(std::uint32_t unit) {
  return static_cast<std::uint32_t>(sim::frame_errors(unit));
}
