#pragma once
// Bytes as hexadecimal text: two digits a byte, the first byte first and each byte's high half
// first. Lower case unless a form asks for upper case (a plug-in class id is written that way).
#include <cstdint>
#include <span>
#include <string>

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

}  // namespace quorvel::base
