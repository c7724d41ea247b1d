/*
 * Builds the texts around starting a Windows Installer package: the arguments for a silent install
 * and the message for a failed start.
 */
#include "quorvel/studio/platform/installer_start.hpp"

#include <fmt/format.h>

namespace quorvel::studio::platform {

std::string start_failure_text(std::string_view message, std::uint32_t win32_error) {
  // HRESULT_FROM_WIN32: codes above 0xFFFF are HRESULTs already.
  const std::uint32_t hresult = (win32_error == 0 || (win32_error & 0xFFFF0000u) != 0)
                                    ? win32_error
                                    : ((win32_error & 0xFFFFu) | 0x80070000u);
  if (message.empty()) return fmt::format("0x{:08X}", hresult);
  return fmt::format("{} (0x{:08X})", message, hresult);
}

std::wstring installer_path_text(std::wstring_view path) {
  constexpr std::wstring_view unc = L"\\\\?\\UNC\\";
  constexpr std::wstring_view verbatim = L"\\\\?\\";
  // Tested before the shorter prefix, which also matches such paths. \\?\UNC\server\a.msi becomes
  // \\server\a.msi.
  if (path.starts_with(unc)) return L"\\\\" + std::wstring(path.substr(unc.size()));
  if (path.starts_with(verbatim)) return std::wstring(path.substr(verbatim.size()));
  return std::wstring(path);
}

std::wstring installer_parameters(std::wstring_view path) {
  // The quotes keep a path with spaces together as one argument.
  return L"/i \"" + installer_path_text(path) + L"\" /qn /norestart";
}

}  // namespace quorvel::studio::platform
