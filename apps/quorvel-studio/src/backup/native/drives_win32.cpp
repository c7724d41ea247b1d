/*
 * Answers drive questions from the Win32 API: which letters exist, what type each has and what its
 * root path is. The type query runs under QuietDriveErrors, which changes the error mode of the
 * calling thread alone and puts the old mode back when its scope ends.
 */
#include <windows.h>

#include "../drives_native.hpp"
#include "quorvel/studio/backup/backup.hpp"

namespace quorvel::studio::backup {
namespace {

class WindowsDrives final : public DriveSeam {
 public:
  std::uint32_t logical_drives() const override {
    return static_cast<std::uint32_t>(::GetLogicalDrives());
  }
  DriveType drive_type(char letter) const override {
    const wchar_t root[] = {static_cast<wchar_t>(letter), L':', L'\\', 0};
    QuietDriveErrors quiet;
    const UINT t = ::GetDriveTypeW(root);
    // The cast relies on DriveType having the numbers of the DRIVE_ constants, so DRIVE_FIXED, 3,
    // must be 3 there too.
    return t <= DRIVE_RAMDISK ? static_cast<DriveType>(t) : DriveType::Unknown;
  }
  std::filesystem::path root(char letter) const override {
    return std::filesystem::path(std::wstring{static_cast<wchar_t>(letter), L':', L'\\'});
  }
};

}  // namespace

QuietDriveErrors::QuietDriveErrors() {
  DWORD old = 0;
  if (::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old)) old_ = old;
}

QuietDriveErrors::~QuietDriveErrors() {
  ::SetThreadErrorMode(static_cast<DWORD>(old_), nullptr);
}

const DriveSeam& system_drives() {
  static const WindowsDrives drives;
  return drives;
}

}  // namespace quorvel::studio::backup
