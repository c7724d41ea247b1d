#pragma once
// The record layer: one table-driven reader and writer for every record of the program.
//
// A record is a plain struct with a static field table (see json.hpp for a complete example). The
// table lists the fields in declaration order with their JSON keys and whether each is required,
// takes a default (the struct's own default member initialiser), or is optional (a std::optional
// member: null or a missing key leave it empty, and it is always written, as null when empty).
// Every record is then read from text or from a Value, and written compact or pretty, by the same
// code:
//
//   * keys in any order; a record is also read from an array of its field values in order;
//   * undefined keys are skipped, or refused for records declared with `refuse_unknown`;
//   * a key repeated in text is refused ("duplicate field `{}`"); a map keeps a repeated key's
//     later value;
//   * null is accepted only by optional fields and free-form Value fields;
//   * each array or object entered for a record, list or map counts one nesting level; 127 are
//     allowed (skipped values do not count and are skipped without recursion);
//   * every field is written, in declaration order; maps keyed by text in byte order, maps keyed
//     by an enumeration in index order;
//   * a float that is not finite is written as the field's default in records (so that the reader
//     takes back what the writer wrote: one NaN cannot make a stored file unreadable), or as null
//     in records declared `nonfinite_as_null` (status answers that the page only reads), and as
//     null everywhere in answers to the page (`to_answer`).
//
// Supported member types: bool; std::uint8_t/int8_t/uint16_t/int16_t/uint32_t/int32_t/uint64_t/
// int64_t; float (f32) and double (f64); std::string; std::filesystem::path ("path string",
// written as UTF-8, failing with "path contains invalid UTF-8 characters" when it is not valid
// Unicode); std::vector<T>; std::array<T, N>; std::optional<T>; std::map<std::string, T> (byte
// order); std::unordered_map<std::string, T> (no fixed order); std::map<E, T> and std::set<E> for
// enumerations E; json::Value (free-form); other records; enumerations that declare their names.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorvel/base/json_error.hpp"
#include "quorvel/base/json_tokenizer.hpp"
#include "quorvel/base/json_value.hpp"
#include "quorvel/base/json_writer.hpp"

namespace quorvel::base::json {

// ---------------------------------------------------------------------------------------------
// Reading contexts. Codecs report failures through them; the first failure ends the read.

// Nesting levels allowed for records, lists and maps (the 128th level fails).
inline constexpr int max_depth = 127;

class TextIn {
 public:
  explicit TextIn(Tokenizer& t) noexcept : tok(t) {}
  Tokenizer& tok;

  // Counts one nesting level; fails with "recursion limit exceeded" beyond max_depth.
  bool enter();
  void leave() noexcept { --depth_; }
  int depth() const noexcept { return depth_; }

  // "invalid type: {found}, expected {expecting}", describing the next value of the text (which
  // is consumed when it is a scalar); syntax faults in that value give their own message.
  bool invalid_type(std::string_view expecting);
  bool fail(std::string message) { return tok.fail(std::move(message)); }

 private:
  int depth_ = 0;
};

class ValueIn {
 public:
  bool enter();
  void leave() noexcept { --depth_; }
  int depth() const noexcept { return depth_; }

  bool invalid_type(const Value& found, std::string_view expecting);
  bool fail(std::string message);
  bool failed() const noexcept { return failed_; }
  const std::string& message() const noexcept { return message_; }

 private:
  int depth_ = 0;
  bool failed_ = false;
  std::string message_;
};

// The failure texts, for codecs and for readers written beside this layer (tagged unions).
namespace text {
// What a value was, for the type and value failures: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map". A string (and the name of an unknown
// field or variant) is quoted up to its first 64 bytes, a longer one followed by "…" and its
// length: "string \"aaaa…aaaa\"… (4194304 bytes)".
std::string describe(const Value& v);
std::string describe(const Number& n);
std::string describe_string(std::string_view s);
std::string invalid_type(std::string_view found, std::string_view expecting);
std::string invalid_value(std::string_view found, std::string_view expecting);
std::string invalid_length(std::size_t count, std::string_view expecting);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
inline constexpr std::string_view fewer_elements = "fewer elements in array";
inline constexpr std::string_view invalid_path = "path contains invalid UTF-8 characters";
}  // namespace text

// ---------------------------------------------------------------------------------------------
// Field tables.

enum class Presence : std::uint8_t { required, defaulted, optional };
inline constexpr Presence required = Presence::required;
// Missing key: the member keeps its default member initialiser.
inline constexpr Presence defaulted = Presence::defaulted;

// Record options, combined with |.
enum Flags : unsigned {
  no_flags = 0,
  // Keys that the record does not define fail with "unknown field `{}`, expected {}".
  refuse_unknown = 1u << 0,
  // Floats that are not finite are written as null (records that are only ever written).
  nonfinite_as_null = 1u << 1,
  // A record that is a bare tuple of values: only the array form ("tuple struct {}").
  tuple = 1u << 2,
};

// One row of a field table; made by field<&T::member>(key, presence).
struct FieldInfo {
  std::string_view name;
  Presence presence = Presence::required;
  bool nullable = false;  // reads null (optional members and free-form values)
  void* (*member)(void* record) = nullptr;
  bool (*read_text)(TextIn&, void* member) = nullptr;
  bool (*read_value)(ValueIn&, const Value&, void* member) = nullptr;
  void (*write)(Writer&, const void* member) = nullptr;
  // True when the member would be written as null although the field refuses null.
  bool (*unreadable)(const void* member) = nullptr;
};

// A record's whole description; made by record<T>(name, {fields...}, flags).
class Record {
 public:
  Record(std::string_view name, unsigned flags, std::span<const FieldInfo> fields,
         const void* defaults);

  std::string_view name() const noexcept { return name_; }
  unsigned flags() const noexcept { return flags_; }
  std::span<const FieldInfo> fields() const noexcept { return fields_; }
  // "struct Name" or "tuple struct Name".
  const std::string& expecting() const noexcept { return expecting_; }
  // "struct Name with 5 elements" ("with 1 element" for one field).
  const std::string& length_text() const noexcept { return length_text_; }
  std::span<const std::string_view> keys() const noexcept { return keys_; }
  // The default-constructed record, for the defaults written in place of non-finite floats.
  const void* defaults() const noexcept { return defaults_; }

 private:
  std::string_view name_;
  unsigned flags_;
  std::vector<FieldInfo> fields_;
  std::vector<std::string_view> keys_;
  std::string expecting_;
  std::string length_text_;
  const void* defaults_;
};

// The table-driven reader and writer that every record goes through.
bool read_record(TextIn& in, const Record& r, void* out);
bool read_record(ValueIn& in, const Value& v, const Record& r, void* out);
void write_record(Writer& w, const Record& r, const void* in);

// ---------------------------------------------------------------------------------------------
// Traits: how one C++ type is read and written. Specialised below for every supported kind.

template <class T, class Enable = void>
struct Traits;

// A type with a record description: a static member `json_record()`, or a free function
// `json_record(const T*)` found by argument-dependent lookup.
template <class T>
concept MemberDescribed = requires {
  { T::json_record() } -> std::convertible_to<const Record&>;
};
template <class T>
concept FreeDescribed = requires(const T* p) {
  { json_record(p) } -> std::convertible_to<const Record&>;
};
template <class T>
concept Described = MemberDescribed<T> || FreeDescribed<T>;

template <Described T>
const Record& record_of() {
  if constexpr (MemberDescribed<T>) {
    return T::json_record();
  } else {
    return json_record(static_cast<const T*>(nullptr));
  }
}

// An enumeration with names: a free function `json_enum_names(E)` found by argument-dependent
// lookup that returns the names in index order; the enumerators must be 0, 1, 2, ...
template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
  { json_enum_names(e) } -> std::convertible_to<std::span<const std::string_view>>;
};

template <NamedEnum E>
std::span<const std::string_view> enum_names() {
  return json_enum_names(E{});
}
// The name of an enumeration value ("" for an index outside the names).
template <NamedEnum E>
std::string_view enum_name(E e) {
  auto names = enum_names<E>();
  auto i = static_cast<std::size_t>(e);
  return i < names.size() ? names[i] : std::string_view{};
}
// The value of a name, compared byte for byte.
template <NamedEnum E>
std::optional<E> enum_from_name(std::string_view name) {
  auto names = enum_names<E>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

namespace detail {
template <class M>
struct member_pointer;
template <class C, class T>
struct member_pointer<T C::*> {
  using record = C;
  using type = T;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
bool read_text_thunk(TextIn& in, void* p) {
  return Traits<T>::read(in, *static_cast<T*>(p));
}
template <class T>
bool read_value_thunk(ValueIn& in, const Value& v, void* p) {
  return Traits<T>::read(in, v, *static_cast<T*>(p));
}
template <class T>
void write_thunk(Writer& w, const void* p) {
  Traits<T>::write(w, *static_cast<const T*>(p));
}
template <class T>
bool unreadable_thunk(const void* p) {
  return Traits<T>::unreadable(*static_cast<const T*>(p));
}
template <auto M>
void* member_thunk(void* rec) {
  using C = typename member_pointer<decltype(M)>::record;
  return &(static_cast<C*>(rec)->*M);
}

// Index-typed enum reading shared by all enumerations.
bool read_enum(TextIn& in, std::span<const std::string_view> names, std::size_t& index);
bool read_enum(ValueIn& in, const Value& v, std::span<const std::string_view> names,
               std::size_t& index);
bool enum_key(TextIn& in, std::string_view key, std::span<const std::string_view> names,
              std::size_t& index);
bool enum_key(ValueIn& in, std::string_view key, std::span<const std::string_view> names,
              std::size_t& index);

// Array and object walking shared by the containers.
bool begin_list(TextIn& in, std::string_view expecting);
bool begin_map(TextIn& in);
// From a value: elements a list may reserve ahead (at most 1 MiB worth).
std::size_t reserve_count(std::size_t elements, std::size_t element_size);
}  // namespace detail

// A row of a field table. Members of type std::optional are always optional; a Value member
// accepts null.
template <auto M>
FieldInfo field(std::string_view name, Presence presence = Presence::required) {
  using T = typename detail::member_pointer<decltype(M)>::type;
  FieldInfo f;
  f.name = name;
  f.presence = detail::is_optional<T>::value ? Presence::optional : presence;
  f.nullable = Traits<T>::nullable;
  f.member = &detail::member_thunk<M>;
  f.read_text = &detail::read_text_thunk<T>;
  f.read_value = &detail::read_value_thunk<T>;
  f.write = &detail::write_thunk<T>;
  f.unreadable = &detail::unreadable_thunk<T>;
  return f;
}

// The description of record T: its name (without "struct"), its fields in declaration order, and
// its flags. T must be default-constructible; its default member initialisers are the defaults.
template <class T>
Record record(std::string_view name, std::span<const FieldInfo> fields, unsigned flags = no_flags) {
  static const T defaults{};
  return Record(name, flags, fields, &defaults);
}
template <class T>
Record record(std::string_view name, std::initializer_list<FieldInfo> fields,
              unsigned flags = no_flags) {
  return record<T>(name, std::span<const FieldInfo>(fields.begin(), fields.size()), flags);
}

// ---------------------------------------------------------------------------------------------
// Entry points.

// Reads one record (or any supported type) from the whole text: optional white space, the value,
// optional white space. Failures carry " at line {} column {}".
template <class T>
Result<T> from_text(std::string_view text) {
  Tokenizer tok(text);
  TextIn in(tok);
  T out{};
  if (!Traits<T>::read(in, out) || !tok.finish()) return std::unexpected(tok.error());
  return out;
}

// Reads one record from an in-memory value (page arguments, cloud answers); no position.
template <class T>
Result<T> from_value(const Value& v) {
  ValueIn in;
  T out{};
  if (!Traits<T>::read(in, v, out)) return std::unexpected(Error{in.message()});
  return out;
}

// Writes a value into an open writer (a member of a larger answer, after w.key(...)).
template <class T>
void write_to(Writer& w, const T& v) {
  Traits<T>::write(w, v);
}

// The whole text of a record; fails only for a path that is not valid Unicode.
template <class T>
Result<std::string> to_text(const T& v, Layout layout) {
  Writer w(layout);
  Traits<T>::write(w, v);
  return std::move(w).finish();
}
// The compact text of an answer to the page: non-finite floats are null in every record.
template <class T>
Result<std::string> to_answer(const T& v) {
  Writer w(Layout::compact);
  w.set_answer(true);
  Traits<T>::write(w, v);
  return std::move(w).finish();
}
template <class T>
Result<std::string> to_pretty(const T& v) {
  return to_text(v, Layout::pretty);
}
template <class T>
Result<std::string> to_compact(const T& v) {
  return to_text(v, Layout::compact);
}
// The record as a free-form value (objects then hold their keys in byte order).
template <class T>
Result<Value> to_value(const T& v) {
  auto t = to_compact(v);
  if (!t) return std::unexpected(t.error());
  auto parsed = parse(*t);
  if (!parsed) return std::unexpected(Error{parsed.error().message});
  return parsed;
}

// ---------------------------------------------------------------------------------------------
// Traits for the supported kinds.

// Defaults shared by the traits: not null-accepting, never unreadable.
struct TraitsBase {
  static constexpr bool nullable = false;
  template <class T>
  static bool unreadable(const T&) noexcept {
    return false;
  }
};

template <>
struct Traits<bool> : TraitsBase {
  static bool read(TextIn& in, bool& out);
  static bool read(ValueIn& in, const Value& v, bool& out);
  static void write(Writer& w, const bool& b) { w.boolean(b); }
};

namespace detail {
// Integer reading by width: the limits and the width name ("u8", "i32"...).
bool read_unsigned(TextIn& in, std::uint64_t max, std::string_view name, std::uint64_t& out);
bool read_unsigned(ValueIn& in, const Value& v, std::uint64_t max, std::string_view name,
                   std::uint64_t& out);
bool read_signed(TextIn& in, std::int64_t min, std::int64_t max, std::string_view name,
                 std::int64_t& out);
bool read_signed(ValueIn& in, const Value& v, std::int64_t min, std::int64_t max,
                 std::string_view name, std::int64_t& out);
template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
}
template <class I>
concept FixedInt = std::is_same_v<I, std::uint8_t> || std::is_same_v<I, std::int8_t> ||
    std::is_same_v<I, std::uint16_t> || std::is_same_v<I, std::int16_t> ||
    std::is_same_v<I, std::uint32_t> || std::is_same_v<I, std::int32_t> ||
    std::is_same_v<I, std::uint64_t> || std::is_same_v<I, std::int64_t>;

bool read_float(TextIn& in, std::string_view name, double& out);
bool read_float(ValueIn& in, const Value& v, std::string_view name, double& out);
// Rounds to 32 bits; values beyond the 32-bit range become infinite.
float to_f32(double d) noexcept;
}  // namespace detail

template <detail::FixedInt I>
struct Traits<I> : TraitsBase {
  static bool read(TextIn& in, I& out) {
    if constexpr (std::is_unsigned_v<I>) {
      std::uint64_t u = 0;
      if (!detail::read_unsigned(in, std::numeric_limits<I>::max(), detail::int_name<I>(), u)) {
        return false;
      }
      out = static_cast<I>(u);
    } else {
      std::int64_t i = 0;
      if (!detail::read_signed(in, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                               detail::int_name<I>(), i)) {
        return false;
      }
      out = static_cast<I>(i);
    }
    return true;
  }
  static bool read(ValueIn& in, const Value& v, I& out) {
    if constexpr (std::is_unsigned_v<I>) {
      std::uint64_t u = 0;
      if (!detail::read_unsigned(in, v, std::numeric_limits<I>::max(), detail::int_name<I>(), u)) {
        return false;
      }
      out = static_cast<I>(u);
    } else {
      std::int64_t i = 0;
      if (!detail::read_signed(in, v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                               detail::int_name<I>(), i)) {
        return false;
      }
      out = static_cast<I>(i);
    }
    return true;
  }
  static void write(Writer& w, const I& i) {
    if constexpr (std::is_unsigned_v<I>) {
      w.u64(i);
    } else {
      w.i64(i);
    }
  }
};

template <>
struct Traits<double> : TraitsBase {
  static bool read(TextIn& in, double& out) { return detail::read_float(in, "f64", out); }
  static bool read(ValueIn& in, const Value& v, double& out) {
    return detail::read_float(in, v, "f64", out);
  }
  static void write(Writer& w, const double& d);
  static bool unreadable(const double& d) noexcept;
};

template <>
struct Traits<float> : TraitsBase {
  static bool read(TextIn& in, float& out);
  static bool read(ValueIn& in, const Value& v, float& out);
  static void write(Writer& w, const float& f);
  static bool unreadable(const float& f) noexcept;
};

template <>
struct Traits<std::string> : TraitsBase {
  static bool read(TextIn& in, std::string& out);
  static bool read(ValueIn& in, const Value& v, std::string& out);
  static void write(Writer& w, const std::string& s) { w.string(s); }
};

template <>
struct Traits<std::filesystem::path> : TraitsBase {
  static bool read(TextIn& in, std::filesystem::path& out);
  static bool read(ValueIn& in, const Value& v, std::filesystem::path& out);
  static void write(Writer& w, const std::filesystem::path& p);
};

template <>
struct Traits<Value> : TraitsBase {
  static constexpr bool nullable = true;
  static bool read(TextIn& in, Value& out);
  static bool read(ValueIn& in, const Value& v, Value& out);
  static void write(Writer& w, const Value& v) { w.value(v); }
};

template <class T>
struct Traits<std::optional<T>> : TraitsBase {
  static constexpr bool nullable = true;
  static bool read(TextIn& in, std::optional<T>& out) {
    if (in.tok.peek() == Peek::null) {
      out.reset();
      return in.tok.read_null();
    }
    return Traits<T>::read(in, out.emplace());
  }
  static bool read(ValueIn& in, const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return Traits<T>::read(in, v, out.emplace());
  }
  static void write(Writer& w, const std::optional<T>& o) {
    if (!o || Traits<T>::unreadable(*o)) {
      w.null();
    } else {
      Traits<T>::write(w, *o);
    }
  }
};

template <class T>
struct Traits<std::vector<T>> : TraitsBase {
  static bool read(TextIn& in, std::vector<T>& out) {
    out.clear();  // a value read replaces the default, never adds to it
    if (!detail::begin_list(in, "a sequence")) return false;
    bool first = true;
    for (;;) {
      int r = in.tok.next_element(first);
      if (r < 0) return false;
      if (r == 0) break;
      if (!Traits<T>::read(in, out.emplace_back())) return false;
    }
    in.leave();
    return true;
  }
  static bool read(ValueIn& in, const Value& v, std::vector<T>& out) {
    out.clear();  // a value read replaces the default, never adds to it
    if (!v.is_array()) return in.invalid_type(v, "a sequence");
    if (!in.enter()) return false;
    const Array& a = v.as_array();
    out.reserve(detail::reserve_count(a.size(), sizeof(T)));
    for (const Value& e : a) {
      if (!Traits<T>::read(in, e, out.emplace_back())) return false;
    }
    in.leave();
    return true;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& e : v) Traits<T>::write(w, e);
    w.end_array();
  }
};

template <class T, std::size_t N>
struct Traits<std::array<T, N>> : TraitsBase {
  static std::string expecting() { return "an array of length " + std::to_string(N); }
  static bool read(TextIn& in, std::array<T, N>& out) {
    if (!detail::begin_list(in, expecting())) return false;
    bool first = true;
    for (std::size_t i = 0; i < N; ++i) {
      int r = in.tok.next_element(first);
      if (r < 0) return false;
      if (r == 0) return in.fail(text::invalid_length(i, expecting()));
      if (!Traits<T>::read(in, out[i])) return false;
    }
    if (!in.tok.end_fixed_array()) return false;
    in.leave();
    return true;
  }
  static bool read(ValueIn& in, const Value& v, std::array<T, N>& out) {
    if (!v.is_array()) return in.invalid_type(v, expecting());
    if (!in.enter()) return false;
    const Array& a = v.as_array();
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= a.size()) return in.fail(text::invalid_length(i, expecting()));
      if (!Traits<T>::read(in, a[i], out[i])) return false;
    }
    if (a.size() > N) return in.fail(text::invalid_length(a.size(), text::fewer_elements));
    in.leave();
    return true;
  }
  static void write(Writer& w, const std::array<T, N>& v) {
    w.begin_array();
    for (const T& e : v) Traits<T>::write(w, e);
    w.end_array();
  }
};

namespace detail {
// Maps keyed by text (ordered or hashed): a repeated key keeps its later value.
template <class M>
struct TextMapTraits : TraitsBase {
  using V = typename M::mapped_type;
  static bool read(TextIn& in, M& out) {
    out.clear();  // a value read replaces the default, never adds to it
    if (!begin_map(in)) return false;
    bool first = true;
    std::string key;
    for (;;) {
      int r = in.tok.next_key(first, key);
      if (r < 0) return false;
      if (r == 0) break;
      V value{};
      if (!Traits<V>::read(in, value)) return false;
      out.insert_or_assign(key, std::move(value));
    }
    in.leave();
    return true;
  }
  static bool read(ValueIn& in, const Value& v, M& out) {
    out.clear();  // a value read replaces the default, never adds to it
    if (!v.is_object()) return in.invalid_type(v, "a map");
    if (!in.enter()) return false;
    for (const auto& [key, e] : v.as_object()) {
      V value{};
      if (!Traits<V>::read(in, e, value)) return false;
      out.insert_or_assign(key, std::move(value));
    }
    in.leave();
    return true;
  }
  static void write(Writer& w, const M& m) {
    w.begin_object();
    for (const auto& [key, value] : m) {
      w.key(key);
      Traits<V>::write(w, value);
    }
    w.end_object();
  }
};
}  // namespace detail

template <class V, class C>
struct Traits<std::map<std::string, V, C>> : detail::TextMapTraits<std::map<std::string, V, C>> {};
template <class V, class H, class Q>
struct Traits<std::unordered_map<std::string, V, H, Q>>
    : detail::TextMapTraits<std::unordered_map<std::string, V, H, Q>> {};

// Enumerations without data: the name as a string; also read from an object with exactly one
// member whose key is the name and whose value is null.
template <NamedEnum E>
struct Traits<E> : TraitsBase {
  static bool read(TextIn& in, E& out) {
    std::size_t i = 0;
    if (!detail::read_enum(in, enum_names<E>(), i)) return false;
    out = static_cast<E>(i);
    return true;
  }
  static bool read(ValueIn& in, const Value& v, E& out) {
    std::size_t i = 0;
    if (!detail::read_enum(in, v, enum_names<E>(), i)) return false;
    out = static_cast<E>(i);
    return true;
  }
  static void write(Writer& w, const E& e) { w.string(enum_name(e)); }
};

// Maps keyed by an enumeration: keys are names (the string form only), written in index order.
template <NamedEnum E, class V, class C>
struct Traits<std::map<E, V, C>> : TraitsBase {
  static bool read(TextIn& in, std::map<E, V, C>& out) {
    out.clear();  // a value read replaces the default, never adds to it
    if (!detail::begin_map(in)) return false;
    bool first = true;
    std::string key;
    for (;;) {
      int r = in.tok.next_key(first, key);
      if (r < 0) return false;
      if (r == 0) break;
      std::size_t i = 0;
      if (!detail::enum_key(in, key, enum_names<E>(), i)) return false;
      V value{};
      if (!Traits<V>::read(in, value)) return false;
      out.insert_or_assign(static_cast<E>(i), std::move(value));
    }
    in.leave();
    return true;
  }
  static bool read(ValueIn& in, const Value& v, std::map<E, V, C>& out) {
    out.clear();  // a value read replaces the default, never adds to it
    if (!v.is_object()) return in.invalid_type(v, "a map");
    if (!in.enter()) return false;
    for (const auto& [key, e] : v.as_object()) {
      std::size_t i = 0;
      if (!detail::enum_key(in, key, enum_names<E>(), i)) return false;
      V value{};
      if (!Traits<V>::read(in, e, value)) return false;
      out.insert_or_assign(static_cast<E>(i), std::move(value));
    }
    in.leave();
    return true;
  }
  static void write(Writer& w, const std::map<E, V, C>& m) {
    w.begin_object();
    for (const auto& [key, value] : m) {  // std::map orders by index
      w.key(enum_name(key));
      Traits<V>::write(w, value);
    }
    w.end_object();
  }
};

// Sets of enumeration values: an array of names in index order; a repeated name is kept once.
template <NamedEnum E, class C>
struct Traits<std::set<E, C>> : TraitsBase {
  static bool read(TextIn& in, std::set<E, C>& out) {
    out.clear();  // a value read replaces the default, never adds to it
    if (!detail::begin_list(in, "a sequence")) return false;
    bool first = true;
    for (;;) {
      int r = in.tok.next_element(first);
      if (r < 0) return false;
      if (r == 0) break;
      E e{};
      if (!Traits<E>::read(in, e)) return false;
      out.insert(e);
    }
    in.leave();
    return true;
  }
  static bool read(ValueIn& in, const Value& v, std::set<E, C>& out) {
    out.clear();  // a value read replaces the default, never adds to it
    if (!v.is_array()) return in.invalid_type(v, "a sequence");
    if (!in.enter()) return false;
    for (const Value& e : v.as_array()) {
      E x{};
      if (!Traits<E>::read(in, e, x)) return false;
      out.insert(x);
    }
    in.leave();
    return true;
  }
  static void write(Writer& w, const std::set<E, C>& s) {
    w.begin_array();
    for (E e : s) w.string(enum_name(e));
    w.end_array();
  }
};

// Records.
template <Described T>
struct Traits<T> : TraitsBase {
  static bool read(TextIn& in, T& out) { return read_record(in, record_of<T>(), &out); }
  static bool read(ValueIn& in, const Value& v, T& out) {
    return read_record(in, v, record_of<T>(), &out);
  }
  static void write(Writer& w, const T& v) { write_record(w, record_of<T>(), &v); }
};

}  // namespace quorvel::base::json
