#pragma once
// The free-form JSON value tree: what page arguments and cloud answers are parsed into, and what a
// record keeps when one of its fields holds arbitrary JSON (the page's own settings in a backup).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::base::json {

class Value;

// An array keeps its elements in order.
using Array = std::vector<Value>;
// An object holds each key once, ordered by the bytes of its keys (std::string compares its
// characters as unsigned bytes); a key inserted again replaces the earlier entry.
using Object = std::map<std::string, Value, std::less<>>;

// The classes a JSON value can have. Numbers keep the class they were written in: a non-negative
// integer is `u64`, a negative integer `i64`, anything with a fraction or an exponent (or an
// integer too large for 64 bits) `f64`.
enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

class Value {
 public:
  Value() noexcept : kind_(Kind::null) {}
  Value(std::nullptr_t) noexcept : kind_(Kind::null) {}
  Value(bool b) noexcept : kind_(Kind::boolean), b_(b) {}
  Value(std::uint64_t u) noexcept : kind_(Kind::u64), u_(u) {}
  Value(std::int64_t i) noexcept;  // non-negative values are stored as u64
  Value(std::uint32_t u) noexcept : Value(static_cast<std::uint64_t>(u)) {}
  Value(std::int32_t i) noexcept : Value(static_cast<std::int64_t>(i)) {}
  Value(double d) noexcept : kind_(Kind::f64), d_(d) {}
  Value(std::string s) : kind_(Kind::string), s_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::string), s_(s) {}
  Value(const char* s) : kind_(Kind::string), s_(s) {}
  Value(Array a);
  Value(Object o);

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  // Frees nested arrays and objects without recursion, so a very deep tree cannot exhaust the
  // stack.
  ~Value();

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::null; }
  bool is_bool() const noexcept { return kind_ == Kind::boolean; }
  bool is_number() const noexcept {
    return kind_ == Kind::u64 || kind_ == Kind::i64 || kind_ == Kind::f64;
  }
  bool is_string() const noexcept { return kind_ == Kind::string; }
  bool is_array() const noexcept { return kind_ == Kind::array; }
  bool is_object() const noexcept { return kind_ == Kind::object; }

  // Accessors; each requires the matching kind (checked with an assertion in debug builds).
  bool as_bool() const noexcept { return b_; }
  std::uint64_t as_u64() const noexcept { return u_; }
  std::int64_t as_i64() const noexcept { return i_; }
  // Any number as a double (u64 and i64 converted).
  double as_f64() const noexcept;
  const std::string& as_string() const noexcept { return s_; }
  std::string& as_string() noexcept { return s_; }
  const Array& as_array() const noexcept { return *a_; }
  Array& as_array() noexcept { return *a_; }
  const Object& as_object() const noexcept { return *o_; }
  Object& as_object() noexcept { return *o_; }

  // The member `key` of an object, or nullptr (also when this is no object).
  const Value* find(std::string_view key) const;
  // The element `index` of an array, or nullptr.
  const Value* at(std::size_t index) const;

  // Structural equality; numbers compare by class and value (1 and 1.0 differ).
  friend bool operator==(const Value& a, const Value& b);

 private:
  void release() noexcept;
  // Takes the kind and the contents of `other` into this value, which holds nothing: a copy from
  // a const Value&, a move from a Value&& (which is left null).
  template <class Source>
  void take_from(Source&& other);

  Kind kind_;
  union {
    bool b_;
    std::uint64_t u_ = 0;
    std::int64_t i_;
    double d_;
  };
  std::string s_;
  std::unique_ptr<Array> a_;
  std::unique_ptr<Object> o_;
};

}  // namespace quorvel::base::json
