// Bytes as hexadecimal text: two digits a byte, high half first, in the case the form asks for;
// read back from digits of either case.
#include "quorvel/base/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace quorvel::base {
namespace {

TEST(Hex, TwoDigitsPerByteInTheAskedCase) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* lower;
    const char* upper;
  };
  const Case cases[] = {
      {{}, "", ""},
      {{0x00, 0x0A, 0xFF}, "000aff", "000AFF"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, "0123456789abcdef", "0123456789ABCDEF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lower);
    EXPECT_EQ(hex_lower(c.bytes), c.lower);
    EXPECT_EQ(hex_upper(c.bytes), c.upper);
  }
}

TEST(Hex, AppendsAfterWhatIsThere) {
  std::string out = "id-";
  const std::uint8_t bytes[] = {0xC0, 0xDE};
  append_hex(out, bytes);
  EXPECT_EQ(out, "id-c0de");
  EXPECT_EQ(hex_digit(0x1F), 'f');  // only the low four bits count
  EXPECT_EQ(hex_digit(10, HexCase::Upper), 'A');
}

TEST(Hex, EachDigitHasItsValueAndNothingElseIsADigit) {
  struct Case {
    char32_t c;
    int value;
  };
  const Case cases[] = {
      {U'0', 0},  {U'9', 9},   {U'a', 10},      {U'f', 15},      {U'A', 10},          {U'F', 15},
      {U'/', -1}, {U':', -1},  {U'@', -1},      {U'G', -1},      {U'`', -1},          {U'g', -1},
      {U' ', -1}, {U'\0', -1}, {U'\u0130', -1}, {U'\uFF10', -1}, {U'\U00010041', -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
    EXPECT_EQ(hex_value(c.c), c.value);
  }
  // Narrow and 16-bit characters read the same: a byte above 0x7F is no digit, whatever its sign,
  // and neither is a 16-bit unit whose low byte is one.
  EXPECT_EQ(hex_value('b'), 11);
  EXPECT_EQ(hex_value(static_cast<char>(0xC1)), -1);
  EXPECT_EQ(hex_value(u'\u0141'), -1);  // low byte 0x41, "A"
  EXPECT_EQ(hex_value(u'E'), 14);
  static_assert(hex_value('7') == 7, "usable in a constant expression");
}

TEST(Hex, DecodesExactlyTwoDigitsPerByteOfEitherCase) {
  struct Case {
    std::string text;
    std::size_t bytes;
    bool read;
    std::vector<std::uint8_t> expected;
  };
  const Case cases[] = {
      {"", 0, true, {}},
      {"000aff", 3, true, {0x00, 0x0A, 0xFF}},
      {"0123456789abcdef", 8, true, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
      {"ABCDEF", 3, true, {0xAB, 0xCD, 0xEF}},
      {"c0De", 2, true, {0xC0, 0xDE}},
      {"000aff", 2, false, {}},    // longer than asked
      {"000a", 3, false, {}},      // shorter
      {"00a", 2, false, {}},       // odd length
      {"0g", 1, false, {}},        // not a digit
      {"g0", 1, false, {}},        // in either half
      {" 0a", 2, false, {}},       // no space skipped
      {"0x0a", 2, false, {}},      // no prefix
      {"\xC3\xA9", 1, false, {}},  // a byte above 0x7F
      {std::string("0\0", 2), 1, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::uint8_t> out(c.bytes, 0x55);
    EXPECT_EQ(decode_hex(c.text, out), c.read);
    if (c.read) {
      EXPECT_EQ(out, c.expected);
    }
  }
}

TEST(Hex, WhatIsWrittenReadsBack) {
  std::array<std::uint8_t, 256> all{};
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  for (const std::string& text : {hex_lower(all), hex_upper(all)}) {
    std::array<std::uint8_t, 256> back{};
    ASSERT_TRUE(decode_hex(text, back));
    EXPECT_EQ(back, all);
  }
}

}  // namespace
}  // namespace quorvel::base
