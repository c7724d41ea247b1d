/*
 * Reads JSON text piece by piece, without building a tree. Callers use peek() to learn which kind
 * of value comes next, then call the matching read; containers are opened with a begin call and
 * walked with next_key() or next_element(), each value being read or skipped in between. The
 * methods share pos_, which moves past accepted text, and one record of the first failure, which
 * error() turns into a line and column. The reads do not test that record, so callers must stop at
 * the first false or -1, and end with finish() to reject leftover text.
 */
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "quorvel/base/hex.hpp"
#include "quorvel/base/json_tokenizer.hpp"
#include "quorvel/base/text.hpp"

namespace quorvel::base::json {

namespace {

bool is_ws(char c) noexcept {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// A number without fraction or exponent whose mantissa fits: an unsigned or a signed integer.
// False when it must be read as a float instead (a negative beyond the signed range).
bool integer_number(bool negative, std::uint64_t mantissa, Number& out) noexcept {
  if (!negative) {
    out.cls = Number::Class::u64;
    out.u = mantissa;
    return true;
  }
  // The limit is the magnitude of INT64_MIN: -9223372036854775808 still fits, -9223372036854775809
  // returns false and becomes a float.
  if (mantissa <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
    out.cls = Number::Class::i64;
    // Negated while unsigned, because negating INT64_MIN's magnitude as a signed value would
    // overflow. For 5, the wrapped 2^64 - 5 converts to -5.
    out.i = mantissa == 0 ? 0 : static_cast<std::int64_t>(0 - mantissa);
    if (mantissa == 0) {
      // "-0" is the float minus zero, as it cannot be told apart from 0 as an integer.
      out.cls = Number::Class::f64;
      out.d = -0.0;
    }
    return true;
  }
  return false;
}

// The decimal exponent of the first significant digit of the well-formed number in
// data[i, end) (its sign already skipped): above 0 a float out of range overflowed, else it
// underflowed.
long long decimal_magnitude(const char* data, std::size_t i, std::size_t end) noexcept {
  long long int_digits = 0;
  long long leading_frac_zeros = 0;
  bool significant = false;
  while (i < end && is_digit(data[i])) {
    // Zeros before the first significant digit do not count, so "0.5" has no integer digits and
    // takes the second form of the result below.
    if (data[i] != '0' || significant) {
      significant = true;
      ++int_digits;
    }
    ++i;
  }
  if (i < end && data[i] == '.') {
    ++i;
    while (i < end && is_digit(data[i])) {
      if (!significant) {
        if (data[i] == '0') {
          ++leading_frac_zeros;
        } else {
          significant = true;
        }
      }
      ++i;
    }
  }
  long long exp = 0;
  if (i < end && (data[i] == 'e' || data[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (data[i] == '+' || data[i] == '-') eneg = data[i++] == '-';
    while (i < end) {
      // Stops growing at ten digits, so a very long exponent cannot overflow long long yet stays
      // huge.
      if (exp < 1000000000) exp = exp * 10 + (data[i] - '0');
      ++i;
    }
    if (eneg) exp = -exp;
  }
  // "1e400" gives 1 + 400 = 401, an overflow; "0.001e-400" gives -400 - 2 = -402, an underflow.
  return int_digits > 0 ? int_digits + exp : exp - leading_frac_zeros;
}

}  // namespace

// Integers beyond 2^53 in magnitude may be rounded, as a double cannot hold them all.
double Number::as_f64() const noexcept {
  switch (cls) {
    case Class::u64:
      return static_cast<double>(u);
    case Class::i64:
      return static_cast<double>(i);
    case Class::f64:
      return d;
  }
  return d;
}

void position_of(std::string_view text, std::size_t offset, std::size_t& line,
                 std::size_t& column) {
  if (offset > text.size()) offset = text.size();
  line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  column = offset - line_start;
}

// Decides from the first byte after whitespace and leaves pos_ on it. A result of boolean or null
// is thus a guess until read_bool() or read_null() has checked the whole word.
Peek Tokenizer::peek() noexcept {
  int c = peek_byte();
  switch (c) {
    case -1:
      return Peek::end;
    case '{':
      return Peek::object;
    case '[':
      return Peek::array;
    case '"':
      return Peek::string;
    case 't':
    case 'f':
      return Peek::boolean;
    case 'n':
      return Peek::null;
    case '-':
      return Peek::number;
    default:
      return is_digit(static_cast<char>(c)) ? Peek::number : Peek::invalid;
  }
}

int Tokenizer::peek_byte() noexcept {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  if (pos_ >= text_.size()) return -1;
  // The unsigned cast keeps byte 0xFF at 255; as a signed char it would look like the -1 that
  // means end of text.
  return static_cast<unsigned char>(text_[pos_]);
}

bool Tokenizer::fail(std::string message) {
  // Later failures are ignored, so the error names the original cause. The result is false so that
  // callers can fail and return in one statement.
  if (!failed_) {
    failed_ = true;
    error_offset_ = pos_;
    error_message_ = std::move(message);
  }
  return false;
}

bool Tokenizer::fail_at_next(std::string message) {
  if (!failed_) {
    failed_ = true;
    // Counts the offending byte as passed, which makes its column start at 1: a bad first byte
    // gives column 1. At the end of the text there is no byte to count.
    error_offset_ = pos_ < text_.size() ? pos_ + 1 : pos_;
    error_message_ = std::move(message);
  }
  return false;
}

bool Tokenizer::fail_eof_or(const char* eof_message, std::string message) {
  if (pos_ >= text_.size()) return fail(eof_message);
  return fail_at_next(std::move(message));
}

Error Tokenizer::error() const {
  Error e;
  e.message = error_message_;
  position_of(text_, error_offset_, e.line, e.column);
  return e;
}

// Advances byte by byte so that a mismatch is reported where it occurs: "trux" fails at column 4.
// What follows the word is not examined here; the next call meets it.
bool Tokenizer::literal(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= text_.size()) return fail("EOF while parsing a value");
    if (text_[pos_] != expected) return fail_at_next("expected ident");
    ++pos_;
  }
  return true;
}

bool Tokenizer::read_bool(bool& out) {
  int c = peek_byte();
  if (c == 't') {
    // Set before the word is checked, so out may have changed even when the read fails.
    out = true;
    return literal("true");
  }
  if (c == 'f') {
    out = false;
    return literal("false");
  }
  return fail_eof_or("EOF while parsing a value", "expected value");
}

bool Tokenizer::read_null() {
  if (peek_byte() != 'n') return fail_eof_or("EOF while parsing a value", "expected value");
  return literal("null");
}

// Decodes into out, which is cleared first. After a failure it may hold the part decoded so far.
bool Tokenizer::read_string(std::string& out) {
  out.clear();
  if (peek_byte() != '"') return fail_eof_or("EOF while parsing a value", "expected value");
  ++pos_;
  const char* data = text_.data();
  const std::size_t n = text_.size();
  for (;;) {
    std::size_t start = pos_;
    // Plain ASCII is gathered into a run and appended at once; the loop stops at bytes that need a
    // decision.
    while (pos_ < n) {
      unsigned char c = static_cast<unsigned char>(data[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    out.append(data + start, pos_ - start);
    if (pos_ >= n) return fail("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(data[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) {
      return fail_at_next("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c >= 0x80) {
      // pos_ stays on the lead byte until the sequence is known to be valid, so a failure points
      // there. Valid sequences are copied unchanged.
      const Utf8Step step = decode_utf8_step(std::string_view(data, n), pos_);
      if (!step.valid) return fail_at_next("invalid unicode code point");
      out.append(data + pos_, step.length);
      pos_ += step.length;
      continue;
    }
    // An escape.
    ++pos_;
    // read_escape() expects pos_ just after the backslash.
    if (!read_escape(out)) return false;
  }
}

bool Tokenizer::read_escape(std::string& out) {
  if (pos_ >= text_.size()) return fail("EOF while parsing a string");
  // The byte is consumed before the switch, so the default case uses fail(): pos_ already lies one
  // past the bad byte.
  char e = text_[pos_++];
  switch (e) {
    case '"':
      out.push_back('"');
      break;
    case '\\':
      out.push_back('\\');
      break;
    case '/':
      out.push_back('/');
      break;
    case 'b':
      out.push_back('\b');
      break;
    case 'f':
      out.push_back('\f');
      break;
    case 'n':
      out.push_back('\n');
      break;
    case 'r':
      out.push_back('\r');
      break;
    case 't':
      out.push_back('\t');
      break;
    case 'u':
      return read_unicode_escape(out);
    default:
      return fail("invalid escape");
  }
  return true;
}

bool Tokenizer::read_hex4(std::uint32_t& v) {
  v = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= text_.size()) return fail("EOF while parsing a string");
    const int h = hex_value(text_[pos_]);
    if (h < 0) return fail_at_next("invalid escape");
    ++pos_;
    // The most significant digit comes first: "00e9" ends as 14 * 16 + 9 = 233.
    v = v * 16 + static_cast<std::uint32_t>(h);
  }
  return true;
}

bool Tokenizer::read_unicode_escape(std::string& out) {
  const char* data = text_.data();
  const std::size_t n = text_.size();
  std::uint32_t cp = 0;
  if (!read_hex4(cp)) return false;
  // A low surrogate is valid only as the second half of a pair, so it cannot come first.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (pos_ + 1 >= n || data[pos_] != '\\' || data[pos_ + 1] != 'u') {
      if (pos_ >= n) return fail("EOF while parsing a string");
      return fail("unexpected end of hex escape");
    }
    pos_ += 2;
    std::uint32_t low = 0;
    if (!read_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
    // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, static_cast<char32_t>(cp));
  return true;
}

bool Tokenizer::read_number(Number& out) {
  int first = peek_byte();
  if (first != '-' && !(first >= '0' && first <= '9')) {
    return fail_eof_or("EOF while parsing a value", "expected value");
  }
  // Kept so that float_number() can convert the same text again, sign included.
  const std::size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  std::uint64_t mantissa = 0;
  bool overflow = false;
  if (!scan_integer_digits(mantissa, overflow)) return false;
  bool is_float = false;
  if (!scan_fraction_and_exponent(is_float)) return false;
  // Integers that fit keep full precision; everything else goes through a double.
  // 18446744073709551615 stays u64, while one more sets overflow and becomes a float.
  if (!is_float && !overflow && integer_number(negative, mantissa, out)) return true;
  return float_number(start, negative, out);
}

bool Tokenizer::scan_integer_digits(std::uint64_t& mantissa, bool& overflow) {
  const char* data = text_.data();
  const std::size_t n = text_.size();
  if (pos_ >= n) return fail("EOF while parsing a value");
  if (!is_digit(data[pos_])) return fail_at_next("invalid number");
  // A leading zero must stand alone: "0" and "0.5" pass, "01" fails at the 1.
  if (data[pos_] == '0') {
    ++pos_;
    if (pos_ < n && is_digit(data[pos_])) return fail_at_next("invalid number");
  } else {
    while (pos_ < n && is_digit(data[pos_])) {
      auto digit = static_cast<std::uint64_t>(data[pos_] - '0');
      // Tested before multiplying, since the product could wrap unnoticed. At 1844674407370955161
      // a further 5 still fits and a 6 does not. Digits are consumed even after overflow, so that
      // pos_ reaches the end of the number.
      if (mantissa > (UINT64_MAX - digit) / 10) overflow = true;
      if (!overflow) mantissa = mantissa * 10 + digit;
      ++pos_;
    }
  }
  return true;
}

// Only checks the grammar and moves pos_; the value is computed later. Both parts are optional,
// but each needs at least one digit, so "1." and "1e+" fail.
bool Tokenizer::scan_fraction_and_exponent(bool& is_float) {
  const char* data = text_.data();
  const std::size_t n = text_.size();
  if (pos_ < n && data[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= n) return fail("EOF while parsing a value");
    if (!is_digit(data[pos_])) return fail_at_next("invalid number");
    while (pos_ < n && is_digit(data[pos_])) ++pos_;
  }
  if (pos_ < n && (data[pos_] == 'e' || data[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < n && (data[pos_] == '+' || data[pos_] == '-')) ++pos_;
    if (pos_ >= n) return fail("EOF while parsing a value");
    if (!is_digit(data[pos_])) return fail_at_next("invalid number");
    while (pos_ < n && is_digit(data[pos_])) ++pos_;
  }
  return true;
}

bool Tokenizer::float_number(std::size_t start, bool negative, Number& out) {
  const char* data = text_.data();
  double d = 0.0;
  // from_chars ignores the locale, so the decimal point is a dot whatever the program's settings.
  auto res = std::from_chars(data + start, data + pos_, d);
  if (res.ec == std::errc::result_out_of_range) {
    // The same error code covers too large and too small. "1e400" has magnitude 401 and fails;
    // "1e-400" has -399 and becomes zero, with its sign kept.
    if (decimal_magnitude(data, start + (negative ? 1 : 0), pos_) > 0) {
      return fail("number out of range");
    }
    d = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc{}) {
    return fail("invalid number");
  }
  out.cls = Number::Class::f64;
  out.d = d;
  return true;
}

bool Tokenizer::begin_object() {
  if (peek_byte() != '{') return fail_eof_or("EOF while parsing a value", "expected value");
  ++pos_;
  return true;
}

// Returns 1 with key filled and pos_ past the colon, 0 once the closing brace is consumed, or -1
// on failure. The caller sets first to true after begin_object() and must consume each value
// before calling again.
int Tokenizer::next_key(bool& first, std::string& key) {
  int c = peek_byte();
  if (first) {
    first = false;
    if (c == '}') {
      ++pos_;
      return 0;
    }
  } else {
    if (c == '}') {
      ++pos_;
      return 0;
    }
    if (c == ',') {
      ++pos_;
      c = peek_byte();
      // Checked here because a brace after a comma would otherwise be reported as a key that is
      // not a string.
      if (c == '}') {
        fail_at_next("trailing comma");
        return -1;
      }
    } else if (c == -1) {
      fail("EOF while parsing an object");
      return -1;
    } else {
      fail_at_next("expected `,` or `}`");
      return -1;
    }
  }
  if (c == -1) {
    fail("EOF while parsing an object");
    return -1;
  }
  if (c != '"') {
    fail_at_next("key must be a string");
    return -1;
  }
  if (!read_string(key)) return -1;
  c = peek_byte();
  if (c != ':') {
    if (c == -1) {
      fail("EOF while parsing an object");
    } else {
      fail_at_next("expected `:`");
    }
    return -1;
  }
  ++pos_;
  return 1;
}

bool Tokenizer::begin_array() {
  if (peek_byte() != '[') return fail_eof_or("EOF while parsing a value", "expected value");
  ++pos_;
  return true;
}

// Returns 1 with pos_ on the unread element, 0 after the closing bracket, or -1 on failure.
// Testing the bracket before first lets empty and finished arrays share one path.
int Tokenizer::next_element(bool& first) {
  int c = peek_byte();
  if (c == ']') {
    ++pos_;
    first = false;
    return 0;
  }
  if (first) {
    first = false;
    if (c == -1) {
      fail("EOF while parsing a list");
      return -1;
    }
    return 1;
  }
  if (c == ',') {
    ++pos_;
    c = peek_byte();
    if (c == ']') {
      fail_at_next("trailing comma");
      return -1;
    }
    if (c == -1) {
      fail("EOF while parsing a value");
      return -1;
    }
    return 1;
  }
  if (c == -1) {
    fail("EOF while parsing a list");
  } else {
    fail_at_next("expected `,` or `]`");
  }
  return -1;
}

// For arrays of known length, called after the last expected element: anything but the closing
// bracket is an error.
bool Tokenizer::end_fixed_array() {
  int c = peek_byte();
  if (c == ']') {
    ++pos_;
    return true;
  }
  if (c == -1) return fail("EOF while parsing a list");
  if (c == ',') {
    ++pos_;
    // Tells "[1,]" from "[1,2]" when one element was expected: the first is a trailing comma, the
    // second trailing characters.
    if (peek_byte() == ']') return fail_at_next("trailing comma");
  }
  return fail_at_next("trailing characters");
}

// Checks the value as fully as reading it would, since scalars go through the normal reads and
// their results are dropped.
bool Tokenizer::skip_value() {
  // Open containers, innermost last; walked without recursion however deep the value is.
  std::string stack;
  std::string scratch;
  Number number;
  bool first = true;
  for (;;) {
    bool opened = false;
    switch (peek()) {
      case Peek::object:
        ++pos_;
        stack.push_back('{');
        opened = true;
        break;
      case Peek::array:
        ++pos_;
        stack.push_back('[');
        opened = true;
        break;
      case Peek::string:
        if (!read_string(scratch)) return false;
        break;
      case Peek::number:
        if (!read_number(number)) return false;
        break;
      case Peek::boolean: {
        bool b = false;
        if (!read_bool(b)) return false;
        break;
      }
      case Peek::null:
        if (!read_null()) return false;
        break;
      case Peek::end:
        return fail("EOF while parsing a value");
      case Peek::invalid:
        return fail_at_next("expected value");
    }
    // A container just opened may close at once or start without a comma; after a scalar, a comma
    // or an end is required.
    first = opened;
    // After a value, or after opening a container: close what ends here, stop where the next
    // value starts.
    for (;;) {
      if (stack.empty()) return true;
      int r = stack.back() == '{' ? next_key(first, scratch) : next_element(first);
      // Closing an inner container completes a value of its parent. In "[[],1]" the inner end pops
      // one level, then the outer array must see the comma.
      first = false;
      if (r < 0) return false;
      if (r == 0) {
        stack.pop_back();
        continue;
      }
      break;
    }
  }
}

bool Tokenizer::finish() {
  // Keeps an earlier failure from being passed over when the remaining text happens to be blank.
  if (failed_) return false;
  if (peek_byte() != -1) return fail_at_next("trailing characters");
  return true;
}

}  // namespace quorvel::base::json
