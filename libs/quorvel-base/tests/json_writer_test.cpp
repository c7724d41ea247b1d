// The writer's layouts, number and text forms, and round trips through the record layer.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quorvel/base/json.hpp"
#include "tests/json_test_records.hpp"

namespace quorvel::base::json {
namespace {

using testing::All;
using testing::Colour;
using testing::Knob;
using testing::Rgb;

// A float has to be formatted by format_f32: 0.1f gives 0.1 there, but widened to double it needs
// 0.10000000149011612 to be exact. Whole values keep their .0, which makes them read back as
// floating-point numbers and not as integers.
TEST(JsonWriter, ShortestFloatsAtTheirOwnWidth) {
  struct F32 {
    float in;
    const char* out;
  };
  for (const F32& c :
       {F32{0.1f, "0.1"}, F32{1.0f, "1.0"}, F32{0.0f, "0.0"}, F32{-0.0f, "-0.0"},
        F32{1.0f / 3.0f, "0.33333334"}, F32{-2.5f, "-2.5"}, F32{16777216.0f, "16777216.0"},
        F32{1e-7f, "1e-07"}, F32{std::numeric_limits<float>::max(), "3.4028235e+38"}}) {
    // The comparison after this one treats -0.0 and 0.0 as equal, so the sign of zero is checked
    // by the text alone.
    EXPECT_EQ(format_f32(c.in), c.out);
    // The text reads back to the same float.
    EXPECT_EQ(std::strtof(format_f32(c.in).c_str(), nullptr), c.in);
  }
  struct F64 {
    double in;
    const char* out;
  };
  for (const F64& c :
       {F64{0.1, "0.1"}, F64{1.0, "1.0"}, F64{0.1f, "0.10000000149011612"}, F64{1e300, "1e+300"},
        F64{123456789.0, "123456789.0"}, F64{5e-324, "5e-324"}}) {
    EXPECT_EQ(format_f64(c.in), c.out);
  }
  // JSON has no notation for NaN or infinity, so both formatters fall back to null.
  EXPECT_EQ(format_f64(std::nan("")), "null");
  EXPECT_EQ(format_f32(std::numeric_limits<float>::infinity()), "null");
}

TEST(JsonWriter, Escapes) {
  Writer w;
  w.string("q\" b\\ \b\f\n\r\t \x01\x1f\x7f /é");
  EXPECT_EQ(std::move(w).finish().value(), R"("q\" b\\ \b\f\n\r\t \u0001\u001f)"
                                           "\x7f"
                                           R"( /é")");
  // And they read back.
  auto back = from_text<std::string>(R"("q\" b\\ \b\f\n\r\t \u0001\u001f\u00e9\/ \ud83d\ude00")");
  ASSERT_TRUE(back);
  // The pair d83d de00 joins into the code point 1F600, which is the four bytes F0 9F 98 80 in
  // UTF-8.
  EXPECT_EQ(*back, "q\" b\\ \b\f\n\r\t \x01\x1f\xC3\xA9/ \xF0\x9F\x98\x80");
}

// Writers share one buffer per thread; one opened while another is open keeps its own text.
TEST(JsonWriter, WritersOpenAtTheSameTimeKeepTheirOwnTexts) {
  Writer outer;
  outer.begin_array();
  outer.u64(1);
  {
    Writer inner;
    inner.begin_object();
    inner.key("a");
    inner.string("b");
    inner.end_object();
    EXPECT_EQ(std::move(inner).finish().value(), R"({"a":"b"})");
  }
  // The comma before this 2 shows that outer kept its place in the array as well as its text while
  // inner was opened and finished.
  outer.u64(2);
  outer.end_array();
  EXPECT_EQ(std::move(outer).finish().value(), "[1,2]");
  // The thread's buffer is free again and starts empty.
  Writer next;
  next.null();
  EXPECT_EQ(std::move(next).finish().value(), "null");
}

TEST(JsonWriter, PrettyAndCompactLayouts) {
  auto v = parse(R"({"b":[1,[],{}],"a":{"x":null,"y":"s"},"c":[]})");
  ASSERT_TRUE(v);
  // The input has b before a, but the parsed object orders its members by key, so a is written
  // first in both layouts.
  EXPECT_EQ(write(*v), R"({"a":{"x":null,"y":"s"},"b":[1,[],{}],"c":[]})");
  EXPECT_EQ(write(*v, Layout::pretty),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": null,\n"
            "    \"y\": \"s\"\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": []\n"
            "}");
  // Empty containers stay on one line at the top level too, and no newline follows the last
  // bracket.
  EXPECT_EQ(write(Value(Array{}), Layout::pretty), "[]");
  EXPECT_EQ(write(Value(Object{}), Layout::pretty), "{}");
}

// The spelling decides the class: plain non-negative integers are u64, negative ones i64, and a
// fraction or exponent gives f64. That is why 3 and 3.0 are written back differently and 1e2
// becomes 100.0.
TEST(JsonWriter, NumberClassesSurviveTheValueTree) {
  auto v = parse(
      R"([0,18446744073709551615,-9223372036854775808,-0,1.5,3,3.0,1e2,18446744073709551616])");
  ASSERT_TRUE(v) << v.error().text();
  const Array& a = v->as_array();
  EXPECT_EQ(a[0].kind(), Kind::u64);
  EXPECT_EQ(a[1].as_u64(), 18446744073709551615u);
  EXPECT_EQ(a[2].kind(), Kind::i64);
  EXPECT_EQ(a[2].as_i64(), std::numeric_limits<std::int64_t>::min());
  // No integer type can hold a negative zero, so -0 becomes f64 and is written as -0.0.
  EXPECT_EQ(a[3].kind(), Kind::f64);
  EXPECT_EQ(a[5].kind(), Kind::u64);
  EXPECT_EQ(a[6].kind(), Kind::f64);
  EXPECT_EQ(a[8].kind(), Kind::f64);  // too large for 64 bits
  EXPECT_EQ(write(*v),
            "[0,18446744073709551615,-9223372036854775808,-0.0,1.5,3,3.0,100.0,"
            "18446744073709551616.0]");
}

// Every field differs from its default, so a field lost in writing or reading shows up in the
// comparison. The integers sit at the ends of their ranges.
All full_record() {
  All a;
  a.u8 = 255;
  a.i8 = -128;
  a.u16 = 65535;
  a.u32 = 4294967295u;
  a.u64 = 18446744073709551615u;
  // Written as a subtraction because 2147483648 does not fit an int, so its negation would have a
  // wider type.
  a.i32 = -2147483647 - 1;
  a.i64 = std::numeric_limits<std::int64_t>::min();
  a.f32 = 0.1f;
  a.f64 = 1e-300;
  a.flag = false;
  a.name = "na\"me\n";
  a.path = "C:\\Program Files\\x.vst3";
  a.knobs = {Knob{1, "Mix", 0.25}, Knob{2, "", 1.0}};
  a.four = {-1, 0, 1, 127};
  a.note = "n";
  // Given out of order on purpose of the check below: the map sorts by byte, so B (0x42) is
  // written before a and b.
  a.levels = {{"b", 1.0f}, {"a", -3.5f}, {"B", 2.0f}};
  a.by_colour = {{Colour::Blue, 3}, {Colour::Red, 1}};
  a.colours = {Colour::Blue, Colour::Red};
  a.colour = Colour::Blue;
  // Dereferenced without a check, which is sound only because this literal is well-formed.
  a.raw = *parse(R"({"z":[1,2.5,"x",null,true],"a":{}})");
  a.rgb = Rgb{1, 2, 3};
  return a;
}

// Takes both ways back to a record, straight from the text and through a parsed value, and expects
// the same result from each.
TEST(JsonRecords, RoundTripInBothLayouts) {
  All a = full_record();
  for (Layout layout : {Layout::pretty, Layout::compact}) {
    auto text = to_text(a, layout);
    ASSERT_TRUE(text) << text.error().text();
    auto back = from_text<All>(*text);
    ASSERT_TRUE(back) << back.error().text() << "\n" << *text;
    EXPECT_EQ(*back, a);
    auto value = parse(*text);
    ASSERT_TRUE(value);
    auto from_v = from_value<All>(*value);
    ASSERT_TRUE(from_v) << from_v.error().text();
    EXPECT_EQ(*from_v, a);
    // Writing what was read gives the same bytes.
    EXPECT_EQ(to_text(*back, layout).value(), *text);
  }
  // Pins the exact bytes. Record fields follow the table, map and set entries follow their key
  // order, and the keys inside raw are sorted, so z and a come out as a and z.
  EXPECT_EQ(
      to_compact(a).value(),
      R"({"u8":255,"i8":-128,"u16":65535,"u32":4294967295,"u64":18446744073709551615,)"
      R"("i32":-2147483648,"i64":-9223372036854775808,"f32":0.1,"f64":1e-300,"flag":false,)"
      R"("name":"na\"me\n","path":"C:\\Program Files\\x.vst3","knobs":[{"id":1,"title":"Mix",)"
      R"("value":0.25},{"id":2,"title":"","value":1.0}],"four":[-1,0,1,127],"note":"n",)"
      R"("levels":{"B":2.0,"a":-3.5,"b":1.0},"by_colour":{"Red":1,"Blue":3},)"
      R"("colours":["Red","Blue"],"colour":"Blue","raw":{"a":{},"z":[1,2.5,"x",null,true]},)"
      R"("rgb":[1,2,3]})");
}

TEST(JsonRecords, DefaultsOptionalsAndKeyOrder) {
  // Keys in any order give the same record; missing defaulted keys keep their defaults.
  auto a = from_text<All>(R"({"note":null,"colour":{"Red":null},"u8":3})");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->u8, 3);
  EXPECT_EQ(a->f32, 1.5f);
  EXPECT_EQ(a->name, "none");
  EXPECT_TRUE(a->flag);
  EXPECT_FALSE(a->note);
  // {"Red":null} is accepted as another spelling of "Red".
  EXPECT_EQ(a->colour, Colour::Red);
  // An array holding only the required first field gives every default.
  auto b = from_text<All>("[3]");
  ASSERT_TRUE(b) << b.error().text();
  All expected;
  expected.u8 = 3;
  EXPECT_EQ(*b, expected);
  // Integers read into floats; an absent optional is written as null, never left out.
  auto k = from_text<Knob>(R"({"id":1,"title":"t","value":3})");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->value, 3.0);
  EXPECT_NE(to_compact(*a).value().find(R"("note":null)"), std::string::npos);
  // 32-bit fields round to 32 bits; beyond their range they become infinite.
  auto big = from_text<All>(R"({"u8":0,"f32":1e39,"f64":1e308})");
  ASSERT_TRUE(big);
  // The largest float is about 3.4e38, so 1e39 overflows f32, while 1e308 still fits the double
  // beside it.
  EXPECT_TRUE(std::isinf(big->f32));
  EXPECT_EQ(big->f64, 1e308);
}

// Readable text is bought with a changed value: NaN in f32 is written as 1.5, and the record read
// back holds 1.5.
TEST(JsonRecords, NonFiniteFloatsAreWrittenSoThatTheyReadBack) {
  All a;
  a.f32 = std::numeric_limits<float>::quiet_NaN();
  a.f64 = -std::numeric_limits<double>::infinity();
  a.levels = {{"x", std::numeric_limits<float>::infinity()}};
  auto text = to_compact(a);
  ASSERT_TRUE(text);
  // Fields take their declared defaults; entries of maps and lists become 0.
  EXPECT_NE(text->find(R"("f32":1.5,"f64":2.5)"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("levels":{"x":0.0})"), std::string::npos) << *text;
  // Only success is checked. The records could not compare equal, as the values were replaced and
  // NaN does not even equal itself.
  EXPECT_TRUE(from_text<All>(*text)) << *text;
  // An answer to the page is never read back: there every non-finite float is null.
  auto answer = to_answer(a);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find(R"("f32":null,"f64":null)"), std::string::npos) << *answer;
  EXPECT_NE(answer->find(R"("levels":{"x":null})"), std::string::npos) << *answer;
}

// Has no equality operator because it is never read back here. The nonfinite_as_null option makes
// the ordinary to_compact write null where All would write a default or 0.
struct Status {
  float level = 0.0f;
  std::vector<float> peaks;
  std::optional<float> listen;
  static const Record& json_record() {
    static const Record r =
        record<Status>("Status",
                       {field<&Status::level>("level"), field<&Status::peaks>("peaks"),
                        field<&Status::listen>("listen")},
                       nonfinite_as_null);
    return r;
  }
};

TEST(JsonRecords, RecordsThatAreOnlyWrittenShowNonFiniteAsNull) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // listen holds a NaN and is not empty, yet it is written as null, so the text does not tell the
  // two cases apart.
  Status s{nan, {nan, -120.0f}, nan};
  EXPECT_EQ(to_compact(s).value(), R"({"level":null,"peaks":[null,-120.0],"listen":null})");
}

TEST(JsonRecords, PathsMustBeUnicode) {
  All a;
#ifdef _WIN32
  // Windows paths are made of wide characters, so the invalid case is a high surrogate without its
  // partner. The other branch uses the byte 0xFF, which cannot occur in UTF-8.
  a.path = std::filesystem::path(std::wstring(L"C:\\x\xD800.vst3"));
#else
  a.path = std::filesystem::path(std::string("/x/\xFF.vst3"));
#endif
  auto text = to_pretty(a);
  // One bad path fails the whole write, and the caller gets an error in place of a partial text.
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "path contains invalid UTF-8 characters");
  // Non-ASCII paths are written as their UTF-8 text and read back.
  a.path = std::filesystem::path(u8"C:\\Плагины\\é.vst3");
  auto ok = to_compact(a);
  ASSERT_TRUE(ok);
  // This plain literal matches only when the compiler encodes ordinary strings as UTF-8.
  EXPECT_NE(ok->find("\"C:\\\\Плагины\\\\é.vst3\""), std::string::npos);
  EXPECT_EQ(from_text<All>(*ok).value().path, a.path);
}

TEST(JsonRecords, EnumerationHelpers) {
  EXPECT_EQ(enum_name(Colour::Green), "Green");
  EXPECT_EQ(enum_from_name<Colour>("Blue"), Colour::Blue);
  // Names are matched with regard to case, and an unknown name gives an empty result.
  EXPECT_FALSE(enum_from_name<Colour>("blue"));
  auto set = from_text<std::set<Colour>>(R"(["Blue","Red","Blue"])");
  ASSERT_TRUE(set);
  // A repeated entry is no error: three names go in and the set keeps two.
  EXPECT_EQ(set->size(), 2u);
}

TEST(JsonValue, ToValueKeepsKeysInByteOrder) {
  auto v = to_value(Knob{7, "t", 0.5});
  ASSERT_TRUE(v);
  EXPECT_EQ(write(*v), R"({"id":7,"title":"t","value":0.5})");
  Object o;
  o["zeta"] = 1;
  o["Alpha"] = "a";
  o["alpha"] = Array{Value(true), Value(nullptr)};
  // Upper case sorts before lower case by byte value (0x41 before 0x61), so Alpha precedes alpha,
  // and zeta comes last although it was inserted first.
  EXPECT_EQ(write(Value(std::move(o))), R"({"Alpha":"a","alpha":[true,null],"zeta":1})");
}

}  // namespace
}  // namespace quorvel::base::json
