#pragma once
// The registry, as far as this program reads it: open a key under HKEY_LOCAL_MACHINE for reading,
// enumerate its subkeys, open a subkey, read a value. Windows result codes are kept as they are.
// Windows: the Win32 registry (registry_win32.cpp). Linux: an in-memory tree (registry_sim.cpp,
// driven through quorvel/os/registry_sim.hpp).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::os {

inline constexpr std::int32_t reg_success = 0;
inline constexpr std::int32_t reg_file_not_found = 2;
inline constexpr std::int32_t reg_no_more_items = 259;
inline constexpr std::uint32_t key_read = 0x20019;

inline constexpr std::uint32_t reg_sz = 1;
inline constexpr std::uint32_t reg_expand_sz = 2;
inline constexpr std::uint32_t reg_binary = 3;
inline constexpr std::uint32_t reg_dword = 4;
inline constexpr std::uint32_t reg_multi_sz = 7;

class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // The name of subkey `index` (RegEnumKeyExW); reg_no_more_items at the end.
  virtual std::int32_t enum_subkey(std::uint32_t index, std::u16string& name) = 0;
  // Opens a subkey with KEY_READ; null on failure.
  virtual std::unique_ptr<RegistryKey> open_subkey(std::u16string_view name) = 0;
  // Reads a value's type and its raw bytes (RegQueryValueExW, growing the buffer on
  // ERROR_MORE_DATA from 2,048 bytes).
  virtual std::int32_t query_value(std::u16string_view name, std::uint32_t& type,
                                   std::vector<std::uint8_t>& data) = 0;
};

// Opens `path` under HKEY_LOCAL_MACHINE with KEY_READ; null when it is missing or unreadable.
std::unique_ptr<RegistryKey> open_local_machine(std::u16string_view path);

// A value of one of the three string kinds (plain, expandable, multi-string) as UTF-16, taken
// literally: trailing NULs dropped, environment variables not expanded, the inner NULs of a
// multi-string turned into line breaks. Nothing for a missing value, a read error or another kind.
std::optional<std::u16string> read_string_value(RegistryKey& key, std::u16string_view name);

}  // namespace quorvel::os
