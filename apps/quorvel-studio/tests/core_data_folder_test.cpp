#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/files.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/plugins/eq_preset.hpp"
#include "quorvel/studio/shell/single_instance.hpp"
#include "tests/fixtures/core/other_owner.hpp"
#include "tests/fixtures/core/scoped_data_folder.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quorvel::studio {
namespace {

namespace fs = std::filesystem;
using testing::ScopedDataFolder;
using testing::ScopedEnv;
using testing::write_file;

brand::Product product(std::string short_name, std::string data_dir) {
  brand::Product p;
  p.name = "Acme Studio";
  p.short_name = std::move(short_name);
  p.company = "Acme";
  p.app_id = "com.acme.studio";
  p.data_dir = std::move(data_dir);
  return p;
}

#ifdef _WIN32
// The system's temporary folder as the standard library sees it, compared without a trailing
// separator.
fs::path temp_base() {
  return (fs::temp_directory_path() / "x").parent_path();
}
#endif

TEST(DataFolder, LocalAppDataJoinedWithTheBrandFolder) {
  ScopedDataFolder folder;
  EXPECT_EQ(app_data_dir(), folder.root() / "QUORVEL");
  EXPECT_EQ(settings_json_path(), folder.root() / "QUORVEL" / "studio" / "settings.json");
  EXPECT_EQ(rack_json_path(), folder.root() / "QUORVEL" / "studio" / "rack.json");
  EXPECT_EQ(scan_cache_path(), folder.root() / "QUORVEL" / "studio" / "scan-cache.json");
  // Nothing is created.
  EXPECT_FALSE(fs::exists(folder.root() / "QUORVEL"));
#ifdef _WIN32
  EXPECT_NE(settings_json_path().native().find(L"\\QUORVEL\\studio\\settings.json"),
            std::wstring::npos);
#endif
}

TEST(DataFolder, ChangeOfLocalAppDataShowsAtTheNextCall) {
  ScopedDataFolder a;
  EXPECT_EQ(app_data_dir(), a.root() / "QUORVEL");
  {
    ScopedDataFolder b;
    EXPECT_EQ(app_data_dir(), b.root() / "QUORVEL");
  }
  EXPECT_EQ(app_data_dir(), a.root() / "QUORVEL");
}

// Windows: the user's own temporary folder. Elsewhere the temporary folder is shared by every
// user, so the data home in the home folder takes its place.
TEST(DataFolder, UnsetEmptyOrRelativeDataHomeFallsBack) {
  ScopedEnv env(data_home_variable);
#ifdef _WIN32
  const fs::path expected = temp_base();
#else
  ScopedEnv home("HOME");
  home.set("/home/someone");
  const fs::path expected = "/home/someone/.local/share";
#endif
  for (const char* value :
       {static_cast<const char*>(nullptr), "", "relative\\dir", "relative/dir"}) {
    if (value == nullptr) {
      env.unset();
    } else {
      env.set(value);
    }
    const fs::path dir = app_data_dir();
    EXPECT_EQ(dir.filename(), "QUORVEL") << (value ? value : "(unset)");
    EXPECT_EQ(dir.parent_path().lexically_normal(), expected.lexically_normal())
        << (value ? value : "(unset)");
    EXPECT_TRUE(dir.is_absolute());
  }
}

// Both platforms' rules, on every platform: the folder the variable names when it is absolute;
// else the user's temporary folder under Windows rules, and under POSIX rules the home folder's
// ".local/share", or with no home folder (Windows keeps none of that kind) the text that says why.
TEST(DataFolder, DataHomeUnderBothPlatformsRules) {
  ScopedDataFolder folder;
  ScopedEnv home("HOME");
#ifdef _WIN32
  home.unset();
#else
  home.set("/home/someone");
#endif
  for (base::PathRules rules : {base::PathRules::Windows, base::PathRules::Posix})
    EXPECT_EQ(find_data_home(rules), folder.root());
  folder.env().unset();
  EXPECT_EQ(find_data_home(base::PathRules::Windows), base::os::temp_folder());
#ifdef _WIN32
  EXPECT_EQ(find_data_home(base::PathRules::Posix),
            std::unexpected(std::string(
                "VESKO DUO cannot find the user's home folder: HOME is not an absolute path and "
                "the system has no record of user 0 (set HOME or LOCALAPPDATA)")));
#else
  EXPECT_EQ(find_data_home(base::PathRules::Posix), fs::path("/home/someone/.local/share"));
#endif
}

TEST(DataFolder, BlankDataDirUsesTheShortName) {
  ScopedDataFolder folder;
  struct Case {
    const char* data_dir;
    const char* folder;
  } cases[] = {
      {"Acme Data", "Acme Data"},
      {"", "Acme"},
      {"   ", "Acme"},
      {"\t\u3000", "Acme"},
      // Not blank: used as written, spaces included.
      {" Acme Data ", " Acme Data "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app_data_dir(product("Acme", c.data_dir)),
              folder.root() / base::utf8_to_path_lossy(c.folder))
        << "data_dir \"" << c.data_dir << "\"";
  }
}

TEST(DataFolder, NonAsciiFolderNameIsKeptAsUnicode) {
  ScopedDataFolder folder;
  const fs::path dir = app_data_dir(product("Acme", "Ääkkönen \u6570\u636e"));
  EXPECT_EQ(base::path_to_utf8(dir.filename()), "Ääkkönen \u6570\u636e");
}

TEST(DataFolder, DefaultPluginFoldersLieBesideTheExecutable) {
  ScopedDataFolder folder;
  const fs::path vst3 = default_plugin_folder(false);
  const fs::path vst2 = default_plugin_folder(true);
  EXPECT_EQ(vst3.filename(), "VST3");
  EXPECT_EQ(vst2.filename(), "VST2");
  EXPECT_EQ(vst3.parent_path(), vst2.parent_path());
  // The folder holds this test program.
  bool holds_program = false;
  for (const auto& entry : fs::directory_iterator(vst3.parent_path())) {
    const auto name = base::path_to_utf8_lossy(entry.path().filename());
    if (name.find("tests") != std::string::npos && entry.is_regular_file()) holds_program = true;
  }
  EXPECT_TRUE(holds_program) << vst3.parent_path();
}

TEST(DataFolder, PluginFoldersComeFromTheSettings) {
  ScopedDataFolder folder;
  const fs::path settings = folder.data() / "studio" / "settings.json";
  struct Case {
    const char* file;  // nullptr: no file
    fs::path filters;
    fs::path vst2;
  } cases[] = {
      {nullptr, default_plugin_folder(false), default_plugin_folder(true)},
      {R"({"filters_dir": "D:\\Plugins\\Mine", "vst2_dir": null})", "D:\\Plugins\\Mine",
       default_plugin_folder(true)},
      // Returned exactly as stored, whether or not it exists.
      {R"({"filters_dir": "no/such/folder ", "vst2_dir": "C:\\VST2"})", "no/such/folder ",
       "C:\\VST2"},
      // An empty text would name the working directory: it counts as unset.
      {R"({"filters_dir": "", "vst2_dir": ""})", default_plugin_folder(false),
       default_plugin_folder(true)},
      // Unreadable file: the defaults.
      {R"({"filters_dir": "D:\\x", "lights_off": null})", default_plugin_folder(false),
       default_plugin_folder(true)},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove(settings, ec);
    if (c.file) write_file(settings, c.file);
    EXPECT_EQ(filters_folder(), c.filters) << (c.file ? c.file : "(no file)");
    EXPECT_EQ(vst2_folder(), c.vst2) << (c.file ? c.file : "(no file)");
  }
}

#ifndef _WIN32
// The folders the program makes are open to the user only, and stale temporary files of runs that
// ended before their rename are removed; those of running writers stay.
TEST(DataFolderSafety, MadeForTheUserOnlyAndStaleTemporaryFilesRemoved) {
  ScopedDataFolder folder;
  const fs::path studio = folder.data() / "studio";
  write_file(studio / "rack.2147483646-3.json.tmp", "left by a crash");
  const std::string mine = "rack." + std::to_string(::getpid()) + "-1.json.tmp";
  const std::string running = "rack." + std::to_string(::getppid()) + "-1.json.tmp";
  write_file(studio / mine, "being written");
  write_file(studio / running, "being written");
  write_file(studio / "notes.2147483646.json.tmp", "not one of ours");
  fs::permissions(folder.data(), fs::perms::owner_all);
  ASSERT_TRUE(prepare_data_folder());
  EXPECT_FALSE(fs::exists(studio / "rack.2147483646-3.json.tmp"));
  EXPECT_TRUE(fs::exists(studio / mine));
  EXPECT_TRUE(fs::exists(studio / running));
  EXPECT_TRUE(fs::exists(studio / "notes.2147483646.json.tmp"));

  // A fresh data folder: every folder made on the way is 0700.
  ScopedDataFolder fresh;
  const fs::path deep = fresh.root() / "a" / "b";
  fresh.env().set(deep);
  ASSERT_TRUE(prepare_data_folder());
  for (const fs::path& p : {fresh.root() / "a", deep, deep / "QUORVEL"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
}

// A link where one of our folders belongs, or in the web view's folder (whose engine would follow
// it): the start is refused with a text naming the path. A link among the program's own files is
// never followed either: it is kept aside as a damaged file is, with one line in the event log,
// and the program starts with the defaults in its place.
TEST(DataFolderSafety, LinksWhereOurEntriesBelongAreRefusedOrKeptAside) {
  struct Case {
    const char* entry;  // below the data folder; "" is the folder itself
    bool folder;
    bool refused;
  } cases[] = {{"", true, true},
               {"studio", true, true},
               {"goxlr", true, true},
               {"webview/data", true, true},
               {"logs/events.log", false, false},
               {"studio/settings.json", false, false},
               {"studio/devices", true, false},
               {"goxlr/state.json", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    ScopedDataFolder folder;
    const fs::path target = folder.root() / "theirs";
    const fs::path entry = c.entry[0] ? folder.data() / c.entry : folder.data();
    fs::create_directories(entry.parent_path());
    if (c.folder) {
      fs::create_directories(target);
      fs::create_directory_symlink(target, entry);
    } else {
      write_file(target, "their file\n");
      fs::create_symlink(target, entry);
    }
    auto ready = prepare_data_folder();
    if (c.refused) {
      ASSERT_FALSE(ready);
      EXPECT_EQ(ready.error(), base::path_to_utf8_lossy(entry) + " is a link");
      continue;
    }
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(entry)));
    const auto kept = testing::bad_copies(entry);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(fs::read_symlink(kept[0]), target);
    const std::string log = testing::read_file(folder.data() / "logs" / "events.log");
    EXPECT_EQ(log.substr(log.find(' ')), " " + base::path_to_utf8_lossy(entry.filename()) +
                                             " could not be read; it was kept as " +
                                             base::path_to_utf8_lossy(kept[0].filename()) + "\n");
    // What the link pointed to is untouched, and the next start finds nothing to refuse.
    if (!c.folder) {
      EXPECT_EQ(testing::read_file(target), "their file\n");
    }
    EXPECT_TRUE(prepare_data_folder());
    EXPECT_EQ(testing::bad_copies(entry), kept);
  }
}

TEST(DataFolderSafety, EntriesOfAnotherUserAreRefused) {
  for (const char* entry : {"", "studio", "logs/events.log", "goxlr/state.json", "Filters"}) {
    ScopedDataFolder folder;
    const fs::path path = entry[0] ? folder.data() / entry : folder.data();
    if (fs::path(entry).has_extension()) {
      write_file(path, "theirs");
    } else {
      fs::create_directories(path);
    }
    QUORVEL_NEED_OTHER_OWNER(path);
    auto ready = prepare_data_folder();
    ASSERT_FALSE(ready) << entry;
    EXPECT_EQ(ready.error(), base::path_to_utf8_lossy(path) + " belongs to another user");
  }
}

// Without XDG_DATA_HOME, an absolute HOME or a passwd entry there is no folder of the user's own:
// the program stops with a text that says why instead of using a shared folder.
TEST(DataFolderSafety, NoHomeFolderAtAllIsFatal) {
  ScopedEnv xdg(data_home_variable);
  ScopedEnv home("HOME");
  xdg.unset();
  base::detail::set_user_record_home(+[]() -> std::optional<fs::path> { return std::nullopt; });
  const std::string why =
      "VESKO DUO cannot find the user's home folder: HOME is not an absolute path and the system "
      "has no record of user " +
      std::to_string(::geteuid()) + " (set HOME or XDG_DATA_HOME)";
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/home"}) {
    if (value == nullptr) {
      home.unset();
    } else {
      home.set(value);
    }
    auto found = find_data_home();
    ASSERT_FALSE(found) << *found;
    EXPECT_EQ(found.error(), why);
    auto ready = prepare_data_folder();
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error(), why);
    EXPECT_EXIT((void)data_home(), ::testing::ExitedWithCode(101), ::testing::HasSubstr(why));
  }
  // The passwd entry serves when HOME does not.
  home.unset();
  base::detail::set_user_record_home(+[]() -> std::optional<fs::path> { return "/home/rec"; });
  EXPECT_EQ(find_data_home(), fs::path("/home/rec/.local/share"));
  base::detail::set_user_record_home(nullptr);
}

// A folder another user could change: how it is made below a root, and the refusal's text.
struct UnsafeFolderCase {
  const char* what;
  // Prepares the folders below `root`; returns the data home to use.
  fs::path (*make)(const fs::path& root);
  // The folder the refusal names, below `root`.
  const char* named;
  const char* text;
};

std::vector<UnsafeFolderCase> unsafe_folder_cases() {
  return {
      {"parent pre-created by another user",
       [](const fs::path& r) {
         fs::create_directories(r / "theirs");
         fs::permissions(r / "theirs", fs::perms::all);
         EXPECT_TRUE(testing::give_to_other_user(r / "theirs"));
         return r / "theirs" / "share";
       },
       "theirs", " belongs to another user"},
      {"world-writable parent of ours",
       [](const fs::path& r) {
         fs::create_directories(r / "open");
         fs::permissions(r / "open", fs::perms::all);
         return r / "open" / "share";
       },
       "open", " can be changed by other users"},
      {"world-writable data home",
       [](const fs::path& r) {
         fs::create_directories(r / "share");
         fs::permissions(r / "share", fs::perms::all);
         return r / "share";
       },
       "share", " can be changed by other users"},
      {"parent linked by another user",
       [](const fs::path& r) {
         fs::create_directories(r / "elsewhere");
         fs::create_directory_symlink(r / "elsewhere", r / "linked");
         EXPECT_TRUE(testing::give_to_other_user(r / "linked"));
         return r / "linked" / "share";
       },
       "linked", " is a link"},
      {"data home that is a link",
       [](const fs::path& r) {
         fs::create_directories(r / "elsewhere");
         fs::create_directory_symlink(r / "elsewhere", r / "share");
         return r / "share";
       },
       "share", " is a link"},
      {"data folder of another user",
       [](const fs::path& r) {
         fs::create_directories(r / "share" / "QUORVEL");
         EXPECT_TRUE(testing::give_to_other_user(r / "share" / "QUORVEL"));
         return r / "share";
       },
       "share/QUORVEL", " belongs to another user"},
      {"web view folder of another user",
       [](const fs::path& r) {
         fs::create_directories(r / "share" / "QUORVEL" / "webview" / "data");
         EXPECT_TRUE(testing::give_to_other_user(r / "share" / "QUORVEL" / "webview"));
         return r / "share";
       },
       "share/QUORVEL/webview", " belongs to another user"},
      {"web view folder others can change",
       [](const fs::path& r) {
         fs::create_directories(r / "share" / "QUORVEL" / "webview");
         fs::permissions(r / "share" / "QUORVEL" / "webview", fs::perms::all);
         return r / "share";
       },
       "share/QUORVEL/webview", " can be changed by other users"},
  };
}

// Folders another user could change, above or below the data home: the start is refused with a
// text naming the folder, and nothing is made, read or written in them.
TEST(DataFolderSafety, FoldersOthersCouldChangeAreRefused) {
  const std::vector<UnsafeFolderCase> cases = unsafe_folder_cases();
  {
    ScopedDataFolder probe;
    fs::create_directories(probe.root() / "x");
    QUORVEL_NEED_OTHER_OWNER(probe.root() / "x");
  }
  for (const UnsafeFolderCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedDataFolder folder;
    const fs::path home = c.make(folder.root());
    folder.env().set(home);
    const auto entries = [&] {
      std::size_t n = 0;
      for (const auto& e : fs::recursive_directory_iterator(folder.root())) n += !e.path().empty();
      return n;
    };
    const std::size_t before = entries();
    auto ready = prepare_data_folder();
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error(), base::path_to_utf8_lossy(folder.root() / c.named) + c.text);
    // Nothing was made in the folders, and no log was written.
    EXPECT_EQ(entries(), before);
    EXPECT_FALSE(fs::exists(home / "QUORVEL" / "logs" / "events.log"));
  }
}

// The web view's folder lies in the data folder, is made for the user only, and its stale
// temporary files are removed like those of the program's other folders.
TEST(DataFolderSafety, WebViewFolderIsOursAndCleaned) {
  ScopedDataFolder folder;
  EXPECT_EQ(web_view_folder(), folder.data() / "webview");
  write_file(folder.data() / "webview" / "tray.2147483646-1.json.tmp", "left by a crash");
  fs::permissions(folder.data() / "webview", fs::perms::owner_all);
  ASSERT_TRUE(prepare_data_folder());
  EXPECT_FALSE(fs::exists(folder.data() / "webview" / "tray.2147483646-1.json.tmp"));
}
// Every entry below `folder` with its kind, owner, mode, size and last change: what another user
// has there, to show that nothing of it was made, removed or written.
std::vector<std::string> entries_below(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    out.push_back(fmt::format("{} {:o} {} {} {}.{}", e.path().native(), st.st_mode, st.st_uid,
                              st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A folder open to everyone as /tmp is (root's, sticky), in which another user has made a folder
// open to everyone, "theirs" (with "theirs/inner"), and a link "link" to "theirs/inner". A
// configured folder "<shared>/link/../<name>" is then "<shared>/theirs/<name>" for the system,
// while the same text read as a path without the link ("link/.." dropped) is "<shared>/<name>",
// which looks safe. Each folder the program takes from the environment is refused there: the
// walk meets the link and names it, the program falls back or stops, and nothing of the other
// user's is read or written.
TEST(DataFolderSafety, DotDotAfterALinkOfAnotherUserIsRefusedInEveryConfiguredFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  struct Case {
    const char* variable;
    const char* leaf;  // the configured folder's last name, after "link/.."
    // The effect the program shows with the variable set to `value`; the data home is `home`.
    void (*check)(const fs::path& value, const fs::path& home, const std::string& why);
  } cases[] = {
      {"XDG_DATA_HOME", "data",
       [](const fs::path&, const fs::path&, const std::string& why) {
         auto ready = prepare_data_folder();
         ASSERT_FALSE(ready);
         EXPECT_EQ(ready.error(), why);
       }},
      {"HOME", "home",
       [](const fs::path&, const fs::path&, const std::string& why) {
         ScopedEnv xdg(data_home_variable);
         xdg.unset();
         auto ready = prepare_data_folder();
         ASSERT_FALSE(ready);
         EXPECT_EQ(ready.error(), why);
       }},
      // The temporary folder falls back to the system's.
      {"TMPDIR", "tmp",
       [](const fs::path&, const fs::path&, const std::string&) {
         EXPECT_EQ(base::os::temp_folder(), fs::path("/tmp"));
       }},
      // The single-instance guard's folder goes to the data home.
      {"XDG_RUNTIME_DIR", "run",
       [](const fs::path&, const fs::path& home, const std::string&) {
         EXPECT_EQ(shell::instance_folder("com.x", {}).parent_path(), home);
       }},
      // Nothing is exported to the documents folder.
      {"XDG_DOCUMENTS_DIR", "docs",
       [](const fs::path&, const fs::path&, const std::string&) {
         EXPECT_EQ(documents_folder(), std::nullopt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    ScopedDataFolder folder;
    const fs::path shared = folder.root() / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    ASSERT_TRUE(testing::as_other_user(
        shared, +[](int dir) {
          return ::mkdirat(dir, "theirs", 0777) == 0 && ::mkdirat(dir, "theirs/inner", 0777) == 0 &&
                 ::symlinkat("theirs/inner", dir, "link") == 0;
        }));
    // A folder of ours that an earlier run made there, as the configured folder needs one.
    fs::create_directory(shared / "theirs" / c.leaf);
    fs::permissions(shared / "theirs" / c.leaf, fs::perms::owner_all);
    const auto theirs_before = entries_below(shared / "theirs");

    const fs::path value = shared / "link" / ".." / c.leaf;
    ScopedEnv env(c.variable);
    env.set(value);
    const std::string why = base::path_to_utf8_lossy(shared / "link") + " is a link";
    EXPECT_EQ(base::os::unsafe_parent_folders(value / "x"), why);
    c.check(value, folder.root(), why);
    EXPECT_EQ(entries_below(shared / "theirs"), theirs_before);
    EXPECT_FALSE(fs::exists(shared / c.leaf));
  }
}

// The other user's link as the data home itself: refused with its text, nothing made through it.
TEST(DataFolderSafety, DataHomeLinkedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  ScopedDataFolder folder;
  const fs::path shared = folder.root() / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  ASSERT_TRUE(testing::as_other_user(
      shared, +[](int dir) {
        return ::mkdirat(dir, "theirs", 0777) == 0 && ::symlinkat("theirs", dir, "link") == 0;
      }));
  const auto theirs_before = entries_below(shared / "theirs");
  folder.env().set(shared / "link");
  auto ready = prepare_data_folder();
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error(), base::path_to_utf8_lossy(shared / "link") + " is a link");
  EXPECT_EQ(entries_below(shared / "theirs"), theirs_before);
}
#endif

}  // namespace
}  // namespace quorvel::studio
