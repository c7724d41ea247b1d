#pragma once
// Texts from the fixed-size fields of plug-in structures, and class id text forms.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::rack {

// 32 upper-case hexadecimal digits, byte 0 first.
std::string cid_hex(std::span<const std::uint8_t, 16> cid);
// The inverse of cid_hex (upper- or lower-case digits); none for anything but 32 digits.
std::optional<std::array<std::uint8_t, 16>> parse_cid_hex(std::string_view text);

// The most text a plug-in's class record holds for a name or a vendor, in UTF-16 code units: the
// 64 bytes of PClassInfo's and PClassInfo2's name and vendor and of PFactoryInfo's vendor, and the
// 64 units of PClassInfoW's. No name or vendor the rack reads from a plug-in is longer.
inline constexpr std::size_t class_text_units = 64;

// Bytes up to the first NUL (or all `capacity`), UTF-8 with U+FFFD for invalid sequences, trimmed.
std::string cstring_to_string(const char* bytes, std::size_t capacity);
// Units up to the first zero (or all `capacity`), UTF-16 with U+FFFD for lone surrogates, trimmed.
std::string string128_to_string(const char16_t* units, std::size_t capacity = 128);

}  // namespace quorvel::rack
