#pragma once
// Test handle of the simulated registry (Linux builds only). Keys are paths under
// HKEY_LOCAL_MACHINE, such as u"SOFTWARE\\ASIO\\x".
#ifndef _WIN32
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel::os::sim {

// Sets a value, creating the key and its parents.
void registry_set_value(std::u16string_view key_path, std::u16string_view name, std::uint32_t type,
                        std::vector<std::uint8_t> data);
// Sets a string value (UTF-16 with its terminating zero, as Windows stores it); type 1, 2 or 7.
void registry_set_string(std::u16string_view key_path, std::u16string_view name,
                         std::u16string_view text, std::uint32_t type = 1);
void registry_create_key(std::u16string_view key_path);
// A key that exists but cannot be opened for reading.
void registry_set_unreadable(std::u16string_view key_path, bool unreadable);
// Removes a key's values and subkeys. No handle opened below it may be used afterwards.
void registry_delete_key(std::u16string_view key_path);
// Empties the whole tree.
void registry_clear();

}  // namespace quorvel::os::sim
#endif
