#include "quorvel/base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quorvel::base;

// U+FFFD in UTF-8.
const std::string fffd = "\xEF\xBF\xBD";

TEST(Utf8, ValidTextConvertsBothWaysUnchanged) {
  const std::vector<std::pair<std::string, std::u16string>> cases = {
      {"", u""},
      {"plain ASCII", u"plain ASCII"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},               // é: two bytes
      {"\xE2\x82\xAC", u"\u20AC"},                           // €: three bytes
      {"\xEF\xBF\xBF", u"\uFFFF"},                           // last BMP code point
      {"\xF0\x9F\x98\x80", u"\U0001F600"},                   // emoji: surrogate pair
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},                   // highest scalar value
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},  // NUL is an ordinary character
  };
  for (const auto& [utf8, utf16] : cases) {
    SCOPED_TRACE(utf8);
    EXPECT_TRUE(is_valid_utf8(utf8));
    EXPECT_EQ(utf8_to_utf16(utf8), utf16);
    EXPECT_EQ(utf8_to_utf16_lossy(utf8), utf16);
    EXPECT_EQ(utf16_to_utf8(utf16), utf8);
    EXPECT_EQ(utf16_to_utf8_lossy(utf16), utf8);
    EXPECT_EQ(utf8_lossy(utf8), utf8);
    ASSERT_TRUE(decode_utf8(utf8).has_value());
    EXPECT_EQ(encode_utf8(*decode_utf8(utf8)), utf8);
  }
  EXPECT_EQ(decode_utf8("a\xF0\x9F\x98\x80"), std::u32string(U"a\U0001F600"));
}

// Ill-formed input and its lossy form: one U+FFFD per maximal subpart.
TEST(Utf8, IllFormedInputIsRefusedStrictlyAndReplacedPerMaximalSubpart) {
  struct Case {
    std::string bytes;
    std::string lossy;
  };
  const std::string r = fffd;
  const std::vector<Case> cases = {
      {"\x80", r},                          // lone continuation byte
      {"\xBF\x80", r + r},                  // each stray continuation is its own subpart
      {"\xC0\x80", r + r},                  // overlong NUL: C0 never starts a sequence
      {"\xC1\xBF", r + r},                  // overlong: C1 never starts a sequence
      {"\xE0\x80\xAF", r + r + r},          // overlong 3-byte form
      {"\xF0\x80\x80\x80", r + r + r + r},  // overlong 4-byte form
      {"\xED\xA0\x80", r + r + r},          // encoded high surrogate
      {"\xED\xBF\xBF", r + r + r},          // encoded low surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF5\x80", r + r},                  // F5..FF never start a sequence
      {"\xFF", r},
      {"\xC3", r},             // truncated at the end
      {"\xE2\x82", r},         // truncated 3-byte sequence: one subpart
      {"\xF0\x9F\x98", r},     // truncated 4-byte sequence: one subpart
      {"\xE2\x82x", r + "x"},  // the breaking byte is read again
      {"a\xF0\x9F\x98\xE2\x82\xAC", "a" + r + "\xE2\x82\xAC"},
      // The example of the Unicode standard (61 F1 80 80 E1 80 C2 62 80 63 80 BF 64).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_FALSE(is_valid_utf8(c.bytes));
    EXPECT_EQ(utf8_to_utf16(c.bytes), std::unexpected(TextError::InvalidUtf8));
    EXPECT_EQ(decode_utf8(c.bytes), std::unexpected(TextError::InvalidUtf8));
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
    EXPECT_EQ(utf8_to_utf16_lossy(c.bytes), *utf8_to_utf16(c.lossy));
    EXPECT_EQ(decode_utf8_lossy(c.bytes), *decode_utf8(c.lossy));
  }
  EXPECT_EQ(text_error_text(TextError::InvalidUtf8), "invalid UTF-8");
}

TEST(Utf8, StepReportsLengthOfEachSequence) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82";
  std::vector<std::size_t> lengths;
  std::vector<bool> valid;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8_step(text, i);
    lengths.push_back(step.length);
    valid.push_back(step.valid);
    i += step.length;
  }
  EXPECT_EQ(lengths, (std::vector<std::size_t>{1, 2, 3, 4, 2}));
  EXPECT_EQ(valid, (std::vector<bool>{true, true, true, true, false}));
}

TEST(Utf8, EncodingReplacesValuesThatAreNotScalars) {
  EXPECT_EQ(encode_utf8(U"a"), "a");
  EXPECT_EQ(encode_utf8(std::u32string{0xD800, 0x110000, 0x41}), fffd + fffd + "A");
}

TEST(Utf16, UnpairedSurrogatesAreRefusedStrictlyAndReplacedLossily) {
  struct Case {
    std::u16string units;
    std::string lossy;
  };
  const std::vector<Case> cases = {
      {u"\xD800", fffd},         // lone high surrogate
      {u"\xDC00", fffd},         // lone low surrogate
      {u"a\xD83D", "a" + fffd},  // high surrogate at the end
      {u"\xD83D"
       u"b",
       fffd + "b"},                                        // high surrogate before a non-surrogate
      {u"\xDE00\xD83D", fffd + fffd},                      // pair in the wrong order
      {u"\xD83D\xD83D\xDE00", fffd + "\xF0\x9F\x98\x80"},  // second high pairs with the low
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lossy);
    EXPECT_EQ(utf16_to_utf8(c.units), std::unexpected(TextError::InvalidUtf16));
    EXPECT_EQ(utf16_to_utf8_lossy(c.units), c.lossy);
  }
  EXPECT_EQ(text_error_text(TextError::InvalidUtf16), "invalid UTF-16");
}

// A cut in bytes falls at the start of a character: a sequence that would not fit whole is left
// out, whatever else the text holds.
TEST(Utf8, PrefixEndsWhereACharacterEnds) {
  struct Case {
    std::string text;
    std::size_t max_bytes;
    std::string prefix;
  };
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", clef = "\xF0\x9D\x84\x9E";
  const std::vector<Case> cases = {
      {"", 0, ""},
      {"", 5, ""},
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", SIZE_MAX, "abc"},
      {"a" + e_acute, 2, "a"},  // inside a two-byte character
      {"a" + e_acute, 3, "a" + e_acute},
      {"a" + euro + "b", 2, "a"},  // inside a three-byte one, after its first byte
      {"a" + euro + "b", 3, "a"},  // and after its second
      {"a" + euro + "b", 4, "a" + euro},
      {clef + clef, 7, clef},  // four bytes
      {clef + clef, 4, clef},
      {clef, 3, ""},
      // The text itself ends inside a sequence: that sequence is left out, even when it fits.
      {"ab\xE2\x82", 10, "ab"},
      {"ab\xC3", 3, "ab"},
      // Ill-formed bytes are kept as they are: stray continuation bytes count one each.
      {"\x80\x80\x80\x80", 3, "\x80\x80\x80"},
      {"a\x80\x80\x80\x80", 4, "a\x80\x80\x80"},
      {euro + "\x80\x80x", 5, euro + "\x80\x80"},
      {"x\xC3y" + e_acute, 3, "x\xC3y"},  // a lead byte whose sequence broke off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_quoted(c.text) + " in " + std::to_string(c.max_bytes));
    EXPECT_EQ(utf8_prefix(c.text, c.max_bytes), c.prefix);
  }
}

// The UTF-16 length of a text and its longest start within a number of units agree with the
// lossy conversion, and a start never ends inside a sequence.
TEST(Utf16, LengthAndPrefixCountUnitsOfTheLossyForm) {
  struct Case {
    std::string text;
    std::size_t length;
    std::size_t units;   // the limit of the prefix
    std::string prefix;  // the longest start within it
  };
  const std::string clef = "\xF0\x9D\x84\x9E";  // U+1D11E, a surrogate pair
  const std::vector<Case> cases = {
      {"", 0, 0, ""},
      {"abc", 3, 2, "ab"},
      {"abc", 3, 3, "abc"},
      {"\xC3\xA9t\xC3\xA9", 3, 2, "\xC3\xA9t"},  // two bytes, one unit
      {"a" + clef + "b", 4, 2, "a"},             // the pair does not fit in one unit
      {"a" + clef + "b", 4, 3, "a" + clef},
      {"\xE2\x80\x93", 1, 0, ""},
      {"x\xC0\xC1y", 4, 3, "x\xC0\xC1"},  // each ill-formed byte one U+FFFD
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf16_length(c.text), c.length);
    EXPECT_EQ(utf16_length(c.text), utf8_to_utf16_lossy(c.text).size());
    EXPECT_EQ(utf16_prefix(c.text, c.units), c.prefix);
    EXPECT_EQ(utf16_prefix(c.text, SIZE_MAX), c.text);
  }
}

// Characters are counted as the lossy decoding reads them: a scalar value of any width counts
// one, and so does each maximal ill-formed subpart.
TEST(Utf8, CharacterCountFollowsTheLossyDecoding) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 0},
      {"abc", 3},
      {std::string("a\0b", 3), 3},
      {"\xC3\xA9t\xC3\xA9", 3},             // two-byte characters
      {"\xF0\x9F\x8E\xB5\xE2\x82\xAC", 2},  // four bytes and three
      {"\x80", 1},                          // a stray continuation byte
      {"\xE2\x82", 1},                      // a sequence that broke off
      {"x\xC0\x80y", 4},                    // an overlong form: two ill-formed bytes
      {"\xED\xA0\x80", 3},                  // a surrogate
  };
  for (const auto& [text, count] : cases) {
    SCOPED_TRACE(debug_quoted(text));
    EXPECT_EQ(character_count(text), count);
    EXPECT_EQ(character_count(text), decode_utf8_lossy(text).size());
  }
}

#ifdef _WIN32
TEST(Utf16, WideStringsConvertLikeUtf16) {
  EXPECT_EQ(utf8_to_wide("C:\\\xC3\xA9\xF0\x9F\x98\x80"), std::wstring(L"C:\\\u00E9\U0001F600"));
  EXPECT_EQ(wide_to_utf8(L"\u20AC"), "\xE2\x82\xAC");
  EXPECT_EQ(wide_to_utf8(std::wstring(1, wchar_t(0xD800))),
            std::unexpected(TextError::InvalidUtf16));
  EXPECT_EQ(wide_to_utf8_lossy(std::wstring(1, wchar_t(0xDC00))), fffd);
  EXPECT_EQ(utf8_to_wide("\xC0"), std::unexpected(TextError::InvalidUtf8));
  EXPECT_EQ(utf8_to_wide_lossy("\xC0"), std::wstring(L"\uFFFD"));
}
#endif

TEST(WhiteSpace, FollowsTheUnicodeProperty) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Zero-width space, Mongolian vowel separator, byte-order mark and the information separators
  // 1C..1F are not white space.
  for (char32_t c :
       {U'a', U'\0', U'\x1C', U'\x1F', U'\u200B', U'\u180E', U'\uFEFF', U'\U0010FFFF'}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(WhiteSpace, TrimRemovesUnicodeWhiteSpaceAtTheEndsOnly) {
  struct Case {
    std::string in, both, start, end;
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {" \t\n", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x", "x\xE3\x80\x80", "\xC2\xA0x"},  // NBSP, ideographic space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // ZWSP stays
      {" \xFF ", "\xFF", "\xFF ", " \xFF"},  // an ill-formed byte is not white space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim(c.in), c.both);
    EXPECT_EQ(trim_start(c.in), c.start);
    EXPECT_EQ(trim_end(c.in), c.end);
  }
}

struct CaseRow {
  const char* in;
  const char* lower;
  const char* upper;
};

TEST(CaseMapping, FullLowerAndUpperCase) {
  const std::vector<CaseRow> rows = {
      {"", "", ""},
      {"Hello, World 42!", "hello, world 42!", "HELLO, WORLD 42!"},
      {"stra\u00DFe", "stra\u00DFe", "STRASSE"},             // ß upper-cases to SS
      {"\u1E9E", "\u00DF", "\u1E9E"},                        // capital sharp s
      {"\u0130stanbul", "i\u0307stanbul", "\u0130STANBUL"},  // İ lower-cases to i + dot above
      {"\uFB03", "\uFB03", "FFI"},                           // ligature ffi
      {"\u0149", "\u0149", "\u02BCN"},                       // ŉ
      {"\u0390", "\u0390", "\u0399\u0308\u0301"},            // ΐ: three code points
      {"\u1FB3", "\u1FB3", "\u0391\u0399"},                  // ᾳ with ypogegrammeni
      {"\u1FBC", "\u1FB3", "\u0391\u0399"},                  // ᾼ (title case letter)
      {"\u01C5", "\u01C6", "\u01C4"},                        // ǅ
      {"\u00B5\u00FF", "\u00B5\u00FF", "\u039C\u0178"},      // µ, ÿ
      {"\u212A\u2126", "k\u03C9", "\u212A\u2126"},           // Kelvin and Ohm signs
      {"\u13A0\u13F0", "\uAB70\u13F8", "\u13A0\u13F0"},      // Cherokee
      {"\uAB70\u13F8", "\uAB70\u13F8", "\u13A0\u13F0"},
      {"\u1C90\u10D0", "\u10D0\u10D0", "\u1C90\u1C90"},  // Georgian Mtavruli / Mkhedruli
      {"\U00010400\U00010428", "\U00010428\U00010428", "\U00010400\U00010400"},  // Deseret
      {"\u0391\u0392\u0393", "\u03B1\u03B2\u03B3", "\u0391\u0392\u0393"},
      {"\u4E2D\u6587", "\u4E2D\u6587", "\u4E2D\u6587"},  // no case
  };
  for (const CaseRow& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(to_lowercase(r.in), r.lower);
    EXPECT_EQ(to_uppercase(r.in), r.upper);
  }
}

// Σ lower-cases to ς when it ends a word: a cased letter before it and none after it,
// case-ignorable characters such as the apostrophe skipped on both sides.
TEST(CaseMapping, FinalSigma) {
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"\u0391\u03A3", "\u03B1\u03C2"},    // ΑΣ
      {"\u0391'\u03A3", "\u03B1'\u03C2"},  // Α'Σ
      {"\u0391''\u03A3", "\u03B1''\u03C2"},
      {"\u0391\u03A3 \u0391", "\u03B1\u03C2 \u03B1"},  // ΑΣ Α
      {"\u0391'\u03A3 \u0391", "\u03B1'\u03C2 \u03B1"},
      {"\u0391\u03A3' \u0391", "\u03B1\u03C2' \u03B1"},
      {"\u0391''\u03A3'' \u0391", "\u03B1''\u03C2'' \u03B1"},
      {"\u0391 \u03A3", "\u03B1 \u03C3"},  // no letter right before it
      {"\u0391 '\u03A3", "\u03B1 '\u03C3"},
      {"\u03A3", "\u03C3"},
      {"'\u03A3", "'\u03C3"},
      {"\u0391\u03A3\u0391", "\u03B1\u03C3\u03B1"},  // inside a word
      {"\u0391\u03A3'\u0391", "\u03B1\u03C3'\u03B1"},
      {"\u0391\u03A3\u0301", "\u03B1\u03C2\u0301"},  // a combining mark is skipped
      {"\u0391\u03A3\u03A3", "\u03B1\u03C3\u03C2"},  // only the last of two
      {"\u039F\u0394\u039F\u03A3 \u03A3\u039F\u03A6\u0399\u0391\u03A3",
       "\u03BF\u03B4\u03BF\u03C2 \u03C3\u03BF\u03C6\u03B9\u03B1\u03C2"},  // ΟΔΟΣ ΣΟΦΙΑΣ
      {"a\u03A3.", "a\u03C2."},  // any cased letter, any script
  };
  for (const auto& [in, lower] : rows) {
    SCOPED_TRACE(in);
    EXPECT_EQ(to_lowercase(in), lower);
  }
  EXPECT_EQ(to_uppercase("\u03C2\u03C3"), "\u03A3\u03A3");
}

TEST(CaseMapping, IllFormedInputBecomesReplacementCharacter) {
  EXPECT_EQ(to_lowercase("A\xFF"
                         "B"),
            "a" + fffd + "b");
  EXPECT_EQ(to_uppercase("a\xE2\x82"
                         "b"),
            "A" + fffd + "B");
}

// ASCII lower-casing changes the 26 capital letters and nothing else: no other byte, ill-formed
// or not, and no UTF-16 unit whose low byte is a capital.
TEST(CaseMapping, AsciiLowercaseChangesOnlyAsciiCapitals) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", ""},
      {"Content-TYPE: 42", "content-type: 42"},
      {"@AZ[`az{", "@az[`az{"},                    // the neighbours of both ranges stay
      {"\xC3\x89T\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // U+00C9 is no ASCII capital
      {"\xC4\xB0I", "\xC4\xB0i"},                  // nor is U+0130
      {"A\xFF\xC1Z", "a\xFF\xC1z"},                // ill-formed bytes are kept as they are
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, lower] : rows) {
    SCOPED_TRACE(debug_quoted(in));
    EXPECT_EQ(to_ascii_lowercase(in), lower);
    EXPECT_TRUE(equal_ascii_nocase(in, lower));
    EXPECT_TRUE(equal_ascii_nocase(lower, in));
  }
  std::string changed, into;
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    if (to_ascii_lowercase(ch) == ch) continue;
    changed.push_back(ch);
    into.push_back(to_ascii_lowercase(ch));
  }
  EXPECT_EQ(changed, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ(into, "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(to_ascii_lowercase(u'Q'), u'q');
  EXPECT_EQ(to_ascii_lowercase(u'\u0141'), u'\u0141');  // its low byte is "A"
}

TEST(CaseMapping, AsciiNocaseEquality) {
  struct Row {
    std::string a, b;
    bool equal;
  };
  const std::vector<Row> rows = {
      // Case outside ASCII counts: U+00C9 and U+00E9 differ, and so do U+0130 and "i".
      {"\xC3\x89", "\xC3\xA9", false},
      {"\xC4\xB0", "i", false},
      {"", "", true},
      {"ETag", "etag", true},
      {"DLL", "dll", true},
      {"dll", "dlls", false},
      {"a[", "A{", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.a + " / " + r.b);
    EXPECT_EQ(equal_ascii_nocase(r.a, r.b), r.equal);
    EXPECT_EQ(equal_ascii_nocase(r.b, r.a), r.equal);
  }
  EXPECT_TRUE(equal_ascii_nocase(u"Software\\Quorvel", u"SOFTWARE\\quorvel"));
  EXPECT_FALSE(equal_ascii_nocase(u"\u0141", u"\u0161"));  // low bytes "A" and "a"
  EXPECT_FALSE(equal_ascii_nocase(u"key", u"keys"));
}

TEST(CaseMapping, SimpleMappingOfOneCodePoint) {
  struct Row {
    char32_t c, lower, upper;
  };
  const std::vector<Row> rows = {
      {U'A', U'a', U'A'},
      {U'z', U'z', U'Z'},
      {U'\u00DF', U'\u00DF', U'\u00DF'},  // no one-to-one upper case
      {U'\u0130', U'i', U'\u0130'},
      {U'\u03C2', U'\u03C2', U'\u03A3'},
      {U'\u1FB3', U'\u1FB3', U'\u1FBC'},
      {U'\u0100', U'\u0101', U'\u0100'},  // alternating upper/lower pairs
      {U'\u0101', U'\u0101', U'\u0100'},
      {U'\u012F', U'\u012F', U'\u012E'},
      {U'\u0131', U'\u0131', U'I'},  // dotless i
      {U'\U00010428', U'\U00010428', U'\U00010400'},
      {U'\U0001E900', U'\U0001E922', U'\U0001E900'},  // Adlam
      {U'\U0010FFFF', U'\U0010FFFF', U'\U0010FFFF'},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<unsigned>(r.c));
    EXPECT_EQ(simple_lowercase(r.c), r.lower);
    EXPECT_EQ(simple_uppercase(r.c), r.upper);
  }
}

}  // namespace
