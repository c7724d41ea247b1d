#pragma once
// Starting the Windows Installer on a package with administrator rights, and the private folder a
// package copy is kept in while the installer reads it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/base/files.hpp"

namespace quorvel::studio::platform {

// Starts the Windows Installer ("msiexec.exe" of the system folder) with administrator rights
// ("runas"), hidden, with `parameters`, and waits without a time limit for it to end.
class DriverInstaller {
 public:
  virtual ~DriverInstaller() = default;
  // The installer's exit code (nullopt when it cannot be read), or, when it did not start, the
  // system's message for the error followed by the HRESULT as "(0xXXXXXXXX)".
  virtual std::expected<std::optional<std::uint32_t>, std::string> run(
      const std::wstring& parameters) = 0;
};

// Windows: ShellExecuteExW. Elsewhere there is no Windows Installer: the start fails as
// ShellExecuteExW does for a program that is not there.
std::unique_ptr<DriverInstaller> make_system_driver_installer();

// Creates the folder `path` (its parent must exist) that only the current user and the
// Administrators group can open; what is put in it inherits that. Windows: an access list of those
// two, not inherited from the parent; elsewhere mode 0700. An existing entry of that name (a link
// too) fails.
std::expected<void, base::OsError> make_private_folder(const std::filesystem::path& path);

// The start failure's text for a Windows error: "<message> (0xXXXXXXXX)", or the HRESULT alone
// when the system has no message for it.
std::string start_failure_text(std::string_view message, std::uint32_t win32_error);

// The package path as the installer gets it: the verbatim prefixes "\\?\UNC\" (becomes "\\") and
// "\\?\" (removed) are taken off; any other path is unchanged.
std::wstring installer_path_text(std::wstring_view path);
// "/i "<path>" /qn /norestart".
std::wstring installer_parameters(std::wstring_view path);

}  // namespace quorvel::studio::platform
