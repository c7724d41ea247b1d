#pragma once
// The computer's device id: the SHA-256 digest of the motherboard's SMBIOS baseboard strings
// (manufacturer, product, serial number), read from the firmware table on every call and never
// cached. A board without a usable serial number has no id ("no_board_serial").
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::studio::cloud {

inline constexpr std::string_view no_board_serial_text = "no_board_serial";

// One SMBIOS structure: its formatted area (header included) and its strings (number 1 first).
struct SmbiosStructure {
  std::span<const std::uint8_t> formatted;
  std::vector<std::string_view> strings;
};

// The string whose number is the byte at `offset` of the formatted area, decoded as UTF-8 (bad
// sequences as U+FFFD) and trimmed of Unicode white space; empty for number 0 or a number past
// the strings.
std::string smbios_string(const SmbiosStructure& structure, std::size_t offset);

// The baseboard structure (type 2, formatted length at least 8) of a structure table, walking the
// structures from the start; none when a structure is malformed, runs past the table or the table
// ends first. The structure views `table`, which must outlive it.
std::optional<SmbiosStructure> find_baseboard(std::span<const std::uint8_t> table);

// Whether a serial number is one of the placeholders firmware writers leave in place.
bool is_junk_serial(std::string_view serial);

// The id of a board from its three strings (trimmed and upper-cased here).
std::string device_id_from_strings(std::string_view manufacturer, std::string_view product,
                                   std::string_view serial);

// The id from what the firmware-table call returned (header and structure table).
std::expected<std::string, std::string> device_id_from_firmware(std::span<const std::uint8_t> raw);

// Reads the "RSMB" table through the system call; none when the call fails.
std::optional<std::vector<std::uint8_t>> read_firmware_table();

// The id of this computer, or "no_board_serial".
std::expected<std::string, std::string> device_id();

}  // namespace quorvel::studio::cloud
