// The query and utility commands: status, device lists on the simulated devices, ASIO channel
// pairs, event-log lines from the page, the folder setters and openers.
#include <gtest/gtest.h>

#include "commands_rig.hpp"
#include "quorvel/base/path_text.hpp"
#ifndef _WIN32
#include "quorvel/base/json.hpp"
#include "quorvel/engine/sim_devices.hpp"
#endif
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/core/event_log.hpp"
#include "quorvel/studio/session/graph_build.hpp"

namespace quorvel::studio::commands {
namespace {

using testing::CommandRig;
namespace fs = std::filesystem;

#ifndef _WIN32
// Fields not set here keep the defaults of SimEndpoint, so a test spells out just the id, name and
// direction it depends on.
engine::sim::SimEndpoint endpoint(std::string id, std::string name, engine::Direction d) {
  engine::sim::SimEndpoint e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.direction = d;
  return e;
}

#endif

// The result carries its own surrounding quotes, which is why callers splice it straight after a
// JSON key. Escaping matters for Windows paths, whose backslashes would otherwise break the
// request text.
std::string json_text(std::string_view s) {
  std::string out;
  base::json::append_escaped(out, s);
  return out;
}

TEST(QueryCommands, StatusCopiesTheSnapshot) {
  CommandRig rig;
  rig.manage_all();
  rig.session_shared->status.running = true;
  rig.session_shared->status.gain_db = 4.5f;
  auto r = rig.answer("status");
  ASSERT_TRUE(r);
  // Comparing with the session's own serialised status covers every field at once. The text search
  // that follows proves the values set above really arrived, since two default snapshots would
  // also be equal.
  EXPECT_EQ(*r, *base::json::to_compact(rig.session->status()));
  EXPECT_NE(r->find("\"running\":true"), std::string::npos) << *r;
}

#ifndef _WIN32
// The simulated device set (the Windows build lists the real endpoints).
TEST(QueryCommands, DevicesInByteOrderWithDuplicates) {
  CommandRig rig;
  // Names sort by byte value, so capitals come before small letters: B (0x42), Microphone (0x4D),
  // a (0x61), b (0x62). The two Microphone entries differ only by id, and both must stay in the
  // list.
  engine::sim::reset(engine::sim::DeviceSet{{endpoint("{c1}", "b", engine::Direction::Capture),
                             endpoint("{c2}", "Microphone", engine::Direction::Capture),
                             endpoint("{c3}", "B", engine::Direction::Capture),
                             endpoint("{c4}", "Microphone", engine::Direction::Capture),
                             endpoint("{c5}", "a", engine::Direction::Capture),
                             endpoint("{r1}", "Speakers", engine::Direction::Render)}});
  EXPECT_EQ(rig.answer("devices"),
            R"({"inputs":["B","Microphone","Microphone","a","b"],"outputs":["Speakers"]})");
  engine::sim::reset(engine::sim::DeviceSet{{endpoint("{c1}", "Mic", engine::Direction::Capture)}});
  // A direction without endpoints still gives its key with an empty array, so the page can read
  // both lists unconditionally.
  EXPECT_EQ(rig.answer("devices", "[]"), R"({"inputs":["Mic"],"outputs":[]})");
  engine::sim::reset();
  // Replacing the service makes enumeration itself fail. The code does not fit a positive int32,
  // hence the cast to a negative value; the expected text shows it printed back as unsigned hex.
  rig.dispatcher->services().list_endpoints = [] {
    return std::expected<std::vector<engine::EndpointInfo>, engine::EngineError>(
        std::unexpected(engine::EngineError::os({static_cast<std::int32_t>(0x80004005), ""})));
  };
  EXPECT_EQ(rig.answer("devices"), std::unexpected(std::string("WASAPI: 0x80004005")));
}

#endif

TEST(QueryCommands, AsioChannel) {
  CommandRig rig;
  const std::string c = " (TC-HELICON GoXLR)";
  // Each name is asked twice: capture_answer is the expected reply for "output": false,
  // render_answer the one for "output": true.
  struct Case {
    std::string name;
    bool capture_answer;
    bool render_answer;
  };
  // Sample is the one name here valid in both directions. The last four rows must fail both ways:
  // no device suffix, wrong letter case, a suffix with no channel before it, and a trailing space,
  // so matching is exact.
  const Case cases[] = {
      {"Chat Mic" + c, true, false},        {"Stream Mix 1" + c, true, false},
      {"Sample" + c, true, true},           {"Game" + c, false, true},
      {"System" + c, false, true},          {"Game", false, false},
      {"game" + c, false, false},           {c, false, false},
      {"Chat Mic" + c + " ", false, false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(
        rig.answer("asio_channel", R"({"name": )" + json_text(k.name) + R"(, "output": false})"),
        k.capture_answer ? "true" : "false")
        << k.name;
    EXPECT_EQ(
        rig.answer("asio_channel", R"({"name": )" + json_text(k.name) + R"(, "output": true})"),
        k.render_answer ? "true" : "false")
        << k.name;
  }
  EXPECT_EQ(goxlr_asio_pair("Sample" + c, true),
            (std::pair<std::string, std::string>{"Sample Source Mix L", "Sample Source Mix R"}));
}

TEST(QueryCommands, LogEventTakesThreeHundredCharactersOnOneLine) {
  CommandRig rig;
  std::string e400, e300;
  // Each step appends one character that takes two bytes in UTF-8, so a limit counted in bytes
  // would give a different result from one counted in characters.
  for (int i = 0; i < 400; ++i) e400 += "\xC3\xA9";
  for (int i = 0; i < 300; ++i) e300 += "\xC3\xA9";
  EXPECT_EQ(rig.answer("log_event", R"({"line": ")" + e400 + R"("})"), "null");
  EXPECT_EQ(rig.answer("log_event", R"({"line": ""})"), "null");
  ASSERT_EQ(rig.events.size(), 2u);
  EXPECT_EQ(rig.events[0], "ui: " + e300);
  // 300 characters of two bytes make 600 bytes, plus 4 for the "ui: " prefix. A cut at 300 bytes
  // would leave only 304.
  EXPECT_EQ(rig.events[0].size(), 4u + 600u);
  EXPECT_EQ(rig.events[1], "ui: ");

  // Through the real event log a line break in the page's text cannot start a line of its own.
  rig.dispatcher->services().append_event_log = [](std::string_view t) { append_event_log(t); };
  // In the raw string, \n is a JSON escape, so the parser turns it into a real line break before
  // the command sees the text.
  EXPECT_EQ(rig.answer("log_event", R"({"line": "x\n1700000000.000 audio started: forged"})"),
            "null");
  const std::string log = testing::read_file(event_log_path());
  // The single line break is the one ending the entry; the page's own break must appear as a
  // backslash and an n. The two earlier events went to rig.events and add nothing to this file.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("ui: x\\n1700000000.000 audio started: forged"), std::string::npos) << log;
}

TEST(QueryCommands, FolderSettersTakeOnlyExistingAbsoluteFolders) {
  CommandRig rig;
  const fs::path chosen = rig.folder.root() / "My Plugins";
  fs::create_directories(chosen / "sub");
  testing::write_file(rig.folder.root() / "a-file", "x");
  // Non-default values are stored first, so that a setter which rewrote the settings from scratch
  // would be noticed in the comparisons below.
  ASSERT_TRUE(update_settings([](Settings& s) {
    s.backup_dir = "/backups";
    s.lights_off = true;
  }));
  const Settings before = load_settings();
  const std::string refused[] = {base::path_to_utf8_lossy(rig.folder.root() / "missing"),
                                 "relative/folder",
                                 base::path_to_utf8_lossy(rig.folder.root() / "a-file")};
  for (const std::string& p : refused) {
    for (const char* cmd : {"set_filters_folder", "set_vst2_folder"}) {
      EXPECT_EQ(rig.answer(cmd, R"({"path": )" + json_text(p) + "}"),
                std::unexpected(p + " is not an existing folder"))
          << cmd;
    }
  }
  // Six refused calls, three paths through two commands, must leave the stored settings exactly as
  // they were.
  EXPECT_EQ(load_settings(), before);

  // Stored canonical; the other settings stay.
  const fs::path roundabout = chosen / "sub" / ".." / ".";
  // The path sub/../. leads back to the chosen folder, so storing it unresolved would fail the
  // canonical comparison below. The sub folder was created because resolving the path needs it on
  // disk.
  EXPECT_EQ(rig.answer("set_filters_folder",
                       R"({"path": )" + json_text(base::path_to_utf8_lossy(roundabout)) + "}"),
            "null");
  EXPECT_EQ(rig.answer("set_vst2_folder",
                       R"({"path": )" + json_text(base::path_to_utf8_lossy(chosen)) + "}"),
            "null");
  Settings after = load_settings();
  EXPECT_EQ(after.filters_dir, fs::canonical(chosen));
  EXPECT_EQ(after.vst2_dir, fs::canonical(chosen));
  EXPECT_EQ(after.backup_dir, before.backup_dir);
  EXPECT_TRUE(after.lights_off);

  // An empty text goes back to the default folder.
  EXPECT_EQ(rig.answer("set_filters_folder", R"({"path": ""})"), "null");
  // The setting is cleared rather than stored as an empty path, and that is what lets
  // filters_folder() fall back to the default.
  EXPECT_EQ(load_settings().filters_dir, std::nullopt);
  EXPECT_EQ(filters_folder(), default_plugin_folder(false));
}

TEST(QueryCommands, OpeningThePluginFolders) {
  CommandRig rig;
  const fs::path vst3 = rig.folder.root() / "VST3";
  const fs::path vst2 = rig.folder.root() / "VST2";
  // The two openers differ: this one refuses a missing folder and neither creates it nor calls the
  // launcher, while open_filters_folder creates its folder first.
  EXPECT_EQ(rig.answer("open_vst2_folder"),
            std::unexpected(base::path_to_utf8_lossy(vst2) + " does not exist"));
  EXPECT_FALSE(fs::exists(vst2));
  EXPECT_TRUE(rig.launcher->taken().empty());

  EXPECT_EQ(rig.answer("open_filters_folder"), "null");
  EXPECT_TRUE(fs::is_directory(vst3));
  fs::create_directories(vst2);
  EXPECT_EQ(rig.answer("open_vst2_folder"), "null");
  const auto taken = rig.launcher->taken();
  // Two entries for three calls so far, because the refused one never reached the launcher.
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].first, platform::SystemProgram::Explorer);
  EXPECT_EQ(taken[0].second, fs::canonical(vst3));
  EXPECT_EQ(taken[1].second, fs::canonical(vst2));
  EXPECT_TRUE(taken[0].second.is_absolute());

  rig.launcher->fail_with = "The system cannot find the file specified. (os error 2)";
  EXPECT_EQ(
      rig.answer("open_filters_folder"),
      std::unexpected(std::string("The system cannot find the file specified. (os error 2)")));

  // A folder that cannot be made: its path and the system's text.
  testing::write_file(rig.folder.root() / "blocker", "x");
  // A regular file stands where a parent folder is needed, so creation fails whatever rights the
  // test runs with.
  ASSERT_TRUE(update_settings(
      [&](Settings& s) { s.filters_dir = rig.folder.root() / "blocker" / "VST3"; }));
  auto r = rig.answer("open_filters_folder");
  ASSERT_FALSE(r);
  // Only the prefix is compared because the system's text varies by platform. The leading path
  // also tells this failure from the launcher error set above.
  EXPECT_TRUE(r.error().starts_with(
      base::path_to_utf8_lossy(rig.folder.root() / "blocker" / "VST3") + ": "))
      << r.error();
}

TEST(Launcher, QuotesOneArgumentForTheWindowsParser) {
  const std::pair<std::wstring, std::wstring> cases[] = {
      {LR"(C:\Program Files\VST3)", LR"("C:\Program Files\VST3")"},
      {LR"(C:\Trailing\)", LR"("C:\Trailing\\")"},
      {LR"(a"b)", LR"("a\"b")"},
      {LR"(a\"b)", LR"("a\\\"b")"},
      {L"", LR"("")"},
      {LR"(x & calc.exe)", LR"("x & calc.exe")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(platform::quote_windows_argument(in), out);
}

TEST(Launcher, ResourceResolverStaysInsideItsFolder) {
  auto resolve = platform::folder_resource_resolver("/opt/vesko");
  EXPECT_EQ(resolve("licenses/licenses.txt"), fs::path("/opt/vesko/licenses/licenses.txt"));
  // One case climbs out at once, one is absolute, one enters a real-looking subfolder and then
  // climbs above the root (it reduces to ../x), and one is empty. Checking only the start of the
  // text would miss the third.
  for (const char* bad : {"../etc/passwd", "/etc/passwd", "licenses/../../x", ""}) {
    auto r = resolve(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(),
              "resource path " + std::string(bad) + " is not inside the resource folder");
  }
}

#ifndef _WIN32
TEST(Launcher, StandInStartsTheConfiguredProgramWithOneArgument) {
  testing::ScopedDataFolder folder;
  const fs::path out = folder.root() / "args.txt";
  const fs::path script = folder.root() / "record.sh";
  // The script writes its argument count and then each argument, every item followed by a bar,
  // into a file named after itself plus .out. An argument split at spaces would show as a count
  // above 1.
  testing::write_file(script, "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > \"$0.out\"\n");
  fs::permissions(script, fs::perms::owner_all);
  auto launcher = platform::make_stand_in_launcher(
      platform::StandInPrograms{{{platform::SystemProgram::Explorer, script}}});
  ASSERT_TRUE(
      launcher->start(platform::SystemProgram::Explorer, "/a folder/with \"quotes\"; rm -rf x"));
  const fs::path written = fs::path(script).concat(".out");
  // The program runs on its own after start returns, so the test polls for up to 5 seconds (500
  // times 10 ms). It waits for content, not existence, because the shell creates the file before
  // printf fills it.
  for (int i = 0; i < 500 && testing::read_file(written).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(testing::read_file(written), "1|/a folder/with \"quotes\"; rm -rf x|");
  // Notepad has no configured program, so the start must fail with error 2, the system's code for
  // a file that is not found.
  auto missing = launcher->start(platform::SystemProgram::Notepad, "/x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("os error 2"), std::string::npos) << missing.error();
}
#endif

}  // namespace
}  // namespace quorvel::studio::commands
