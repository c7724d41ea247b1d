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

}  // namespace quorvel::base
