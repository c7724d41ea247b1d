// Paths as UTF-8 text and back: valid names round-trip, names that are not valid Unicode fail the
// strict forms, show U+FFFD in the lossy ones and keep their own units in the escaped one.
#include "quorvel/base/path_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::base {
namespace {

std::filesystem::path native_path(const std::filesystem::path::string_type& native) {
  return std::filesystem::path(native);
}

TEST(PathText, ValidNamesRoundTrip) {
  for (const std::string& text :
       {std::string("plain.vst3"), std::string("C:/Program Files/Common Files/VST3"),
        std::string("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5.wav"), std::string()}) {
    SCOPED_TRACE(text);
    auto path = utf8_to_path(text);
    ASSERT_TRUE(path);
    EXPECT_EQ(path_to_utf8(*path), text);
    EXPECT_EQ(path_to_utf8_lossy(*path), text);
    EXPECT_EQ(path_to_utf8_escaped(*path), text);
    EXPECT_EQ(utf8_to_path_lossy(text), *path);
  }
}

TEST(PathText, NamesThatAreNotUnicode) {
  using namespace std::string_literals;
  struct Case {
    std::filesystem::path::string_type native;
    std::string lossy;
    std::string escaped;  // each ill-formed unit as U+0000 and its digits
  };
#ifdef _WIN32
  constexpr TextError invalid_native = TextError::InvalidUtf16;
  const Case cases[] = {
      {std::wstring{L'a', wchar_t(0xD800), L'b'},
       "a\xef\xbf\xbd"
       "b",
       "a\0d800b"s},
      {std::wstring{wchar_t(0xDC00)}, "\xef\xbf\xbd", "\0dc00"s},
      {std::wstring{wchar_t(0xDBFF), L'/', wchar_t(0xD800)}, "\xef\xbf\xbd/\xef\xbf\xbd",
       "\0dbff/\0d800"s},
  };
#else
  constexpr TextError invalid_native = TextError::InvalidUtf8;
  const Case cases[] = {
      {std::string("a\xff"
                   "b"),
       "a\xef\xbf\xbd"
       "b",
       "a\0ffb"s},
      // One maximal ill-formed part, one U+FFFD; each of its bytes escaped.
      {std::string("\xe2\x82"), "\xef\xbf\xbd", "\0e2\082"s},
      {std::string("\xfe/\xef\xbf\xbd"), "\xef\xbf\xbd/\xef\xbf\xbd", "\0fe/\xef\xbf\xbd"s},
  };
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lossy);
    const auto path = native_path(c.native);
    EXPECT_EQ(path_to_utf8(path).error(), invalid_native);
    EXPECT_EQ(path_to_utf8_lossy(path), c.lossy);
    EXPECT_EQ(path_to_utf8_escaped(path), c.escaped);
    EXPECT_TRUE(is_valid_utf8(path_to_utf8_escaped(path)));
  }
}

TEST(PathText, TextThatIsNotUtf8) {
  const std::string bad = "a\xc0\xaf" "b";  // an overlong "/"
  EXPECT_EQ(utf8_to_path(bad).error(), TextError::InvalidUtf8);
#ifdef _WIN32
  EXPECT_EQ(utf8_to_path_lossy(bad).native(), L"a\uFFFD\uFFFDb");
#else
  EXPECT_EQ(utf8_to_path_lossy(bad).native(), bad) << "on POSIX the bytes are the path";
#endif
}

TEST(PathText, WideTextAsTheWindowsApiTakesIt) {
  const std::pair<std::string, std::wstring> names[] = {
      {"", L""},
      {"C:/Program Files/VST3", L"C:/Program Files/VST3"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5.wav", L"caf\u00e9 \u20ac \U0001F3B5.wav"},
  };
  for (const auto& [text, wide] : names) {
    SCOPED_TRACE(text);
    EXPECT_EQ(path_to_wide(utf8_to_path_lossy(text)), wide);
  }
#ifdef _WIN32
  // The path itself, an unpaired surrogate included.
  const std::wstring unpaired{L'a', wchar_t(0xD800), L'b'};
  EXPECT_EQ(path_to_wide(native_path(unpaired)), unpaired);
#else
  // Bytes that are not UTF-8 become U+FFFD, one for each maximal ill-formed part.
  const std::string bytes = std::string("a\xff") + "b\xe2\x82";
  EXPECT_EQ(path_to_wide(native_path(bytes)), L"a\uFFFDb\uFFFD");
#endif
}

}  // namespace
}  // namespace quorvel::base
