#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/base/files.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/base/testing/temp_folder.hpp"
#include "quorvel/studio/core/atomic_file.hpp"
#include "quorvel/studio/core/settings.hpp"
#include "tests/fixtures/core/scoped_data_folder.hpp"

namespace quorvel::studio {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::read_file;
using testing::ScopedDataFolder;
using testing::write_file;

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

TEST(AtomicFile, CreatesTheFoldersAndWritesPrettyJsonWithoutFinalLineFeed) {
  ScopedDataFolder folder;
  const fs::path target = folder.root() / "a" / "b" / "settings.json";
  Settings s;
  s.vst2_dir = "C:\\VST2";
  ASSERT_TRUE(write_json_atomic(target, s).has_value());
  EXPECT_EQ(
      read_file(target),
      "{\n  \"filters_dir\": null,\n  \"vst2_dir\": \"C:\\\\VST2\",\n  \"backup_dir\": null,\n"
      "  \"lights_off\": false\n}");
  // Only the target is left in the folder.
  EXPECT_EQ(files_in(target.parent_path()), std::vector<fs::path>{"settings.json"});
}

TEST(AtomicFile, TemporaryNamesAreUniqueAndKeepTheJsonTmpEnding) {
  const fs::path target = fs::path("dir") / "rack.json";
  const fs::path a = atomic_temp_path(target);
  const fs::path b = atomic_temp_path(target);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), target.parent_path());
  EXPECT_THAT(base::path_to_utf8_lossy(a.filename()), EndsWith(".json.tmp"));
  EXPECT_THAT(base::path_to_utf8_lossy(a.filename()), ::testing::StartsWith("rack."));
  EXPECT_THAT(base::path_to_utf8_lossy(atomic_temp_path("noext").filename()),
              EndsWith(".json.tmp"));
}

TEST(AtomicFile, FailedRenameLeavesTheTargetAndNoTemporaryFile) {
  ScopedDataFolder folder;
  // A folder where the file should go: the rename fails with the system's message.
  const fs::path target = folder.root() / "studio" / "rack.json";
  fs::create_directories(target / "inside");
  auto r = replace_file_contents(target, "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), ::testing::AllOf(::testing::Not(::testing::StartsWith(" ")),
                                                 HasSubstr(" (os error "), EndsWith(")")));
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(files_in(target.parent_path()), std::vector<fs::path>{"rack.json"});
}

TEST(AtomicFile, FolderThatCannotBeCreatedIsReported) {
  ScopedDataFolder folder;
  write_file(folder.root() / "blocker", "a file, not a folder");
  auto r = write_json_atomic(folder.root() / "blocker" / "studio" / "settings.json", Settings{});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), HasSubstr("(os error "));
  EXPECT_EQ(read_file(folder.root() / "blocker"), "a file, not a folder");
}

// A copy into a new file: the bytes and the source's last-write time; a taken name (a link
// there too) and a source that is no file are refused, and nothing is written through the link.
TEST(CopyNewFile, KeepsTheTimeAndNeverWritesOverAName) {
  ScopedDataFolder folder;
  const fs::path from = folder.root() / "from.bin", to = folder.root() / "to.bin";
  std::string bytes(200000, 'x');
  bytes[123456] = 'y';
  write_file(from, bytes);
  const auto old = fs::last_write_time(from) - std::chrono::hours(30);
  fs::last_write_time(from, old);
  ASSERT_TRUE(base::os::copy_new_file(from, to).has_value());
  EXPECT_EQ(read_file(to), bytes);
  EXPECT_EQ(fs::last_write_time(to), old);

  write_file(from, "new");
  EXPECT_FALSE(base::os::copy_new_file(from, to).has_value());
  EXPECT_EQ(read_file(to), bytes);
  EXPECT_FALSE(base::os::copy_new_file(folder.root(), folder.root() / "dir.bin").has_value());
#ifndef _WIN32
  const fs::path aim = folder.root() / "aim.txt", link = folder.root() / "link.bin";
  write_file(aim, "kept");
  fs::create_symlink(aim, link);
  EXPECT_FALSE(base::os::copy_new_file(from, link).has_value());
  EXPECT_EQ(read_file(aim), "kept");
#endif
}

TEST(AtomicFile, ConcurrentWritersNeverTearTheTarget) {
  ScopedDataFolder folder;
  const fs::path target = folder.root() / "shared.json";
  constexpr int writers = 4;
  std::vector<std::string> contents;
  for (int w = 0; w < writers; ++w)
    contents.push_back(std::string(200'000, static_cast<char>('a' + w)));
  std::vector<int> failures(writers, 0);
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < 25; ++i) {
          if (!replace_file_contents(target, contents[static_cast<std::size_t>(w)])) ++failures[w];
        }
      });
    }
  }
  for (int f : failures) EXPECT_EQ(f, 0);
  const std::string final_text = read_file(target);
  EXPECT_THAT(contents, ::testing::Contains(final_text));
  EXPECT_EQ(files_in(folder.root()), std::vector<fs::path>{"shared.json"});
}

using AtomicFileDeathTest = ::testing::Test;

// The writer dies after writing its temporary file and before the rename, as a crash would end
// it: the target keeps its old content, whole, and the next write replaces it normally.
TEST_F(AtomicFileDeathTest, WriterKilledBeforeTheRenameLeavesTheOldFileWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The dying child runs this test again from the start in a new process, so the folder must be
  // the same in both.
  const auto root = base::testing::TempFolder::named("quorvel-core-atomic-death-test");
  const fs::path target = root / "studio" / "settings.json";
  Settings old_settings;
  old_settings.filters_dir = "D:\\old";
  ASSERT_TRUE(write_json_atomic(target, old_settings).has_value());
  const std::string old_text = read_file(target);

  EXPECT_EXIT(
      {
        detail::set_before_rename_hook([](const fs::path&) { std::_Exit(7); });
        Settings s;
        s.filters_dir = "D:\\new";
        (void)write_json_atomic(target, s);
      },
      ::testing::ExitedWithCode(7), "");

  EXPECT_EQ(read_file(target), old_text);
  auto back = base::json::from_text<Settings>(read_file(target));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->filters_dir, fs::path("D:\\old"));
  // The dead writer's temporary file holds the new record whole (it was flushed before the
  // rename was due); it is not in the way of the next write.
  bool found_temp = false;
  for (const auto& name : files_in(target.parent_path())) {
    if (name == "settings.json") continue;
    found_temp = true;
    EXPECT_THAT(base::path_to_utf8_lossy(name), EndsWith(".json.tmp"));
    EXPECT_THAT(read_file(target.parent_path() / name), HasSubstr("D:\\\\new"));
  }
  EXPECT_TRUE(found_temp);
  Settings next;
  next.backup_dir = "E:\\b";
  ASSERT_TRUE(write_json_atomic(target, next).has_value());
  EXPECT_THAT(read_file(target), HasSubstr("E:\\\\b"));
}

}  // namespace
}  // namespace quorvel::studio
