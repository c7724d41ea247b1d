// Plain backups: the folder rules, the copies kept up to date, the listing over the drives and
// the restore with its checks, through the commands and a scripted session.
#include <gtest/gtest.h>

#include <functional>

#include "backup_rig.hpp"
#include "quorvel/base/json_writer.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/base/testing/names_in.hpp"
#include "quorvel/rack/scan.hpp"
#include "quorvel/studio/backup/backup.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/core/settings.hpp"
#include "quorvel/studio/testing/drives_sim.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace quorvel::studio::backup {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;
using testing::CommandRig;
using testing::read_file;
using testing::ScriptedSession;
using testing::write_file;

// Both platforms' rules, on every platform: which paths are local absolute ones, and which two
// plug-in paths name the same file.
TEST(BackupRules, LocalPathsAndSamePluginsUnderBothPlatformsRules) {
  using base::PathRules;
  struct Local {
    std::string_view path;
    bool windows, posix;
  };
  // Shares and device paths are refused under both rule sets, even where the Posix rules see a
  // leading slash. "C:a.dll" has no slash after the colon, so it is relative to the current folder
  // of that drive. The explicit length 9 keeps the NUL inside the text; built from the literal
  // alone, the view would end after "/x/a" and be a valid Posix path.
  for (const Local& c :
       {Local{"C:\\VST\\a.dll", true, false}, Local{"d:/VST/a.dll", true, false},
        Local{"/x/a.so", false, true}, Local{"\\\\server\\share\\a.dll", false, false},
        Local{"//server/share/a.so", false, false}, Local{"\\\\.\\COM1", false, false},
        Local{"\\\\?\\C:\\a.dll", false, false}, Local{"\\x\\a.dll", false, false},
        Local{"relative/a.so", false, false}, Local{"C:a.dll", false, false},
        Local{std::string_view("/x/a\0b.so", 9), false, false}, Local{"", false, false}}) {
    EXPECT_EQ(is_local_absolute(c.path, PathRules::Windows), c.windows) << c.path;
    EXPECT_EQ(is_local_absolute(c.path, PathRules::Posix), c.posix) << c.path;
  }
  struct Same {
    std::string_view a, b;
    bool windows, posix;
  };
  // Letter case is ignored under the Windows rules alone, also for paths written with forward
  // slashes. A doubled slash and a slash at the end make no difference under either set.
  for (const Same& c : {Same{"C:\\VST\\Reverb.dll", "c:\\vst\\REVERB.dll", true, false},
                        Same{"/p/Reverb.so", "/p/reverb.so", true, false},
                        Same{"/p/Reverb.so", "/p//Reverb.so/", true, true},
                        Same{"/p/Reverb.so", "/p/Reverb.so", true, true},
                        Same{"/p/Reverb.so", "/q/Reverb.so", false, false}}) {
    EXPECT_EQ(same_plugin_path(c.a, c.b, PathRules::Windows), c.windows) << c.a << " " << c.b;
    EXPECT_EQ(same_plugin_path(c.a, c.b, PathRules::Posix), c.posix) << c.a << " " << c.b;
  }
}

TEST(BackupRules, FolderNamesAndPaths) {
  CommandRig rig;
  const fs::path root = rig.folder.root();
  // The name alone must not be enough: "mine" holds a backup.json file and is taken as the backup
  // itself, while "held" has a folder of that name and gets the subfolder.
  fs::create_directories(root / "held" / "backup.json" / "x");  // a folder of that name
  write_file(root / "mine" / "backup.json", "{}");
  struct Case {
    fs::path chosen;
    fs::path resolved;
  };
  // A chosen folder is used as it is when its name is one of the two backup names in whatever
  // letter case, or when it holds a manifest file. "VESKO DUO Backups" is one letter too long, so
  // the backup goes into a subfolder of it.
  for (const Case& c :
       {Case{root / "vesko duo backup", root / "vesko duo backup"},
        Case{root / "QUORVEL BACKUP", root / "QUORVEL BACKUP"},
        Case{root / "VESKO DUO Backups", root / "VESKO DUO Backups" / "VESKO DUO Backup"},
        Case{root / "mine", root / "mine"},
        Case{root / "held", root / "held" / "VESKO DUO Backup"}})
    EXPECT_EQ(resolve_backup_folder(c.chosen), c.resolved) << c.chosen;

  // "CONSOLE.dll" shows that a device name counts as the whole stem, not as the beginning of a
  // longer one.
  for (std::string_view ok : {"Reverb.vst3", "a b.so", "x.DLL", "\xc3\xa9.vst3", "CONSOLE.dll"})
    EXPECT_TRUE(is_plain_name(ok)) << ok;
  // Besides separators and the dot names, this covers device names in mixed case, with an
  // extension or with a space before the dot, and names ending in a dot or a space, which Windows
  // drops when it opens a file.
  for (std::string_view bad :
       {"", ".", "..", "a/b", "a\\b", "c:x", "CON", "nul.dll", "Com1.so", "LPT9", "aux .txt",
        "x.dll.", "x ", "a?b", "a\x01", "COM\xc2\xb9", "lpt\xc2\xb3.dll", "CONIN$", "conout$.txt"})
    EXPECT_FALSE(is_plain_name(bad)) << bad;
#ifdef _WIN32
  EXPECT_TRUE(is_local_absolute("C:\\VST\\a.dll"));
  EXPECT_FALSE(is_local_absolute("/x/a.dll"));
#else
  EXPECT_TRUE(is_local_absolute("/x/a.so"));
  EXPECT_FALSE(is_local_absolute("C:\\VST\\a.dll"));
#endif
  // These are refused on whichever platform the test runs, unlike the two pairs above.
  for (std::string_view bad : {"\\\\server\\share\\a.dll", "//server/share/a.so", "\\\\.\\COM1",
                               "\\\\?\\C:\\a.dll", "relative\\a.dll", "C:a.dll", ""})
    EXPECT_FALSE(is_local_absolute(bad)) << bad;

  // The prefix includes the dot: "quorvel.lang" stays, while "quorvel" itself goes along with
  // "theme". A value that is not an object, such as the array below, comes back unchanged.
  EXPECT_EQ(json::write(page_settings_only(
                json::parse(R"({"quorvel.lang":"ar","theme":"x","quorvel":"y"})").value())),
            R"({"quorvel.lang":"ar"})");
  EXPECT_EQ(json::write(page_settings_only(json::parse("[1]").value())), "[1]");
}

// Feeds the search a made-up drive table, so the choice of drives is tested without depending on
// the machine.
TEST(BackupListing, LocalDrivesOnly) {
  struct Table final : DriveSeam {
    std::uint32_t logical_drives() const override {
      std::uint32_t mask = 0;
      // Bit 0 stands for drive A, so C sets bit 2 (value 4) and Z sets bit 25.
      for (char l : std::string_view("ABCDEFGZ")) mask |= 1u << (l - 'A');
      return mask;
    }
    DriveType drive_type(char letter) const override {
      switch (letter) {
        case 'D':
          return DriveType::Remote;
        case 'E':
          return DriveType::Unknown;
        case 'F':
          return DriveType::NoRootDir;
        case 'G':
          return DriveType::CdRom;
        case 'Z':
          return DriveType::Removable;
        default:
          return DriveType::Fixed;
      }
    }
    // The root is the bare letter, which lets the expected list below name the drives directly.
    fs::path root(char letter) const override { return fs::path(std::string(1, letter)); }
  } table;
  // A and B are reported as fixed drives and are still left out. Of the rest, the remote, unknown
  // and rootless drives D, E and F drop out; the fixed C, the CD-ROM G and the removable Z remain,
  // in letter order.
  EXPECT_EQ(local_drive_roots(table), (std::vector<fs::path>{"C", "G", "Z"}));
#ifdef _WIN32
  // The system's own drive is among the drives that Windows reports.
  auto roots = local_drive_roots(system_drives());
  EXPECT_NE(std::find(roots.begin(), roots.end(), fs::path(L"C:\\")), roots.end());
#endif
}

#ifndef _WIN32

// Holds no dot, so names are put together as "Reverb." + so.
const std::string so(rack::vst2_extension);

// Tells whether a copy was left alone: a file replaced by a newly made one normally has another
// inode, even if the content is equal. Uses lstat, so a link reports itself and not its target. A
// file that cannot be read gives 0.
std::uint64_t inode(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The fields after the name are the same for each slot, so comparing two racks made with it turns
// on the path, cid and name.
RackSlot slot(const fs::path& path, std::string cid, std::string name) {
  return RackSlot{path, std::move(cid), std::move(name), "V", false, "", std::nullopt};
}

// Plug-in files in a folder of their own, and a rack that uses some of them.
struct PluginFixture {
  // Three files called Reverb or reverb lie in different folders, so their copies in one VST2
  // folder would collide. Their contents differ, which lets a test see which source a copy came
  // from.
  explicit PluginFixture(const fs::path& root) : src(root / "src") {
    write_file(bundle / "Contents" / "x86_64-linux" / ("Reverb." + so), "reverb binary");
    write_file(bundle / "Contents" / "Resources" / "info.txt", "info");
    write_file(src / "a" / ("Reverb." + so), "AAAA");
    write_file(src / "b" / ("reverb." + so), "BBBB");
    write_file(src / "c" / ("Reverb." + so), "CCCC");
    write_file(src / "Comp.vst3", "comp");
    write_file(src / "notes.txt", "not a plug-in");
    // The first three slots can be backed up. The last three are to be passed over: a file that
    // does not exist, one that is not a plug-in, and one on a network share. The first slot points
    // at the binary deep inside the bundle, not at the bundle.
    rack.slots = {slot(bundle / "Contents" / "x86_64-linux" / ("Reverb." + so), "R", "Reverb"),
                  slot(src / "a" / ("Reverb." + so), "A", "A"),
                  slot(src / "Comp.vst3", "C", "Comp"),
                  slot(src / "gone.vst3", "G", "Gone"),
                  slot(src / "notes.txt", "N", "Notes"),
                  slot("//server/share/x.vst3", "U", "Unc")};
    rack.mixes["Chat"].slots = {slot(src / "b" / ("reverb." + so), "B", "B")};
    // The first plug-in is installed but not used by the rack, and is backed up as well. Comp is
    // also in the rack, so it must not appear twice.
    installed = {{src / "c" / ("Reverb." + so), "C2", "C", "V", "", "VST2"},
                 {src / "Comp.vst3", "C", "Comp", "V", "", "VST3"}};
  }
  // Must stay declared before bundle, whose initialiser uses it.
  fs::path src;
  fs::path bundle = src / "Reverb.vst3";
  StudioRack rack;
  std::vector<InstalledPlugin> installed;
};

// Runs several backups into one folder, each building on the files and times the previous one
// left, so the steps cannot be reordered freely. Content shows what a copy holds; the inode shows
// whether it was replaced.
TEST(PlainBackup, CopiesAreKeptUpToDate) {
  CommandRig rig;
  PluginFixture fx(rig.folder.root());
  const json::Value ui = json::parse(R"({"quorvel.b":"2","quorvel.a":"1"})").value();
  // "Backups" does not exist yet: the call creates it and the backup folder inside it, and returns
  // the inner one.
  auto folder = write_backup(rig.folder.root() / "Backups", fx.rack, ui, fx.installed, rig.clock);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, rig.folder.root() / "Backups" / "VESKO DUO Backup");
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  // The backup folder is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto manifest = read_backup_manifest(*folder);
  ASSERT_TRUE(manifest) << manifest.error();
  // The order is that of the rack's slots, then its mix, then the installed plug-ins. An
  // underscore is put in front until the name is free: "reverb" clashes with "Reverb" and becomes
  // "_reverb"; the third file clashes with "Reverb" and then with "_reverb", so it ends as
  // "__Reverb".
  std::vector<std::string> rels;
  for (const auto& f : manifest->files) rels.push_back(f.rel);
  // The bundle whole, each path once in the place of its first use; names taken once, case
  // ignored (Reverb, reverb, Reverb from three folders).
  EXPECT_EQ(rels, (std::vector<std::string>{"plugins/VST3/Reverb.vst3", "plugins/VST2/Reverb." + so,
                                            "plugins/VST3/Comp.vst3", "plugins/VST2/_reverb." + so,
                                            "plugins/VST2/__Reverb." + so}));
  // The original is recorded as the bundle folder, although the slot named a file inside it.
  EXPECT_EQ(manifest->files[0].orig, fx.bundle);
  EXPECT_EQ(manifest->rack, fx.rack);
  // The manifest counts in seconds, the clock in milliseconds.
  EXPECT_EQ(manifest->created_unix, rig.clock.unix_ms() / 1000);
  EXPECT_EQ(read_file(*folder / "plugins/VST3/Reverb.vst3/Contents/Resources/info.txt"), "info");
  EXPECT_EQ(read_file(*folder / ("plugins/VST2/__Reverb." + so)), "CCCC");
  // The text is checked as well as the parsed form: it ends at the closing brace without a line
  // break, and "quorvel.a" is followed by a comma although it was given last, so the keys are
  // written in sorted order.
  const std::string text = read_file(*folder / "backup.json");
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find(R"("quorvel.a": "1",)"), std::string::npos);
  EXPECT_FALSE(fs::exists(*folder / "backup.json.tmp"));

  // Unchanged: nothing is copied again, only the manifest is new.
  const fs::path a_copy = *folder / ("plugins/VST2/Reverb." + so);
  const fs::path info_copy = *folder / "plugins/VST3/Reverb.vst3/Contents/Resources/info.txt";
  const auto a_ino = inode(a_copy), info_ino = inode(info_copy);
  // Moves the clock so that the new manifest has another time. Without this the check of
  // created_unix below would also pass on the old manifest.
  rig.clock.advance(10s);
  ASSERT_TRUE(write_backup(rig.folder.root() / "Backups", fx.rack, ui, fx.installed, rig.clock));
  EXPECT_EQ(inode(a_copy), a_ino);
  EXPECT_EQ(inode(info_copy), info_ino);
  EXPECT_EQ(read_backup_manifest(*folder)->created_unix, rig.clock.unix_ms() / 1000);

  // A time less than two seconds off (the step of a FAT drive) counts as the same.
  const fs::path c_source = fx.src / "c" / ("Reverb." + so);
  const fs::path c_copy = *folder / ("plugins/VST2/__Reverb." + so);
  const auto c_ino = inode(c_copy);
  // Source and copy are now 1.5 s apart with equal size and content, which is inside the
  // two-second tolerance, so the copy must keep its inode.
  fs::last_write_time(c_source, fs::last_write_time(c_source) + std::chrono::milliseconds(1500));
  // Passes the backup folder itself this time. Its name is recognised, so no second folder is
  // nested in it.
  ASSERT_TRUE(write_backup(*folder, fx.rack, ui, fx.installed, rig.clock));
  EXPECT_EQ(inode(c_copy), c_ino);

  // A rebuild of the same size but a new time is copied again.
  write_file(fx.src / "a" / ("Reverb." + so), "ZZZZ");
  // The time is set by hand because the file was only just written: its natural time could lie
  // within two seconds of the copy's, and with the same four-byte size the change would then go
  // unnoticed. Five seconds puts it clearly outside.
  fs::last_write_time(fx.src / "a" / ("Reverb." + so),
                      fs::last_write_time(a_copy) + std::chrono::seconds(5));
  ASSERT_TRUE(write_backup(*folder, fx.rack, ui, fx.installed, rig.clock));
  EXPECT_EQ(read_file(a_copy), "ZZZZ");
  // One changed plug-in does not cause the others to be copied again.
  EXPECT_EQ(inode(info_copy), info_ino);

  // A copy that fails midway (a broken link in the bundle) leaves the old copy and the old
  // manifest whole, and no partial copy behind.
  const std::string before = read_file(*folder / "backup.json");
  // The new text has another length, so the bundle is due for a fresh copy. Without that change
  // the broken link might not be reached by a copy at all.
  write_file(fx.bundle / "Contents" / "Resources" / "info.txt", "changed info");
  fs::create_symlink(fx.src / "nowhere", fx.bundle / "Contents" / "broken");
  // Gives a wrongly rewritten manifest a different time, so the text comparison below would notice
  // it.
  rig.clock.advance(10s);
  auto failed = write_backup(*folder, fx.rack, ui, fx.installed, rig.clock);
  ASSERT_FALSE(failed);
  // Copying follows the file link, and its target does not exist, which the system reports as
  // error 2, no such file.
  EXPECT_NE(failed.error().find("(os error 2)"), std::string::npos) << failed.error();
  EXPECT_EQ(read_file(info_copy), "info");
  EXPECT_EQ(read_file(*folder / "backup.json"), before);
  EXPECT_FALSE(fs::exists(*folder / "plugins/VST3/Reverb.vst3.new"));
  // Looks for names with a leading dot, the form the staging folders have, since their exact name
  // is not fixed here.
  for (const auto& e : fs::directory_iterator(*folder / "plugins/VST3")) {
    EXPECT_FALSE(base::path_to_utf8_lossy(e.path().filename()).starts_with("."))
        << e.path() << ": the staging folder of the failed copy is gone";
  }
}

TEST(PlainBackup, WalksDoNotFollowDirectoryLinks) {
  CommandRig rig;
  const fs::path bundle = rig.folder.root() / "src" / "Loop.vst3";
  write_file(bundle / "Contents" / "a.txt", "a");
  // This link leads back to the bundle, so a walk that followed it would go round in circles. The
  // next one leads to the test's whole root, which also contains the backup being written.
  fs::create_directory_symlink(bundle, bundle / "Contents" / "loop");
  fs::create_directory_symlink(rig.folder.root(), bundle / "Contents" / "out");
  write_file(rig.folder.root() / "src" / "target.txt", "linked file");
  fs::create_symlink(rig.folder.root() / "src" / "target.txt", bundle / "Contents" / "file-link");
  StudioRack rack;
  rack.slots = {slot(bundle, "L", "Loop")};
  auto folder = write_backup(rig.folder.root() / "B", rack, json::Value(), {}, rig.clock);
  ASSERT_TRUE(folder) << folder.error();
  const fs::path copy = *folder / "plugins/VST3/Loop.vst3/Contents";
  EXPECT_EQ(read_file(copy / "a.txt"), "a");
  // A link to a file is treated differently from one to a folder: its content is copied.
  EXPECT_EQ(read_file(copy / "file-link"), "linked file");
  // symlink_status looks at the entry itself. Plain exists() would follow it and miss a link that
  // had been copied but points nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "loop")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "out")));
  // The folder links that were left out do not make the copy count as different from its source.
  EXPECT_TRUE(same_tree(bundle, *folder / "plugins/VST3/Loop.vst3"));
}

TEST(PlainBackup, BackupNowCommand) {
  CommandRig rig;
  rig.manage_all();
  ScriptedSession session(rig);
  PluginFixture fx(rig.folder.root());
  session.set_rack(fx.rack);
  const std::string none(backup::choose_folder_text);
  // No folder is given and none is remembered, so the command refuses before it asks the session
  // for the rack, as the request count shows.
  EXPECT_EQ(testing::run_call(rig, rig.call("backup_now", R"({"dir":null,"ui":{}})")),
            std::unexpected(none));
  EXPECT_EQ(session.rack_requests(), 0);
  // Only absolute paths: nothing lands in whatever folder the program started in.
  for (const char* relative : {"Backups", "./Backups", "", "C:Backups"}) {
    // append_escaped writes the surrounding quotes too, so the result can be put straight into the
    // JSON arguments.
    std::string arg;
    json::append_escaped(arg, relative);
    EXPECT_EQ(testing::run_call(rig, rig.call("backup_now", R"({"dir":)" + arg + R"(,"ui":{}})")),
              std::unexpected(std::string(relative) + " is not an absolute path"))
        << relative;
  }
  EXPECT_EQ(session.rack_requests(), 0);

  std::string dir;
  json::append_escaped(dir, base::path_to_utf8_lossy(rig.folder.root() / "Backups"));
  const fs::path expected = rig.folder.root() / "Backups" / "VESKO DUO Backup";
  std::string want;
  json::append_escaped(want, base::path_to_utf8_lossy(expected));
  EXPECT_EQ(testing::run_call(rig, rig.call("backup_now", R"({"dir":)" + dir + R"(,"ui":null})")),
            want);
  // The folder remembered is the inner one that was written, not the "Backups" folder that was
  // passed in. The next call gives no "dir" and relies on this.
  EXPECT_EQ(load_settings().backup_dir, expected);
  rig.clock.advance(5s);
  EXPECT_EQ(testing::run_call(rig, rig.call("backup_now", R"({"ui":[1]})")), want);
  // Settings of the page that are not an object are stored as they came.
  EXPECT_EQ(json::write(read_backup_manifest(expected)->ui), "[1]");

  // The backup is complete even when its folder cannot be remembered.
  const fs::path studio = rig.folder.data() / "studio";
  // A plain file takes the place of the studio folder, so saving the settings there fails while
  // the backup itself can still be written.
  fs::rename(studio, rig.folder.root() / "studio.kept");
  write_file(studio, "not a folder");
  const fs::path third = rig.folder.root() / "Third";
  std::string third_arg, third_want;
  json::append_escaped(third_arg, base::path_to_utf8_lossy(third));
  json::append_escaped(third_want, base::path_to_utf8_lossy(third / "VESKO DUO Backup"));
  EXPECT_EQ(
      testing::run_call(rig, rig.call("backup_now", R"({"dir":)" + third_arg + R"(,"ui":null})")),
      third_want);
  EXPECT_TRUE(fs::exists(third / "VESKO DUO Backup" / "backup.json"));
  fs::remove(studio);
  fs::rename(rig.folder.root() / "studio.kept", studio);
  // With the real folder back, the settings still name the first backup: the third one was made
  // but not remembered.
  EXPECT_EQ(load_settings().backup_dir, expected);

  // A session that does not answer: no folder, no file.
  session.set_mode(ScriptedSession::Mode::Stall);
  std::string other;
  json::append_escaped(other, base::path_to_utf8_lossy(rig.folder.root() / "Other"));
  EXPECT_EQ(
      testing::run_call(rig, rig.call("backup_now", R"({"dir":)" + other + R"(,"ui":1})"), 20s),
      std::unexpected(std::string("the audio engine did not answer")));
  session.end();
  EXPECT_EQ(testing::run_call(rig, rig.call("backup_now", R"({"dir":)" + other + R"(,"ui":1})")),
            std::unexpected(std::string("the audio engine did not answer")));
  // The rack is fetched before a folder is created, so a session that stalls or has ended leaves
  // no trace on the disk.
  EXPECT_FALSE(fs::exists(rig.folder.root() / "Other"));
}

TEST(BackupListing, DedupeAndOrderOverTheDrives) {
  CommandRig rig;
  const fs::path root = rig.folder.root();
  // The drive map is shared by the whole program. The destructor clears it even when an ASSERT
  // leaves the test early, so later tests do not see these drives.
  struct Drives {
    Drives(const fs::path& root) {
      sim::map_drive('A', root / "A");
      sim::map_drive('C', root / "C");
      sim::map_drive('D', root / "D", DriveType::Removable);
      sim::map_drive('E', root / "E", DriveType::Remote);
      sim::map_drive('F', root / "F", DriveType::Unknown);
    }
    ~Drives() { sim::clear_drives(); }
  } drives(root);
  // Adds one slot in the "Game" mix to the given number, so the listing's "filters" is slots + 1.
  // A failed ASSERT leaves just this lambda, not the test around it.
  auto make = [](const fs::path& folder, std::uint64_t created, std::size_t slots) {
    fs::create_directories(folder);
    Backup b;
    b.app_version = "1.0.4";
    b.created_unix = created;
    for (std::size_t i = 0; i < slots; ++i) b.rack.slots.push_back(slot("/p.vst3", "P", "P"));
    b.rack.mixes["Game"].slots.push_back(slot("/q.vst3", "Q", "Q"));
    ASSERT_TRUE(write_backup_manifest(folder, b));
  };
  make(root / "A" / "VESKO DUO Backup", 900, 0);  // drive A is never searched
  make(root / "C" / "VESKO DUO Backup", 100, 2);
  make(root / "C" / "QUORVEL Backup", 300, 0);
  make(root / "D" / "VESKO DUO Backup", 200, 1);
  make(root / "E" / "VESKO DUO Backup", 999, 0);  // remote
  make(root / "F" / "VESKO DUO Backup", 998, 0);  // unknown
  // Has the same time as the QUORVEL folder on C, to settle the order of a tie.
  make(root / "picked" / "VESKO DUO Backup", 300, 4);
  // Lacks most of the manifest's fields, so it must be left out of the list without spoiling the
  // others.
  write_file(root / "D" / "QUORVEL Backup" / "backup.json", R"({"app_version":"1"})");
  // This folder is now found in two ways, as the remembered one and on drive D, and must be listed
  // once.
  ASSERT_TRUE(set_backup_dir(base::path_to_utf8_lossy(root / "D" / "VESKO DUO Backup")));

  std::string extra;
  json::append_escaped(extra, base::path_to_utf8_lossy(root / "picked"));
  auto r = testing::run_call(rig, rig.call("backup_info", R"({"extra":)" + extra + "}"));
  ASSERT_TRUE(r) << r.error();
  auto q = [](const fs::path& p) {
    std::string s;
    json::append_escaped(s, base::path_to_utf8_lossy(p));
    return s;
  };
  // Newest first: 300, 300, 200, 100, and in the tie the folder passed as "extra" comes before the
  // one from a drive. The filter counts are 4+1, 0+1, 1+1 and 2+1, so slots in mixes count too.
  EXPECT_EQ(*r, R"({"dir":)" + q(root / "D" / "VESKO DUO Backup") + R"(,"found":[{"path":)" +
                    q(root / "picked" / "VESKO DUO Backup") +
                    R"(,"created_unix":300,"filters":5,"files":0},{"path":)" +
                    q(root / "C" / "QUORVEL Backup") +
                    R"(,"created_unix":300,"filters":1,"files":0},{"path":)" +
                    q(root / "D" / "VESKO DUO Backup") +
                    R"(,"created_unix":200,"filters":2,"files":0},{"path":)" +
                    q(root / "C" / "VESKO DUO Backup") +
                    R"(,"created_unix":100,"filters":3,"files":0}]})");

  sim::clear_drives();
  ASSERT_TRUE(update_settings([](Settings& s) { s.backup_dir.reset(); }));
  EXPECT_EQ(testing::run_call(rig, rig.call("backup_info")), R"({"dir":null,"found":[]})");
  // An "extra" of the wrong type is an error; it is not treated as if it were absent.
  EXPECT_FALSE(testing::run_call(rig, rig.call("backup_info", R"({"extra":5})")));
}

// A backup folder made by hand: the given entries, their copies, and a rack.
struct RestoreFixture {
  // The "old" folder is not created here, so entries that point into it have lost their originals.
  // The key "evil" is in the page settings to show that a restore passes on just those with the
  // right prefix.
  explicit RestoreFixture(CommandRig& rig)
      : root(rig.folder.root()), folder(root / "Bk" / "VESKO DUO Backup"), old(root / "old") {
    manifest.app_version = "1.0.4";
    manifest.created_unix = 5;
    manifest.ui = json::parse(R"({"quorvel.lang":"ar","evil":"x"})").value();
  }
  // An entry whose original is gone and whose copy is in the backup.
  void entry(std::string kind, std::string name, bool folder_copy = false) {
    // A kind written in other letters still lies under one of the two kind folders.
    const std::string rel =
        std::string("plugins/") + (kind == "VST3" ? "VST3" : "VST2") + "/" + name;
    manifest.files.push_back(BackupFile{kind, old / name, rel});
    if (folder_copy) {
      // The content is the plug-in's own name, so a test can tell which copy arrived where.
      write_file(folder / rel / "Contents" / "x86_64-linux" / "bin", name);
    } else {
      write_file(folder / rel, name);
    }
  }
  void save() {
    fs::create_directories(folder);
    ASSERT_TRUE(write_backup_manifest(folder, manifest));
  }
  // Writes the manifest first, so changes a test made to it up to this call count. Lines the
  // restore logs are collected in rig.events.
  std::expected<RestoredBackup, std::string> restore(CommandRig& rig) {
    save();
    return restore_plugin_files(folder, rig.plugins,
                                [&](std::string_view l) { rig.events.emplace_back(l); });
  }
  fs::path root, folder, old;
  Backup manifest;
};

// Covers in one restore the outcomes for an entry (copied, no copy at hand, original still there,
// target taken) and for a slot (repointed, matched to an installed plug-in, kept, dropped).
TEST(PlainRestore, CopiesMissingPluginsAndRepointsTheRack) {
  CommandRig rig;
  RestoreFixture fx(rig);
  const fs::path vst3 = rig.folder.root() / "VST3", vst2 = rig.folder.root() / "VST2";
  // The VST2 folder is made beforehand so that it is used as it stands. The VST3 folder is left
  // for the restore to create.
  fs::create_directories(vst2);
  fx.entry("VST3", "Verb.vst3", true);
  fx.entry("VST2", "Comp." + so);
  fx.entry("VST2", "Gate." + so);
  fx.entry("vst2", "Odd." + so);  // not exactly "VST2": the VST3 folder
  fx.manifest.files.push_back({"VST3", fx.old / "Lost.vst3", "plugins/VST3/Lost.vst3"});  // no copy
  write_file(fx.root / "still" / "Here.vst3", "here");
  fx.manifest.files.push_back({"VST3", fx.root / "still" / "Here.vst3", "plugins/VST3/Here.vst3"});
  write_file(fx.folder / "plugins/VST3/Here.vst3", "copy");
  write_file(vst3 / ("Odd." + so), "already there");  // never overwritten
  // The user's own entries beside the targets ("<plug-in>.new" among them) are never touched.
  write_file(vst3 / "Verb.vst3.new" / "notes.txt", "the user's folder");
  write_file(vst2 / ("Comp." + so + ".new"), "the user's file");
  write_file(vst2 / ".quorvel-copy", "the user's too");
  auto& r = fx.manifest.rack;
  // Verb must keep the part of its path inside the bundle. Lost and Moved share one missing
  // original without a copy; they differ in that an installed plug-in matches Moved. Kept already
  // points into the VST3 folder and stays, though no such file is made here. Odd is repointed to
  // the file that was already there.
  r.slots = {slot(fx.old / "Verb.vst3" / "Contents" / "x86_64-linux" / "bin", "V", "Verb"),
             slot(fx.old / "Lost.vst3", "L", "Lost"), slot(fx.old / "Lost.vst3", "M", "Moved"),
             slot(vst3 / "Kept.vst3", "K", "Kept"), slot(fx.old / ("Odd." + so), "O", "Odd")};
  r.mixes["Chat"].slots = {slot(fx.old / ("Comp." + so), "C", "Comp")};
  r.mixes["Game"].slots = {slot(fx.root / "still" / "Here.vst3", "H", "Here")};
  r.ai_focus = true;
  rig.plugins = {{"/elsewhere/Moved.vst3", "m", "Moved", "V", "", "VST3"}};

  auto restored = fx.restore(rig);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(read_file(vst3 / "Verb.vst3" / "Contents" / "x86_64-linux" / "bin"), "Verb.vst3");
  EXPECT_EQ(read_file(vst2 / ("Comp." + so)), "Comp." + so);
  EXPECT_EQ(read_file(vst2 / ("Gate." + so)), "Gate." + so);
  EXPECT_EQ(read_file(vst3 / ("Odd." + so)), "already there");
  EXPECT_FALSE(fs::exists(vst3 / "Here.vst3"));
  // The file that tries whether the folder can be written to is removed again.
  EXPECT_FALSE(fs::exists(vst2 / ".quorvel-write-test"));
  EXPECT_EQ(load_settings().vst2_dir, vst2);
  EXPECT_EQ(read_file(vst3 / "Verb.vst3.new" / "notes.txt"), "the user's folder");
  EXPECT_EQ(read_file(vst2 / ("Comp." + so + ".new")), "the user's file");
  EXPECT_EQ(read_file(vst2 / ".quorvel-copy"), "the user's too");
  // Nothing of the restore's own is left beside the copies.
  EXPECT_EQ(base::testing::names_in(vst3),
            (std::vector<std::string>{"Odd." + so, "Verb.vst3", "Verb.vst3.new"}));
  EXPECT_EQ(base::testing::names_in(vst2),
            (std::vector<std::string>{".quorvel-copy", "Comp." + so, "Comp." + so + ".new",
                                      "Gate." + so}));

  // Starts from the original rack, so whatever the restore has no reason to touch, such as
  // ai_focus, must come through unchanged.
  StudioRack want = r;
  want.slots = {slot(vst3 / "Verb.vst3" / "Contents" / "x86_64-linux" / "bin", "V", "Verb"),
                slot("/elsewhere/Moved.vst3", "M", "Moved"), slot(vst3 / "Kept.vst3", "K", "Kept"),
                slot(vst3 / ("Odd." + so), "O", "Odd")};
  want.mixes["Chat"].slots = {slot(vst2 / ("Comp." + so), "C", "Comp")};
  // Still in place but outside the plug-in folders, and not installed: dropped.
  want.mixes["Game"].slots.clear();
  EXPECT_EQ(restored->rack, want);
  EXPECT_EQ(json::write(restored->ui), R"({"quorvel.lang":"ar"})");
  // One line each for the dropped Lost, the replaced Moved and the dropped Here, slots before
  // mixes. Slots that just follow their copy to the new folder are not logged.
  ASSERT_EQ(rig.events.size(), 3u);
  EXPECT_NE(rig.events[0].find("Lost is not installed here"), std::string::npos) << rig.events[0];
  EXPECT_NE(rig.events[1].find("Moved now uses /elsewhere/Moved.vst3"), std::string::npos);
  EXPECT_NE(rig.events[2].find("Here is not installed here"), std::string::npos);
}

TEST(PlainRestore, TheVst2Folder) {
  // The first three flags describe the configured folder before the restore; the last two say
  // where the copies must go and whether the setting follows them.
  struct Case {
    const char* what;
    bool exists;
    bool refuses;
    bool holds_plugins;
    bool into_configured;
    bool vst2_dir_changes;
  };
  // A folder that is missing, or that is empty and refuses writes, is given up and the setting
  // moves to the fallback. If it refuses writes but holds plug-ins, the copies still go to the
  // fallback, yet the setting stays so that those plug-ins are not lost from it.
  const Case cases[] = {{"missing", false, false, false, false, true},
                        {"writable", true, false, false, true, false},
                        {"refusing, empty", true, true, false, false, true},
                        {"refusing, with plug-ins", true, true, true, false, false}};
  for (const Case& c : cases) {
    CommandRig rig;
    RestoreFixture fx(rig);
    const fs::path configured = rig.folder.root() / "VST2";
    if (c.exists) fs::create_directories(configured);
    // A folder that is not empty sits where the trial file would go, so the trial write fails.
    // Unlike removed write permission, this also works when the tests run as root.
    if (c.refuses) fs::create_directories(configured / ".quorvel-write-test" / "x");
    if (c.holds_plugins) write_file(configured / ("Other." + so), "o");
    // Two entries, to show that both end up in the same folder.
    fx.entry("VST2", "A." + so);
    fx.entry("VST2", "B." + so);
    ASSERT_TRUE(fx.restore(rig)) << c.what;
    const fs::path into = c.into_configured ? configured : rig.folder.root() / "VST3" / "VST2";
    EXPECT_TRUE(fs::exists(into / ("A." + so)) && fs::exists(into / ("B." + so))) << c.what;
    EXPECT_EQ(load_settings().vst2_dir, c.vst2_dir_changes ? into : configured) << c.what;
    // A fallback that does not become the setting is named in the event log.
    const bool logged = !rig.events.empty() && rig.events[0].find("VST2") != std::string::npos;
    // Of the four cases, just "refusing, with plug-ins" meets both conditions.
    EXPECT_EQ(logged, !c.into_configured && !c.vst2_dir_changes) << c.what;
    // The folder that blocked the trial write belongs to the user and must not be cleaned up with
    // the trial file.
    if (c.refuses) {
      EXPECT_TRUE(fs::is_directory(configured / ".quorvel-write-test"));
    }
  }
}

TEST(PlainRestore, EntriesAreCheckedBeforeAnythingIsCopied) {
  struct Case {
    const char* orig;
    const char* rel;
    const char* names;
  };
  // The first six rows have a bad place inside the backup: climbing out, absolute, one level too
  // deep, a device name, or an unknown kind folder. The last four have a bad original: two
  // spellings of a share, a relative path, and one whose last part is "..".
  const Case cases[] = {{"/old/x.vst3", "../x", "\"../x\""},
                        {"/old/x.vst3", "plugins/VST3/../../x", "plugins/VST3/../../x"},
                        {"/old/x.vst3", "/etc/passwd", "/etc/passwd"},
                        {"/old/x.vst3", "plugins/VST3/a/b", "plugins/VST3/a/b"},
                        {"/old/x.vst3", "plugins/VST3/CON", "plugins/VST3/CON"},
                        {"/old/x.vst3", "plugins/Other/x", "plugins/Other/x"},
                        {"\\\\server\\share\\x.vst3", "plugins/VST3/x.vst3", "server"},
                        {"//server/share/x.vst3", "plugins/VST3/x.vst3", "//server/share"},
                        {"relative/x.vst3", "plugins/VST3/x.vst3", "relative/x.vst3"},
                        {"/old/..", "plugins/VST3/x.vst3", "/old/.."}};
  for (const Case& c : cases) {
    CommandRig rig;
    RestoreFixture fx(rig);
    // A valid entry comes first, so the faulty one is number 2, counted from one. If entries were
    // checked and copied one at a time, this one would already have created the VST3 folder.
    fx.entry("VST3", "Good.vst3");
    fx.manifest.files.push_back(BackupFile{"VST3", c.orig, c.rel});
    auto r = fx.restore(rig);
    ASSERT_FALSE(r) << c.rel;
    EXPECT_NE(r.error().find("backup.json entry 2"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.names), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(rig.folder.root() / "VST3")) << c.rel;
  }
  // A folder without a manifest answers the reader's error; one too large is not read.
  CommandRig rig;
  auto none = restore_plugin_files(rig.folder.root(), {}, [](std::string_view) {});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("(os error 2)"), std::string::npos);
  write_file(rig.folder.root() / "backup.json", "");
  // One byte over the limit: 64 x 1,048,576 + 1 = 67,108,865. Growing an empty file this way
  // avoids writing the data out.
  fs::resize_file(rig.folder.root() / "backup.json", (64u << 20) + 1);
  EXPECT_EQ(restore_plugin_files(rig.folder.root(), {}, [](std::string_view) {}),
            std::unexpected(std::string("backup.json is larger than 64 MiB")));
}

#ifndef _WIN32
// Links in a backup folder would bring content from outside it into the plug-in folders: a link
// anywhere on an entry's way, or inside a bundle, refuses the restore before anything is copied.
TEST(PlainRestore, LinksInTheBackupFolderAreRefused) {
  struct Case {
    const char* what;
    const char* rel;
    // Makes the backup folder's side of the case under `folder`, with `outside` at hand.
    std::function<void(const fs::path& folder, const fs::path& outside)> make;
    const char* names;  // the path the error names, below the backup folder
  };
  // The first five cases place a link at a different depth: above the kind folder, at the kind
  // folder, inside a bundle to a file or a folder, and in place of the copy itself. The last two
  // create nothing, as their path text alone must be refused.
  const Case cases[] = {
      {"folder link inside rel", "plugins/VST3/Out.vst3",
       [](const fs::path& folder, const fs::path& outside) {
         fs::create_directories(folder / "plugins");
         fs::create_directory_symlink(outside, folder / "plugins" / "VST3");
       },
       "plugins/VST3\""},
      {"folder link at the top", "plugins/VST3/Out.vst3",
       [](const fs::path& folder, const fs::path& outside) {
         fs::create_directory_symlink(outside / "tree", folder / "plugins");
       },
       "VESKO DUO Backup/plugins\""},
      {"file link in a bundle", "plugins/VST3/Out.vst3",
       [](const fs::path& folder, const fs::path& outside) {
         write_file(folder / "plugins/VST3/Out.vst3/Contents/a.txt", "a");
         fs::create_symlink(outside / "secret", folder / "plugins/VST3/Out.vst3/Contents/secret");
       },
       "Out.vst3/Contents/secret\""},
      {"folder link in a bundle", "plugins/VST3/Out.vst3",
       [](const fs::path& folder, const fs::path& outside) {
         fs::create_directories(folder / "plugins/VST3/Out.vst3/Contents");
         fs::create_directory_symlink(outside, folder / "plugins/VST3/Out.vst3/Contents/up");
       },
       "Out.vst3/Contents/up\""},
      {"the copy itself a link", "plugins/VST2/Out.so",
       [](const fs::path& folder, const fs::path& outside) {
         fs::create_directories(folder / "plugins/VST2");
         fs::create_symlink(outside / "secret", folder / "plugins/VST2/Out.so");
       },
       "plugins/VST2/Out.so\""},
      {"\"..\"", "plugins/VST3/..", [](const fs::path&, const fs::path&) {},
       "\"plugins/VST3/..\" is not a plug-in file in the backup folder"},
      {"a device name", "plugins/VST2/nul.so", [](const fs::path&, const fs::path&) {},
       "\"plugins/VST2/nul.so\" is not a plug-in file in the backup folder"},
  };
  for (const Case& c : cases) {
    CommandRig rig;
    RestoreFixture fx(rig);
    const fs::path outside = rig.folder.root() / "outside";
    // The links lead to files that exist. Under "tree" there is even a VST3 folder with the
    // plug-in's name, so the path through the top link resolves and a restore that followed it
    // would find something to copy.
    write_file(outside / "secret", "not for the plug-in folders");
    write_file(outside / "Out.vst3" / "Contents" / "bin", "outside bundle");
    write_file(outside / "tree" / "VST3" / "Out.vst3", "outside file");
    fs::create_directories(fx.folder);
    // Must run before the good entry is added: that entry creates "plugins", and a link of the
    // same name could then no longer be made.
    c.make(fx.folder, outside);
    // An entry before the faulty one, which must not be copied either.
    fx.entry("VST2", "Good.so");
    // The kind is taken from the path, so the entry does not contradict itself and the link or the
    // name is what gets refused.
    fx.manifest.files.push_back(
        BackupFile{std::string_view(c.rel).find("VST2") != std::string_view::npos ? "VST2" : "VST3",
                   fx.old / fs::path(c.rel).filename(), c.rel});
    auto r = fx.restore(rig);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().find(c.names), std::string::npos) << c.what << ": " << r.error();
    // Nothing was copied: not the good entry before it, nothing from outside.
    EXPECT_FALSE(fs::exists(filters_folder())) << c.what;
    EXPECT_FALSE(fs::exists(vst2_folder())) << c.what;
  }
}
#endif

TEST(PlainRestore, RestoreCommandWithTheSession) {
  CommandRig rig;
  rig.manage_all();
  ScriptedSession session(rig);
  RestoreFixture fx(rig);
  fx.entry("VST3", "Verb.vst3");
  fx.manifest.rack.slots = {slot(fx.old / "Verb.vst3", "V", "Verb")};
  fx.save();
  std::string path;
  json::append_escaped(path, base::path_to_utf8_lossy(fx.root / "Bk"));  // the folder that holds the backup
  const std::string call = R"({"path":)" + path + "}";

  // The answer is the page settings from the manifest, with "evil" already filtered out.
  EXPECT_EQ(testing::run_call(rig, rig.call("restore_backup", call)), R"({"quorvel.lang":"ar"})");
  ASSERT_EQ(session.replaced().size(), 1u);
  // The session receives the rack after repointing, with the new place of the plug-in and not the
  // one in the manifest.
  EXPECT_EQ(session.replaced()[0].slots[0].path, rig.folder.root() / "VST3" / "Verb.vst3");
  // The call named the folder above, but the backup folder itself is remembered.
  EXPECT_EQ(load_settings().backup_dir, fx.folder);

  // Cleared so that the checks below can show that a restore the session refuses, or does not
  // answer, leaves the setting empty.
  ASSERT_TRUE(update_settings([](Settings& s) { s.backup_dir.reset(); }));
  session.set_mode(ScriptedSession::Mode::Error);
  EXPECT_EQ(testing::run_call(rig, rig.call("restore_backup", call)),
            std::unexpected(std::string(ScriptedSession::error_text)));
  EXPECT_FALSE(load_settings().backup_dir);

  // Stalled: still waiting just before 30 s, given up at 30 s.
  session.set_mode(ScriptedSession::Mode::Stall);
  auto stalled = rig.call("restore_backup", call);
  // The command waits on the test's clock, so it runs on its own thread while this one moves the
  // time.
  std::thread t([&] { rig.run_tasks(); });
  // The time must not move before the command is waiting; otherwise the 29 s could pass before its
  // 30 s begin, and the answer at 30 s would not come.
  ASSERT_TRUE(rig.clock.wait_for_sleepers(1));
  rig.clock.advance(29s);
  EXPECT_FALSE(stalled.slot->answered());
  rig.clock.advance(1s);
  t.join();
  EXPECT_EQ(stalled.slot->wait(), std::unexpected(std::string("the audio engine did not answer")));
  EXPECT_FALSE(load_settings().backup_dir);

  // An ended session gives the same error as a stalled one, here without moving the clock.
  session.end();
  EXPECT_EQ(testing::run_call(rig, rig.call("restore_backup", call)),
            std::unexpected(std::string("the audio engine did not answer")));
}

#endif

}  // namespace
}  // namespace quorvel::studio::backup
