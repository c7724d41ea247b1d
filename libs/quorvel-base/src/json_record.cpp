/*
 * Reads and writes C++ records as JSON, driven by a table of fields per record. Reading has two
 * parallel routes: TextIn takes tokens straight from the text, and ValueIn walks a Value that is
 * already parsed; both fill the caller's object through the fields' read functions. A reader that
 * returns false has left its message in the context, and callers pass the false upwards at once.
 * Successful readers pair enter with leave to bound the nesting, but a failed one skips leave, so
 * a context is finished after a failure. Writing follows the same tables.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "quorvel/base/json_record.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/base/text.hpp"

namespace quorvel::base::json {

// ---------------------------------------------------------------------------------------------
// Failure texts.

namespace text {

namespace {

// A failure text repeats at most this much of a value the reader was given: a 4 MB string sent
// where a number belongs must not come back as a 4 MB message.
constexpr std::size_t quoted_prefix_bytes = 64;

// The first quoted_prefix_bytes of `s`, cut before a character that would not fit whole, and
// whether anything was cut.
std::pair<std::string_view, bool> prefix_of(std::string_view s) {
  if (s.size() <= quoted_prefix_bytes) return {s, false};
  // The result can be shorter than 64 bytes: a two-byte character starting at the 64th byte is
  // left out whole.
  return {utf8_prefix(s, quoted_prefix_bytes), true};
}

// What was cut: "…" and the whole length.
std::string cut_note(std::string_view s) {
  // Gives the length of the whole value, not of the part removed.
  return "\u2026 (" + std::to_string(s.size()) + " bytes)";
}

// A name in backquotes, shortened as a value is.
std::string quoted_name(std::string_view name) {
  const auto [prefix, cut] = prefix_of(name);
  return "`" + std::string(prefix) + "`" + (cut ? cut_note(name) : std::string());
}

}  // namespace

// Shortens before quoting, so that escaping also works on at most 64 bytes of a huge string.
std::string describe_string(std::string_view s) {
  const auto [prefix, cut] = prefix_of(s);
  return "string " + debug_quoted(prefix) + (cut ? cut_note(s) : std::string());
}

std::string describe(const Number& n) {
  switch (n.cls) {
    case Number::Class::u64:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Class::i64:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Class::f64:
      return "floating point `" + format_f64(n.d) + "`";
  }
  return {};
}

// Arrays and objects are named by kind alone, so the text does not grow with their contents.
// Numbers read the same as in the overload for Number, which keeps messages alike on both routes.
std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::u64:
      return "integer `" + std::to_string(v.as_u64()) + "`";
    case Kind::i64:
      return "integer `" + std::to_string(v.as_i64()) + "`";
    case Kind::f64:
      return "floating point `" + format_f64(v.as_f64()) + "`";
    case Kind::string:
      return describe_string(v.as_string());
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return {};
}

// Meant for a value of the wrong kind, while invalid_value is for the right kind with unacceptable
// contents: 300 read with the name "u8" and a maximum of 255 gives "invalid value: integer `300`,
// expected u8".
std::string invalid_type(std::string_view found, std::string_view expecting) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expecting);
}
std::string invalid_value(std::string_view found, std::string_view expecting) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expecting);
}
std::string invalid_length(std::size_t count, std::string_view expecting) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(expecting);
}
// The readers here pass names from the record's own table, so there is nothing to shorten.
std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}
std::string duplicate_field(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

// The wording depends on the count: "no fields", then "`a`", then "`a` or `b`", and from three on
// "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.empty()) return "no fields";
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) {
    return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  }
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

// The name comes from the input and may be of any length, so it goes through quoted_name; the
// expected names come from the program's tables.
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  return "unknown field " + quoted_name(name) + ", expected " + one_of(expected);
}
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  return "unknown variant " + quoted_name(name) + ", expected " + one_of(expected);
}

}  // namespace text

// ---------------------------------------------------------------------------------------------
// Contexts.

bool TextIn::enter() {
  // The depth is tested before it is raised. Nested values are read by recursion, so this limit
  // also bounds the use of the stack.
  if (depth_ >= max_depth) return tok.fail_at_next(std::string(text::recursion_limit));
  ++depth_;
  return true;
}

// Reports a mismatch between the next value and what the caller wanted. Scalars are read first so
// that the message can quote them; if that read fails, its own error stands instead. Objects and
// arrays are only named, without reading their contents.
bool TextIn::invalid_type(std::string_view expecting) {
  switch (tok.peek()) {
    case Peek::end:
      return tok.fail("EOF while parsing a value");
    case Peek::invalid:
      return tok.fail_at_next("expected value");
    case Peek::object:
      return tok.fail_at_next(text::invalid_type("map", expecting));
    case Peek::array:
      return tok.fail_at_next(text::invalid_type("sequence", expecting));
    case Peek::string: {
      std::string s;
      if (!tok.read_string(s)) return false;
      return tok.fail(text::invalid_type(text::describe_string(s), expecting));
    }
    case Peek::number: {
      Number n;
      if (!tok.read_number(n)) return false;
      return tok.fail(text::invalid_type(text::describe(n), expecting));
    }
    case Peek::boolean: {
      bool b = false;
      if (!tok.read_bool(b)) return false;
      return tok.fail(text::invalid_type(b ? "boolean `true`" : "boolean `false`", expecting));
    }
    case Peek::null:
      if (!tok.read_null()) return false;
      return tok.fail(text::invalid_type("null", expecting));
  }
  return false;
}

bool ValueIn::enter() {
  if (depth_ >= max_depth) return fail(std::string(text::recursion_limit));
  ++depth_;
  return true;
}

// The first failure wins: later calls leave its message untouched. The result is always false, so
// a reader can return the call directly.
bool ValueIn::fail(std::string message) {
  if (!failed_) {
    failed_ = true;
    message_ = std::move(message);
  }
  return false;
}

bool ValueIn::invalid_type(const Value& found, std::string_view expecting) {
  return fail(text::invalid_type(text::describe(found), expecting));
}

// ---------------------------------------------------------------------------------------------
// Records.

Record::Record(std::string_view name, unsigned flags, std::span<const FieldInfo> fields,
               const void* defaults)
    : name_(name), flags_(flags), fields_(fields.begin(), fields.end()), defaults_(defaults) {
  // The reader keeps the keys it has seen in one 64-bit mask; a larger table is a programming
  // error found at the first use of the record.
  if (fields_.size() > 64) {
    std::fprintf(stderr, "json record %.*s has more than 64 fields\n",
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  // Collected once here, so that an unknown-field message can list the names without building the
  // list again.
  for (const FieldInfo& f : fields_) keys_.push_back(f.name);
  expecting_ = (flags & tuple) ? "tuple struct " : "struct ";
  expecting_ += name;
  // A record named Point with two fields gives "struct Point with 2 elements", used when an array
  // has too few elements.
  length_text_ = expecting_ + " with " + std::to_string(fields_.size()) +
                 (fields_.size() == 1 ? " element" : " elements");
}

namespace {

// The index found is also the field's bit number in the seen mask; -1 means the key is not in the
// table.
int find_field(const Record& r, std::string_view key) {
  auto fields = r.fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == key) return static_cast<int>(i);
  }
  return -1;
}

// The first required field not in `seen`, or -1.
int first_missing(const Record& r, std::uint64_t seen) {
  // Goes by table order, not input order: with three required fields and seen = 0b101, the result
  // is 1.
  auto fields = r.fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!(seen & (std::uint64_t{1} << i)) && fields[i].presence == Presence::required) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace

// Accepts an object, or an array whose elements follow the table order; a tuple record accepts
// only the array. Fields absent from the input are not touched, so out must already hold their
// defaults. On failure, the members read so far keep their new values.
bool read_record(TextIn& in, const Record& r, void* out) {
  Tokenizer& tok = in.tok;
  const Peek p = tok.peek();
  const bool is_tuple = (r.flags() & tuple) != 0;
  auto fields = r.fields();
  if (p == Peek::object && !is_tuple) {
    if (!in.enter()) return false;
    tok.begin_object();
    // Bit i stands for field i, which is why a record may have no more than 64 fields.
    std::uint64_t seen = 0;
    bool first = true;
    std::string key;
    for (;;) {
      int res = tok.next_key(first, key);
      if (res < 0) return false;
      if (res == 0) break;
      int i = find_field(r, key);
      if (i < 0) {
        if (r.flags() & refuse_unknown) return tok.fail(text::unknown_field(key, r.keys()));
        // The value of an ignored key still has to be consumed, or the next key would be looked
        // for in the middle of it.
        if (!tok.skip_value()) return false;
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << i;
      // A repeated key is refused before its value is read, so the member keeps the first value.
      if (seen & bit) return tok.fail(text::duplicate_field(fields[i].name));
      seen |= bit;
      const FieldInfo& f = fields[static_cast<std::size_t>(i)];
      if (!f.read_text(in, f.member(out))) return false;
    }
    int missing = first_missing(r, seen);
    if (missing >= 0) return tok.fail(text::missing_field(fields[missing].name));
    in.leave();
    return true;
  }
  if (p == Peek::array) {
    if (!in.enter()) return false;
    tok.begin_array();
    bool first = true;
    std::size_t i = 0;
    // After the loop, i is the number of elements read, which the checks below compare with the
    // table.
    for (; i < fields.size(); ++i) {
      int res = tok.next_element(first);
      if (res < 0) return false;
      if (res == 0) break;
      const FieldInfo& f = fields[i];
      if (!f.read_text(in, f.member(out))) return false;
    }
    if (i < fields.size()) {
      // The array closed early: the remaining fields must all have defaults.
      for (std::size_t j = i; j < fields.size(); ++j) {
        // A tuple needs all its elements even if a field has a default. For three fields and one
        // element, i is 1, and the fields at 1 and 2 decide whether the array is long enough.
        if (fields[j].presence == Presence::required || is_tuple) {
          return tok.fail(text::invalid_length(i, r.length_text()));
        }
      }
    } else if (!tok.end_fixed_array()) {
      // The loop stopped on the number of fields, not on the end of the array, so a surplus
      // element has not been noticed yet.
      return false;
    }
    in.leave();
    return true;
  }
  return in.invalid_type(r.expecting());
}

// Follows the same rules as the text route for objects, arrays, tuples and defaults, but with the
// whole input already in memory.
bool read_record(ValueIn& in, const Value& v, const Record& r, void* out) {
  const bool is_tuple = (r.flags() & tuple) != 0;
  auto fields = r.fields();
  if (v.is_object() && !is_tuple) {
    if (!in.enter()) return false;
    std::uint64_t seen = 0;
    for (const auto& [key, member] : v.as_object()) {
      int i = find_field(r, key);
      if (i < 0) {
        if (r.flags() & refuse_unknown) return in.fail(text::unknown_field(key, r.keys()));
        continue;
      }
      // No test for duplicates is needed, because an Object holds a key only once.
      seen |= std::uint64_t{1} << i;
      const FieldInfo& f = fields[static_cast<std::size_t>(i)];
      if (!f.read_value(in, member, f.member(out))) return false;
    }
    int missing = first_missing(r, seen);
    if (missing >= 0) return in.fail(text::missing_field(fields[missing].name));
    in.leave();
    return true;
  }
  if (v.is_array()) {
    if (!in.enter()) return false;
    const Array& a = v.as_array();
    std::size_t i = 0;
    for (; i < fields.size() && i < a.size(); ++i) {
      const FieldInfo& f = fields[i];
      if (!f.read_value(in, a[i], f.member(out))) return false;
    }
    for (std::size_t j = i; j < fields.size(); ++j) {
      if (fields[j].presence == Presence::required || is_tuple) {
        return in.fail(text::invalid_length(i, r.length_text()));
      }
    }
    // Checked after the fields are read, so a bad element among them is reported before the
    // surplus length.
    if (a.size() > fields.size()) {
      return in.fail(text::invalid_length(a.size(), text::fewer_elements));
    }
    in.leave();
    return true;
  }
  return in.invalid_type(v, r.expecting());
}

// Fields are written in table order, with keys for an object and without for a tuple, so
// reordering a tuple's table changes its format.
void write_record(Writer& w, const Record& r, const void* in) {
  // Records nest and share the writer, so the setting is saved here and put back at the end;
  // otherwise an inner record would change how the rest of the outer one is written.
  const bool saved = w.nonfinite_as_null();
  // Depends on the writer's answer mode and this record's own flag, not on the setting of the
  // enclosing record.
  const bool as_null = w.answer() || (r.flags() & nonfinite_as_null) != 0;
  w.set_nonfinite_as_null(as_null);
  // The casts exist because member takes a non-const pointer; the record and its defaults are only
  // read here.
  void* rec = const_cast<void*>(in);
  void* defaults = const_cast<void*>(r.defaults());
  if (r.flags() & tuple) {
    w.begin_array();
  } else {
    w.begin_object();
  }
  for (const FieldInfo& f : r.fields()) {
    if (!(r.flags() & tuple)) w.key(f.name);
    const void* member = f.member(rec);
    // A value that would come out as null in a field that refuses null (a NaN gain) is written
    // as the field's default, so that the record reads back.
    if (!as_null && !f.nullable && f.unreadable(member)) member = f.member(defaults);
    f.write(w, member);
  }
  if (r.flags() & tuple) {
    w.end_array();
  } else {
    w.end_object();
  }
  w.set_nonfinite_as_null(saved);
}

// ---------------------------------------------------------------------------------------------
// Scalars.

bool Traits<bool>::read(TextIn& in, bool& out) {
  if (in.tok.peek() != Peek::boolean) return in.invalid_type("a boolean");
  return in.tok.read_bool(out);
}

bool Traits<bool>::read(ValueIn& in, const Value& v, bool& out) {
  if (!v.is_bool()) return in.invalid_type(v, "a boolean");
  out = v.as_bool();
  return true;
}

namespace detail {

// Only the u64 class can succeed, and only up to max. The i64 class is an invalid value, and the
// f64 class is an invalid type whatever its size. The parameter name serves as the expected text
// in messages.
bool read_unsigned(TextIn& in, std::uint64_t max, std::string_view name, std::uint64_t& out) {
  if (in.tok.peek() != Peek::number) return in.invalid_type(name);
  Number n;
  if (!in.tok.read_number(n)) return false;
  switch (n.cls) {
    case Number::Class::u64:
      if (n.u > max) return in.fail(text::invalid_value(text::describe(n), name));
      out = n.u;
      return true;
    case Number::Class::i64:
      return in.fail(text::invalid_value(text::describe(n), name));
    case Number::Class::f64:
      return in.fail(text::invalid_type(text::describe(n), name));
  }
  return false;
}

bool read_unsigned(ValueIn& in, const Value& v, std::uint64_t max, std::string_view name,
                   std::uint64_t& out) {
  switch (v.kind()) {
    case Kind::u64:
      if (v.as_u64() > max) return in.fail(text::invalid_value(text::describe(v), name));
      out = v.as_u64();
      return true;
    case Kind::i64:
      return in.fail(text::invalid_value(text::describe(v), name));
    // Floating point numbers land here together with strings, containers and the rest, which
    // matches the invalid type that the text route reports for them.
    default:
      return in.invalid_type(v, name);
  }
}

// Checks u64 numbers only against max and i64 numbers only against min, so it relies on positive
// numbers arriving as u64. For -128 to 127, 200 fails the first test and -129 the second. max must
// not be negative, because the cast would turn it into a huge limit.
bool read_signed(TextIn& in, std::int64_t min, std::int64_t max, std::string_view name,
                 std::int64_t& out) {
  if (in.tok.peek() != Peek::number) return in.invalid_type(name);
  Number n;
  if (!in.tok.read_number(n)) return false;
  switch (n.cls) {
    case Number::Class::u64:
      if (n.u > static_cast<std::uint64_t>(max)) {
        return in.fail(text::invalid_value(text::describe(n), name));
      }
      // The value is at most max here, so the conversion cannot change it.
      out = static_cast<std::int64_t>(n.u);
      return true;
    case Number::Class::i64:
      if (n.i < min) return in.fail(text::invalid_value(text::describe(n), name));
      out = n.i;
      return true;
    case Number::Class::f64:
      return in.fail(text::invalid_type(text::describe(n), name));
  }
  return false;
}

bool read_signed(ValueIn& in, const Value& v, std::int64_t min, std::int64_t max,
                 std::string_view name, std::int64_t& out) {
  switch (v.kind()) {
    case Kind::u64:
      if (v.as_u64() > static_cast<std::uint64_t>(max)) {
        return in.fail(text::invalid_value(text::describe(v), name));
      }
      out = static_cast<std::int64_t>(v.as_u64());
      return true;
    case Kind::i64:
      if (v.as_i64() < min) return in.fail(text::invalid_value(text::describe(v), name));
      out = v.as_i64();
      return true;
    default:
      return in.invalid_type(v, name);
  }
}

// Integers are accepted too: 1 becomes 1.0. Very large ones may be rounded to the nearest double.
bool read_float(TextIn& in, std::string_view name, double& out) {
  if (in.tok.peek() != Peek::number) return in.invalid_type(name);
  Number n;
  if (!in.tok.read_number(n)) return false;
  out = n.as_f64();
  return true;
}

bool read_float(ValueIn& in, const Value& v, std::string_view name, double& out) {
  if (!v.is_number()) return in.invalid_type(v, name);
  out = v.as_f64();
  return true;
}

float to_f32(double d) noexcept {
  // Halfway between the largest float and the next power of two: from there on the rounded
  // value is infinite (the conversion itself would be undefined beyond the float range).
  constexpr double limit = 340282356779733661637539395458142568448.0;  // 0x1.ffffffp127
  // NaN compares false with both limits, so it needs its own case.
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  // 3.5e38 becomes infinity, while 3.4028235e38 is below the limit and becomes the largest float.
  if (d >= limit) return std::numeric_limits<float>::infinity();
  if (d <= -limit) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

}  // namespace detail

// Writes 0 for NaN and infinity unless the writer may put null. Inside a record, write_record has
// already swapped such a value for the default where the field refuses null, so the 0 serves the
// remaining cases, such as a default that is itself not finite.
void Traits<double>::write(Writer& w, const double& d) {
  if (!std::isfinite(d) && !w.nonfinite_as_null()) {
    w.f64(0.0);
  } else {
    w.f64(d);
  }
}
// Tells write_record that the value would not survive a round trip: it would come out as null,
// which read_float refuses.
bool Traits<double>::unreadable(const double& d) noexcept {
  return !std::isfinite(d);
}

// Reads a double and narrows it, so a number too large for a float becomes infinity rather than a
// failure: 1e39 is one.
bool Traits<float>::read(TextIn& in, float& out) {
  double d = 0.0;
  if (!detail::read_float(in, "f32", d)) return false;
  out = detail::to_f32(d);
  return true;
}
bool Traits<float>::read(ValueIn& in, const Value& v, float& out) {
  double d = 0.0;
  if (!detail::read_float(in, v, "f32", d)) return false;
  out = detail::to_f32(d);
  return true;
}
void Traits<float>::write(Writer& w, const float& f) {
  if (!std::isfinite(f) && !w.nonfinite_as_null()) {
    w.f32(0.0f);
  } else {
    w.f32(f);
  }
}
bool Traits<float>::unreadable(const float& f) noexcept {
  return !std::isfinite(f);
}

bool Traits<std::string>::read(TextIn& in, std::string& out) {
  if (in.tok.peek() != Peek::string) return in.invalid_type("a string");
  return in.tok.read_string(out);
}
bool Traits<std::string>::read(ValueIn& in, const Value& v, std::string& out) {
  if (!v.is_string()) return in.invalid_type(v, "a string");
  out = v.as_string();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Paths: UTF-8 in JSON; the platform's own form in memory (bytes here, UTF-16 on Windows).

bool Traits<std::filesystem::path>::read(TextIn& in, std::filesystem::path& out) {
  if (in.tok.peek() != Peek::string) return in.invalid_type("path string");
  std::string s;
  if (!in.tok.read_string(s)) return false;
  // The conversion can refuse the text; out is assigned only after it has succeeded.
  auto path = base::utf8_to_path(s);
  if (!path) return in.fail(std::string(text::invalid_path));
  out = std::move(*path);
  return true;
}

bool Traits<std::filesystem::path>::read(ValueIn& in, const Value& v, std::filesystem::path& out) {
  if (!v.is_string()) return in.invalid_type(v, "path string");
  auto path = base::utf8_to_path(v.as_string());
  if (!path) return in.fail(std::string(text::invalid_path));
  out = std::move(*path);
  return true;
}

// There is no return value to report a path that has no UTF-8 form, so the failure is noted in the
// writer. The null is still written because a key before it needs a value.
void Traits<std::filesystem::path>::write(Writer& w, const std::filesystem::path& p) {
  auto s = base::path_to_utf8(p);
  if (!s) {
    w.fail(std::string(text::invalid_path));
    w.null();
    return;
  }
  w.string(*s);
}

// ---------------------------------------------------------------------------------------------
// Free-form values.

namespace {

// Builds a Value tree by recursion, one call per nested value. Containers are assembled in a local
// and moved into out once their end is reached, so a failure inside one does not leave half of it
// in out.
bool parse_value(TextIn& in, Value& out) {
  Tokenizer& tok = in.tok;
  switch (tok.peek()) {
    case Peek::end:
      return tok.fail("EOF while parsing a value");
    case Peek::invalid:
      return tok.fail_at_next("expected value");
    case Peek::null:
      out = Value();
      return tok.read_null();
    case Peek::boolean: {
      bool b = false;
      if (!tok.read_bool(b)) return false;
      out = Value(b);
      return true;
    }
    case Peek::number: {
      Number n;
      if (!tok.read_number(n)) return false;
      switch (n.cls) {
        case Number::Class::u64:
          out = Value(n.u);
          break;
        case Number::Class::i64:
          out = Value(n.i);
          break;
        case Number::Class::f64:
          out = Value(n.d);
          break;
      }
      return true;
    }
    case Peek::string: {
      std::string s;
      if (!tok.read_string(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case Peek::array: {
      if (!in.enter()) return false;
      tok.begin_array();
      Array a;
      bool first = true;
      for (;;) {
        int r = tok.next_element(first);
        if (r < 0) return false;
        if (r == 0) break;
        // The element is added first and parsed in place; the reference stays valid because the
        // recursive call does not touch this array.
        if (!parse_value(in, a.emplace_back())) return false;
      }
      in.leave();
      out = Value(std::move(a));
      return true;
    }
    case Peek::object: {
      if (!in.enter()) return false;
      tok.begin_object();
      Object o;
      bool first = true;
      std::string key;
      for (;;) {
        int r = tok.next_key(first, key);
        if (r < 0) return false;
        if (r == 0) break;
        Value v;
        if (!parse_value(in, v)) return false;
        // The last value wins: {"a":1,"a":2} gives a = 2, whereas read_record on text refuses the
        // repeated key. The key is copied, since the next turn reuses its string.
        o.insert_or_assign(key, std::move(v));
      }
      in.leave();
      out = Value(std::move(o));
      return true;
    }
  }
  return false;
}

}  // namespace

bool Traits<Value>::read(TextIn& in, Value& out) {
  return parse_value(in, out);
}

bool Traits<Value>::read(ValueIn&, const Value& v, Value& out) {
  out = v;
  return true;
}

Result<Value> parse(std::string_view text) {
  return from_text<Value>(text);
}

// ---------------------------------------------------------------------------------------------
// Enumerations and containers.

namespace detail {

namespace {
// The position in names becomes the index that read_enum hands back, so the order of the names
// matters to the caller.
int find_name(std::span<const std::string_view> names, std::string_view s) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s) return static_cast<int>(i);
  }
  return -1;
}
constexpr std::string_view single_key = "map with a single key";
}  // namespace

// Accepts a variant as its bare name or as an object with that name as the only key and null as
// its value: "fast" and {"fast": null} give the same index.
bool read_enum(TextIn& in, std::span<const std::string_view> names, std::size_t& index) {
  Tokenizer& tok = in.tok;
  Peek p = tok.peek();
  std::string s;
  if (p == Peek::string) {
    if (!tok.read_string(s)) return false;
    return enum_key(in, s, names, index);
  }
  if (p != Peek::object) return in.invalid_type("string or map");
  if (!in.enter()) return false;
  tok.begin_object();
  bool first = true;
  int r = tok.next_key(first, s);
  if (r < 0) return false;
  // An empty object has no variant to name.
  if (r == 0) return tok.fail(text::invalid_value("map", single_key));
  if (!enum_key(in, s, names, index)) return false;
  if (tok.peek() != Peek::null) return in.invalid_type("unit variant");
  if (!tok.read_null()) return false;
  // Asks for a second key to make sure that there is none. Overwriting s is harmless, because
  // index has been set by now.
  r = tok.next_key(first, s);
  if (r < 0) return false;
  if (r > 0) return tok.fail(text::invalid_value("map", single_key));
  in.leave();
  return true;
}

bool read_enum(ValueIn& in, const Value& v, std::span<const std::string_view> names,
               std::size_t& index) {
  if (v.is_string()) return enum_key(in, v.as_string(), names, index);
  if (!v.is_object()) return in.invalid_type(v, "string or map");
  const Object& o = v.as_object();
  // The size is judged before the name here, while the text route meets the first name first. An
  // object with two unknown keys therefore fails for its size here and as an unknown variant
  // there.
  if (o.size() != 1) return in.fail(text::invalid_value("map", single_key));
  const auto& [key, member] = *o.begin();
  if (!enum_key(in, key, names, index)) return false;
  if (!member.is_null()) return in.invalid_type(member, "unit variant");
  return true;
}

// Shared by the bare-name and object forms; index is left as it was when the name is unknown.
bool enum_key(TextIn& in, std::string_view key, std::span<const std::string_view> names,
              std::size_t& index) {
  int i = find_name(names, key);
  if (i < 0) return in.fail(text::unknown_variant(key, names));
  index = static_cast<std::size_t>(i);
  return true;
}

bool enum_key(ValueIn& in, std::string_view key, std::span<const std::string_view> names,
              std::size_t& index) {
  int i = find_name(names, key);
  if (i < 0) return in.fail(text::unknown_variant(key, names));
  index = static_cast<std::size_t>(i);
  return true;
}

// After success the nesting depth stays raised, so the caller must call leave once the elements
// are read. begin_map works the same way.
bool begin_list(TextIn& in, std::string_view expecting) {
  if (in.tok.peek() != Peek::array) return in.invalid_type(expecting);
  if (!in.enter()) return false;
  return in.tok.begin_array();
}

bool begin_map(TextIn& in) {
  if (in.tok.peek() != Peek::object) return in.invalid_type("a map");
  if (!in.enter()) return false;
  return in.tok.begin_object();
}

// Caps how much memory is reserved ahead to 1 MiB, so a large announced count cannot claim it all
// at once. With 16-byte elements the cap is 65536: 100 elements stay 100, a million become 65536.
// A size of 0 counts as 1 to avoid dividing by zero, and elements larger than the budget give 0.
std::size_t reserve_count(std::size_t elements, std::size_t element_size) {
  constexpr std::size_t budget = 1024 * 1024;
  std::size_t cap = budget / (element_size == 0 ? 1 : element_size);
  return elements < cap ? elements : cap;
}

}  // namespace detail

}  // namespace quorvel::base::json
