/*
 * Converts bytes to hexadecimal text, two digits each with the high half first, and back into a
 * buffer of known size.
 */
#include "quorvel/base/hex.hpp"

namespace quorvel::base {

void append_hex(std::string& out, std::span<const std::uint8_t> bytes, HexCase letters) {
  out.reserve(out.size() + 2 * bytes.size());
  for (const std::uint8_t b : bytes) {
    out.push_back(hex_digit(b >> 4, letters));
    out.push_back(hex_digit(b, letters));
  }
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_hex(out, bytes, HexCase::Lower);
  return out;
}

std::string hex_upper(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_hex(out, bytes, HexCase::Upper);
  return out;
}

// The text must have exactly two digits per output byte, so an odd length is refused. When a bad
// digit is met, the bytes before it have already been written to out.
bool decode_hex(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

}  // namespace quorvel::base
