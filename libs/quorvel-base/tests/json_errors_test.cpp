// Failure texts of the JSON layer, one table per family, from text (with the place) and from a
// parsed value (without it).

#include <gtest/gtest.h>

#include <string>

#include "quorvel/base/json.hpp"
#include "tests/json_test_records.hpp"

namespace quorvel::base::json {
namespace {

using testing::All;
using testing::Knob;
using testing::Nest;
using testing::Strict;

// Names at run time the type a row is read as: the tables hold plain data, while from_text and
// from_value take the type as a template argument.
enum class Target { all, knob, strict, value };

// One failing input and the error it must give. Lines count from 1; the column is the number of
// bytes read on that line up to the fault, so it is 0 when the input is empty.
struct Case {
  const char* name;
  Target target;
  std::string input;
  std::string message;
  std::size_t line;
  std::size_t column;
};

// Shows a row's own name in the test list in place of its index. Googletest takes letters, digits
// and underscores here and needs the names within one suite to differ.
std::string name_of(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// Reads the input as the type that the tag names and keeps just success or the error. The generic
// lambda turns the differing result types into one, so that a single check serves the whole set of
// targets.
Result<bool> read_text(Target t, std::string_view input) {
  auto drop = [](auto r) -> Result<bool> {
    if (!r) return std::unexpected(r.error());
    return true;
  };
  switch (t) {
    case Target::all:
      return drop(from_text<All>(input));
    case Target::knob:
      return drop(from_text<Knob>(input));
    case Target::strict:
      return drop(from_text<Strict>(input));
    case Target::value:
      return drop(parse(input));
  }
  // Not reached for the four enumerators, which return from the switch; it gives the function a
  // value on the remaining path.
  return true;
}

// The counterpart of read_text for input that is already parsed: same tags, same reduction to
// success or error, so the two results can be compared message by message.
Result<bool> read_value(Target t, const Value& v) {
  auto drop = [](auto r) -> Result<bool> {
    if (!r) return std::unexpected(r.error());
    return true;
  };
  switch (t) {
    case Target::all:
      return drop(from_value<All>(v));
    case Target::knob:
      return drop(from_value<Knob>(v));
    case Target::strict:
      return drop(from_value<Strict>(v));
    case Target::value:
      return drop(from_value<Value>(v));
  }
  return true;
}

// Shared base of the families below. A family derives a class of its own because googletest ties a
// parameterized test and its table to the class name; rows put on this base directly would mix in
// one suite.
class Family : public ::testing::TestWithParam<Case> {};

// From text: the exact message and place. From a value built from the same text (when the text
// is well-formed JSON), the same message without a place.
void check(const Case& c, bool also_from_value) {
  auto r = read_text(c.target, c.input);
  ASSERT_FALSE(r) << c.input;
  EXPECT_EQ(r.error().message, c.message) << c.input;
  EXPECT_EQ(r.error().line, c.line) << c.input;
  EXPECT_EQ(r.error().column, c.column) << c.input;
  // The full text is the message followed by the place, so a change to either the wording or the
  // joining shows here.
  EXPECT_EQ(r.error().text(), c.message + " at line " + std::to_string(c.line) + " column " +
                                  std::to_string(c.column));
  // Syntax rows stop here because their text yields no value to read. Duplicate rows stop here
  // too: parse keeps the later of two equal keys, so the record would read without an error.
  if (!also_from_value) return;
  auto v = parse(c.input);
  ASSERT_TRUE(v) << v.error().text();
  auto rv = read_value(c.target, *v);
  ASSERT_FALSE(rv) << c.input;
  EXPECT_EQ(rv.error().message, c.message);
  // A value does not remember where it stood in a text, so the error has no place and its text is
  // the bare message.
  EXPECT_FALSE(rv.error().has_position());
  EXPECT_EQ(rv.error().text(), c.message);
}

// --- syntax -----------------------------------------------------------------------------------
class Syntax : public Family {};
TEST_P(Syntax, Text) {
  check(GetParam(), false);
}
// The place is the byte at which the reader gives up: in {"a":1,} that is the brace at column 8,
// not the comma at 7. When input ends early it is the last byte read, 4 for an unclosed "abc. The
// depth limit refuses the 128th open level. In depth_record the record itself is the first level
// and 14 bytes precede the brackets, so the 127th bracket fails, at 14 + 127 = 141.
INSTANTIATE_TEST_SUITE_P(
    Json, Syntax,
    ::testing::Values(
        Case{"empty", Target::value, "", "EOF while parsing a value", 1, 0},
        Case{"only_space", Target::all, "  \n ", "EOF while parsing a value", 2, 1},
        Case{"bad_start", Target::value, "x", "expected value", 1, 1},
        Case{"byte_order_mark", Target::all, "\xEF\xBB\xBF{}", "expected value", 1, 1},
        Case{"trailing_comma_object", Target::value, R"({"a":1,})", "trailing comma", 1, 8},
        Case{"trailing_comma_list", Target::value, "[1,]", "trailing comma", 1, 4},
        Case{"key_not_string", Target::all, "{1:2}", "key must be a string", 1, 2},
        Case{"missing_colon", Target::value, R"({"a" 1})", "expected `:`", 1, 6},
        Case{"missing_comma_list", Target::value, "[1 2]", "expected `,` or `]`", 1, 4},
        Case{"missing_comma_object", Target::value, R"({"a":1 "b":2})", "expected `,` or `}`", 1,
             8},
        Case{"trailing_characters", Target::all, "{\"u8\":1} x", "trailing characters", 1, 10},
        Case{"eof_string", Target::value, "\"abc", "EOF while parsing a string", 1, 4},
        Case{"eof_list", Target::value, "[", "EOF while parsing a list", 1, 1},
        Case{"eof_object", Target::all, "{\"u8\":1", "EOF while parsing an object", 1, 7},
        Case{"eof_value", Target::value, "{\"a\":", "EOF while parsing a value", 1, 5},
        Case{"eof_literal", Target::value, "tru", "EOF while parsing a value", 1, 3},
        Case{"bad_literal", Target::value, "trux", "expected ident", 1, 4},
        Case{"leading_zero", Target::value, "01", "invalid number", 1, 2},
        Case{"bad_fraction", Target::value, "1.x", "invalid number", 1, 3},
        Case{"out_of_range", Target::value, "[1e400]", "number out of range", 1, 6},
        Case{"bad_escape", Target::value, R"("\x")", "invalid escape", 1, 3},
        Case{"control_in_string", Target::value, "\"a\tb\"",
             "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
        Case{"invalid_utf8", Target::value, "\"a\xFF\"", "invalid unicode code point", 1, 3},
        Case{"lone_surrogate", Target::value, R"("\ud800x")", "unexpected end of hex escape", 1, 7},
        Case{"second_line", Target::all, "{\n  \"u8\": 1,\n}", "trailing comma", 3, 1},
        Case{"skipped_value_checked", Target::all, R"({"u8":1,"zz":[1,{"a" 2}]})", "expected `:`",
             1, 22},
        Case{"depth_value", Target::value, std::string(128, '[') + std::string(128, ']'),
             "recursion limit exceeded", 1, 128},
        Case{"depth_record", Target::all,
             R"({"u8":1,"raw":)" + std::string(128, '[') + std::string(128, ']') + "}",
             "recursion limit exceeded", 1, 141}),
    name_of);

// --- type -------------------------------------------------------------------------------------
class Type : public Family {};
// The rows are well-formed JSON of the wrong kind for the field, so both routes can read them and
// must word the mismatch alike.
TEST_P(Type, TextAndValue) {
  check(GetParam(), true);
}
// A refused scalar is placed at its last byte, as 1.0 at column 9, but a list or map at its
// opening bracket, before its content is read. An exponent makes a number floating point even when
// it is whole, so 1e2 is reported as 100.0. A null for `flag` is refused although the key may be
// left out, and a string found is quoted with its escapes written again.
INSTANTIATE_TEST_SUITE_P(
    Json, Type,
    ::testing::Values(Case{"float_in_integer", Target::all, R"({"u8":1.0})",
                           "invalid type: floating point `1.0`, expected u8", 1, 9},
                      Case{"exponent_in_integer", Target::knob,
                           R"({"id":1e2,"title":"","value":0})",
                           "invalid type: floating point `100.0`, expected u32", 1, 9},
                      Case{"string_in_integer", Target::all, R"({"u8":"a"})",
                           "invalid type: string \"a\", expected u8", 1, 9},
                      Case{"null_in_defaulted_bool", Target::all, R"({"u8":1,"flag":null})",
                           "invalid type: null, expected a boolean", 1, 19},
                      Case{"integer_in_string", Target::all, R"({"u8":1,"name":5})",
                           "invalid type: integer `5`, expected a string", 1, 16},
                      Case{"map_in_list", Target::all, R"({"u8":1,"knobs":{}})",
                           "invalid type: map, expected a sequence", 1, 17},
                      Case{"null_in_map", Target::all, R"({"u8":1,"levels":null})",
                           "invalid type: null, expected a map", 1, 21},
                      Case{"list_in_fixed_array", Target::all, R"({"u8":1,"four":{}})",
                           "invalid type: map, expected an array of length 4", 1, 16},
                      Case{"map_in_tuple", Target::all, R"({"u8":1,"rgb":{}})",
                           "invalid type: map, expected tuple struct Rgb", 1, 15},
                      Case{"integer_in_path", Target::all, R"({"u8":1,"path":3})",
                           "invalid type: integer `3`, expected path string", 1, 16},
                      Case{"string_in_f32", Target::all, R"({"u8":1,"f32":"x"})",
                           "invalid type: string \"x\", expected f32", 1, 17},
                      Case{"null_in_f64", Target::all, R"({"u8":1,"f64":null})",
                           "invalid type: null, expected f64", 1, 18},
                      Case{"boolean_as_record", Target::all, "true",
                           "invalid type: boolean `true`, expected struct All", 1, 4},
                      Case{"sequence_in_bool", Target::strict, R"({"on":[],"amount":1})",
                           "invalid type: sequence, expected a boolean", 1, 7},
                      Case{"integer_as_enum", Target::all, R"({"u8":1,"colour":3})",
                           "invalid type: integer `3`, expected string or map", 1, 18},
                      Case{"enum_member_not_null", Target::all, R"({"u8":1,"colour":{"Red":0}})",
                           "invalid type: integer `0`, expected unit variant", 1, 25},
                      Case{"escaped_string_found", Target::all, R"({"u8":"a\"b\n"})",
                           R"(invalid type: string "a\"b\n", expected u8)", 1, 14}),
    name_of);

// --- value ------------------------------------------------------------------------------------
class ValueFamily : public Family {};
// Here the kind of JSON is right but the value lies outside the integer's range or the enum's
// names.
TEST_P(ValueFamily, TextAndValue) {
  check(GetParam(), true);
}
// The integers are the first ones past a limit: 256 for u8, -129 and 128 for i8, 4294967296 for
// u32. An enum written as a map needs exactly one key: an empty map fails at its closing brace,
// and a second key fails at its colon (column 36), before its value is read.
INSTANTIATE_TEST_SUITE_P(
    Json, ValueFamily,
    ::testing::Values(Case{"u8_too_big", Target::all, R"({"u8":256})",
                           "invalid value: integer `256`, expected u8", 1, 9},
                      Case{"negative_unsigned", Target::all, R"({"u8":-1})",
                           "invalid value: integer `-1`, expected u8", 1, 8},
                      Case{"i8_too_small", Target::all, R"({"u8":1,"i8":-129})",
                           "invalid value: integer `-129`, expected i8", 1, 17},
                      Case{"i8_too_big", Target::all, R"({"u8":1,"i8":128})",
                           "invalid value: integer `128`, expected i8", 1, 16},
                      Case{"u32_too_big", Target::knob, R"({"id":4294967296,"title":"","value":0})",
                           "invalid value: integer `4294967296`, expected u32", 1, 16},
                      Case{"unknown_variant", Target::all, R"({"u8":1,"colour":"red"})",
                           "unknown variant `red`, expected one of `Red`, `Green`, `Blue`", 1, 22},
                      Case{"unknown_variant_key", Target::all, R"({"u8":1,"by_colour":{"Pink":1}})",
                           "unknown variant `Pink`, expected one of `Red`, `Green`, `Blue`", 1, 28},
                      Case{"enum_empty_map", Target::all, R"({"u8":1,"colour":{}})",
                           "invalid value: map, expected map with a single key", 1, 19},
                      Case{"enum_two_members", Target::all,
                           R"({"u8":1,"colour":{"Red":null,"Blue":null}})",
                           "invalid value: map, expected map with a single key", 1, 36}),
    name_of);

// --- length -----------------------------------------------------------------------------------
class Length : public Family {};
// A record can also be written as an array of its fields in order. Too few elements then give a
// length error that counts what was found, not a missing field.
TEST_P(Length, TextAndValue) {
  check(GetParam(), true);
}
// The shortage is known when the array closes, so the column is that of the closing bracket: 7 for
// [1,"t"].
INSTANTIATE_TEST_SUITE_P(
    Json, Length,
    ::testing::Values(Case{"empty_array", Target::all, "[]",
                           "invalid length 0, expected struct All with 21 elements", 1, 2},
                      Case{"short_record", Target::knob, R"([1,"t"])",
                           "invalid length 2, expected struct Knob with 3 elements", 1, 7},
                      Case{"short_fixed_array", Target::all, R"({"u8":1,"four":[1,2,3]})",
                           "invalid length 3, expected an array of length 4", 1, 22},
                      Case{"short_tuple", Target::all, R"({"u8":1,"rgb":[1,2]})",
                           "invalid length 2, expected tuple struct Rgb with 3 elements", 1, 19}),
    name_of);

// A record or fixed array one element too long: "trailing characters" from text, the length
// text with "fewer elements in array" from a value.
TEST(JsonLength, LongerThanItsFields) {
  // The two messages are built from these numbers: the column of the first surplus element for the
  // text route, and the array's whole length for the value route.
  struct LongCase {
    Target target;
    std::string input;
    std::size_t column;
    std::size_t length;
  };
  // The text reader stops at the first element too many, as at the 4 in column 12 of the first
  // row, without learning how many follow. A parsed array knows its size, so the value route can
  // name it.
  for (const LongCase& c : {LongCase{Target::knob, R"([1,"t",0.5,4])", 12, 4},
                            LongCase{Target::all, R"({"u8":1,"four":[1,2,3,4,5]})", 25, 5},
                            LongCase{Target::all, R"({"u8":1,"rgb":[1,2,3,4]})", 22, 4}}) {
    auto r = read_text(c.target, c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "trailing characters at line 1 column " + std::to_string(c.column))
        << c.input;
    // The result of parse is used unchecked because these three inputs are well-formed JSON.
    auto rv = read_value(c.target, *parse(c.input));
    ASSERT_FALSE(rv);
    EXPECT_EQ(rv.error().text(),
              "invalid length " + std::to_string(c.length) + ", expected fewer elements in array");
  }
  // A comma after the last field with no element behind it counts as a trailing comma, not as a
  // surplus element; the place is the closing bracket.
  auto comma = from_text<Knob>(R"([1,"t",0.5,])");
  ASSERT_FALSE(comma);
  EXPECT_EQ(comma.error().text(), "trailing comma at line 1 column 12");
}

// --- missing ----------------------------------------------------------------------------------
class Missing : public Family {};
// Both routes must name the same field, whether the keys come from text or from a parsed object.
TEST_P(Missing, TextAndValue) {
  check(GetParam(), true);
}
// A field may still come until the record closes, so the place is the closing brace of the record
// that lacks it, also when that record is nested. Keys may come in another order than the fields.
// The empty knob lacks three fields and the error names the first, `id`.
INSTANTIATE_TEST_SUITE_P(
    Json, Missing,
    ::testing::Values(Case{"first_required", Target::all, "{}", "missing field `u8`", 1, 2},
                      Case{"second_required", Target::knob, R"({"value":2,"id":1})",
                           "missing field `title`", 1, 18},
                      Case{"nested", Target::all, R"({"u8":1,"knobs":[{"id":1,"title":"x"}]})",
                           "missing field `value`", 1, 37},
                      Case{"in_optional", Target::strict, R"({"on":true,"amount":1,"knob":{}})",
                           "missing field `id`", 1, 31}),
    name_of);

// --- unknown ----------------------------------------------------------------------------------
class Unknown : public Family {};
TEST_P(Unknown, TextAndValue) {
  check(GetParam(), true);
}
// An unknown key is refused at its colon, before its value is read: {"x": fails at column 5,
// whatever follows. The message lists the names that Strict does define.
INSTANTIATE_TEST_SUITE_P(
    Json, Unknown,
    ::testing::Values(Case{"refused", Target::strict, R"({"on":true,"amount":1,"gain":2})",
                           "unknown field `gain`, expected one of `on`, `amount`, `knob`", 1, 29},
                      Case{"refused_first", Target::strict, R"({"x":[1,2]})",
                           "unknown field `x`, expected one of `on`, `amount`, `knob`", 1, 5}),
    name_of);

TEST(JsonUnknown, SkippedByOtherRecordsAlsoInsideStrictOnes) {
  // The unknown keys stand on both sides of `u8`, and one holds nested lists and maps, so the
  // reader must find the end of each skipped value exactly to reach the field between them.
  auto all = from_text<All>(R"({"zz":{"deep":[1,{"x":null}]},"u8":7,"yy":"s"})");
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->u8, 7);
  // The Knob inside a refusing record still skips keys it does not define.
  auto s =
      from_text<Strict>(R"({"on":true,"amount":1,"knob":{"id":1,"title":"t","value":1,"x":0}})");
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE(s->knob);
  EXPECT_EQ(s->knob->id, 1u);
  // The wording depends on the count: one name stands alone and two are joined by "or", while
  // three, as for Strict above, follow "one of" with commas.
  EXPECT_EQ(text::one_of(std::array<std::string_view, 1>{"a"}), "`a`");
  EXPECT_EQ(text::one_of(std::array<std::string_view, 2>{"on", "amount"}), "`on` or `amount`");
}

// --- duplicate --------------------------------------------------------------------------------
class Duplicate : public Family {};
// Read from text alone, since a parsed value no longer shows that a key came twice.
TEST_P(Duplicate, Text) {
  check(GetParam(), false);
}
// The second key is refused at its colon, as an unknown one is: column 13 for the second "u8". The
// nested row shows that a record inside another keeps its own account of the fields seen.
INSTANTIATE_TEST_SUITE_P(Json, Duplicate,
                         ::testing::Values(Case{"field_twice", Target::all, R"({"u8":1,"u8":2})",
                                                "duplicate field `u8`", 1, 13},
                                           Case{"nested_field_twice", Target::strict,
                                                R"({"on":true,"knob":{"id":1,"id":1},"amount":1})",
                                                "duplicate field `id`", 1, 31}),
                         name_of);

TEST(JsonDuplicate, ValueAndMapKeepTheLaterEntry) {
  // A parsed value keeps the later key, so reading the record from it sees one field.
  auto v = parse(R"({"u8":1,"u8":2,"levels":{"a":1,"b":2,"a":3}})");
  ASSERT_TRUE(v);
  auto all = from_value<All>(*v);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->u8, 2);
  // Read straight from text, a repeated field of a record is an error, but the keys of a map field
  // are data: the later "a" replaces the first, leaving two entries with "a" at 3.
  auto t = from_text<All>(R"({"u8":1,"levels":{"a":1,"b":2,"a":3}})");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->levels.size(), 2u);
  EXPECT_EQ(t->levels.at("a"), 3.0f);
}

// --- nesting ----------------------------------------------------------------------------------
TEST(JsonDepth, RecordsAndListsCountOneLevelEach) {
  // Nest in its array form alternates a record and its list: 127 levels read, 128 do not.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(from_text<Nest>(ok));
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto r = from_text<Nest>(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 128");
  // From a value (built by hand, deeper than the text parser allows) the same limit holds.
  Value v = Array{};
  // Starting from one empty array, 200 wraps make 201 levels, well past the limit. Moving the
  // value into its wrapper avoids copying the growing tree in each round.
  for (int i = 0; i < 200; ++i) {
    Array a;
    a.push_back(std::move(v));
    v = Value(std::move(a));
  }
  auto rv = from_value<Nest>(v);
  ASSERT_FALSE(rv);
  EXPECT_EQ(rv.error().text(), "recursion limit exceeded");
}

TEST(JsonDepth, SkippedValuesDoNotCountAndDoNotRecurse) {
  // Far beyond the limit of 127 levels, and deep enough that a reader using a stack frame for each
  // level would risk overflowing the stack.
  const int depth = 200000;
  // Two runs of lists with a map between them make 400001 levels, so the skipping code must keep
  // track of which bracket closes which level. `skip` is not a field of All; nesting under its
  // field `raw` does count, as depth_record shows.
  std::string text = R"({"u8":1,"skip":)" + std::string(depth, '[') +
                     "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}" +
                     std::string(depth, ']') + "}";
  auto r = from_text<All>(text);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->u8, 1);
  // A fault deep inside a skipped value is still found.
  std::string bad = R"({"u8":1,"skip":)" + std::string(depth, '[') + "}";
  // After the last open bracket a value or a closing bracket must come, and the brace is neither.
  // The text is refused although nothing of the skipped value would be kept.
  auto rb = from_text<All>(bad);
  ASSERT_FALSE(rb);
  EXPECT_EQ(rb.error().message, "expected value");
}

TEST(JsonDepth, DeepValueTreeIsFreedWithoutRecursion) {
  Value v;
  // Odd rounds add an object and even rounds an object inside an array, so the million rounds
  // build 1500000 levels of mixed kinds. The tree is built by hand because parse would refuse such
  // depth.
  for (int i = 0; i < 1000000; ++i) {
    Object o;
    o.emplace("k", std::move(v));
    if (i % 2) {
      v = Value(std::move(o));
    } else {
      Array a;
      a.push_back(Value(std::move(o)));
      v = Value(std::move(a));
    }
  }
  EXPECT_TRUE(v.is_object() || v.is_array());
  // A destructor that called itself for each level would overflow the stack on this assignment, so
  // the test would fail by crashing; the check after it shows that the value is usable again.
  v = Value();  // frees the whole tree here
  EXPECT_TRUE(v.is_null());
}

}  // namespace
}  // namespace quorvel::base::json
