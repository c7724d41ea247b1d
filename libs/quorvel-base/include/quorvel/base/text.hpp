#pragma once
// Text helpers: UTF-8 / UTF-16 conversion (strict and lossy), UTF-8 validation and decoding, the
// Unicode White_Space property and trimming by it, full Unicode lower/upper casing, and ASCII-only
// lower-casing and comparison for names that ignore the case of ASCII letters only.
//
// Texts are UTF-8 in std::string. Lossy conversions replace every ill-formed sequence with U+FFFD,
// one replacement per maximal subpart (the Unicode recommendation that browsers also follow).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorvel::base {

enum class TextError : std::uint8_t {
  InvalidUtf8,   // bad lead byte, missing continuation, overlong form, surrogate, above U+10FFFF
  InvalidUtf16,  // unpaired surrogate
};

// Fixed display text of a TextError.
std::string_view text_error_text(TextError error);

inline constexpr char32_t replacement_character = U'\uFFFD';

// One step of UTF-8 decoding at some offset: the scalar value read and the bytes it took. For an
// ill-formed sequence `valid` is false, `value` is U+FFFD and `length` is the length of its
// maximal subpart (at least 1), so that stepping by `length` walks the text the lossy way.
struct Utf8Step {
  char32_t value;
  std::size_t length;
  bool valid;
};

// Decodes the sequence that starts at `offset` (which must be below text.size()).
Utf8Step decode_utf8_step(std::string_view text, std::size_t offset);

bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of `value`; a surrogate or a value above U+10FFFF appends U+FFFD.
void append_utf8(std::string& out, char32_t value);
std::string encode_utf8(std::u32string_view values);

// UTF-8 to code points.
std::expected<std::u32string, TextError> decode_utf8(std::string_view text);
std::u32string decode_utf8_lossy(std::string_view text);

// Bytes to valid UTF-8: well-formed sequences are kept, each maximal ill-formed subpart becomes
// U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Bytes to valid UTF-8 that keeps texts apart: well-formed sequences are kept, each byte of an
// ill-formed part becomes U+0000 followed by its two hexadecimal digits (lower case). Two
// different byte strings give two different texts, and the text of well-formed UTF-8 is itself.
std::string utf8_escaped(std::string_view bytes);

std::expected<std::u16string, TextError> utf8_to_utf16(std::string_view text);
std::u16string utf8_to_utf16_lossy(std::string_view text);
std::expected<std::string, TextError> utf16_to_utf8(std::u16string_view text);
// Each unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);

// The number of characters of `text` as its lossy decoding reads them: one for each Unicode scalar
// value and one for each U+FFFD.
std::size_t character_count(std::string_view text);

// The length of the lossy UTF-16 form of `text`, in code units (two for a character beyond the
// basic plane, one for each U+FFFD).
std::size_t utf16_length(std::string_view text);
// The longest start of `text` whose lossy UTF-16 form has at most `units` code units, ending
// where a sequence ends.
std::string_view utf16_prefix(std::string_view text, std::size_t units);

// `text` cut to at most `max_bytes` bytes at the start of a character: a last sequence that its
// lead byte says is longer than the bytes left for it is left out whole (so is one that `text`
// itself ends in the middle of, even when it fits). Every other byte is kept as it is, ill-formed
// or not: a stray continuation byte counts as one.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

#ifdef _WIN32
// The same conversions for the Windows API's 16-bit wchar_t strings.
std::expected<std::wstring, TextError> utf8_to_wide(std::string_view text);
std::wstring utf8_to_wide_lossy(std::string_view text);
std::expected<std::string, TextError> wide_to_utf8(std::wstring_view text);
std::string wide_to_utf8_lossy(std::wstring_view text);
// As utf8_escaped: each unpaired surrogate becomes U+0000 followed by its four hexadecimal digits.
std::string wide_to_utf8_escaped(std::wstring_view text);
#endif

// The Unicode White_Space property (tab, line feed, space, no-break space, ideographic space, ...).
bool is_white_space(char32_t value);

// Views of `text` without leading and/or trailing White_Space characters.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Simple (one to one) case mappings of one code point; unmapped values are returned unchanged.
char32_t simple_lowercase(char32_t value);
char32_t simple_uppercase(char32_t value);

// Full Unicode case conversion of a text: the unconditional mappings of SpecialCasing (so "ß"
// upper-cases to "SS" and "İ" lower-cases to "i̇") over the simple ones; lower-casing applies the
// final-sigma rule (Σ becomes ς at the end of a word). No language-specific rules. Ill-formed
// UTF-8 in the input comes out as U+FFFD.
std::string to_lowercase(std::string_view text);
std::string to_uppercase(std::string_view text);

// ASCII lower-casing: 'A' to 'Z' become 'a' to 'z'; every other byte (or UTF-16 unit), ill-formed
// or not, stays as it is. For names whose case matters nowhere but in ASCII letters (HTTP header
// names, file extensions, class ids, registry key names).
template <class Unit>
requires std::same_as<Unit, char> || std::same_as<Unit, char16_t>
constexpr Unit to_ascii_lowercase(Unit c) {
  return c >= Unit{'A'} && c <= Unit{'Z'} ? static_cast<Unit>(c - Unit{'A'} + Unit{'a'}) : c;
}
std::string to_ascii_lowercase(std::string_view text);
// Whether two texts are the same once both are ASCII lower-cased.
bool equal_ascii_nocase(std::string_view a, std::string_view b);
bool equal_ascii_nocase(std::u16string_view a, std::u16string_view b);

// The text between double quote marks as a debug print shows it: quote and backslash escaped, \n
// \r \t and \0 by name, other control characters and DEL as \u{hex}; every other byte unchanged.
std::string debug_quoted(std::string_view text);

}  // namespace quorvel::base
