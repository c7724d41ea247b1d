#pragma once
// The console driver's package among the application's resources: whether the driver and the
// package are there (`goxlr_driver`), and its installation through the Windows Installer with
// administrator rights (`install_goxlr_driver`). The installer is started through a seam; every
// check, conversion and text lives here.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/base/files.hpp"
#include "quorvel/studio/commands/args.hpp"
#include "quorvel/studio/commands/confirm.hpp"
#include "quorvel/studio/platform/installer_start.hpp"
#include "quorvel/studio/platform/launcher.hpp"

namespace quorvel::studio::commands {

inline constexpr std::string_view driver_package_resource =
    "drivers/goxlr/TC-HELICON_GoXLR_v5.72.0_2024-12-13.msi";
inline constexpr std::string_view driver_package_version = "5.72.0";

inline constexpr std::string_view driver_package_missing_text =
    "VESKO DUO's driver package is missing. Reinstall VESKO DUO.";
inline constexpr std::string_view driver_package_changed_text =
    "The driver package in VESKO DUO's folder is not the original. Reinstall VESKO DUO.";
inline constexpr std::string_view driver_install_cancelled_text =
    "The driver install was cancelled.";
inline constexpr std::string_view driver_install_busy_text = "A driver install is already running.";
inline constexpr std::string_view driver_install_unread_text =
    "The driver install result could not be read.";

// Everything the two commands look at.
struct DriverServices {
  platform::ResourceResolver resolve_resource;
  std::function<bool()> driver_api_present;  // locate_driver_api found a path
  std::shared_ptr<platform::DriverInstaller> installer;
  // The SHA-256 of the shipped package, 64 lower-case hexadecimal characters.
  std::string expected_sha256;
  // Asks the user before the installer is started (declined: the install is cancelled).
  ConfirmDialog confirm;
  // Set while an install runs; a second one at that time is refused.
  std::shared_ptr<std::atomic<bool>> installing = std::make_shared<std::atomic<bool>>(false);
};

// {"installed":…,"bundled":…,"version":"5.72.0"}; never fails.
std::string goxlr_driver_json(const DriverServices& services);

// The package path when it resolves and names an existing regular file.
std::optional<std::filesystem::path> bundled_driver_package(
    const platform::ResourceResolver& resolve);

// The blocking part of `install_goxlr_driver`: reads and checks the package, asks the user, writes
// the checked bytes to a new private folder in the data folder, starts the installer on that copy
// (the folder and the copy are removed when it is over, whatever the outcome) and maps its exit
// code ("installed", "installed; restart Windows to finish", or the failure's text).
CommandAnswer install_driver_package(const DriverServices& services,
                                     const std::filesystem::path& package);

}  // namespace quorvel::studio::commands
