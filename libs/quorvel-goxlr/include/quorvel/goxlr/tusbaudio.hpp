/*
 * Fixes the binary contract between this program and a driver library: status codes, two plain
 * records, sixteen function pointer types and the table that gathers them. Code that talks to the
 * console goes through a TusbApi, so a real driver and a simulated one look alike to it.
 * OpenDeviceByIndex turns an index into a handle, and that handle is what the property, request
 * and notification calls take until CloseDevice. Nothing here runs; the size checks stop the build
 * when a record or the table changes size.
 */
#pragma once
// Our declarations of the console vendor's USB audio driver API: the sixteen entry points this
// program calls, as one table of C function pointers. The vendor does not publish this interface;
// the shapes below are ours and unproven on hardware (see the library's README). Only fixed-width
// types and opaque handles cross it; every status is a 32-bit code, 0 for success.
//
// Windows: the table is filled from the vendor's library with GetProcAddress. Linux: the
// simulated console fills it (sim_console.hpp), and our test library for wine exports it.
#include <cstddef>
#include <cstdint>

extern "C" {

// Unsigned, so a failure is found by comparing with zero: the 0xEE... codes have the top bit set,
// yet a test for a negative value would never be true.
typedef std::uint32_t TusbStatus;
// The struct is only declared, so callers can pass the pointer on but not look inside. Being its
// own type, it keeps a void* event from being passed as a handle without a cast; a handle still
// converts silently to void*.
typedef struct TusbDevice_* TusbHandle;

#define TUSB_STATUS_SUCCESS 0x00000000u
#define TUSB_STATUS_INVALID_HANDLE 0xEE000001u
#define TUSB_STATUS_DEVICE_GONE 0xEE000002u
#define TUSB_STATUS_NO_MORE_ITEMS 0xEE000003u
#define TUSB_STATUS_BUFFER_TOO_SMALL 0xEE000004u
#define TUSB_STATUS_NO_DATA 0xEE000005u
#define TUSB_STATUS_REQUEST_FAILED 0xEE000006u
#define TUSB_STATUS_INVALID_INDEX 0xEE000007u

// Class/vendor request parameters of the console's control transfers.
#define TUSB_RECIPIENT_INTERFACE 1u
// Both values match the fields of a USB request type byte, where the type sits in bits 5 and 6: (2
// << 5) | 1 gives 0x41 for a write, and the direction bit 0x80 makes it 0xC1 for a read.
#define TUSB_TYPE_VENDOR 2u

// Kinds of device notification.
#define TUSB_NOTIFY_INPUT 1u    // the panel changed
// The kinds are separate bits, so both fit in one `kinds` argument as 3.
#define TUSB_NOTIFY_REMOVED 2u  // the unit went away

struct TusbDeviceProperties {
  std::uint32_t usb_vendor_id;
  std::uint32_t usb_product_id;
  std::uint32_t usb_release;
  std::uint8_t bus_number;
  std::uint8_t device_address;
  // Names the two bytes that alignment would otherwise insert unnamed, so that `flags` starts at
  // offset 16.
  std::uint8_t reserved[2];
  std::uint32_t flags;
};
// Three 4-byte fields, two single bytes, two reserved bytes and the flags: 12 + 2 + 2 + 4.
static_assert(sizeof(TusbDeviceProperties) == 20);
static_assert(offsetof(TusbDeviceProperties, bus_number) == 12);

// Separate bits, 3 for both: they let a patch or build number of 0 be told from one the driver
// does not give.
#define TUSB_DRIVER_HAS_PATCH 1u
#define TUSB_DRIVER_HAS_BUILD 2u

struct TusbDriverInfo {
  std::uint32_t api_major;
  std::uint32_t api_minor;
  std::uint32_t driver_major;
  std::uint32_t driver_minor;
  std::uint32_t driver_patch;
  std::uint32_t driver_build;
  std::uint32_t flags;  // TUSB_DRIVER_HAS_PATCH, TUSB_DRIVER_HAS_BUILD
};
static_assert(sizeof(TusbDriverInfo) == 28);

#ifdef _WIN32
// On 32-bit x86 the called function removes its arguments from the stack, so a pointer type
// without this would unbalance the stack; 64-bit Windows compilers ignore it.
#define TUSB_CALL __stdcall
#else
#define TUSB_CALL
#endif

typedef std::uint32_t(TUSB_CALL* TUSBAUDIO_GetApiVersion_t)();
// Like the version and count calls, this returns a plain integer and not a TusbStatus.
typedef std::int32_t(TUSB_CALL* TUSBAUDIO_CheckApiVersion_t)(std::uint32_t major,
                                                             std::uint32_t minor);
typedef TusbStatus(TUSB_CALL* TUSBAUDIO_EnumerateDevices_t)();
typedef std::uint32_t(TUSB_CALL* TUSBAUDIO_GetDeviceCount_t)();
typedef TusbStatus(TUSB_CALL* TUSBAUDIO_OpenDeviceByIndex_t)(std::uint32_t index,
                                                             TusbHandle* handle);
typedef TusbStatus(TUSB_CALL* TUSBAUDIO_CloseDevice_t)(TusbHandle handle);
typedef TusbStatus(TUSB_CALL* TUSBAUDIO_GetDeviceProperties_t)(TusbHandle handle,
                                                               TusbDeviceProperties* properties);
// `chars` counts 16-bit units: a buffer of 256 takes 512 bytes.
typedef TusbStatus(TUSB_CALL* TUSBAUDIO_GetDeviceInstanceIdString_t)(TusbHandle handle,
                                                                     char16_t* text,
                                                                     std::uint32_t chars);
typedef TusbStatus(TUSB_CALL* TUSBAUDIO_GetUsbConfigDescriptor_t)(TusbHandle handle,
                                                                  std::uint8_t* buffer,
                                                                  std::uint32_t size,
                                                                  std::uint32_t* bytes);
typedef TusbStatus(TUSB_CALL* TUSBAUDIO_GetDriverInfo_t)(TusbDriverInfo* info);
// `length` has 16 bits, as in a USB setup packet, so one request carries at most 65,535 bytes.
typedef TusbStatus(TUSB_CALL* TUSBAUDIO_ClassVendorRequestOut_t)(
    TusbHandle handle, std::uint8_t recipient, std::uint8_t type, std::uint8_t request,
    std::uint16_t value, std::uint16_t index, const std::uint8_t* data, std::uint16_t length);
// `length` is the room in `buffer`; `transferred` receives the count that came, which can be
// smaller, so bytes beyond it are no part of the answer.
typedef TusbStatus(TUSB_CALL* TUSBAUDIO_ClassVendorRequestIn_t)(
    TusbHandle handle, std::uint8_t recipient, std::uint8_t type, std::uint8_t request,
    std::uint16_t value, std::uint16_t index, std::uint8_t* buffer, std::uint16_t length,
    std::uint16_t* transferred);
typedef TusbStatus(TUSB_CALL* TUSBAUDIO_RegisterDeviceNotification_t)(TusbHandle handle,
                                                                      std::uint32_t kinds,
                                                                      void* event,
                                                                      std::uint32_t flags);
// Takes no handle, unlike the device notification, so it is not tied to an opened unit.
typedef TusbStatus(TUSB_CALL* TUSBAUDIO_RegisterPnpNotification_t)(void* arrival_event,
                                                                   void* removal_event,
                                                                   void* window,
                                                                   std::uint32_t message,
                                                                   std::uint32_t flags);
typedef TusbStatus(TUSB_CALL* TUSBAUDIO_ReadDeviceNotification_t)(TusbHandle handle,
                                                                  std::uint32_t* kind,
                                                                  std::uint8_t* data,
                                                                  std::uint32_t size,
                                                                  std::uint32_t* bytes);
typedef const char*(TUSB_CALL* TUSBAUDIO_StatusCodeStringA_t)(TusbStatus status);

}  // extern "C"

namespace quorvel::goxlr {

// The API version this program is written against.
inline constexpr std::uint32_t tusb_api_major = 1;
inline constexpr std::uint32_t tusb_api_minor = 0;

// The table does not own the library: its pointers hold only while that stays loaded. Members have
// no initialisers, so a local table needs `{}` to start with null pointers.
struct TusbApi {
  TUSBAUDIO_GetApiVersion_t GetApiVersion;
  TUSBAUDIO_CheckApiVersion_t CheckApiVersion;
  TUSBAUDIO_EnumerateDevices_t EnumerateDevices;
  TUSBAUDIO_GetDeviceCount_t GetDeviceCount;
  TUSBAUDIO_OpenDeviceByIndex_t OpenDeviceByIndex;
  TUSBAUDIO_CloseDevice_t CloseDevice;
  TUSBAUDIO_GetDeviceProperties_t GetDeviceProperties;
  TUSBAUDIO_GetDeviceInstanceIdString_t GetDeviceInstanceIdString;
  TUSBAUDIO_GetUsbConfigDescriptor_t GetUsbConfigDescriptor;
  TUSBAUDIO_GetDriverInfo_t GetDriverInfo;
  TUSBAUDIO_ClassVendorRequestOut_t ClassVendorRequestOut;
  TUSBAUDIO_ClassVendorRequestIn_t ClassVendorRequestIn;
  TUSBAUDIO_RegisterDeviceNotification_t RegisterDeviceNotification;
  TUSBAUDIO_RegisterPnpNotification_t RegisterPnpNotification;
  TUSBAUDIO_ReadDeviceNotification_t ReadDeviceNotification;
  TUSBAUDIO_StatusCodeStringA_t StatusCodeStringA;
};

// The export names, in the order of the table's members.
inline constexpr const char* tusb_export_names[16] = {"TUSBAUDIO_GetApiVersion",
                                                      "TUSBAUDIO_CheckApiVersion",
                                                      "TUSBAUDIO_EnumerateDevices",
                                                      "TUSBAUDIO_GetDeviceCount",
                                                      "TUSBAUDIO_OpenDeviceByIndex",
                                                      "TUSBAUDIO_CloseDevice",
                                                      "TUSBAUDIO_GetDeviceProperties",
                                                      "TUSBAUDIO_GetDeviceInstanceIdString",
                                                      "TUSBAUDIO_GetUsbConfigDescriptor",
                                                      "TUSBAUDIO_GetDriverInfo",
                                                      "TUSBAUDIO_ClassVendorRequestOut",
                                                      "TUSBAUDIO_ClassVendorRequestIn",
                                                      "TUSBAUDIO_RegisterDeviceNotification",
                                                      "TUSBAUDIO_RegisterPnpNotification",
                                                      "TUSBAUDIO_ReadDeviceNotification",
                                                      "TUSBAUDIO_StatusCodeStringA"};
// Catches an added or removed member, but not two swapped ones, since all the pointers have the
// same size; a swap here or in the names alone would pair a name with the wrong signature.
static_assert(sizeof(TusbApi) == 16 * sizeof(void*));

}  // namespace quorvel::goxlr
