/*
 * Converts 16-byte ids to and from hex text and turns fixed-size plug-in text fields into trimmed
 * UTF-8 strings.
 */
#include "quorvel/rack/text.hpp"

#include "quorvel/base/hex.hpp"
#include "quorvel/base/text.hpp"

namespace quorvel::rack {

std::string cid_hex(std::span<const std::uint8_t, 16> cid) {
  return base::hex_upper(cid);
}

std::optional<std::array<std::uint8_t, 16>> parse_cid_hex(std::string_view text) {
  std::array<std::uint8_t, 16> out{};
  if (!base::decode_hex(text, out)) return std::nullopt;
  return out;
}

// The scan stops at capacity, so a field filled to its last byte without a zero is still read
// within bounds.
std::string cstring_to_string(const char* bytes, std::size_t capacity) {
  std::size_t n = 0;
  while (n < capacity && bytes[n] != 0) ++n;
  return std::string(base::trim(base::utf8_lossy(std::string_view(bytes, n))));
}

std::string string128_to_string(const char16_t* units, std::size_t capacity) {
  std::size_t n = 0;
  while (n < capacity && units[n] != 0) ++n;
  return std::string(base::trim(base::utf16_to_utf8_lossy(std::u16string_view(units, n))));
}

}  // namespace quorvel::rack
