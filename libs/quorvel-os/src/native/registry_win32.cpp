// The Win32 registry behind the registry seam.
#include <windows.h>

#include <algorithm>

#include "quorvel/os/registry.hpp"

namespace quorvel::os {

namespace {

// Owns one open key handle and closes it on destruction. Copying is deleted because two owners
// would close the same handle twice.
class Win32RegistryKey final : public RegistryKey {
 public:
  explicit Win32RegistryKey(HKEY key) : key_(key) {}
  ~Win32RegistryKey() override { RegCloseKey(key_); }
  Win32RegistryKey(const Win32RegistryKey&) = delete;
  Win32RegistryKey& operator=(const Win32RegistryKey&) = delete;

  std::int32_t enum_subkey(std::uint32_t index, std::u16string& name) override {
    wchar_t buffer[256];  // key names are at most 255 characters
    DWORD length = 256;
    const LONG rc = RegEnumKeyExW(key_, index, buffer, &length, nullptr, nullptr, nullptr, nullptr);
    // On success length no longer counts the terminating null, so the name is taken without it. On
    // failure name keeps its old content.
    if (rc == ERROR_SUCCESS) name.assign(reinterpret_cast<const char16_t*>(buffer), length);
    return static_cast<std::int32_t>(rc);
  }

  std::unique_ptr<RegistryKey> open_subkey(std::u16string_view name) override {
    return open(key_, name);
  }

  std::int32_t query_value(std::u16string_view name, std::uint32_t& type,
                           std::vector<std::uint8_t>& data) override {
    // The API needs a null-terminated name, which a view does not guarantee.
    const std::wstring wide(name.begin(), name.end());
    data.assign(2048, 0);
    for (;;) {
      // Set again in each round, because the call overwrites size with the value's byte count.
      DWORD size = static_cast<DWORD>(data.size());
      DWORD kind = 0;
      const LONG rc = RegQueryValueExW(key_, wide.c_str(), nullptr, &kind, data.data(), &size);
      if (rc == ERROR_MORE_DATA) {
        // Takes the reported size or double the buffer, whichever is larger: a 3,000-byte value
        // leads to 4,096 bytes, a 5,000-byte one to 5,000. Looping covers a value that grows
        // between calls.
        data.assign(std::max<std::size_t>(size, data.size() * 2), 0);
        continue;
      }
      if (rc == ERROR_SUCCESS) {
        // Cuts the buffer down to the bytes really read.
        data.resize(size);
        type = kind;
      }
      return static_cast<std::int32_t>(rc);
    }
  }

  static std::unique_ptr<RegistryKey> open(HKEY parent, std::u16string_view path) {
    const std::wstring wide(path.begin(), path.end());
    HKEY key = nullptr;
    // A handle is wrapped only after a successful open, so the destructor never closes a null key.
    if (RegOpenKeyExW(parent, wide.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return nullptr;
    return std::make_unique<Win32RegistryKey>(key);
  }

 private:
  HKEY key_;
};

}  // namespace

std::unique_ptr<RegistryKey> open_local_machine(std::u16string_view path) {
  return Win32RegistryKey::open(HKEY_LOCAL_MACHINE, path);
}

}  // namespace quorvel::os
