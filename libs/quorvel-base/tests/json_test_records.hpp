/*
 * Supplies structs that the JSON tests turn into text and back. Each struct describes itself
 * through a static json_record(), which builds a table of member pointers and key names on its
 * first call and returns that same table afterwards. Records are written in table order, and a
 * record in array form is read by position, so moving an entry changes the expected texts in the
 * tests. Equality is defaulted throughout, which lets a round trip be checked with one comparison.
 */
#pragma once
// Small records used by the JSON layer's tests: one of each kind of field.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/json.hpp"

namespace quorvel::base::json::testing {

// The enumerators and colour_names must stay in the same order: Green is 1 and colour_names[1] is
// "Green". Sets and maps keyed by Colour also sort by this value, so Red comes before Blue in
// written text.
enum class Colour : std::uint8_t { Red, Green, Blue };
inline constexpr std::array<std::string_view, 3> colour_names{"Red", "Green", "Blue"};
// The parameter has no name because only its type matters, to select the overload. The returned
// span views a static array and so stays valid.
constexpr std::span<const std::string_view> json_enum_names(Colour) {
  return colour_names;
}

// The tuple option makes this an array in JSON: {1, 2, 3} is written as [1,2,3] and the field
// names do not appear.
struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
  static const Record& json_record() {
    static const Record rec =
        record<Rgb>("Rgb", {field<&Rgb::r>("0"), field<&Rgb::g>("1"), field<&Rgb::b>("2")}, tuple);
    return rec;
  }
};

struct Knob {
  std::uint32_t id = 0;
  std::string title;
  double value = 0.0;
  friend bool operator==(const Knob&, const Knob&) = default;
  static const Record& json_record() {
    static const Record rec = record<Knob>(
        "Knob",
        {field<&Knob::id>("id"), field<&Knob::title>("title"), field<&Knob::value>("value")});
    return rec;
  }
};

// Differs from All in its refuse_unknown option, so the tests cover both ways of treating keys
// that are not in the table.
struct Strict {
  bool on = false;
  float amount = 0.0f;
  std::optional<Knob> knob;
  friend bool operator==(const Strict&, const Strict&) = default;
  static const Record& json_record() {
    static const Record rec = record<Strict>(
        "Strict",
        {field<&Strict::on>("on"), field<&Strict::amount>("amount"), field<&Strict::knob>("knob")},
        refuse_unknown);
    return rec;
  }
};

// Every field kind, with required, defaulted and optional fields.
struct All {
  std::uint8_t u8 = 0;
  std::int8_t i8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  // Defaults other than zero let a test tell a field that kept its default from one that was
  // merely zeroed.
  float f32 = 1.5f;
  double f64 = 2.5;
  bool flag = true;
  std::string name = "none";
  std::filesystem::path path;
  std::vector<Knob> knobs;
  std::array<std::int8_t, 4> four{};
  // Not marked defaulted in the table, yet it may be missing from the input, which leaves it
  // empty.
  std::optional<std::string> note;
  std::map<std::string, float> levels;
  std::map<Colour, std::uint8_t> by_colour;
  std::set<Colour> colours;
  Colour colour = Colour::Green;
  Value raw;
  Rgb rgb;
  friend bool operator==(const All&, const All&) = default;
  // u8 has to stay first and every later field defaulted or optional, or the tests that read [3]
  // as a full record would fail.
  static const Record& json_record() {
    static const Record rec = record<All>("All", {
                                                     field<&All::u8>("u8"),
                                                     field<&All::i8>("i8", defaulted),
                                                     field<&All::u16>("u16", defaulted),
                                                     field<&All::u32>("u32", defaulted),
                                                     field<&All::u64>("u64", defaulted),
                                                     field<&All::i32>("i32", defaulted),
                                                     field<&All::i64>("i64", defaulted),
                                                     field<&All::f32>("f32", defaulted),
                                                     field<&All::f64>("f64", defaulted),
                                                     field<&All::flag>("flag", defaulted),
                                                     field<&All::name>("name", defaulted),
                                                     field<&All::path>("path", defaulted),
                                                     field<&All::knobs>("knobs", defaulted),
                                                     field<&All::four>("four", defaulted),
                                                     field<&All::note>("note"),
                                                     field<&All::levels>("levels", defaulted),
                                                     field<&All::by_colour>("by_colour", defaulted),
                                                     field<&All::colours>("colours", defaulted),
                                                     field<&All::colour>("colour", defaulted),
                                                     field<&All::raw>("raw", defaulted),
                                                     field<&All::rgb>("rgb", defaulted),
                                                 });
    return rec;
  }
};

// A recursive list of lists, for the nesting limit.
struct Nest {
  // A vector may be declared here while Nest is still incomplete. Each level adds two containers,
  // an object and its list, as in {"inner":[{"inner":[]}]}, which is four deep.
  std::vector<Nest> inner;
  friend bool operator==(const Nest&, const Nest&) = default;
  static const Record& json_record() {
    static const Record rec = record<Nest>("Nest", {field<&Nest::inner>("inner", defaulted)});
    return rec;
  }
};

}  // namespace quorvel::base::json::testing
