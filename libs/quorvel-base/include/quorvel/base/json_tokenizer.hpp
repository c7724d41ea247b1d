#pragma once
// Pull tokenizer over one whole JSON text. It never allocates except for the strings it hands out,
// never recurses (skip_value walks nesting with a counter stack), and on the first syntax fault
// records one message and the byte offset where reading stopped. Line and column are computed from
// that offset on demand.
//
// Typical use (an object):
//   if (!tok.begin_object()) return false;
//   bool first = true; std::string key;
//   for (;;) { int r = tok.next_key(first, key); if (r < 0) return false; if (r == 0) break;
//              ... read the member value ... }

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quorvel/base/json_error.hpp"

namespace quorvel::base::json {

// What the next value will be, judged from its first byte.
enum class Peek : std::uint8_t { end, object, array, string, number, boolean, null, invalid };

// A number as it was written: its class and value.
struct Number {
  enum class Class : std::uint8_t { u64, i64, f64 } cls = Class::u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0.0;
  double as_f64() const noexcept;
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) noexcept : text_(text) {}

  // Skips white space (space, tab, line feed, carriage return) and tells what comes next.
  Peek peek() noexcept;
  // The next byte after white space, or -1 at the end; consumes nothing but the white space.
  int peek_byte() noexcept;

  // Scalars; each expects the matching Peek and fails with the reader's syntax message otherwise.
  bool read_string(std::string& out);
  bool read_number(Number& out);
  bool read_bool(bool& out);
  bool read_null();

  // Objects: begin_object consumes "{"; next_key then returns 1 with the key read and its ":"
  // consumed, 0 at the closing "}", -1 on a syntax fault. `first` must start true.
  bool begin_object();
  int next_key(bool& first, std::string& key);
  // Arrays: begin_array consumes "["; next_element returns 1 when an element follows, 0 at "]".
  bool begin_array();
  int next_element(bool& first);
  // After the last element a fixed-length reader wants: "]" closes (true); anything else fails
  // with "trailing comma" (a comma and then "]") or "trailing characters".
  bool end_fixed_array();

  // Skips one well-formed value of any depth without building it.
  bool skip_value();
  // After the top-level value only white space may follow ("trailing characters").
  bool finish();

  // Records a failure at the current offset (the bytes consumed so far). Always returns false.
  bool fail(std::string message);
  // Records a failure as if the next byte had been consumed (a value of the wrong kind: the place
  // points at its first character).
  bool fail_at_next(std::string message);

  bool failed() const noexcept { return failed_; }
  // The recorded failure with its line and column.
  Error error() const;
  std::size_t offset() const noexcept { return pos_; }
  std::string_view text() const noexcept { return text_; }

 private:
  bool literal(std::string_view word);
  bool fail_eof_or(const char* eof_message, std::string message);
  // The steps of read_string: one escape after its backslash, a \u escape (with the low half of
  // a surrogate pair), four hex digits.
  bool read_escape(std::string& out);
  bool read_unicode_escape(std::string& out);
  bool read_hex4(std::uint32_t& v);
  // The steps of read_number: the integer digits, the optional fraction and exponent, the value
  // of a number read as a float.
  bool scan_integer_digits(std::uint64_t& mantissa, bool& overflow);
  bool scan_fraction_and_exponent(bool& is_float);
  bool float_number(std::size_t start, bool negative, Number& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  std::size_t error_offset_ = 0;
  std::string error_message_;
};

// The 1-based line and byte column of `offset` within `text` (column 0 right after a line feed).
void position_of(std::string_view text, std::size_t offset, std::size_t& line, std::size_t& column);

}  // namespace quorvel::base::json
