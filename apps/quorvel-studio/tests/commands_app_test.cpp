// The application and device commands: product information, the plug-in library, device photos,
// the licences file, the backup folder, autostart and lights-off.
#include <gtest/gtest.h>

#include "commands_rig.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/studio/core/data_folder.hpp"

namespace quorvel::studio::commands {
namespace {

using testing::CommandRig;
namespace fs = std::filesystem;

// Answers are compared as whole JSON texts, so the order of keys counts as well as their values.
// Paths go through append_escaped first, because a Windows path holds backslashes that appear
// doubled in JSON.
TEST(AppCommands, AppInfoAndPluginLibrary) {
  CommandRig rig;
  std::string data;
  base::json::append_escaped(data, base::path_to_utf8_lossy(app_data_dir()));
  EXPECT_EQ(rig.answer("app_info"),
            R"({"name":"VESKO DUO","version":"1.0.4","data_dir":)" + data + "}");

  // filters_dir naming a file: reported by its path, not existing.
  testing::write_file(rig.folder.root() / "file", "x");
  ASSERT_TRUE(update_settings([&](Settings& s) { s.filters_dir = rig.folder.root() / "file"; }));
  // Only filters_dir is set in this test, so the VST2 folder expected below is the one under the
  // rig's root, and creating it here makes vst2_exists true.
  fs::create_directories(rig.folder.root() / "VST2");
  rig.plugins = {InstalledPlugin{"/p/a.vst3", "AB", "A", "V", "a.vst3", "VST3"}};
  auto r = rig.answer("filters");
  ASSERT_TRUE(r) << r.error();
  std::string f, f2;
  base::json::append_escaped(f, base::path_to_utf8_lossy(rig.folder.root() / "file"));
  base::json::append_escaped(f2, base::path_to_utf8_lossy(rig.folder.root() / "VST2"));
  EXPECT_EQ(*r, R"({"folder":)" + f + R"(,"exists":false,"vst2_folder":)" + f2 +
                    R"(,"vst2_exists":true,"plugins":[{"path":"/p/a.vst3","cid":"AB","name":"A",)"
                    R"("vendor":"V","file":"a.vst3","kind":"VST3"}]})");
  EXPECT_EQ(rig.answer("plugin_count"), "1");
  // The count has to follow the library from one call to the next; a number kept from the first
  // answer would fail here.
  rig.plugins.clear();
  EXPECT_EQ(rig.answer("plugin_count"), "0");
  // An empty library is still written as an empty list, so a reader of the answer can walk plugins
  // without checking for null or a missing key.
  EXPECT_NE(rig.answer("filters")->find(R"("plugins":[])"), std::string::npos);
#ifndef _WIN32
  // A plug-in path that is no Unicode text fails the answer with the writer's text.
  rig.plugins = {InstalledPlugin{fs::path("/p/\xff.vst3"), "AB", "A", "V", "x", "VST3"}};
  // The byte 0xFF occurs in no valid UTF-8 text. The expected error is taken from serialising the
  // same list directly, so the test holds no copy of the writer's wording.
  auto bad = rig.answer("filters");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), base::json::to_compact(rig.plugins).error().text());
#endif
}

TEST(AppCommands, DevicePhotos) {
  CommandRig rig;
  const fs::path devices = app_data_dir() / "studio" / "devices";
  // Ids are matched with their case: GoXLR is refused while goxlr below is known.
  EXPECT_EQ(rig.answer("device_photo", R"({"id": "GoXLR"})"),
            std::unexpected(std::string("unknown device GoXLR")));
  EXPECT_EQ(rig.answer("device_photo", R"({"id": ""})"),
            std::unexpected(std::string("unknown device ")));
  // A known device without a photo answers null, which keeps it apart from an unknown id, which is
  // an error.
  for (const char* id : {"goxlr", "vedare", "rode"})
    EXPECT_EQ(rig.answer("device_photo", std::string(R"({"id": ")") + id + "\"}"), "null");
  // Looking for a photo must not create the folder as a side effect.
  EXPECT_FALSE(fs::exists(devices));

  // Each device covers one rule of the lookup. For rode the jpg wins over the webp; for goxlr a
  // directory named like a png is passed over and the jpeg is used; for vedare an empty file still
  // counts as a photo and gives a data URL with no payload.
  testing::write_file(devices / "rode.jpg", "JPG");
  testing::write_file(devices / "rode.webp", "WEBP");
  fs::create_directories(devices / "goxlr.png");
  testing::write_file(devices / "goxlr.jpeg", "JPEG");
  testing::write_file(devices / "vedare.png", "");
  EXPECT_EQ(rig.answer("device_photo", R"({"id": "rode"})"), R"("data:image/jpeg;base64,SlBH")");
  EXPECT_EQ(rig.answer("device_photo", R"({"id": "goxlr"})"),
            R"("data:image/jpeg;base64,SlBFRw==")");
  EXPECT_EQ(rig.answer("device_photo", R"({"id": "vedare"})"), R"("data:image/png;base64,")");
}

TEST(AppCommands, LicencesAndBackupFolder) {
  CommandRig rig;
  const fs::path app = rig.folder.root() / "app";
  // A directory under the file's name must count as missing, so a check for mere existence would
  // not be enough.
  fs::create_directories(app / "licenses" / "licenses.txt");
  const std::string missing = "The licences file is missing. Reinstall VESKO DUO.";
  EXPECT_EQ(rig.answer("open_licenses"), std::unexpected(missing));
  fs::remove(app / "licenses" / "licenses.txt");
  EXPECT_EQ(rig.answer("open_licenses"), std::unexpected(missing));
  testing::write_file(app / "licenses" / "licenses.txt", "text");
  EXPECT_EQ(rig.answer("open_licenses"), "null");
  // The licences file exists by now, so this error can only come from the resolver, whose text is
  // passed on unchanged.
  rig.dispatcher->services().resolve_resource = [](std::string_view) {
    return std::expected<fs::path, std::string>(std::unexpected(std::string("no resources")));
  };
  EXPECT_EQ(rig.answer("open_licenses"), std::unexpected(std::string("no resources")));

  EXPECT_EQ(rig.answer("open_backup_folder"), std::unexpected(std::string("No backup yet.")));
  const fs::path backup = rig.folder.root() / "backup";
  // A configured folder that is not on disk gets the same answer as no configured folder at all.
  ASSERT_TRUE(update_settings([&](Settings& s) { s.backup_dir = backup; }));
  EXPECT_EQ(rig.answer("open_backup_folder"), std::unexpected(std::string("No backup yet.")));
  fs::create_directories(backup);
  EXPECT_EQ(rig.answer("open_backup_folder"), "null");

  // Only the two calls that answered null may have launched something; the refused ones leave no
  // entry. Paths are compared in canonical form, since a symbolic link above the rig's folder
  // would make the plain joined path differ.
  const auto taken = rig.launcher->taken();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].first, platform::SystemProgram::Notepad);
  EXPECT_EQ(taken[0].second, fs::canonical(app / "licenses" / "licenses.txt"));
  EXPECT_EQ(taken[1].first, platform::SystemProgram::Explorer);
  EXPECT_EQ(taken[1].second, fs::canonical(backup));
}

TEST(AppCommands, AutostartMatchesExactly) {
  CommandRig rig;
  const std::string line = R"("C:\Program Files\VESKO DUO\vesko.exe" --minimized)";
  EXPECT_EQ(rig.answer("autostart_get"), "false");
  // Three values that must not count as on: another program's path, the right path in different
  // letter case, and a value that is not text.
  rig.run_key.values["VESKO DUO"] = shell::RegText{R"("D:\Other\vesko.exe" --minimized)"};
  EXPECT_EQ(rig.answer("autostart_get"), "false");
  rig.run_key.values["VESKO DUO"] =
      shell::RegText{R"("c:\program files\VESKO DUO\vesko.exe" --minimized)"};
  EXPECT_EQ(rig.answer("autostart_get"), "false");
  rig.run_key.values["VESKO DUO"] = shell::RegOther{4};
  EXPECT_EQ(rig.answer("autostart_get"), "false");
  // A neighbouring value under the same key, which has to survive both switching on and switching
  // off.
  rig.run_key.values["Other"] = shell::RegText{"keep"};

  EXPECT_EQ(rig.answer("autostart_set", R"({"on": true})"), "null");
  EXPECT_EQ(std::get<shell::RegText>(rig.run_key.values["VESKO DUO"]).text, line);
  EXPECT_EQ(rig.answer("autostart_get"), "true");
  EXPECT_EQ(rig.answer("autostart_set", R"({"on": false})"), "null");
  EXPECT_EQ(rig.answer("autostart_get"), "false");
  // Switching off when the value is already gone succeeds.
  EXPECT_EQ(rig.answer("autostart_set", R"({"on": false})"), "null");
  EXPECT_EQ(std::get<shell::RegText>(rig.run_key.values["Other"]).text, "keep");

  // Without a program path there is no command line to store, so switching on fails. Switching off
  // does not need the path: the calls below get the registry's error instead of this one.
  rig.exe.reset();
  EXPECT_EQ(rig.answer("autostart_set", R"({"on": true})"),
            std::unexpected(std::string("program path unknown")));
  rig.run_key_error = 5;
  EXPECT_EQ(rig.answer("autostart_get"), "false");
  // A key that cannot be opened: the system's text for the code on Windows, the code elsewhere.
#ifdef _WIN32
  const std::string denied = base::OsError::from_windows(5).text();
#else
  const std::string denied = "registry error (os error 5)";
#endif
  EXPECT_EQ(rig.answer("autostart_set", R"({"on": false})"), std::unexpected(denied));
  // The key is opened with the create flag even when switching off.
  EXPECT_EQ(rig.opened_with_create.back(), true);
  rig.run_key_error = 0;
  // The key opens again but removing the value fails. Unlike an absent value, this failure is
  // reported.
  rig.run_key.fail_remove = 5;
  EXPECT_EQ(rig.answer("autostart_set", R"({"on": false})"), std::unexpected(denied));
}

TEST(AppCommands, LightsOffKeepsTheOtherSettings) {
  CommandRig rig;
  ASSERT_TRUE(update_settings([](Settings& s) { s.backup_dir = "/b"; }));
  // Taken after backup_dir is set, so a write that put the other settings back to their defaults
  // would show up in the final comparison.
  const Settings before = load_settings();
  EXPECT_EQ(rig.answer("lights_off_get"), "false");
  EXPECT_EQ(rig.answer("lights_off_set", R"({"on": true})"), "null");
  EXPECT_EQ(rig.answer("lights_off_get"), "true");
  Settings after = load_settings();
  EXPECT_TRUE(after.lights_off);
  // With the one changed field put back, comparing the whole struct covers every field its
  // equality looks at.
  after.lights_off = false;
  EXPECT_EQ(after, before);
}

#ifdef _WIN32
// The real per-user Run key (under wine: the prefix's registry).
TEST(AppCommands, AutostartRoundTripsOnTheRunKey) {
  CommandRig rig;
  auto& s = rig.dispatcher->services();
  // Replaces the rig's fake key and program path with the real ones, so this test writes to the
  // current user's registry. It ends switched off, so it leaves no autostart entry behind.
  s.open_run_key = [](bool create) { return shell::open_run_key(create); };
  s.executable_path = [] { return shell::executable_path(); };
  EXPECT_EQ(rig.answer("autostart_set", R"({"on": true})"), "null");
  EXPECT_EQ(rig.answer("autostart_get"), "true");
  EXPECT_EQ(rig.answer("autostart_set", R"({"on": false})"), "null");
  EXPECT_EQ(rig.answer("autostart_get"), "false");
  EXPECT_EQ(rig.answer("autostart_set", R"({"on": false})"), "null");
}
#endif

}  // namespace
}  // namespace quorvel::studio::commands
