#pragma once
// Reader of externally tagged unions from a JSON value: a std::variant whose alternatives are
// read from
//
//   "Name"                       a unit alternative (also {"Name": null})
//   {"Name": {field: ...}}       an alternative with named fields (an object only)
//   {"Name": <value>}            an alternative that carries one value (a record in either of its
//                                forms, a number, ...)
//
// with the record layer's failure texts: "invalid type: ..., expected string or map",
// "invalid value: map, expected map with a single key", "unknown variant `X`, expected one of
// ...", "invalid type: unit variant, expected struct variant" and so on.
//
// Each alternative type says how it is read through two static members:
//
//   struct SetVolume {
//     static constexpr std::string_view tagged_name = "SetVolume";
//     static constexpr tagged::Shape tagged_shape = tagged::Shape::fields;  // + json_record()
//     VolumeChannel channel{};
//     std::uint8_t value = 0;
//     static const base::json::Record& json_record();
//   };
//   struct SetLighting {                                      // Shape::newtype: reads `value`
//     static constexpr std::string_view tagged_name = "SetLighting";
//     static constexpr tagged::Shape tagged_shape = tagged::Shape::newtype;
//     Lighting value;
//   };
//
// The variant's names, in index order, are the alternatives' tagged_name values.

#include <array>
#include <concepts>
#include <cstddef>
#include <expected>
#include <string_view>
#include <utility>
#include <variant>

#include "quorvel/base/json.hpp"

namespace quorvel::hal::tagged {

enum class Shape : unsigned char {
  unit,     // no data
  fields,   // an object of named fields, read through the alternative's own field table
  newtype,  // one value, held in the alternative's member `value`
};

template <class A>
concept Alternative = requires {
  { A::tagged_name } -> std::convertible_to<std::string_view>;
  { A::tagged_shape } -> std::convertible_to<Shape>;
};

// The names of a variant's alternatives in index order.
template <Alternative... A>
inline constexpr std::array<std::string_view, sizeof...(A)> names_of{A::tagged_name...};

template <class V>
struct VariantNames;
template <Alternative... A>
struct VariantNames<std::variant<A...>> {
  static constexpr const auto& names = names_of<A...>;
};
// The names of the alternatives of std::variant V.
template <class V>
inline constexpr const auto& names_of_variant = VariantNames<V>::names;

namespace detail {

inline constexpr std::string_view single_key = "map with a single key";

// `data` is null when the variant was given as a bare string.
template <Alternative A>
bool read_data(base::json::ValueIn& in, const base::json::Value* data, A& out) {
  namespace json = base::json;
  if constexpr (A::tagged_shape == Shape::unit) {
    if (data != nullptr && !data->is_null()) return in.invalid_type(*data, "unit variant");
    return true;
  } else if constexpr (A::tagged_shape == Shape::fields) {
    if (data == nullptr) return in.fail(json::text::invalid_type("unit variant", "struct variant"));
    if (!data->is_object()) return in.invalid_type(*data, "struct variant");
    return json::read_record(in, *data, json::record_of<A>(), &out);
  } else {
    if (data == nullptr) {
      return in.fail(json::text::invalid_type("unit variant", "newtype variant"));
    }
    return json::Traits<decltype(out.value)>::read(in, *data, out.value);
  }
}

template <class... A, std::size_t... I>
bool read_alternative(base::json::ValueIn& in, std::size_t index, const base::json::Value* data,
                      std::variant<A...>& out, std::index_sequence<I...>) {
  bool ok = false;
  (void)((I == index ? (ok = read_data(in, data, out.template emplace<I>()), true) : false) || ...);
  return ok;
}

}  // namespace detail

// Reads one alternative of `out` from `v`; on failure `in` holds the message.
template <Alternative... A>
bool read(base::json::ValueIn& in, const base::json::Value& v, std::variant<A...>& out) {
  namespace json = base::json;
  constexpr const auto& names = names_of<A...>;
  std::string_view tag;
  const json::Value* data = nullptr;
  if (v.is_string()) {
    tag = v.as_string();
  } else if (v.is_object()) {
    const json::Object& o = v.as_object();
    if (o.size() != 1) return in.fail(json::text::invalid_value("map", detail::single_key));
    tag = o.begin()->first;
    data = &o.begin()->second;
  } else {
    return in.invalid_type(v, "string or map");
  }
  std::size_t index = names.size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == tag) {
      index = i;
      break;
    }
  }
  if (index == names.size()) return in.fail(json::text::unknown_variant(tag, names));
  return detail::read_alternative(in, index, data, out, std::index_sequence_for<A...>{});
}

// The variant read from a whole value (page arguments); failures carry no position.
template <class V>
base::json::Result<V> from_value(const base::json::Value& v) {
  base::json::ValueIn in;
  V out{};
  if (!read(in, v, out)) return std::unexpected(base::json::Error{in.message()});
  return out;
}

}  // namespace quorvel::hal::tagged
