#pragma once
// Bytes as hexadecimal text: two digits a byte, the first byte first and each byte's high half
// first. Lower case unless a form asks for upper case (a plug-in class id is written that way).
// Reading takes digits of either case.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::base {

enum class HexCase { Lower, Upper };

// The digit of the value's low four bits.
constexpr char hex_digit(unsigned value, HexCase letters = HexCase::Lower) {
  constexpr char lower[] = "0123456789abcdef";
  constexpr char upper[] = "0123456789ABCDEF";
  return (letters == HexCase::Lower ? lower : upper)[value & 0xF];
}

// Appends the digits of `bytes` to `out`.
void append_hex(std::string& out, std::span<const std::uint8_t> bytes,
                HexCase letters = HexCase::Lower);

// The digits of `bytes`, lower case (0x0A becomes "0a") or upper case.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_upper(std::span<const std::uint8_t> bytes);

// The value of one hexadecimal digit, 0-9, a-f or A-F; -1 for any other character. Any character
// type converts: a byte above 0x7F and a wide character are never read as the digit that their
// low bits would be.
constexpr int hex_value(char32_t c) noexcept {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a') + 10;
  if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A') + 10;
  return -1;
}

// Reads `out.size()` bytes from exactly twice as many digits; false (and `out` unspecified) when
// `text` has another length or a character that is not a digit.
bool decode_hex(std::string_view text, std::span<std::uint8_t> out);

}  // namespace quorvel::base
