// Damaged stored files through the program's real readers and writers: whatever stands where
// settings.json, rack.json, sampler.json, scan-cache.json, the console's state.json, premute.json
// and buttons.json or vesko-applied.json belongs, the program neither aborts nor waits, its
// workers keep running, it reads the defaults, writes a fresh file, and keeps what was there aside
// with one line in the event log.
// GCC 12 warns falsely about the moved-from variant inside the channel's queue.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/base/json.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/base/reply.hpp"
#include "quorvel/studio/cloud/features.hpp"
#include "quorvel/studio/cloud/filters.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/core/event_log.hpp"
#include "quorvel/studio/core/settings.hpp"
#include "quorvel/studio/core/stored_file.hpp"
#include "quorvel/studio/goxlr/console_files.hpp"
#include "quorvel/studio/plugins/plugins.hpp"
#include "quorvel/studio/sampler/config.hpp"
#include "quorvel/studio/sampler/sampler.hpp"
#include "tests/fixtures/core/other_owner.hpp"
#include "tests/fixtures/core/scoped_data_folder.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include "tests/fixtures/goxlr/goxlr_rig.hpp"  // the console worker on the simulated console
#include "tests/session_rig.hpp"               // the session on simulated devices
#endif

namespace quorvel::studio {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_file;
using testing::write_file;

// One kind of damage: what it puts at the file's place, and the text it leaves there (nullopt
// when the entry is no regular file). A link is kept aside when the program starts, before any
// reader; `linked` is then the file it points to, which must stay as it was.
struct Damage {
  const char* name;
  std::function<void(const fs::path&)> make;
  std::optional<std::string> bytes;
  std::optional<fs::path> linked = std::nullopt;
};

#ifndef _WIN32
// The file that the links of the damage rows point to, beside the data folder.
fs::path link_target(const fs::path& stored, const char* name) {
  return stored.parent_path().parent_path().parent_path() / name;
}
#endif

std::vector<Damage> damages(const std::string& truncated, const std::string& wrong_types) {
  auto text = [](std::string bytes) {
    return [bytes](const fs::path& p) { write_file(p, bytes); };
  };
  std::vector<Damage> out = {
      {"folder in place of the file", [](const fs::path& p) { write_file(p / "inside", "x"); },
       std::nullopt},
      {"truncated", text(truncated), truncated},
      {"wrong types", text(wrong_types), wrong_types},
      {"NUL bytes", text(std::string("{\0\0}\0", 5)), std::string("{\0\0}\0", 5)},
      {"invalid UTF-8", text("{\"\xFF\xFE\": 1}"), "{\"\xFF\xFE\": 1}"},
      {"10 MB of [", text(std::string(10u << 20, '[')), std::string(10u << 20, '[')},
  };
#ifndef _WIN32
  // Neither is waited on nor followed.
  out.push_back({"pipe in place of the file",
                 [](const fs::path& p) {
                   fs::create_directories(p.parent_path());
                   ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
                 },
                 std::nullopt});
  out.push_back({"link in place of the file",
                 [](const fs::path& p) {
                   write_file(link_target(p, "elsewhere.json"), "{}");
                   fs::create_symlink(link_target(p, "elsewhere.json"), p);
                 },
                 std::nullopt, fs::path("elsewhere.json")});
  // Another user's file (as root; otherwise the user's own), and a file that only root may read:
  // neither is read nor written through the link.
  out.push_back({"link to a file of another user",
                 [](const fs::path& p) {
                   const fs::path theirs = link_target(p, "theirs.json");
                   write_file(theirs, "{\"theirs\": true}");
                   fs::permissions(theirs, fs::perms::owner_read | fs::perms::owner_write);
                   (void)::chown(theirs.c_str(), testing::other_uid, testing::other_gid);
                   fs::create_symlink(theirs, p);
                 },
                 std::nullopt, fs::path("theirs.json")});
  out.push_back({"link to a root-only file",
                 [](const fs::path& p) {
                   write_file(link_target(p, "shadow"), "root:*:19000:0:99999:7:::\n");
                   fs::permissions(link_target(p, "shadow"), fs::perms::owner_read);
                   fs::create_symlink(link_target(p, "shadow"), p);
                 },
                 std::nullopt, fs::path("shadow")});
  // Root reads any file: there the row still shows a damaged text.
  out.push_back({"unreadable file",
                 [](const fs::path& p) {
                   write_file(p, "{");
                   fs::permissions(p, fs::perms::none);
                 },
                 "{"});
#endif
  return out;
}

// One stored file and the program's own reader and writer of it.
struct Stored {
  const char* name;
  std::string truncated;
  std::string wrong_types;
  // Reads the file as the program does and says whether the defaults came back, and whether the
  // reader saw a damaged file (`damaged`) or none at all.
  std::function<bool(bool damaged)> reads_defaults;
  // Runs the part of the program that writes the file anew.
  std::function<void(testing::ScopedDataFolder&)> rewrite;
  fs::path (*path)();
};

void run_sampler_until_shutdown(testing::ScopedDataFolder& folder) {
  auto [tx, rx] = base::channel<SamplerCmd>();
  SamplerThreadOptions options;
  options.data_dir = folder.data();
  std::thread t([rx = std::move(rx), options]() mutable {
    sampler_thread_main(std::move(rx), std::make_shared<Sampler::Shared>(),
                        std::make_shared<SamplerLights>(0), options);
  });
  auto [reply, answer] = base::make_reply<void>();
  ASSERT_TRUE(tx.send(SamplerCmd{SamplerCmd::Shutdown{std::move(reply)}}));
  t.join();
}

#ifndef _WIN32
// The console worker on the simulated console in `folder`: it connects (reading state.json and
// premute.json), still answers a command, mutes a fader (premute.json), saves its state
// (state.json) and, with `bindings`, saves the button behaviour (buttons.json).
void run_console_worker(testing::ScopedDataFolder& folder, bool bindings) {
  using namespace std::chrono_literals;
  testing::GoXlrRig rig;
  rig.folder.env().set(folder.root());
  rig.data_dir = folder.data();
  rig.start();
  rig.connect();
  EXPECT_EQ(rig.exec(hal::DeviceCommand::SetCoughMute{false}), ExecResult());
  goxlr::sim::press(0, hal::PanelButton::Fader2Mute, true);
  rig.tick(100ms);
  goxlr::sim::press(0, hal::PanelButton::Fader2Mute, false);
  rig.tick(800ms);
  if (bindings) rig.send(GoXlrRequest::SetBindings{hal::default_mute_bindings()});
  rig.shutdown(false);
}
#endif

std::vector<Stored> stored_files() {
  return {
      {"settings.json", R"({"filters_dir": "D:\\x", "vst2_di)", R"({"lights_off": "yes"})",
       [](bool) { return load_settings() == Settings{}; },
       [](testing::ScopedDataFolder&) { ASSERT_TRUE(set_vst2_dir("V")); }, &settings_json_path},
#ifndef _WIN32
      {"rack.json", R"({"slots": [{"path": "C:\\a.vst3", "ci)", R"({"slots": {"a": 1}})",
       [](bool) {
         auto stored = read_stored_text(rack_json_path());
         return stored.state != StoredState::valid || !StudioRack::from_json(stored.text);
       },
       [](testing::ScopedDataFolder& folder) {
         // The session thread's start reads the rack and writes it back at once.
         testing::SessionRig rig;
         rig.folder.env().set(folder.root());
         rig.start();
         rig.sync();
       },
       &rack_json_path},
#endif
      {"sampler.json", R"({"output": "Out", "volume_db": -6)", R"({"volume_db": "loud"})",
       [](bool damaged) {
         StoredState state = StoredState::valid;
         const Config c = load_sampler_config(sampler_config_path(), &state);
         const bool seen = damaged ? state != StoredState::valid && state != StoredState::missing
                                   : state == StoredState::missing;
         return seen && c.volume_db == 0.0f && !c.output;
       },
       &run_sampler_until_shutdown, +[] { return sampler_config_path(); }},
#ifndef _WIN32
      // The console's files: the worker on the simulated console reads them when it connects and
      // keeps running; the next change writes them afresh.
      {"state.json", R"({"serial": "S1", "saved_unix": 1, "sta)",
       R"({"saved_unix": "x", "state": 1})",
       [](bool) {
         auto stored = read_stored_text(state_json_path(app_data_dir()));
         return stored.state != StoredState::valid || !hal::saved_state_from_text(stored.text);
       },
       [](testing::ScopedDataFolder& folder) { run_console_worker(folder, false); },
       +[] { return state_json_path(app_data_dir()); }},
      {"premute.json", R"({"Music": 19)", R"({"Music": "loud"})",
       [](bool) {
         auto stored = read_stored_text(premute_json_path(app_data_dir()));
         return stored.state != StoredState::valid ||
                !base::json::from_text<std::map<std::string, std::uint8_t>>(stored.text);
       },
       [](testing::ScopedDataFolder& folder) { run_console_worker(folder, false); },
       +[] { return premute_json_path(app_data_dir()); }},
      {"buttons.json", R"({"behaviors": {"Fader1Mute": "Tog)", R"({"behaviors": [1]})",
       [](bool) {
         return read_button_bindings(buttons_json_path(app_data_dir())) ==
                hal::default_mute_bindings();
       },
       [](testing::ScopedDataFolder& folder) { run_console_worker(folder, true); },
       +[] { return buttons_json_path(app_data_dir()); }},
#endif
      {"vesko-applied.json", R"({"id": "f1", "vers)", R"({"id": 1, "version": "2"})",
       [](bool) { return !cloud::read_applied_filter(app_data_dir() / "studio"); },
       [](testing::ScopedDataFolder&) {
         cloud::write_applied_filter(app_data_dir() / "studio", Applied{"f1", 2});
       },
       +[] { return app_data_dir() / "studio" / "vesko-applied.json"; }},
      {"scan-cache.json", R"({"reports": {"C:\\a.vst3": {"pa)", R"({"reports": [1, 2]})",
       [](bool damaged) {
         bool seen = false;
         return rack::ScanCache::load(scan_cache_path(), &seen).reports.empty() &&
                seen == damaged && installed_plugins().empty();
       },
       [](testing::ScopedDataFolder&) { ASSERT_TRUE(scan_plugin_library(false)); },
       &scan_cache_path},
  };
}

TEST(StoredFiles, DamagedFilesGiveTheDefaultsAndAreKeptAside) {
  for (const Stored& file : stored_files()) {
    for (const Damage& damage : damages(file.truncated, file.wrong_types)) {
      SCOPED_TRACE(std::string(file.name) + ", " + damage.name);
      testing::ScopedDataFolder folder;
      const fs::path path = file.path();
      fs::create_directories(path.parent_path());
      damage.make(path);
      fs::file_status before = fs::symlink_status(path);
      std::optional<std::string> linked_before;
      if (damage.linked) linked_before = read_file(folder.root() / *damage.linked);

      // The program starts; a link is kept aside at once, anything else when first read.
      ASSERT_TRUE(prepare_data_folder());
      EXPECT_EQ(fs::exists(fs::symlink_status(path)), !damage.linked);
      EXPECT_TRUE(file.reads_defaults(!damage.linked));
      file.rewrite(folder);

      // A fresh file of the program's own is in place, and what stood there before is kept.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
      EXPECT_TRUE(read_stored_text(path).state == StoredState::valid);
      const auto kept = testing::bad_copies(path);
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(fs::symlink_status(kept[0]).type(), before.type());
      if (damage.bytes) {
        fs::permissions(kept[0], fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_TRUE(read_file(kept[0]) == *damage.bytes);
      }
      if (damage.linked) {
        EXPECT_EQ(fs::read_symlink(kept[0]), folder.root() / *damage.linked);
        EXPECT_EQ(read_file(folder.root() / *damage.linked), *linked_before);
      }
      // One line in the event log says so.
      const std::string log = read_file(event_log_path());
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
      EXPECT_THAT(log,
                  HasSubstr(std::string(" ") + file.name + " could not be read; it was kept as " +
                            base::path_to_utf8_lossy(kept[0].filename()) + "\n"));
    }
  }
}

// The next free stamped name: the stamps are tried in order from the first, each once, until one
// is taken, `tries` in all; an error ends the search at once.
TEST(StoredFiles, TheNextFreeStampIsTakenInOrder) {
  struct Row {
    const char* name;
    std::uint64_t free_from;  // stamps below it are taken
    std::optional<std::uint64_t> fails_at;
    std::expected<std::optional<std::uint64_t>, std::string> result;
    std::vector<std::uint64_t> tried;
  };
  const std::vector<Row> rows = {
      {"free at once", 40, std::nullopt, 40, {40}},
      {"two taken", 42, std::nullopt, 42, {40, 41, 42}},
      {"the last try", 43, std::nullopt, 43, {40, 41, 42, 43}},
      {"all taken", 44, std::nullopt, std::nullopt, {40, 41, 42, 43}},
      {"an error", 44, 41, std::unexpected(std::string("41 failed")), {40, 41}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::uint64_t> tried;
    auto taken =
        take_free_stamp(40, 4, [&](std::uint64_t stamp) -> std::expected<bool, std::string> {
          tried.push_back(stamp);
          if (stamp == r.fails_at) return std::unexpected(std::to_string(stamp) + " failed");
          return stamp >= r.free_from;
        });
    EXPECT_EQ(taken, r.result);
    EXPECT_EQ(tried, r.tried);
  }
}

// A candidate that could not be used goes aside under one name, over an earlier bad copy, and
// stops being a candidate; a file that is not there stays an error.
TEST(StoredFiles, ABadCandidateIsSetAsideUnderOneName) {
  testing::ScopedDataFolder folder;
  const fs::path snapshot = folder.root() / "rack-before-vesko-000000000001.json";
  write_file(snapshot, "first");
  auto first = set_bad_candidate_aside(snapshot);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, folder.root() / "rack-before-vesko-000000000001.json.bad");
  EXPECT_FALSE(fs::exists(snapshot));
  write_file(snapshot, "second");
  auto second = set_bad_candidate_aside(snapshot);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read_file(*second), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.root()), fs::directory_iterator()), 1);
  EXPECT_FALSE(set_bad_candidate_aside(snapshot).has_value());
}

}  // namespace
}  // namespace quorvel::studio
