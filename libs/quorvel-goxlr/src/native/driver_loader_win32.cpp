// The vendor's driver API library on Windows.
#include <windows.h>
// after windows.h
#include <softpub.h>
#include <wintrust.h>

#include <fmt/format.h>

#include "quorvel/base/text.hpp"
#include "quorvel/goxlr/driver_loader.hpp"

namespace quorvel::goxlr {

namespace {

// Asks Windows whether the file's Authenticode signature verifies. A path that is not valid UTF-8
// counts as unsigned. The wide string must outlive both calls, as file holds a bare pointer into
// it.
bool authenticode_valid(const std::string& path) {
  auto wide = base::utf8_to_wide(path);
  if (!wide) return false;
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = wide->c_str();
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  const LONG rc = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  // The verify call leaves state data behind in data, and this second call releases it. It has to
  // run whatever the first result was, which is why rc is kept and tested afterwards.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return rc == ERROR_SUCCESS;
}

}  // namespace

UsbResult<std::shared_ptr<UsbLibrary>> load_driver_library(const std::string& path,
                                                           DriverLoadOptions options) {
  // A callback given by the caller replaces the Authenticode check; it is not run in addition to
  // it.
  const auto verify = options.verify_signature ? options.verify_signature : authenticode_valid;
  // The check comes before LoadLibraryExW because loading already runs the library's own start-up
  // code.
  if (!verify(path)) return std::unexpected(UsbError{"the library's signature is not valid"});
  auto wide = base::utf8_to_wide(path);
  if (!wide) return std::unexpected(UsbError{"the library path is not valid text"});
  // Dependencies come from the library's own folder and system32 only, never the current folder
  // or PATH. The library stays loaded for the life of the process: open units call into it.
  HMODULE module = LoadLibraryExW(wide->c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    return std::unexpected(UsbError{fmt::format("LoadLibraryExW failed ({})", GetLastError())});
  }
  TusbApi api{};
  // Treats the table as 16 pointers in a row, so slot i must be the member that
  // tusb_export_names[i] names. Reordering one without the other would call functions through the
  // wrong signatures.
  void** slots = reinterpret_cast<void**>(&api);
  for (std::size_t i = 0; i < 16; ++i) {
    FARPROC proc = GetProcAddress(module, tusb_export_names[i]);
    if (proc == nullptr) {
      // One missing export refuses the library. The module can be released here because nothing
      // has called into it through the table yet.
      FreeLibrary(module);
      return std::unexpected(
          UsbError{fmt::format("the library has no export {}", tusb_export_names[i])});
    }
    slots[i] = reinterpret_cast<void*>(proc);
  }
  auto library = make_tusb_library(api, std::move(options.library));
  if (!library) return std::unexpected(library.error());
  return std::shared_ptr<UsbLibrary>(std::move(*library));
}

}  // namespace quorvel::goxlr
