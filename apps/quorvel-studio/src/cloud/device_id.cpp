/*
 * Derives a stable device id from the computer's baseboard data. The raw firmware table is read,
 * walked structure by structure to the first usable baseboard record, and its manufacturer,
 * product and serial are hashed with SHA-256 into lowercase hex. A serial that looks like a
 * placeholder yields an error instead of an id, since many boards could share it. Any change to
 * the normalization or the order of the parts gives every device a new id.
 */
#include "quorvel/studio/cloud/device_id.hpp"

#include <algorithm>
#include <array>

#include "quorvel/base/hex.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/os/firmware.hpp"
#include "quorvel/studio/crypto/digest.hpp"

namespace quorvel::studio::cloud {
namespace {

constexpr std::string_view identity_prefix = "vesko-duo-device-1";
// Written in lowercase without spaces or punctuation, because they are searched for in the cleaned
// serial.
constexpr std::array<std::string_view, 8> junk_words{
    "default", "tobefilled", "none", "notapplicable", "serial", "invalid", "empty", "123456"};

std::string identity_part(std::string_view text) {
  return base::to_uppercase(base::trim(text));
}

}  // namespace

// The byte at the offset is a 1-based string number, so 3 means strings[2]. Number 0 means no
// string; that, an offset past the structure and a number beyond the set all give empty text.
std::string smbios_string(const SmbiosStructure& structure, std::size_t offset) {
  if (offset >= structure.formatted.size()) return {};
  const std::size_t number = structure.formatted[offset];
  if (number == 0 || number > structure.strings.size()) return {};
  return std::string(base::trim(base::utf8_lossy(structure.strings[number - 1])));
}

// Each structure has a type byte, a length byte, the formatted part and then its strings. The walk
// returns the first one of type 2 and at least 8 bytes; every bound is checked before reading, so
// a cut-off table ends in nullopt.
std::optional<SmbiosStructure> find_baseboard(std::span<const std::uint8_t> table) {
  const std::size_t t = table.size();
  std::size_t p = 0;
  while (true) {
    if (p + 1 >= t) return std::nullopt;
    const std::size_t length = table[p + 1];
    // The header alone takes 4 bytes; refusing less also keeps a length of 0 from being taken as a
    // real structure.
    if (length < 4) return std::nullopt;
    const std::size_t s = p + length;
    if (s + 2 > t) return std::nullopt;
    // The string set ends at the first pair of NULs that lies wholly inside the table.
    std::size_t k = s;
    while (k + 1 < t && !(table[k] == 0 && table[k + 1] == 0)) ++k;
    if (k + 1 >= t) return std::nullopt;
    // Length 8 guarantees that offset 7, where the serial's number is read, lies inside the
    // formatted part.
    if (table[p] == 2 && length >= 8) {
      SmbiosStructure found{table.subspan(p, length), {}};
      const auto* chars = reinterpret_cast<const char*>(table.data());
      std::size_t start = s;
      for (std::size_t i = s; i < k; ++i) {
        if (table[i] == 0) {
          found.strings.emplace_back(chars + start, i - start);
          start = i + 1;
        }
      }
      // The last string ends at the first NUL of the closing pair, which the loop does not reach:
      // for "A", NUL, "B", NUL, NUL the loop adds "A" and this line adds "B".
      found.strings.emplace_back(chars + start, k - start);
      return found;
    }
    p = k + 2;
    if (p + 4 > t) return std::nullopt;
  }
}

// Compares just lowercase letters and digits, so "To Be Filled" becomes "tobefilled" and matches.
// Fewer than 4 such characters, one character repeated as in "0000", or a junk word anywhere
// inside makes a serial junk.
bool is_junk_serial(std::string_view serial) {
  std::string cleaned;
  for (char c : serial) {
    const char lower = base::to_ascii_lowercase(c);
    if ((lower >= '0' && lower <= '9') || (lower >= 'a' && lower <= 'z')) cleaned.push_back(lower);
  }
  if (cleaned.size() < 4) return true;  // the empty text included
  if (std::all_of(cleaned.begin(), cleaned.end(), [&](char c) { return c == cleaned[0]; }))
    return true;
  return std::any_of(junk_words.begin(), junk_words.end(),
                     [&](std::string_view w) { return cleaned.find(w) != std::string::npos; });
}

std::string device_id_from_strings(std::string_view manufacturer, std::string_view product,
                                   std::string_view serial) {
  std::string identity = identity_part(identity_prefix);
  for (std::string_view part : {manufacturer, product, serial}) {
    // The NUL keeps the parts apart: without it "AB" + "C" and "A" + "BC" would hash alike.
    identity.push_back('\0');
    identity += identity_part(part);
  }
  return base::hex_lower(crypto::sha256(identity));
}

std::expected<std::string, std::string> device_id_from_firmware(std::span<const std::uint8_t> raw) {
  const auto failed = std::unexpected(std::string(no_board_serial_text));
  if (raw.size() < 12) return failed;
  // Skips the 8-byte header that Windows puts before the SMBIOS structures.
  auto board = find_baseboard(raw.subspan(8));
  if (!board) return failed;
  const std::string serial = smbios_string(*board, 7);
  if (is_junk_serial(serial)) return failed;
  return device_id_from_strings(smbios_string(*board, 4), smbios_string(*board, 5), serial);
}

std::optional<std::vector<std::uint8_t>> read_firmware_table() {
  // The first call, with an empty buffer, asks for the size; the second fills the buffer.
  const std::uint32_t size = os::get_system_firmware_table(os::firmware_provider_rsmb, 0, {});
  if (size == 0) return std::nullopt;
  std::vector<std::uint8_t> buffer(size, 0);
  const std::uint32_t n = os::get_system_firmware_table(os::firmware_provider_rsmb, 0, buffer);
  // A result larger than the buffer means the table grew between the calls and was not copied;
  // under 12 bytes there is no room for the header and one structure.
  if (n > buffer.size() || n < 12) return std::nullopt;
  buffer.resize(n);
  return buffer;
}

std::expected<std::string, std::string> device_id() {
  auto raw = read_firmware_table();
  if (!raw) return std::unexpected(std::string(no_board_serial_text));
  return device_id_from_firmware(*raw);
}

}  // namespace quorvel::studio::cloud
