// One argument quoted for a Windows program's command line, narrow and wide alike; on Windows the
// system's own parser gives each back unchanged.
#include "quorvel/base/command_line.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#endif

#include <string>

namespace quorvel::base {
namespace {

struct QuoteCase {
  std::string argument;
  std::string quoted;
};

const QuoteCase quote_cases[] = {
    {"", R"("")"},
    {"plain", R"("plain")"},
    {R"(C:\Program Files\VST3)", R"("C:\Program Files\VST3")"},  // lone backslashes stay
    {R"(C:\Trailing\)", R"("C:\Trailing\\")"},                   // doubled before the close
    {R"(C:\Two\\)", R"("C:\Two\\\\")"},
    {R"(a"b)", R"("a\"b")"},
    {R"(a\"b)", R"("a\\\"b")"},  // each backslash before a quote doubled, the quote escaped
    {R"(a\\"b)", R"("a\\\\\"b")"},
    {R"("")", R"("\"\"")"},
    {"tab\there", "\"tab\there\""},
    {"x & calc.exe", R"("x & calc.exe")"},
    {"\xC3\xBCn\xC3\xAF", "\"\xC3\xBCn\xC3\xAF\""},  // other characters as they are
};

std::wstring widened(const std::string& ascii) {
  std::wstring out;
  for (const char c : ascii) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return out;
}

TEST(CommandLine, QuotesOneArgumentForTheWindowsParser) {
  for (const QuoteCase& c : quote_cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(quote_windows_argument(c.argument), c.quoted);
    // Wide text follows the same rules unit for unit.
    EXPECT_EQ(quote_windows_argument(widened(c.argument)), widened(c.quoted));
  }
}

#ifdef _WIN32
TEST(CommandLine, TheSystemParserGivesEachArgumentBack) {
  for (const QuoteCase& c : quote_cases) {
    SCOPED_TRACE(c.argument);
    const std::wstring argument = widened(c.argument);
    const std::wstring line = L"\"C:\\P\\q.exe\" " + quote_windows_argument(argument);
    int n = 0;
    LPWSTR* parsed = CommandLineToArgvW(line.c_str(), &n);
    ASSERT_NE(parsed, nullptr);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(std::wstring(parsed[1]), argument);
    LocalFree(parsed);
  }
}
#endif

}  // namespace
}  // namespace quorvel::base
