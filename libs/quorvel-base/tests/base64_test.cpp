#include "quorvel/base/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using quorvel::base::base64_decode;
using quorvel::base::base64_encode;

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Base64, EncodesWithPadding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"AB", "QUI="},
      {"ABC", "QUJD"},
      {std::string("\xFB\xFF\xBF", 3), "+/+/"},
  };
  for (const auto& [plain, encoded] : cases) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_encode(bytes(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded), bytes(plain));
  }
}

TEST(Base64, EveryByteValueRoundTripsWithoutLineBreaks) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  for (std::size_t len : {255u, 256u, 254u}) {
    const std::vector<std::uint8_t> part(all.begin(), all.begin() + len);
    const std::string text = base64_encode(part);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(base64_decode(text), part);
  }
}

TEST(Base64, DecodesLeniently) {
  struct Case {
    std::string text;
    std::optional<std::string> plain;  // none: not base64
  };
  const std::vector<Case> cases = {
      {"QUJD", "ABC"},
      {"QUI", "AB"},  // padding is not required
      {"QUI=", "AB"},
      {"QUI=*garbage!", "AB"},  // the first "=" ends the input
      {"QU JD", "ABC"},         // white space is skipped anywhere
      {"\tQ\nU\fJ\rD ", "ABC"},
      {"QUJ*", std::nullopt},    // any other character refuses the whole text
      {"QUJD\v", std::nullopt},  // vertical tab is not white space here
      {"QU-_", std::nullopt},    // URL-safe alphabet is not accepted
      {"QUJD\xC3\xA9", std::nullopt},
      {"", ""},
      {"   ", ""},
      {"Q", ""},         // 6 bits: no whole byte, dropped
      {"QUJDR", "ABC"},  // leftover bits dropped without a check
      {"QUJ", "AB"},     // the low bits of J are not checked either
      {"=QUJD", ""},
      {"QUJDQUJD", "ABCABC"},
      {"QQ==QUJD", "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = base64_decode(c.text);
    if (!c.plain) {
      EXPECT_FALSE(decoded.has_value());
    } else {
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(*decoded, bytes(*c.plain));
    }
  }
}

}  // namespace
