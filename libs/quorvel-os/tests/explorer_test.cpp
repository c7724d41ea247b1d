// The command line that starts Explorer on a folder: every path is one argument.
#include <gtest/gtest.h>

#include "quorvel/os/explorer.hpp"

namespace quorvel::os {
namespace {

TEST(Explorer, CommandLineQuotesEachPathAsOneArgument) {
  struct Case {
    const char* folder;
    const char* quoted;
  } cases[] = {
      {R"(C:\Users\A B\AppData\Local\VESKO DUO\Sounds)",
       R"("C:\Users\A B\AppData\Local\VESKO DUO\Sounds")"},
      {R"(C:\)", R"("C:\\")"},                     // a closing backslash must not escape the quote
      {R"(C:\a "b" & c)", R"("C:\a \"b\" & c")"},  // quotes and shell characters stay inside
      {R"(C:\x\"y)", R"("C:\x\\\"y")"},
      {"", R"("")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_argument(c.folder), c.quoted) << c.folder;
  EXPECT_EQ(explorer_command_line(R"(C:\Windows\explorer.exe)", R"(D:\Sounds)"),
            R"("C:\Windows\explorer.exe" "D:\Sounds")");
}

}  // namespace
}  // namespace quorvel::os
