/*
 * Builds JSON text piece by piece. A Writer appends to one string, normally a buffer the thread
 * keeps between uses, so repeated writes need few allocations. A stack of flags, one per open
 * array or object, records whether that container already has an item; before_value and key read
 * it to place commas and indentation. Inside an object each value must follow its own key call.
 * finish hands out the text or the first recorded error, and the destructor gives the buffer back.
 */
#include <charconv>
#include <cmath>

#include "quorvel/base/hex.hpp"
#include "quorvel/base/json_tokenizer.hpp"
#include "quorvel/base/json_writer.hpp"

namespace quorvel::base::json {

namespace {

// The template keeps the argument's own type, since to_chars gives the shortest text that reads
// back as that type: 0.1f gives "0.1", where the same value widened to double would need many more
// digits.
template <class F>
std::string format_float(F f) {
  if (!std::isfinite(f)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  std::string s(buf, res.ptr);
  // Keeps the number recognisable as a float: 1.0 comes out as "1" and becomes "1.0", while
  // "1e+30" already shows it by its exponent.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Callers must have ruled out infinities and NaN; unlike format_float, this does not turn them
// into null.
template <class F>
void append_float(std::string& out, F f) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  out.append(s);
  if (s.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

}  // namespace

std::string format_f64(double d) {
  return format_float(d);
}
std::string format_f32(float f) {
  return format_float(f);
}

// Copies unescaped runs in one piece: start marks the first byte not yet written. For a"b the
// quote at index 1 flushes "a", start becomes 2, and the append after the loop writes "b".
void append_escaped(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Without the unsigned cast, UTF-8 bytes from 0x80 up could be negative and be escaped as
    // control characters.
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(hex_digit(c >> 4));
        out.push_back(hex_digit(c));
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

namespace {

// in_use is set while a Writer on this thread holds text; a second, nested Writer then gets a
// string of its own.
struct ThreadBuffer {
  std::string text;
  bool in_use = false;
};
thread_local ThreadBuffer thread_buffer;

// The thread's buffer when it is free, else a new string of the writer's own.
std::string& take_buffer(bool& borrowed) {
  if (!thread_buffer.in_use) {
    thread_buffer.in_use = true;
    thread_buffer.text.clear();
    borrowed = true;
    return thread_buffer.text;
  }
  borrowed = false;
  // The Writer owns this string and deletes it through its reference in the destructor.
  return *new std::string();
}

}  // namespace

// take_buffer sets borrowed_ while out_ is being initialised, so borrowed_ must not get an initial
// value after that point.
Writer::Writer(Layout layout) : layout_(layout), out_(take_buffer(borrowed_)) {}

Writer::~Writer() {
  if (!borrowed_) {
    delete &out_;
    return;
  }
  out_.clear();
  // An exceptionally large text does not stay held by the thread.
  if (out_.capacity() > kept_capacity) std::string().swap(out_);
  thread_buffer.in_use = false;
}

void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// The value after a key takes no comma, because key has already placed it. At top level there is
// no container and nothing is added. For the array 1, 2 the first call only sets the flag and the
// second writes the comma.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (layout_ == Layout::pretty) newline_indent(has_items_.size());
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(false);
}

void Writer::key(std::string_view name) {
  if (!has_items_.empty()) {
    if (has_items_.back()) out_.push_back(',');
    has_items_.back() = true;
    if (layout_ == Layout::pretty) newline_indent(has_items_.size());
  }
  append_escaped(out_, name);
  out_.push_back(':');
  if (layout_ == Layout::pretty) out_.push_back(' ');
  after_key_ = true;
}

void Writer::end_object() {
  // The flag is read before the pop, and the indent uses the depth after it, so the brace lines up
  // with the parent's items. An empty object stays "{}" even in pretty layout.
  bool items = !has_items_.empty() && has_items_.back();
  if (!has_items_.empty()) has_items_.pop_back();
  if (items && layout_ == Layout::pretty) newline_indent(has_items_.size());
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
}

void Writer::end_array() {
  bool items = !has_items_.empty() && has_items_.back();
  if (!has_items_.empty()) has_items_.pop_back();
  if (items && layout_ == Layout::pretty) newline_indent(has_items_.size());
  out_.push_back(']');
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void Writer::u64(std::uint64_t u) {
  before_value();
  // Both integer writers need at most 20 characters: 20 digits unsigned, or a sign and 19 digits.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, res.ptr);
}

void Writer::i64(std::int64_t i) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, res.ptr);
}

void Writer::f64(double d) {
  before_value();
  if (!std::isfinite(d)) {
    out_.append("null");
  } else {
    append_float(out_, d);
  }
}

void Writer::f32(float f) {
  before_value();
  if (!std::isfinite(f)) {
    out_.append("null");
  } else {
    append_float(out_, f);
  }
}

void Writer::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
}

// Recurses once per nesting level, so call stack use grows with the depth of the value.
void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::null:
      null();
      break;
    case Kind::boolean:
      boolean(v.as_bool());
      break;
    case Kind::u64:
      u64(v.as_u64());
      break;
    case Kind::i64:
      i64(v.as_i64());
      break;
    case Kind::f64:
      f64(v.as_f64());
      break;
    case Kind::string:
      string(v.as_string());
      break;
    case Kind::array:
      begin_array();
      for (const Value& e : v.as_array()) value(e);
      end_array();
      break;
    case Kind::object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

// The first message wins; later failures do not replace it.
void Writer::fail(std::string message) {
  if (!failed_) {
    failed_ = true;
    error_ = std::move(message);
  }
}

Result<std::string> Writer::finish() && {
  if (failed_) return std::unexpected(Error{std::move(error_)});
  // An owned string can be moved out. The borrowed one is copied, so that the thread's buffer
  // keeps its capacity for the next Writer.
  if (!borrowed_) return std::move(out_);
  return std::string(out_);  // one allocation of the final size
}

std::string write(const Value& v, Layout layout) {
  Writer w(layout);
  w.value(v);
  return std::move(w).finish().value_or(std::string{});
}

std::string Error::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace quorvel::base::json
