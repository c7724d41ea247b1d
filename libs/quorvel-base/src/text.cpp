/*
 * Converts text between UTF-8, UTF-16 and code points, and measures, cuts, trims, changes the case
 * of, compares and quotes it. Decoding rests on decode_utf8_step, which reports one sequence or
 * one ill-formed piece and a length of at least 1, so loops that advance by that length end.
 * Strict conversions stop at the first ill-formed part, lossy ones put U+FFFD there, and escaping
 * ones keep its value as digits. Case and white space questions are answered by binary search in
 * the tables of unicode_tables.hpp. Nothing is kept between calls.
 */
#include "quorvel/base/text.hpp"

#include <algorithm>
#include <functional>
#include <span>
#include <type_traits>

#include "quorvel/base/hex.hpp"
#include "unicode_tables.hpp"

namespace quorvel::base {
namespace {

// Sigma has its own constants because its lower case depends on its neighbours, which the table
// lookups do not see.
constexpr char32_t greek_capital_sigma = U'\u03A3';
constexpr char32_t greek_small_sigma = U'\u03C3';
constexpr char32_t greek_final_sigma = U'\u03C2';

bool is_surrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDFFF;
}
bool is_high_surrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
bool is_low_surrogate(char32_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

// The ranges must be sorted and must not overlap. With 09..0D and 20..20, the value 10 (hex) lands
// on the second range, which starts above it, so the answer is false.
bool in_ranges(std::span<const unicode::CodeRange> ranges, char32_t c) {
  // First range whose last code point is at or above c.
  auto it = std::lower_bound(ranges.begin(), ranges.end(), c,
                             [](const unicode::CodeRange& r, char32_t v) { return r.last < v; });
  return it != ranges.end() && it->first <= c;
}

// A run covers count code points, stride apart, that all move by delta. With first 0x100, stride 2
// and delta 1, 0x102 becomes 0x103, while 0x101 is off the stride and maps to itself.
char32_t map_simple(std::span<const unicode::CaseRun> runs, char32_t c) {
  // Last run that starts at or before c; runs never overlap another run's code points.
  auto it = std::upper_bound(runs.begin(), runs.end(), c,
                             [](char32_t v, const unicode::CaseRun& r) { return v < r.first; });
  if (it == runs.begin()) return c;
  const unicode::CaseRun& run = *(it - 1);
  const char32_t offset = c - run.first;
  if (offset % run.stride != 0 || offset / run.stride >= run.count) return c;
  // The sum is signed so that a negative delta can move the code point down.
  return static_cast<char32_t>(static_cast<std::int64_t>(c) + run.delta);
}

// The table must be sorted by code. The result points into the table, or is null when c has no
// entry.
const unicode::SpecialCase* find_special(std::span<const unicode::SpecialCase> table, char32_t c) {
  auto it = std::lower_bound(table.begin(), table.end(), c,
                             [](const unicode::SpecialCase& s, char32_t v) { return s.code < v; });
  return it != table.end() && it->code == c ? &*it : nullptr;
}

void append_full(std::string& out, std::span<const unicode::SpecialCase> special,
                 std::span<const unicode::CaseRun> simple, char32_t c) {
  // The special table is asked first, because its entries can expand to several code points and
  // take precedence over the simple mapping.
  if (const unicode::SpecialCase* s = find_special(special, c)) {
    for (char32_t v : s->to) {
      // A zero marks the end of a mapping shorter than the array.
      if (v == 0) break;
      append_utf8(out, v);
    }
    return;
  }
  append_utf8(out, map_simple(simple, c));
}

bool is_cased(char32_t c) {
  return in_ranges(unicode::cased, c);
}
bool is_case_ignorable(char32_t c) {
  return in_ranges(unicode::case_ignorable, c);
}

// Σ at index i is word-final when a cased letter precedes it and none follows it, case-ignorable
// characters (apostrophes, combining marks, ...) being skipped on both sides.
bool is_final_sigma(const std::u32string& text, std::size_t i) {
  // In ΟΔΟΣ the last letter has a cased Ο before it and the end of the text after it, so it is
  // final. A Σ standing alone has no letter before it and is not.
  std::size_t j = i;
  while (j > 0 && is_case_ignorable(text[j - 1])) --j;
  if (j == 0 || !is_cased(text[j - 1])) return false;
  std::size_t k = i + 1;
  while (k < text.size() && is_case_ignorable(text[k])) ++k;
  return k == text.size() || !is_cased(text[k]);
}

// What becomes of an ill-formed part of a text: the conversion fails, the part is U+FFFD, or the
// part is U+0000 followed by the hexadecimal digits of each of its code units (two a byte, four a
// 16-bit unit), which no well-formed text of a file name holds.
enum class IllFormed { fail, replace, escape };

template <class Unit>
void append_ill_formed(std::string& out, Unit unit, IllFormed how) {
  // Whatever is not replace gets escaped here, so a caller has to deal with fail beforehand, as
  // from_utf16 does.
  if (how == IllFormed::replace) return append_utf8(out, replacement_character);
  out.push_back('\0');
  // The shifts go from the top digit down: 4, 0 for a byte and 12, 8, 4, 0 for a 16-bit unit.
  // Higher bits are passed along too, so this counts on hex_digit using only the low four.
  for (int shift = 8 * static_cast<int>(sizeof(Unit)) - 4; shift >= 0; shift -= 4)
    out.push_back(
        hex_digit(static_cast<unsigned>(static_cast<std::make_unsigned_t<Unit>>(unit) >> shift)));
}

// UTF-16 decoding for any 16-bit unit type (char16_t, and wchar_t on Windows).
template <class Unit>
std::expected<std::string, TextError> from_utf16(std::basic_string_view<Unit> text, IllFormed how) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t u = static_cast<char16_t>(text[i]);
    if (!is_surrogate(u)) {
      append_utf8(out, u);
      continue;
    }
    // A high surrogate as the last unit has no partner to read, and falls through to the
    // ill-formed case.
    if (is_high_surrogate(u) && i + 1 < text.size()) {
      const char32_t low = static_cast<char16_t>(text[i + 1]);
      if (is_low_surrogate(low)) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // Only the one surrogate is used up. After D800 0041 the 0041 is still read on its own, giving
    // U+FFFD and then A.
    if (how == IllFormed::fail) return std::unexpected(TextError::InvalidUtf16);
    append_ill_formed(out, static_cast<char16_t>(u), how);
  }
  return out;
}

// Bytes to UTF-8: well-formed sequences kept, each maximal ill-formed subpart replaced by U+FFFD,
// or each of its bytes escaped.
std::string from_utf8_bytes(std::string_view bytes, IllFormed how) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = decode_utf8_step(bytes, i);
    if (step.valid) {
      out.append(bytes.substr(i, step.length));
    } else if (how == IllFormed::replace) {
      append_utf8(out, replacement_character);
    } else {
      // The bytes E2 82 41 hold an ill-formed piece of two bytes, so this writes two escapes where
      // replace writes a single U+FFFD; the 41 is kept as A either way.
      for (char b : bytes.substr(i, step.length)) append_ill_formed(out, b, how);
    }
    i += step.length;
  }
  return out;
}

// With lossy set the error return cannot be reached, which is what lets the lossy callers
// dereference the result unchecked.
template <class Unit>
std::expected<std::basic_string<Unit>, TextError> to_utf16(std::string_view text, bool lossy) {
  std::basic_string<Unit> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8_step(text, i);
    if (!step.valid && !lossy) return std::unexpected(TextError::InvalidUtf8);
    i += step.length;
    // An ill-formed piece arrives here with the value U+FFFD, so it needs no branch of its own.
    if (step.value >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and whose lower ten bits 0x200 give
      // DE00.
      const char32_t v = step.value - 0x10000;
      out.push_back(static_cast<Unit>(0xD800 + (v >> 10)));
      out.push_back(static_cast<Unit>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<Unit>(step.value));
    }
  }
  return out;
}

// How far the sequences of a text go while their UTF-16 units stay within a limit.
struct Utf16Walk {
  // Both counts advance together by whole sequences, so bytes is a place where the text can be
  // cut.
  std::size_t bytes = 0;
  std::size_t units = 0;
};
Utf16Walk walk_utf16(std::string_view text, std::size_t limit) {
  Utf16Walk w;
  while (w.bytes < text.size()) {
    const Utf8Step step = decode_utf8_step(text, w.bytes);
    const std::size_t units = step.value >= 0x10000 ? 2 : 1;
    // Subtracting cannot wrap, since w.units stays at or below limit, whereas adding could
    // overflow near SIZE_MAX. With limit 2, an A followed by U+1F600 stops after the A, as the
    // pair needs two units and one is left.
    if (units > limit - w.units) break;
    w.bytes += step.length;
    w.units += units;
  }
  return w;
}

// Both sides pass through the same fold unit by unit, and texts of different lengths are never
// equal.
template <class Unit>
bool equal_folded(std::basic_string_view<Unit> a, std::basic_string_view<Unit> b) {
  const auto fold = [](Unit c) { return to_ascii_lowercase(c); };
  return std::ranges::equal(a, b, std::equal_to<>{}, fold, fold);
}

}  // namespace

std::string_view text_error_text(TextError error) {
  switch (error) {
    case TextError::InvalidUtf8:
      return "invalid UTF-8";
    case TextError::InvalidUtf16:
      return "invalid UTF-16";
  }
  return "invalid text";
}

// The offset must lie inside the text, as the lead byte is read unchecked. An ill-formed piece has
// the value U+FFFD and a length that leaves out the byte that broke it, because that byte may
// start a sequence of its own.
Utf8Step decode_utf8_step(std::string_view text, std::size_t offset) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(offset);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t need;                    // continuation bytes after the lead
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
  char32_t value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // no overlong forms
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {replacement_character, 1, false};  // 80..C1, F5..FF never start a sequence
  }

  std::size_t length = 1;
  for (std::size_t k = 0; k < need; ++k) {
    const std::size_t i = offset + length;
    // A sequence cut off by the end of the text is one piece: a final E2 82 gives length 2, not
    // valid.
    if (i >= text.size()) return {replacement_character, length, false};
    const unsigned char b = byte(i);
    // The narrowed range holds for the first continuation byte only. E0 80 fails at once with
    // length 1, and the 80 then counts as a second ill-formed piece.
    if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xBF)) {
      return {replacement_character, length, false};
    }
    // For E2 82 AC the value goes 0x2, 0x82, 0x20AC, gaining six bits a byte.
    value = (value << 6) | (b & 0x3F);
    ++length;
  }
  return {value, length, true};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8_step(text, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

void append_utf8(std::string& out, char32_t value) {
  // Surrogates and values past U+10FFFF have no UTF-8 form; replacing them keeps the output
  // well-formed for whatever value comes in.
  if (is_surrogate(value) || value > 0x10FFFF) value = replacement_character;
  if (value < 0x80) {
    out.push_back(static_cast<char>(value));
  } else if (value < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (value >> 6)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  } else if (value < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (value >> 12)));
    out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (value >> 18)));
    out.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view values) {
  std::string out;
  out.reserve(values.size());
  for (char32_t v : values) append_utf8(out, v);
  return out;
}

std::expected<std::u32string, TextError> decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8_step(text, i);
    // The part decoded so far is dropped with the error.
    if (!step.valid) return std::unexpected(TextError::InvalidUtf8);
    out.push_back(step.value);
    i += step.length;
  }
  return out;
}

std::u32string decode_utf8_lossy(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8_step(text, i);
    // No test of valid is needed, as the step already carries U+FFFD for an ill-formed piece.
    out.push_back(step.value);
    i += step.length;
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  return from_utf8_bytes(bytes, IllFormed::replace);
}

std::string utf8_escaped(std::string_view bytes) {
  return from_utf8_bytes(bytes, IllFormed::escape);
}

std::expected<std::u16string, TextError> utf8_to_utf16(std::string_view text) {
  return to_utf16<char16_t>(text, false);
}

std::u16string utf8_to_utf16_lossy(std::string_view text) {
  return *to_utf16<char16_t>(text, true);
}

std::expected<std::string, TextError> utf16_to_utf8(std::u16string_view text) {
  return from_utf16(text, IllFormed::fail);
}

std::string utf16_to_utf8_lossy(std::u16string_view text) {
  // Only IllFormed::fail makes from_utf16 return an error, so the dereference always finds a
  // value.
  return *from_utf16(text, IllFormed::replace);
}

std::size_t character_count(std::string_view text) {
  std::size_t n = 0;
  // An ill-formed piece counts as one character, which matches the length of decode_utf8_lossy's
  // result.
  for (std::size_t i = 0; i < text.size(); i += decode_utf8_step(text, i).length) ++n;
  return n;
}

std::size_t utf16_length(std::string_view text) {
  return walk_utf16(text, SIZE_MAX).units;
}

std::string_view utf16_prefix(std::string_view text, std::size_t units) {
  // A surrogate pair is never split, so the prefix can be one unit shorter than asked.
  return text.substr(0, walk_utf16(text, units).bytes);
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  std::size_t cut = std::min(max_bytes, text.size());
  // The byte before the cut that is not a continuation byte leads the last sequence.
  std::size_t lead = cut;
  while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
  // Only the end of the prefix is looked at; the rest is not validated. If lead is 0, there is no
  // lead byte to judge and the cut stays.
  if (lead > 0) {
    const auto c0 = static_cast<unsigned char>(text[lead - 1]);
    const std::size_t length = c0 >= 0xF0 ? 4 : c0 >= 0xE0 ? 3 : c0 >= 0xC0 ? 2 : 1;
    // For the bytes 61 E2 82 AC and a maximum of 3, the lead E2 at index 1 needs three bytes and
    // would end at 4, so the cut moves back to 1.
    if (lead - 1 + length > cut) cut = lead - 1;
  }
  return text.substr(0, cut);
}

#ifdef _WIN32
static_assert(sizeof(wchar_t) == 2, "Windows wide strings are UTF-16");

std::expected<std::wstring, TextError> utf8_to_wide(std::string_view text) {
  return to_utf16<wchar_t>(text, false);
}

std::wstring utf8_to_wide_lossy(std::string_view text) {
  return *to_utf16<wchar_t>(text, true);
}

std::expected<std::string, TextError> wide_to_utf8(std::wstring_view text) {
  return from_utf16(text, IllFormed::fail);
}

std::string wide_to_utf8_lossy(std::wstring_view text) {
  return *from_utf16(text, IllFormed::replace);
}

std::string wide_to_utf8_escaped(std::wstring_view text) {
  return *from_utf16(text, IllFormed::escape);
}
#endif

bool is_white_space(char32_t value) {
  return in_ranges(unicode::white_space, value);
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Step step = decode_utf8_step(text, i);
    // Ill-formed bytes count as content and stop the trimming.
    if (!step.valid || !is_white_space(step.value)) break;
    i += step.length;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  // Walk forwards (UTF-8 cannot be decoded backwards safely when ill-formed) and remember where
  // the last character that is not white space ends.
  std::size_t end = 0;
  // In "a b" followed by two spaces, end goes to 1, then to 3, and stays there. Text that is all
  // white space leaves it at 0, giving an empty view.
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8_step(text, i);
    i += step.length;
    if (!step.valid || !is_white_space(step.value)) end = i;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
  // The result is a view into the caller's text, which must outlive it.
  return trim_end(trim_start(text));
}

char32_t simple_lowercase(char32_t value) {
  return map_simple(unicode::simple_lower, value);
}
char32_t simple_uppercase(char32_t value) {
  return map_simple(unicode::simple_upper, value);
}

std::string to_lowercase(std::string_view text) {
  // The whole text is decoded first because the sigma rule looks at characters on both sides;
  // to_uppercase needs no neighbours and works in one pass.
  const std::u32string chars = decode_utf8_lossy(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (c < 0x80) {
      out.push_back(to_ascii_lowercase(static_cast<char>(c)));
    } else if (c == greek_capital_sigma) {
      append_utf8(out, is_final_sigma(chars, i) ? greek_final_sigma : greek_small_sigma);
    } else {
      append_full(out, unicode::special_lower, unicode::simple_lower, c);
    }
  }
  return out;
}

std::string to_uppercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8_step(text, i);
    i += step.length;
    const char32_t c = step.value;
    if (c < 0x80) {
      // Small ASCII letters lie 0x20 above the capitals, so 0x61 becomes 0x41.
      out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c));
    } else {
      append_full(out, unicode::special_upper, unicode::simple_upper, c);
    }
  }
  return out;
}

std::string to_ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_ascii_lowercase(c);
  return out;
}

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  return equal_folded(a, b);
}
bool equal_ascii_nocase(std::u16string_view a, std::u16string_view b) {
  return equal_folded(a, b);
}

// Works on bytes, not characters: those from 0x80 up are copied as they are, so ill-formed UTF-8
// stays ill-formed in the result.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(hex_digit(c >> 4));
          out.push_back(hex_digit(c));
          out += "}";
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace quorvel::base
