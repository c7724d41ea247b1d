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

// Bytes up to the first NUL (or all `capacity`), UTF-8 with U+FFFD for invalid sequences, trimmed.
std::string cstring_to_string(const char* bytes, std::size_t capacity);
// Units up to the first zero (or all `capacity`), UTF-16 with U+FFFD for lone surrogates, trimmed.
std::string string128_to_string(const char16_t* units, std::size_t capacity = 128);

// UTF-8 decoding with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// UTF-16 to UTF-8 with each unpaired surrogate replaced by U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);
// UTF-8 (decoded lossily) to UTF-16.
std::u16string utf8_to_utf16(std::string_view text);
// Removes Unicode White_Space characters at both ends of UTF-8 text.
std::string trim_white_space(std::string_view text);

}  // namespace quorvel::rack
