/*
 * Runs msiexec.exe elevated and reports its exit code, and creates a folder that only the current
 * user and the Administrators group may open. Errors in the installer's run become text through
 * system_message and start_failure_text, while the folder code hands back the Windows code as an
 * OsError. make_private_folder first gets the user's SID from the process token, builds an access
 * list around it and passes that list to the call that creates the folder. The two jobs share no
 * state.
 */
#include <windows.h>
// After windows.h:
#include <sddl.h>
#include <shellapi.h>

#include <vector>

#include "quorvel/base/text.hpp"
#include "quorvel/studio/platform/installer_start.hpp"

namespace quorvel::studio::platform {
namespace {

std::string system_message(DWORD code) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call allocates the text itself and stores its address
  // here, hence the cast of &buffer and the LocalFree below.
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n != 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
  if (buffer != nullptr) LocalFree(buffer);
  // System messages end in a line break, which would split the sentence they are put into.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  return base::wide_to_utf8_lossy(text);
}

class Win32DriverInstaller final : public DriverInstaller {
 public:
  // Blocks until the installer ends, so a caller's thread is held for the whole installation. An
  // error means that it did not start; an empty optional means that it started but its exit code
  // is not known.
  std::expected<std::optional<std::uint32_t>, std::string> run(
      const std::wstring& parameters) override {
    // msiexec.exe by its full path in the system folder, never through the search path.
    wchar_t folder[MAX_PATH];
    const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
      const DWORD e = GetLastError();
      return std::unexpected(start_failure_text(system_message(e), e));
    }
    const std::wstring msiexec = std::wstring(folder, n) + L"\\msiexec.exe";
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    // Without this flag hProcess stays null, and there would be nothing to wait for or to read an
    // exit code from.
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.hwnd = nullptr;
    // "runas" asks for elevation; if the user declines the prompt, the call fails and run returns
    // the start failure.
    info.lpVerb = L"runas";
    info.lpFile = msiexec.c_str();
    info.lpParameters = parameters.c_str();
    info.lpDirectory = nullptr;
    info.nShow = SW_HIDE;
    if (!ShellExecuteExW(&info)) {
      const DWORD e = GetLastError();
      return std::unexpected(start_failure_text(system_message(e), e));
    }
    if (info.hProcess == nullptr) return std::optional<std::uint32_t>{};
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    const bool read = GetExitCodeProcess(info.hProcess, &code) != 0;
    CloseHandle(info.hProcess);
    if (!read) return std::optional<std::uint32_t>{};
    return std::optional<std::uint32_t>{code};
  }
};

// The current user's SID as text ("S-1-5-21-…"), from the process token.
std::expected<std::wstring, DWORD> user_sid_text() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return std::unexpected(GetLastError());
  DWORD size = 0;
  // This first call has no buffer and is expected to fail; it only sets size to the number of
  // bytes needed.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // 64-bit elements give TOKEN_USER, which holds a pointer, the alignment it needs. The size is
  // rounded up: 44 bytes give (44 + 7) / 8 = 6 elements, or 48 bytes.
  std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  const bool got = size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  // Read before CloseHandle, which could replace the error.
  const DWORD e = GetLastError();
  CloseHandle(token);
  if (!got) return std::unexpected(e);
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
    return std::unexpected(GetLastError());
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

}  // namespace

// Full access for the user and the Administrators group, inherited by files and folders in it,
// and nothing from the parent (protected).
std::expected<void, base::OsError> make_private_folder(const std::filesystem::path& path) {
  auto sid = user_sid_text();
  if (!sid) return std::unexpected(base::OsError::from_windows(sid.error()));
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + *sid + L")(A;OICI;FA;;;BA)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr))
    return std::unexpected(base::OsError::from_windows(GetLastError()));
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof(attributes);
  attributes.lpSecurityDescriptor = descriptor;
  attributes.bInheritHandle = FALSE;
  // The access list is in force from the moment the folder exists. A folder that is already there
  // makes the call fail, so it is never taken over with whatever access it has.
  const bool made = CreateDirectoryW(path.c_str(), &attributes) != 0;
  const DWORD e = GetLastError();
  LocalFree(descriptor);
  if (!made) return std::unexpected(base::OsError::from_windows(e));
  return {};
}

std::unique_ptr<DriverInstaller> make_system_driver_installer() {
  return std::make_unique<Win32DriverInstaller>();
}

}  // namespace quorvel::studio::platform
