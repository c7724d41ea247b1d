// The update commands against the stand-in's feed: the check's answers, the roll-out header, the
// download's progress events, the signature and format checks before the exit hook, and the order
// of a good install. The release files are signed by the real minisign tool at build time.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quorvel/base/path_text.hpp"
#include "quorvel/os/firmware_sim.hpp"
#include "quorvel/studio/cloud/device_id.hpp"
#include "quorvel/studio/commands/update_commands.hpp"
#include "quorvel/studio/testing/cloud_client.hpp"
#include "quorvel/tools/cloud_stand_in.hpp"
#include "records_fixture.hpp"
#include "stand_in_rig.hpp"

namespace quorvel::studio::commands {
namespace {

using testing::CommandRig;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers are compared as whole texts, so key order and the explicit nulls are part of what is
// checked. This one is expected when the updater has no settings.
constexpr std::string_view unset_answer =
    R"({"configured":false,"available":false,"version":null,"notes":null,"date":null})";
// Expected when the feed was read but offers nothing above the running version, be it equal, older
// or a pre-release of it.
constexpr std::string_view none_answer =
    R"({"configured":true,"available":false,"version":null,"notes":null,"date":null})";

// Reads a key, signature or release file as raw bytes. The checks on sizes and signatures depend
// on these bytes staying unchanged.
std::string fixture(const std::string& name) {
  return testing::read_file(testing::minisign_dir() / name);
}
// The settings' key and the feed's signature are the base64 of a whole minisign file, comment
// lines included, not only of its key or signature line.
std::string b64(std::string_view bytes) {
  return tools::CloudStandIn::encode(bytes, tools::Alphabet::standard, true);
}

// Records every step that leaves the updater, in order.
struct Steps {
  // Guards the list, so a callback may add a step from another thread than the one that calls
  // take().
  std::mutex mutex;
  std::vector<std::string> list;
  void add(std::string s) {
    std::lock_guard lock(mutex);
    list.push_back(std::move(s));
  }
  // Hands out the steps and leaves the list empty, so each comparison covers only what happened
  // since the previous take().
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(list, {});
  }
};

// Stands in for the system's launcher: nothing is run, but the command and the bytes of the
// installer file are kept for the test to compare. A test can also make the start fail, to see how
// the updater recovers.
class RecordingInstallerLauncher final : public shell::InstallerLauncher {
 public:
  explicit RecordingInstallerLauncher(Steps& steps) : steps_(steps) {}
  // Records first and fails afterwards, so a refused start still leaves its command, its bytes and
  // a "launch" step behind.
  std::expected<void, std::string> start(const shell::InstallerCommand& command) override {
    commands.push_back(command);
    // For an MSI the program is msiexec and the package is its second argument, after "/i"; an EXE
    // is itself the program. at() throws if the package argument is absent.
    const fs::path file =
        command.kind == shell::InstallerKind::Msi ? command.arguments.at(1) : command.program;
    // The file has to be read during the call, because after a failed start the updater empties
    // its work folder.
    started_bytes = testing::read_file(file);
    steps_.add("launch");
    if (!fail_with.empty()) return std::unexpected(fail_with);
    return {};
  }
  // Grows with every start until a test clears it, while started_bytes holds only the latest file.
  std::vector<shell::InstallerCommand> commands;
  std::string started_bytes;
  // Empty means the start succeeds; any other text is returned as the launcher's error.
  std::string fail_with;

 private:
  // The fixture declares its steps before the launcher, so the referenced object is built first.
  Steps& steps_;
};

class UpdateCommands : public ::testing::Test {
 protected:
  UpdateCommands() {
    rig.manage_all();
    testing::use_stand_in(rig, stand_in);
    // The starting point of every test is a valid endpoint and key; failure tests then spoil one
    // setting at a time.
    services->settings =
        shell::UpdaterSettings{stand_in.base_url() + "/update/latest.json", b64(fixture("a.pub"))};
    // The version taken as running. Feeds are judged against it: 1.0.5 is newer, while 1.0.4 and
    // 1.0.4-rc.1 are not.
    services->version = shell::Version{1, 0, 4};
    // Keeps each payload as its JSON text, "[bytes so far,total]", with null for an unknown total.
    services->emit = [this](std::string_view event, std::string_view payload) {
      EXPECT_EQ(event, "update-progress");
      events.emplace_back(payload);
    };
    services->shutdown_workers = [this] {
      // The installer is already in its private folder when the workers are stopped.
      steps.add("hook");
      // The scan needs work_parent to exist, as the iterator throws otherwise. It keeps the last
      // regular file it meets, so leftovers of an earlier install could be mistaken for the new
      // one.
      for (const auto& e : fs::recursive_directory_iterator(work_parent)) {
        if (e.is_regular_file()) hooked_file = e.path();
      }
    };
    services->restart = [this] { steps.add("restart"); };
    // Reached when the installer could not be started after the workers had been stopped.
    services->restart_workers = [this] { steps.add("workers again"); };
    services->log_info = [this](std::string_view line) { steps.add("log " + std::string(line)); };
    // The launcher and exchange are looked up when this runs, not when the fixture is built, so a
    // test may replace them later.
    services->platform = [this](const platform::HttpOptions& http) {
      shell::UpdaterPlatform p;
      p.exchange = exchange ? exchange : shell::HttpExchange(platform::http_exchange);
      p.feed_http = http;
      p.download_http = http;
      p.launcher = launcher;
      // Only compared with the recorded command; the recording launcher never runs it.
      p.msiexec = "/system/msiexec.exe";
      p.work_parent = work_parent;
      p.random = crypto::system_random;
      // Returns instead of ending the process, so the updater's code carries on past it. That is
      // why "restart" can follow "exit 0" in the recorded steps.
      p.exit_process = [this](int code) { steps.add("exit " + std::to_string(code)); };
      return p;
    };
    // The dispatcher shares this object with the fixture, so a setting changed through services
    // applies to the next command.
    rig.dispatcher->services().update = services;
  }
  // Puts the simulated firmware table back, so that a test which spoiled the board serial does not
  // affect the ones after it.
  ~UpdateCommands() override { os::sim::reset_firmware_table(); }

  shell::InvokeResult answer(std::string cmd) { return rig.answer(std::move(cmd)); }
  // An expected refusal: commands report failures on the error side of the result, successes as a
  // plain string.
  static shell::InvokeResult text(std::string t) { return std::unexpected(std::move(t)); }

  // A feed offering 1.0.5 as `file`, signed by `signature`.
  void offer(const std::string& file, const std::string& signature,
             tools::UpdateFileOptions options = {}) {
    // The options set the size of the served pieces and whether the body is chunked, which sends
    // no length.
    stand_in.set_update_file(file, fixture(file), options);
    stand_in.set_update_feed(R"({"version":"1.0.5","platforms":{"linux-x86_64":{"url":")" +
                             stand_in.base_url() + "/update/files/" + file + R"(","signature":")" +
                             b64(fixture(signature)) + R"("}}})");
  }
  // Keeps the order of arrival and lets a test count feed requests and file downloads separately.
  std::vector<tools::RecordedRequest> requests_to(std::string_view prefix) {
    std::vector<tools::RecordedRequest> out;
    for (auto& r : stand_in.requests())
      if (r.path.starts_with(prefix)) out.push_back(r);
    return out;
  }
  // Computed from the device id rather than written as a number, so the expected header follows
  // whatever id the test runs with.
  std::string bucket() {
    return std::to_string(rollout_bucket(cloud::CloudClient::make().device_id));
  }

  CommandRig rig;
  tools::CloudStandIn stand_in;
  std::shared_ptr<UpdateServices> services = std::make_shared<UpdateServices>();
  Steps steps;
  std::shared_ptr<RecordingInstallerLauncher> launcher =
      std::make_shared<RecordingInstallerLauncher>(steps);
  // Initialised from the rig's folder, so it must stay declared after rig.
  fs::path work_parent = rig.folder.root() / "updates";
  // Where the installer lay when the workers were stopped; its parent is the private folder whose
  // place and mode are checked.
  fs::path hooked_file;
  std::vector<std::string> events;
  shell::HttpExchange exchange;  // unset: the real HTTPS client
};

// The bucket is the hash's first four bytes modulo 100, hence 46 for the number below.
TEST(RolloutBucket, FromDeviceId) {
  // "release" and 64 zeros hash to c6 f9 64 72…, 3338232946 read big-endian.
  EXPECT_EQ(rollout_bucket(std::string(64, '0')), 46u);
  // Without a device id the answer is the highest bucket, 99.
  EXPECT_EQ(rollout_bucket(std::unexpected(std::string("no_board_serial"))), 99u);
  const std::string id = cloud::device_id().value();
  EXPECT_EQ(rollout_bucket(id), rollout_bucket(cloud::device_id()));
  EXPECT_LT(rollout_bucket(id), 100u);
}

TEST(UpdateDates, DisplayForm) {
  // The hour loses its leading zero, the fraction loses trailing zeros but keeps one digit, and
  // the offset gains seconds: 09:30:00.5000Z becomes 9:30:00.5 +00:00:00. A lower-case z is
  // accepted too.
  const std::pair<const char*, const char*> cases[] = {
      {"2025-03-01T09:30:00Z", "2025-03-01 9:30:00.0 +00:00:00"},
      {"2025-03-01T14:05:07.25+02:00", "2025-03-01 14:05:07.25 +02:00:00"},
      {"2024-02-29T00:00:00.000000000-05:30", "2024-02-29 0:00:00.0 -05:30:00"},
      {"2025-12-31T23:59:59.123456789z", "2025-12-31 23:59:59.123456789 +00:00:00"},
      {"2025-03-01T09:30:00.5000Z", "2025-03-01 9:30:00.5 +00:00:00"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shell::display_date(in), out) << in;
  // Refused are a missing time or offset, 29 February outside a leap year, month 13, hour 24, a
  // fraction of no digits or of ten, and a one-digit offset hour.
  for (const char* bad : {"2025-03-01", "2025-03-01T09:30:00", "2025-02-29T09:30:00Z",
                          "2025-13-01T09:30:00Z", "2025-03-01T24:00:00Z", "2025-03-01T09:30:00.Z",
                          "2025-03-01T09:30:00.1234567890Z", "2025-03-01T09:30:00+2:00"})
    EXPECT_EQ(shell::display_date(bad), std::nullopt) << bad;
}

TEST(UpdateVersions, SemanticOrder) {
  // Only neighbours are compared, so a new entry must go in at its sorted place. The list covers
  // numeric order (beta.2 before beta.11, 1.0.5 before 1.0.10), a pre-release before its release,
  // and a leading "v".
  const char* ascending[] = {"0.9.9",        "1.0.4-alpha",   "1.0.4-alpha.1", "1.0.4-alpha.beta",
                             "1.0.4-beta.2", "1.0.4-beta.11", "1.0.4-rc.1",    "1.0.4",
                             "v1.0.5",       "1.0.10",        "1.1.0",         "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = shell::parse_semver(ascending[i]), b = shell::parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_LT(shell::compare_semver(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(shell::compare_semver(*b, *a), 0);
  }
  // Build metadata does not count in the order, so a rebuild under the same version is not an
  // update.
  EXPECT_EQ(
      shell::compare_semver(*shell::parse_semver("1.0.5+build.7"), *shell::parse_semver("1.0.5")),
      0);
  // Exactly three numbers are required, without leading zeros; a pre-release part may be neither
  // empty nor a number with a leading zero.
  for (const char* bad : {"1.0", "1.0.4.1", "01.0.4", "1.0.x", "1.0.4-", "1.0.4-01", ""})
    EXPECT_EQ(shell::parse_semver(bad), std::nullopt) << bad;
}

// This system's stand-in starts what the command names, by full path, with our arguments, and
// fails with the system's texts for a missing program and for a Windows program.
TEST(UpdateInstallerStandIn, StartsTheCommand) {
  testing::ScopedDataFolder folder;
  // The space in the package name shows that the path arrives as one argument rather than being
  // split.
  const fs::path msiexec = folder.root() / "msiexec", package = folder.root() / "my update.msi";
  // The script writes one argument per line to a ".part" file and renames it when complete. The
  // waiting loop below therefore cannot read a half-written list.
  testing::write_file(
      msiexec, "#!/bin/sh\nprintf '%s\\n' \"$@\" >\"$0.part\" && mv \"$0.part\" \"$0.args\"\n");
  fs::permissions(msiexec, fs::perms::owner_all);
  auto launcher = shell::make_system_installer_launcher();
  ASSERT_TRUE(
      launcher->start(shell::installer_command(shell::InstallerKind::Msi, package, msiexec)));
  const fs::path args = folder.root() / "msiexec.args";
  // start() does not wait for the program to finish, so the test polls for the result, for up to
  // 400 × 25 ms = 10 seconds.
  for (int i = 0; i < 400 && !fs::exists(args); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(testing::read_file(args), "/i\n" + base::path_to_utf8_lossy(package) + "\n/passive\n");

  EXPECT_EQ(launcher->start(shell::installer_command(shell::InstallerKind::Msi, package,
                                                     folder.root() / "missing")),
            std::unexpected(base::OsError::from_errno(ENOENT).text()));
  const fs::path program = folder.root() / "update.exe";
  testing::write_file(program, fixture("setup.exe"));
  // With the execute bit set, the failure comes from the file's format (ENOEXEC) and not from its
  // permissions.
  fs::permissions(program, fs::perms::owner_all);
  EXPECT_EQ(launcher->start(shell::installer_command(shell::InstallerKind::Exe, program, {})),
            std::unexpected(base::OsError::from_errno(ENOEXEC).text()));
}

TEST_F(UpdateCommands, NotConfiguredMakesNoRequest) {
  // With no settings the check still succeeds with an answer, whereas the install is an error.
  services->settings.reset();
  EXPECT_EQ(answer("update_check"), std::string(unset_answer));
  EXPECT_EQ(answer("update_install"), text("online updates are not set up in this build"));
  EXPECT_TRUE(stand_in.requests().empty());
}

TEST_F(UpdateCommands, CheckAnswers) {
  const std::string url = stand_in.base_url() + "/update/files/setup.exe";
  // The signature is a dummy: the check reports a version without verifying it, which is left to
  // the install. The text lacks the feed's closing brace, which each case adds.
  const std::string entry =
      R"("platforms":{"linux-x86_64":{"url":")" + url + R"(","signature":"c2ln"}})";
  const std::pair<std::string, shell::InvokeResult> cases[] = {
      {R"({"version":"1.0.4",)" + entry + "}", std::string(none_answer)},
      {R"({"version":"1.0.3","notes":"old",)" + entry + "}", std::string(none_answer)},
      {R"({"version":"1.0.4-rc.1",)" + entry + "}", std::string(none_answer)},
      {R"({"version":"v1.0.5","notes":"Fixes \"x\"","pub_date":"2025-03-01T09:30:00Z",)" + entry +
           "}",
       std::string(R"({"configured":true,"available":true,"version":"1.0.5",)"
                   R"("notes":"Fixes \"x\"","date":"2025-03-01 9:30:00.0 +00:00:00"})")},
      {R"({"version":"1.0.5","notes":null,)" + entry + "}",
       std::string(R"({"configured":true,"available":true,"version":"1.0.5",)"
                   R"("notes":null,"date":null})")},
      // The top-level form.
      {R"({"version":"2.0.0","pub_date":"2025-03-01T14:05:07.25+02:00","url":")" + url +
           R"(","signature":"c2ln"})",
       std::string(R"({"configured":true,"available":true,"version":"2.0.0",)"
                   R"("notes":null,"date":"2025-03-01 14:05:07.25 +02:00:00"})")},
      {R"({"version":"1.0.5","platforms":{"windows-x86_64":{"url":"x","signature":"y"}}})",
       text("the platform `linux-x86_64` was not found in the response `platforms` object")},
      {R"({"version":"1.0.5"})", text("Could not fetch a valid release JSON from the remote")},
      {R"({"version":"1.0","url":"x","signature":"y"})",
       text("Could not fetch a valid release JSON from the remote")},
      {R"({"version":"1.0.5","pub_date":"yesterday",)" + entry + "}",
       text("Could not fetch a valid release JSON from the remote")},
      {"[]", text("Could not fetch a valid release JSON from the remote")},
  };
  for (const auto& [feed, expected] : cases) {
    // The feed changes between calls on the same fixture, so a check that reused an earlier feed
    // would give the wrong answer.
    stand_in.set_update_feed(feed);
    EXPECT_EQ(answer("update_check"), expected) << feed;
  }
  // Every check asked the feed with the roll-out header and for JSON.
  const auto asked = requests_to("/update/latest.json");
  // One request per case also shows that a rejected feed is not asked for again.
  ASSERT_EQ(asked.size(), std::size(cases));
  for (const auto& r : asked) {
    EXPECT_EQ(r.header("x-vesko-bucket"), bucket());
    EXPECT_EQ(r.header("Accept"), "application/json");
  }
}

TEST_F(UpdateCommands, CheckFailures) {
  // No feed served (404), an insecure feed, a mode or key the updater cannot take, a feed whose
  // certificate nobody trusts (the HTTPS client's text; nothing was asked).
  EXPECT_EQ(answer("update_check"), text("Could not fetch a valid release JSON from the remote"));
  services->settings->endpoint = "http://127.0.0.1:1/update/latest.json";
  EXPECT_EQ(answer("update_check"),
            text("The configured updater endpoint must use a secure protocol like `https`."));
  // Each setting is restored before the next is spoiled; otherwise the earlier failure would hide
  // the one being tested.
  services->settings->endpoint = stand_in.base_url() + "/update/latest.json";
  services->settings->windows_install_mode = "quiet";
  EXPECT_EQ(answer("update_check"), text("unsupported installer mode: quiet"));
  services->settings->windows_install_mode = "passive";
  // Valid base64 around something that is no key, so the refusal comes from reading the key and
  // not from decoding.
  services->settings->pubkey = b64("untrusted comment: x\nnot a key\n");
  EXPECT_EQ(answer("update_check"), text("invalid minisign public key"));
  services->settings->pubkey = b64(fixture("a.pub"));
  services->settings->endpoint = stand_in.untrusted_base_url() + "/update/latest.json";
  // Counted beforehand, so that an unchanged count proves the connection was given up before a
  // request was served.
  const std::size_t asked = stand_in.requests().size();
  auto r = answer("update_check");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(stand_in.requests().size(), asked) << r.error();
}

TEST_F(UpdateCommands, BucketWithoutBoardSerial) {
  // Must come before the command, which then finds no usable serial and falls back to bucket 99.
  testing::junk_board_serial();
  offer("setup.exe", "setup.exe.minisig");
  ASSERT_TRUE(answer("update_install"));
  const auto asked = stand_in.requests();
  ASSERT_EQ(asked.size(), 2u);  // the feed, the file
  for (const auto& r : asked) EXPECT_EQ(r.header("x-vesko-bucket"), "99") << r.path;
}

TEST_F(UpdateCommands, GoodInstallInOrder) {
  for (const std::string file : {"setup.exe", "setup.msi"}) {
    SCOPED_TRACE(file);
    // A good install leaves its private folder behind, so the first round's file must go before
    // the hook searches for the second's.
    fs::remove_all(work_parent);
    // Pieces of 1000 bytes make the 4096-byte file arrive in several parts, giving the progress
    // check more than one event to follow.
    offer(file, file + ".minisig", {1000, false});
    stand_in.clear_requests();
    events.clear();
    launcher->commands.clear();
    EXPECT_EQ(answer("update_install"), std::string("null"));
    // Verification comes before the hook, so a bad download never stops the workers, and the hook
    // comes before the launch.
    EXPECT_EQ(steps.take(), (std::vector<std::string>{"log update: downloading 1.0.5",
                                                      "log update: downloaded and verified", "hook",
                                                      "launch", "exit 0", "restart"}));
    // The verified bytes, in a private folder of their own, started by full path with our
    // arguments.
    const std::string bytes = fixture(file);
    EXPECT_EQ(launcher->started_bytes, bytes);
    ASSERT_EQ(launcher->commands.size(), 1u);
    const auto& c = launcher->commands[0];
    // The file lies exactly two levels down: work_parent, then a folder for this install, then the
    // installer.
    EXPECT_EQ(hooked_file.parent_path().parent_path(), work_parent);
    struct stat st {};
    ASSERT_EQ(::stat(hooked_file.parent_path().c_str(), &st), 0);
    // The mask drops the file-type bits; what remains must give access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    if (file == "setup.msi") {
      EXPECT_EQ(c, (shell::InstallerCommand{shell::InstallerKind::Msi,
                                            "/system/msiexec.exe",
                                            {"/i", hooked_file, "/passive"}}));
    } else {
      EXPECT_EQ(c, (shell::InstallerCommand{shell::InstallerKind::Exe, hooked_file, {"/passive"}}));
    }
    // The events count up to the size; the download asked with the header.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "[4096,4096]");
    std::uint64_t last = 0;
    for (const std::string& e : events) {
      // Skips the bracket, and stoull stops at the comma: "[1000,4096]" gives 1000.
      const std::uint64_t n = std::stoull(e.substr(1));
      // Strictly rising from zero, so an event that reports no new bytes fails as well.
      EXPECT_GT(n, last) << e;
      EXPECT_EQ(e.substr(e.find(',')), ",4096]");
      last = n;
    }
    const auto got = requests_to("/update/files/");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header("x-vesko-bucket"), bucket());
    EXPECT_EQ(got[0].header("Accept"), "application/octet-stream");
  }
}

TEST_F(UpdateCommands, ProgressEvents) {
  // Chunked, without a length: null totals. One piece: one event.
  offer("setup.exe", "setup.exe.minisig", {512, true});
  ASSERT_TRUE(answer("update_install"));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "[4096,null]");
  for (const std::string& e : events) EXPECT_TRUE(e.ends_with(",null]")) << e;
  events.clear();
  // The piece size exceeds the file, so the whole body comes at once.
  offer("setup.exe", "setup.exe.minisig", {65536, false});
  ASSERT_TRUE(answer("update_install"));
  EXPECT_EQ(events, std::vector<std::string>{"[4096,4096]"});

  // Exactly one event per piece the network delivers, a length that is not a number as null.
  const std::string file = fixture("setup.exe");
  for (const char* length : {"4096", "40x96", ""}) {
    events.clear();
    // Only the file's download is faked; the feed still goes through the real client. The lambda
    // refers to this round's length, so each round must install its own.
    exchange = [&](const platform::HttpOptions& o, const platform::HttpRequest& r,
                   const platform::HttpHandler& h)
        -> std::expected<platform::HttpHead, platform::HttpError> {
      if (!r.url.ends_with("setup.exe")) return platform::http_exchange(o, r, h);
      platform::HttpHead head{200, "OK", {}};
      // The empty length stands for a response without the header, not for a header with an empty
      // value.
      if (*length) head.headers.push_back({"content-length", length});
      EXPECT_TRUE(h.on_head(head));
      const auto* p = reinterpret_cast<const std::uint8_t*>(file.data());
      // Offset and size of each piece: 1 + 1000 + 3095 = 4096 bytes, so the running counts are 1,
      // 1001 and 4096.
      for (auto [at, n] : {std::pair{0, 1}, {1, 1000}, {1001, 3095}})
        EXPECT_TRUE(h.on_piece({p + at, static_cast<std::size_t>(n)}));
      return head;
    };
    ASSERT_TRUE(answer("update_install"));
    // "40x96" must give null; reading only its leading digits would report a total of 40.
    const std::string total = std::string_view(length) == "4096" ? "4096" : "null";
    EXPECT_EQ(events, (std::vector<std::string>{"[1," + total + "]", "[1001," + total + "]",
                                                "[4096," + total + "]"}))
        << length;
  }
}

TEST_F(UpdateCommands, FailuresBeforeTheHook) {
  const std::string mismatch =
      "The update was signed for version 1.0.9 but the update endpoint announced version 1.0.5. "
      "The endpoint response may have been tampered with to force installing a different "
      "release.";
  struct Case {
    // Only the start of the error is compared, so a case may leave out the rest of a longer
    // message.
    std::string file, signature, expected_start;
  };
  // Each row breaks one condition: the signed version differs or is missing, the key is another,
  // the signature belongs to another file, or its form is the legacy one. The last row is properly
  // signed but is no installer.
  const Case cases[] = {
      {"setup.exe", "setup.exe.v109.minisig", mismatch},
      {"setup.exe", "setup.exe.noversion.minisig", "The signature does not state the version"},
      {"setup.exe", "setup.exe.other-key.minisig",
       "The signature was created with a different key than the one provided"},
      {"setup.exe", "setup.msi.minisig", "The signature verification failed"},
      {"setup.exe", "payload.legacy.minisig", "legacy minisign signatures are not accepted"},
      {"notes.txt", "notes.txt.minisig", "invalid updater binary format"},
  };
  for (const Case& c : cases) {
    offer(c.file, c.signature);
    auto r = answer("update_install");
    ASSERT_FALSE(r) << c.signature;
    EXPECT_TRUE(r.error().starts_with(c.expected_start)) << r.error();
    std::vector<std::string> expected{"log update: downloading 1.0.5"};
    // The format is checked after the signature, so the text file gets as far as the "verified"
    // log line before it is refused.
    if (c.file == "notes.txt") expected.push_back("log update: downloaded and verified");
    EXPECT_EQ(steps.take(), expected) << c.signature;
  }
  // A file the feed names that is not there; a signature that is not base64; an insecure address.
  offer("setup.exe", "setup.exe.minisig");
  const std::string good_sig = b64(fixture("setup.exe.minisig"));
  const std::pair<std::string, std::string> feeds[] = {
      {stand_in.base_url() + "/update/files/missing.exe", good_sig},
      {stand_in.base_url() + "/update/files/setup.exe", "!!not base64!!"},
      {"http://127.0.0.1:1/update/files/setup.exe", good_sig},
  };
  // Matched to the feeds above by index, so both lists must be kept in the same order.
  const std::string texts[] = {
      "`Download request failed with status: 404 Not Found`",
      "The signature could not be decoded as base64; it must be the content of the release's "
      "signature file",
      "the update's download address must use a secure protocol like `https`",
  };
  for (std::size_t i = 0; i < std::size(feeds); ++i) {
    stand_in.set_update_feed(R"({"version":"1.0.5","url":")" + feeds[i].first +
                             R"(","signature":")" + feeds[i].second + R"("})");
    EXPECT_EQ(answer("update_install"), text(texts[i]));
    // The download line is logged before the address is examined, so it appears even for the
    // insecure one.
    EXPECT_EQ(steps.take(), std::vector<std::string>{"log update: downloading 1.0.5"});
  }
  EXPECT_TRUE(launcher->commands.empty());
  // The work folder may never have been created, or may exist, but nothing may be left in it.
  EXPECT_FALSE(fs::exists(work_parent) && !fs::is_empty(work_parent));

  // Nothing newer: nothing downloaded.
  stand_in.clear_requests();
  // The same version as the running one; its signature is unusable, but the install stops before
  // that matters.
  stand_in.set_update_feed(R"({"version":"1.0.4","url":")" + feeds[0].first +
                           R"(","signature":"x"})");
  EXPECT_EQ(answer("update_install"), text("no newer version is available"));
  EXPECT_TRUE(requests_to("/update/files/").empty());
  EXPECT_TRUE(steps.take().empty());
}

TEST_F(UpdateCommands, InstallerThatCannotStart) {
  offer("setup.exe", "setup.exe.minisig");
  launcher->fail_with = "The system cannot find the file specified.";
  // The launcher's text reaches the caller unchanged.
  EXPECT_EQ(answer("update_install"), text("The system cannot find the file specified."));
  // The workers were stopped and run again; the process was not ended.
  EXPECT_EQ(steps.take(), (std::vector<std::string>{"log update: downloading 1.0.5",
                                                    "log update: downloaded and verified", "hook",
                                                    "launch", "workers again"}));
  // The private folder and its installer are removed after the failed start, while the parent
  // folder stays.
  EXPECT_TRUE(fs::is_empty(work_parent));
  // A second call counts from zero again.
  events.clear();
  launcher->fail_with.clear();
  ASSERT_TRUE(answer("update_install"));
  // A count carried over from the first call would show 8192 here instead of 4096.
  EXPECT_EQ(events, std::vector<std::string>{"[4096,4096]"});
}

}  // namespace
}  // namespace quorvel::studio::commands
#endif
