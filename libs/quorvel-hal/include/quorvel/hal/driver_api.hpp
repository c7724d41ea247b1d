#pragma once
// Where the console vendor's driver API library is on this machine, if anywhere. Nothing is kept:
// every call looks at the registry and the file system again, from any thread.
//
// The candidates, in order: the default value of the driver API's in-process server key, read
// from HKEY_LOCAL_MACHINE\SOFTWARE\Classes only (the per-user classes that HKEY_CLASSES_ROOT merges
// in could point the program at any library); then the fixed default path. A registry path counts
// only when it is an absolute local path below the Program Files folder, since the library found
// here is loaded into the process.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::hal {

inline constexpr std::u16string_view driver_api_registry_key =
    u"SOFTWARE\\Classes\\CLSID\\{024D0372-641F-4B7B-8140-F4DFE458C982}\\InprocServer32";
inline constexpr std::string_view default_driver_api_path =
    "C:\\Program Files\\TC-HELICON\\GoXLR_Audio_Driver\\W10_x64\\goxlr_audioapi_x64.dll";

// What the lookup asks of the machine; the system's answers by default, tables in tests.
struct DriverLookupEnv {
  // The key's default value as text (any of the three string kinds, taken literally); nothing
  // when the key or value is missing, unreadable or of another kind.
  std::function<std::optional<std::u16string>()> registry_text;
  // Whether a path names an existing regular file, links followed.
  std::function<bool(std::string_view)> is_regular_file;
  // The Program Files known folder.
  std::function<std::optional<std::string>()> program_files;
};

DriverLookupEnv system_driver_lookup_env();

// Whether a path read from the registry may be used: drive-letter absolute (no UNC, device or
// verbatim form), without "." or ".." parts or stream names, strictly below `program_files`.
bool driver_path_allowed(std::string_view path, std::string_view program_files);

// The driver API library's path, or nothing. Never fails: every error reads as not found.
std::optional<std::string> locate_driver_api(const DriverLookupEnv& env);
std::optional<std::string> locate_driver_api();

}  // namespace quorvel::hal
