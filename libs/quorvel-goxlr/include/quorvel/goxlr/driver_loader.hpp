#pragma once
// Loading the vendor's driver API library at a path and making the protocol library over it.
// Windows: LoadLibraryExW searching only the library's own folder and system32, and only after the
// file's Authenticode signature checks out (WinVerifyTrust); then the sixteen exports. Linux: the
// simulated console's table (sim_console.hpp), which install_simulated_driver() registers.
#include <functional>
#include <memory>
#include <string>

#include "quorvel/goxlr/usb.hpp"

namespace quorvel::goxlr {

struct DriverLoadOptions {
  // Whether the file at the path carries a valid signature; the system's check when empty.
  std::function<bool(const std::string& path)> verify_signature;
  TusbLibraryOptions library;
};

UsbResult<std::shared_ptr<UsbLibrary>> load_driver_library(const std::string& path,
                                                           DriverLoadOptions options = {});

#ifndef _WIN32
// Registers the simulated driver's library in the simulated registry and file system, at a path
// below Program Files, as the vendor's installer would.
void install_simulated_driver();
inline constexpr std::string_view simulated_driver_path =
    "C:\\Program Files\\TC-HELICON\\GoXLR_Audio_Driver\\W10_x64\\goxlr_audioapi_x64.dll";
#endif

}  // namespace quorvel::goxlr
