// The autostart entry and its migration from the legacy name.
#include "quorvel/studio/shell/autostart.hpp"

#include <gtest/gtest.h>

namespace quorvel::studio::shell {
namespace {

// Checks the command line written for autostart and the move of the legacy entry to the current
// name. The migration runs on an in-memory key that can be told to fail its write or its removal,
// and the values left behind are compared with the expected ones.
TEST(Autostart, CommandLineQuotesThePath) {
  auto line = autostart_command_line(std::string(R"(C:\Apps\Studio.exe)"));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"("C:\Apps\Studio.exe" --minimized)");
  // 18 characters of path, 2 quotes, a space and 11 characters of --minimized make 32.
  EXPECT_EQ(line->size(), 32u);
  EXPECT_EQ(autostart_command_line(std::nullopt).error(), "program path unknown");
}

TEST(Autostart, Migration) {
  const std::string exe = R"(C:\Apps\Studio.exe)";
  const std::string line = "\"" + exe + "\" --minimized";
  // A fail code of 0 lets the operation succeed; any row with another number makes it fail.
  struct Case {
    const char* what;
    std::map<std::string, RegValue, std::less<>> before;
    std::int32_t fail_write;
    std::int32_t fail_remove;
    std::optional<std::string> exe;
    std::map<std::string, RegValue, std::less<>> after;
  };
  auto text = [](std::string t) { return RegValue(RegText{std::move(t)}); };
  // The new value is written before the legacy one is removed. A failed write therefore leaves the
  // old entry alone, and a failed removal leaves both.
  const Case cases[] = {
      {"legacy text moves",
       {{"QUORVEL Studio", text("old")}},
       0,
       0,
       exe,
       {{"VESKO DUO", text(line)}}},
      {"legacy replaces a current value",
       {{"QUORVEL Studio", text("x")}, {"VESKO DUO", text("y")}},
       0,
       0,
       exe,
       {{"VESKO DUO", text(line)}}},
      {"legacy number untouched",
       {{"QUORVEL Studio", RegValue(RegOther{4})}},
       0,
       0,
       exe,
       {{"QUORVEL Studio", RegValue(RegOther{4})}}},
      {"nothing to move", {}, 0, 0, exe, {}},
      {"current alone untouched",
       {{"VESKO DUO", text("mine")}},
       0,
       0,
       exe,
       {{"VESKO DUO", text("mine")}}},
      // A failed write keeps the legacy value, so the program still starts with Windows.
      {"write fails",
       {{"QUORVEL Studio", text("old")}},
       5,
       0,
       exe,
       {{"QUORVEL Studio", text("old")}}},
      {"path unknown",
       {{"QUORVEL Studio", text("old")}},
       0,
       0,
       std::nullopt,
       {{"QUORVEL Studio", text("old")}}},
      {"removal fails after the write",
       {{"QUORVEL Studio", text("old")}},
       0,
       5,
       exe,
       {{"QUORVEL Studio", text("old")}, {"VESKO DUO", text(line)}}},
  };
  for (const Case& c : cases) {
    MemoryRunKey key;
    key.values = c.before;
    key.fail_write = c.fail_write;
    key.fail_remove = c.fail_remove;
    migrate_autostart(key, c.exe);
    // Equal sizes, together with every expected name being present, mean that no extra value was
    // left behind.
    ASSERT_EQ(key.values.size(), c.after.size()) << c.what;
    for (const auto& [name, value] : c.after) {
      ASSERT_TRUE(key.values.contains(name)) << c.what << ": " << name;
      const RegValue& got = key.values.find(name)->second;
      // Compares the kind of value first, so that reading it as text below cannot throw. For
      // values that are not text only the kind is compared.
      ASSERT_EQ(got.index(), value.index()) << c.what;
      if (auto* t = std::get_if<RegText>(&value)) {
        EXPECT_EQ(std::get<RegText>(got).text, t->text) << c.what;
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::studio::shell
