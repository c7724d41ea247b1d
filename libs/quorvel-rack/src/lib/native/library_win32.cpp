/*
 * Loads plug-in libraries through the Windows loader and hands the three operations out as one
 * table, platform_library. A library is opened, searched for symbols by name and closed through
 * the same untyped handle. A failed open comes back as text, built from the system's error code
 * and its message.
 */
#include <windows.h>

#include <string>

#include "lib/native/library.hpp"
#include "quorvel/base/files.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/rack/module.hpp"
#include "quorvel/rack/text.hpp"

namespace quorvel::rack::native {

namespace {

std::string message_of(std::uint32_t code) {
  // A plain Win32 code is wrapped as an HRESULT: 126 (0x7E) becomes 0x8007007E. Zero and codes
  // with the top bit set, which already have that form, pass unchanged.
  DWORD value =
      (code == 0 || static_cast<std::int32_t>(code) < 0) ? code : (0x80070000u | (code & 0xFFFFu));
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, value, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n && buffer)
    text = base::utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<char16_t*>(buffer), n));
  // FormatMessageW allocated the buffer itself, so it has to go back through LocalFree.
  if (buffer) LocalFree(buffer);
  return text;
}

std::expected<void*, std::string> open_library(const std::filesystem::path& binary) {
  // Only a disk file is handed to the loader (no pipe, no device).
  // (Any other failure to open is left to the loader's own message.)
  if (auto file = base::os::open_regular_file(binary);
      !file && base::os::is_not_regular_file(file.error()))
    return std::unexpected(file.error().text());
  HMODULE h = LoadLibraryExW(binary.c_str(), nullptr, 0);
  if (!h) {
    // Read before anything else runs: message_of makes system calls that may overwrite the
    // thread's last error.
    DWORD code = GetLastError();
    return std::unexpected(system_error_text(code, message_of(code)));
  }
  return reinterpret_cast<void*>(h);
}

void* find_symbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void close_library(void* library) {
  FreeLibrary(static_cast<HMODULE>(library));
}

}  // namespace

const LibraryFunctions platform_library = {&open_library, &find_symbol, &close_library};

}  // namespace quorvel::rack::native
