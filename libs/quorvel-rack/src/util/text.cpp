#include "quorvel/rack/text.hpp"

#include "quorvel/base/hex.hpp"
#include "quorvel/base/text.hpp"

namespace quorvel::rack {

std::string cid_hex(std::span<const std::uint8_t, 16> cid) {
  return base::hex_upper(cid);
}

std::optional<std::array<std::uint8_t, 16>> parse_cid_hex(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 16; ++i) {
    int h = nibble(text[2 * i]), l = nibble(text[2 * i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(h * 16 + l);
  }
  return out;
}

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
