// Bytes as hexadecimal text: two digits a byte, high half first, in the case the form asks for.
#include "quorvel/base/hex.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorvel::base
