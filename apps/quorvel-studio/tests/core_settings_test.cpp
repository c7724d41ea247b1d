#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "quorvel/base/json.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/base/testing/not_unicode_name.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/core/event_log.hpp"
#include "quorvel/studio/core/settings.hpp"
#include "quorvel/studio/core/stored_file.hpp"
#include "tests/fixtures/core/scoped_data_folder.hpp"

namespace quorvel::studio {

// Failure messages show the record as its JSON.
static void PrintTo(const Settings& s, std::ostream* os) {
  *os << base::json::to_compact(s).value_or("(unwritable)");
}

namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::read_file;
using testing::ScopedDataFolder;
using testing::write_file;

Settings make(std::optional<fs::path> filters, std::optional<fs::path> vst2,
              std::optional<fs::path> backup, bool lights) {
  Settings s;
  s.filters_dir = std::move(filters);
  s.vst2_dir = std::move(vst2);
  s.backup_dir = std::move(backup);
  s.lights_off = lights;
  return s;
}

const Settings defaults{};

TEST(SettingsFile, NoFileGivesDefaultsAndTheFirstChangeCreatesIt) {
  ScopedDataFolder folder;
  EXPECT_EQ(load_settings(), defaults);
  EXPECT_FALSE(fs::exists(folder.data()));
  ASSERT_TRUE(set_vst2_dir("C:\\Program Files\\VST2").has_value());
  EXPECT_EQ(read_file(folder.data() / "studio" / "settings.json"),
            "{\n"
            "  \"filters_dir\": null,\n"
            "  \"vst2_dir\": \"C:\\\\Program Files\\\\VST2\",\n"
            "  \"backup_dir\": null,\n"
            "  \"lights_off\": false\n"
            "}");
  EXPECT_EQ(load_settings(), make(std::nullopt, "C:\\Program Files\\VST2", std::nullopt, false));
}

struct ReadCase {
  const char* label;
  const char* text;
  Settings expected;
  friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }
};

class SettingsRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SettingsRead, ReadsTheStoredForm) {
  ScopedDataFolder folder;
  write_file(settings_json_path(), GetParam().text);
  EXPECT_EQ(load_settings(), GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsRead,
    ::testing::Values(
        ReadCase{"one_key", R"({"vst2_dir": "V"})", make(std::nullopt, "V", std::nullopt, false)},
        ReadCase{"all_keys_any_order",
                 R"({"lights_off": true, "backup_dir": "B", "filters_dir": "F", "vst2_dir": null})",
                 make("F", std::nullopt, "B", true)},
        // A null where a value is required makes the whole file invalid: all defaults.
        ReadCase{"null_lights_off", R"({"filters_dir": "F", "lights_off": null})", defaults},
        ReadCase{"number_for_path", R"({"filters_dir": 5})", defaults},
        ReadCase{"text_for_bool", R"({"lights_off": "true"})", defaults},
        // Undefined keys are skipped, but must be well-formed.
        ReadCase{"unknown_key_skipped", R"({"filters_dir": "F", "theme": {"a": [1, 2.5, null]}})",
                 make("F", std::nullopt, std::nullopt, false)},
        ReadCase{"unknown_key_malformed", R"({"filters_dir": "F", "theme": [1,})", defaults},
        ReadCase{"key_twice", R"({"vst2_dir": "a", "vst2_dir": "b"})", defaults},
        ReadCase{"text_after_value", "{\"vst2_dir\": \"a\"} x", defaults},
        ReadCase{"white_space_around", "\r\n\t {\"vst2_dir\": \"a\"} \r\n\t",
                 make(std::nullopt, "a", std::nullopt, false)},
        // An empty text is a set value.
        ReadCase{"empty_path_is_set", R"({"filters_dir": ""})",
                 make("", std::nullopt, std::nullopt, false)},
        // The array form: the fields in order, missing trailing ones take their defaults.
        ReadCase{"array_one", R"(["F"])", make("F", std::nullopt, std::nullopt, false)},
        ReadCase{"array_four", R"(["F", null, "B", true])", make("F", std::nullopt, "B", true)},
        ReadCase{"array_null_bool", R"([null, "V", null, null])", defaults},
        ReadCase{"array_five", R"(["F", null, null, true, 5])", defaults},
        ReadCase{"array_empty", "[]", defaults}, ReadCase{"number", "42", defaults},
        ReadCase{"string", "\"F\"", defaults},
        ReadCase{"byte_order_mark", "\xEF\xBB\xBF{\"vst2_dir\": \"a\"}", defaults},
        ReadCase{"empty_file", "", defaults}, ReadCase{"empty_object", "{}", defaults}));

TEST(SettingsFile, SetterKeepsTheOtherValuesAndDropsUndefinedKeys) {
  ScopedDataFolder folder;
  write_file(settings_json_path(),
             R"({"filters_dir": "F", "theme": "dark", "lights_off": true, "backup_dir": "old"})");
  ASSERT_TRUE(set_backup_dir("E:\\Backups").has_value());
  EXPECT_EQ(load_settings(), make("F", std::nullopt, "E:\\Backups", true));
  EXPECT_THAT(read_file(settings_json_path()), ::testing::Not(HasSubstr("theme")));
  // No copy is kept of a file that could be read.
  EXPECT_TRUE(testing::bad_copies(settings_json_path()).empty());
}

TEST(SettingsFile, UnreadableFileIsKeptAsideWhenFirstRead) {
  ScopedDataFolder folder;
  const std::string bad = R"({"filters_dir": "D:\\Mine", "backup_dir": "B", "lights_off": null})";
  write_file(settings_json_path(), bad);
  EXPECT_EQ(load_settings(), defaults);
  // The first read keeps the damaged file aside, with one line in the event log; later reads
  // find no file and give the defaults without a further copy or line.
  auto kept = testing::bad_copies(settings_json_path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0]), bad);
  EXPECT_FALSE(fs::exists(fs::symlink_status(settings_json_path())));
  const std::string log = read_file(event_log_path());
  EXPECT_EQ(log.substr(log.find(' ')), " settings.json could not be read; it was kept as " +
                                           base::path_to_utf8_lossy(kept[0].filename()) + "\n");
  EXPECT_EQ(load_settings(), defaults);
  EXPECT_EQ(testing::bad_copies(settings_json_path()), kept);
  EXPECT_EQ(read_file(event_log_path()), log);

  ASSERT_TRUE(set_vst2_dir("V").has_value());
  EXPECT_EQ(load_settings(), make(std::nullopt, "V", std::nullopt, false));
  EXPECT_EQ(testing::bad_copies(settings_json_path()), kept);

  // The next change finds a good file and keeps the aside copy as it is.
  ASSERT_TRUE(set_backup_dir("B2").has_value());
  EXPECT_EQ(testing::bad_copies(settings_json_path()), kept);
  EXPECT_EQ(read_file(kept[0]), bad);

  // A second damaged file gets a copy of its own; only the newest few are kept.
  for (std::size_t i = 0; i < kept_bad_files + 2; ++i) {
    write_file(settings_json_path(), "damaged " + std::to_string(i));
    ASSERT_TRUE(set_vst2_dir("V").has_value());
  }
  kept = testing::bad_copies(settings_json_path());
  ASSERT_EQ(kept.size(), kept_bad_files);
  EXPECT_EQ(read_file(kept.front()), "damaged 2");
  EXPECT_EQ(read_file(kept.back()), "damaged " + std::to_string(kept_bad_files + 1));
}

// Another program can leave names that are not valid Unicode in the studio folder (an unpaired
// surrogate on Windows, bytes that are no UTF-8 elsewhere): the start-up sweep of the data folder
// and the keeping aside of a damaged file read past them.
TEST(SettingsFile, NamesThatAreNotUnicodeBesideTheFileAreReadPast) {
  ScopedDataFolder folder;
  const fs::path odd = settings_json_path().parent_path() / base::testing::not_unicode_name();
  write_file(odd, "another program's");
  if (!fs::exists(odd)) GTEST_SKIP() << "this file system holds no name that is not Unicode";
  write_file(settings_json_path(), "{");
  ASSERT_TRUE(prepare_data_folder());
  EXPECT_EQ(load_settings(), defaults);
  EXPECT_EQ(testing::bad_copies(settings_json_path()).size(), 1u);
  EXPECT_EQ(read_file(odd), "another program's");
}

TEST(SettingsFile, FailedWriteReturnsTheSystemMessageAndChangesNothing) {
  ScopedDataFolder folder;
  // "studio" is a file, so its folder cannot be made.
  write_file(folder.data() / "studio", "not a folder");
  auto r = set_vst2_dir("V");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), ::testing::AllOf(::testing::Not(::testing::StartsWith(" ")),
                                                 HasSubstr(" (os error "), EndsWith(")")));
  EXPECT_EQ(read_file(folder.data() / "studio"), "not a folder");
  EXPECT_EQ(load_settings(), defaults);
}

TEST(SettingsFile, ConcurrentSettersDoNotLoseEachOthersChange) {
  ScopedDataFolder folder;
  {
    std::jthread a([] {
      for (int i = 0; i < 40; ++i) ASSERT_TRUE(set_vst2_dir("V" + std::to_string(i)).has_value());
    });
    std::jthread b([] {
      for (int i = 0; i < 40; ++i) ASSERT_TRUE(set_backup_dir("B" + std::to_string(i)).has_value());
    });
    std::jthread c([] {
      for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(update_settings([&](Settings& s) { s.lights_off = i == 39; }).has_value());
      }
    });
  }
  EXPECT_EQ(load_settings(), make(std::nullopt, "V39", "B39", true));
}

}  // namespace
}  // namespace quorvel::studio
