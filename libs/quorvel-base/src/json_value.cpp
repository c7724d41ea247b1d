/*
 * Holds a JSON value that owns its whole tree: kind_ says which member counts, and arrays and
 * objects sit behind unique pointers. Construction and assignment by copy or move share
 * take_from(), while assignment and destruction share release(), which frees nested containers
 * without recursion. Lookups return pointers into the tree, or null.
 */
#include <cassert>
#include <type_traits>
#include <utility>

#include "quorvel/base/json_value.hpp"

namespace quorvel::base::json {

Value::Value(std::int64_t i) noexcept {
  // Non-negative values are stored as u64, so a signed 5 equals an unsigned 5 although operator==
  // compares kinds first.
  if (i >= 0) {
    kind_ = Kind::u64;
    u_ = static_cast<std::uint64_t>(i);
  } else {
    kind_ = Kind::i64;
    i_ = i;
  }
}

Value::Value(Array a) : kind_(Kind::array), a_(std::make_unique<Array>(std::move(a))) {}
Value::Value(Object o) : kind_(Kind::object), o_(std::make_unique<Object>(std::move(o))) {}

// Expects this value to hold no container: constructors start empty and assignments call release()
// first.
template <class Source>
void Value::take_from(Source&& other) {
  constexpr bool moving = !std::is_lvalue_reference_v<Source>;
  kind_ = other.kind_;
  switch (other.kind_) {
    case Kind::null:
      break;
    case Kind::boolean:
      b_ = other.b_;
      break;
    case Kind::u64:
      u_ = other.u_;
      break;
    case Kind::i64:
      i_ = other.i_;
      break;
    case Kind::f64:
      d_ = other.d_;
      break;
    case Kind::string:
      // Forwarding moves the string out of an rvalue and copies it from an lvalue.
      s_ = std::forward<Source>(other).s_;
      break;
    case Kind::array:
      if constexpr (moving) {
        a_ = std::move(other.a_);
      } else {
        // Copies the children through their own copy constructors, so copying recurses once per
        // level of nesting.
        a_ = std::make_unique<Array>(*other.a_);
      }
      break;
    case Kind::object:
      if constexpr (moving) {
        o_ = std::move(other.o_);
      } else {
        o_ = std::make_unique<Object>(*other.o_);
      }
      break;
  }
  // Without this the source would still claim a container whose pointer is now null, and find() or
  // at() would dereference it.
  if constexpr (moving) other.kind_ = Kind::null;
}

Value::Value(const Value& other) : kind_(Kind::null) {
  take_from(other);
}
Value::Value(Value&& other) noexcept : kind_(Kind::null) {
  take_from(std::move(other));
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Copied before release() because other may lie inside this tree; if copying throws, this
    // value is unchanged.
    Value copy(other);
    release();
    take_from(std::move(copy));
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this tree: take it out before freeing what this holds.
    Value taken;
    taken.take_from(std::move(other));
    release();
    take_from(std::move(taken));
  }
  return *this;
}

Value::~Value() {
  release();
}

// Frees the containers of a tree breadth-first from an explicit list: each container's children
// hand their own containers to the list before the container itself is freed, so no destructor
// ever runs on a child that still holds a container.
void Value::release() noexcept {
  if (!a_ && !o_) {
    kind_ = Kind::null;
    return;
  }
  std::vector<std::unique_ptr<Array>> arrays;
  std::vector<std::unique_ptr<Object>> objects;
  auto take = [&](Value& v) {
    if (v.a_) arrays.push_back(std::move(v.a_));
    if (v.o_) objects.push_back(std::move(v.o_));
    v.kind_ = Kind::null;
  };
  take(*this);
  while (!arrays.empty() || !objects.empty()) {
    if (!arrays.empty()) {
      // Taken off the list first, since take() may grow that list. For [[1],[2]], both inner
      // arrays are listed before the outer one is freed.
      std::unique_ptr<Array> a = std::move(arrays.back());
      arrays.pop_back();
      for (Value& child : *a) take(child);
    } else {
      std::unique_ptr<Object> o = std::move(objects.back());
      objects.pop_back();
      for (auto& [key, child] : *o) take(child);
    }
  }
}

double Value::as_f64() const noexcept {
  switch (kind_) {
    case Kind::u64:
      return static_cast<double>(u_);
    case Kind::i64:
      return static_cast<double>(i_);
    case Kind::f64:
      return d_;
    // Other kinds give 0.0, so check the kind where a real zero matters.
    default:
      return 0.0;
  }
}

// A key whose value is JSON null yields a non-null pointer; nullptr means no such key or not an
// object.
const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::object) return nullptr;
  auto it = o_->find(key);
  return it == o_->end() ? nullptr : &it->second;
}

const Value* Value::at(std::size_t index) const {
  if (kind_ != Kind::array || index >= a_->size()) return nullptr;
  return &(*a_)[index];
}

bool operator==(const Value& a, const Value& b) {
  // Numbers of different kinds are unequal: u64 1 does not equal f64 1.0.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return a.b_ == b.b_;
    case Kind::u64:
      return a.u_ == b.u_;
    case Kind::i64:
      return a.i_ == b.i_;
    case Kind::f64:
      return a.d_ == b.d_;
    case Kind::string:
      return a.s_ == b.s_;
    case Kind::array:
      return *a.a_ == *b.a_;
    case Kind::object:
      return *a.o_ == *b.o_;
  }
  return false;
}

}  // namespace quorvel::base::json
