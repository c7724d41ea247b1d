#pragma once
// The JSON writer: builds the whole output in memory, compact or pretty.
//
// Pretty layout: "{" or "[" and a line feed, one member or element per line indented by two spaces
// per level, "key": value with one space after the colon, "}" or "]" on its own line at the
// enclosing indentation, "{}" and "[]" for empty containers, and no line feed at the end.
// Compact layout: no white space at all.
//
// Floats are written in the shortest text that reads back to the same value at their own width
// (f32 or f64); whole values in plain notation carry ".0". Texts escape '"', '\\', \b \f \n \r \t,
// other control characters as \u00xx, and write everything else (slash and non-ASCII included) as
// its UTF-8 bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/json_error.hpp"
#include "quorvel/base/json_value.hpp"

namespace quorvel::base::json {

enum class Layout : std::uint8_t { compact, pretty };

class Writer {
 public:
  explicit Writer(Layout layout = Layout::compact);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void begin_object();
  // The key of the next member; the member's value follows with one of the value calls.
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  void null();
  void boolean(bool b);
  void u64(std::uint64_t u);
  void i64(std::int64_t i);
  // Non-finite floats are written as null.
  void f64(double d);
  void f32(float f);
  void string(std::string_view s);
  // A free-form value as held (object keys in byte order).
  void value(const Value& v);

  // Marks the output as failed (the first message wins); finish() then gives that failure.
  void fail(std::string message);
  bool failed() const noexcept { return failed_; }

  // How non-finite floats inside records are written (set by the record layer per record): true
  // writes null; false writes the field's default (0.0 inside lists and maps).
  bool nonfinite_as_null() const noexcept { return nonfinite_null_ || answer_; }
  void set_nonfinite_as_null(bool on) noexcept { nonfinite_null_ = on; }
  // An answer to the page, never read back: every non-finite float is written as null, inside
  // every record, whatever the record declares.
  bool answer() const noexcept { return answer_; }
  void set_answer(bool on) noexcept { answer_ = on; }

  // The text, or the recorded failure.
  Result<std::string> finish() &&;
  // The text so far (also after a failure).
  const std::string& buffer() const noexcept { return out_; }

  // The output grows in a per-thread buffer that keeps its capacity from one text to the next,
  // so that writing a large text costs the same whatever the allocator holds (no doubling through
  // fresh pages); finish() copies it out once. A second writer open on the same thread at the
  // same time uses a buffer of its own.
  static constexpr std::size_t kept_capacity = std::size_t{8} << 20;

 private:
  void before_value();
  void newline_indent(std::size_t depth);

  Layout layout_;
  bool borrowed_ = false;  // out_ is the thread's buffer
  std::string& out_;
  // One entry per open container: whether it already holds a member or element.
  std::vector<bool> has_items_;
  bool after_key_ = false;
  bool failed_ = false;
  bool nonfinite_null_ = true;
  bool answer_ = false;
  std::string error_;
};

// The shortest round-trip texts of floats, as the writer produces them ("0.1", "1.0", "1e+16").
// Non-finite values give "null".
std::string format_f64(double d);
std::string format_f32(float f);
// Appends `s` as a JSON string (with quotes and escapes).
void append_escaped(std::string& out, std::string_view s);

// The whole text of a free-form value.
std::string write(const Value& v, Layout layout = Layout::compact);
// Parses one whole text into a value tree. Nesting deeper than 127 levels fails with
// "recursion limit exceeded"; a key repeated in an object keeps its later value.
Result<Value> parse(std::string_view text);

}  // namespace quorvel::base::json
