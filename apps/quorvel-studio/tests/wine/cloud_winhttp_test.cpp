// The Windows seams of the cloud client under wine: the firmware-table call, and WinHTTP against
// the stand-in program (started by run-with-stand-in.sh), whose test authority is trusted.
#include <gtest/gtest.h>

#include <cstdlib>

#include "trusted_authority.hpp"

#include "quorvel/base/base64.hpp"
#include "quorvel/base/files.hpp"
#include "quorvel/base/testing/temp_folder.hpp"
#include "quorvel/studio/cloud/device_id.hpp"
#include "quorvel/studio/cloud/features.hpp"
#include "quorvel/studio/cloud/plugin_downloads.hpp"
#include "quorvel/studio/testing/cloud_client.hpp"

namespace quorvel::studio::cloud {
namespace {

using namespace std::chrono_literals;

// Checks the device id's form, how the client turns bad answers into error codes, and which
// plug-in downloads end up on disk. The two network tests take the server's address, key and
// certificate path from environment variables, and trust the authority for the length of the test
// before their first request. Each then walks a table of rows, comparing a whole std::expected at
// once, so that success and error text are checked alike.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  // A std::string must not be built from null, so an unset variable reads as empty and the ASSERT
  // on the address can report it.
  return v ? v : "";
}

TEST(CloudWindows, FirmwareCall) {
  auto id = device_id();
  // Both outcomes pass, since a machine need not give a board serial; what is fixed is the form of
  // each.
  if (id) {
    EXPECT_EQ(id->size(), 64u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  } else {
    EXPECT_EQ(id.error(), "no_board_serial");
  }
  // Compares the error too, so a client made without an id must carry the same reason.
  EXPECT_EQ(CloudClient::make().device_id, id);
}

TEST(CloudWindows, WinHttpRows) {
  const std::string url = env("QUORVEL_CLOUD_URL");
  ASSERT_FALSE(url.empty()) << "run through run-with-stand-in.sh";
  const testing::TrustedAuthority authority(env("QUORVEL_CLOUD_CA"));
  ASSERT_TRUE(authority.added());
  const CloudClient c =
      testing::make_cloud_client({url, env("QUORVEL_CLOUD_KEY"), {}, 5000ms, 20000ms});
  auto news = fetch_news(c);
  ASSERT_TRUE(news) << news.error();
  ASSERT_EQ(news->size(), 1u);
  EXPECT_EQ((*news)[0].id, "n1");

  const auto offline = std::unexpected(std::string("offline"));
  struct Row {
    const char* path;
    std::expected<bool, std::string> answer;  // true: an answer was given
  };
  // The last two rows are a pair around the size limit: an answer at the cap is accepted, one over
  // it is "bad_answer" and not "offline".
  const Row rows[] = {
      {"/fault/error_code", std::unexpected(std::string("not_found"))},
      {"/fault/error_number", offline},
      {"/fault/html", offline},
      {"/fault/empty", offline},
      {"/fault/broken", offline},
      // Not followed: the body's error text, not the answer at the new address.
      {"/fault/redirect", std::unexpected(std::string("not_found"))},
      {"/fault/at_cap", true},
      {"/fault/over_cap", std::unexpected(std::string("bad_answer"))},
  };
  for (const Row& r : rows) {
    auto got = c.request(r.path, std::nullopt);
    // Drops the answer's content and keeps only that there was one, so it can be compared with the
    // row.
    const std::expected<bool, std::string> seen =
        got ? std::expected<bool, std::string>(true) : std::unexpected(got.error());
    EXPECT_EQ(seen, r.answer) << r.path;
  }
  // A certificate of an authority nobody trusts is refused.
  const CloudClient rogue = testing::make_cloud_client(
      {env("QUORVEL_CLOUD_UNTRUSTED_URL"), env("QUORVEL_CLOUD_KEY"), {}, 5000ms, 20000ms});
  EXPECT_EQ(rogue.request("/v1/news", std::nullopt), offline);
}

// Plug-in downloads over WinHTTP: the stand-in's "/case/<name>" lists and files, signed by the
// real minisign tool (the build's fixture folder, QUORVEL_MINISIGN_DIR as wine sees it).
TEST(CloudWindows, PluginDownloadRows) {
  const std::string url = env("QUORVEL_CLOUD_URL");
  ASSERT_FALSE(url.empty()) << "run through run-with-stand-in.sh";
  const testing::TrustedAuthority authority(env("QUORVEL_CLOUD_CA"));
  ASSERT_TRUE(authority.added());
  const std::filesystem::path minisign = QUORVEL_MINISIGN_DIR;
  std::ifstream key_file(minisign / "a.pub", std::ios::binary);
  const std::string key((std::istreambuf_iterator<char>(key_file)),
                        std::istreambuf_iterator<char>());
  // A missing key file reads as empty and does not throw, so it is caught here and not as a
  // puzzling "bad_plugin" in the rows.
  ASSERT_FALSE(key.empty());
  // The plug-in folders, made afresh for each case below a private folder of this run.
  const quorvel::base::testing::TempFolder folder("quorvel-downloads");
  const std::filesystem::path root = folder / "plugins";

  PluginDownloads setup;
  setup.known_plugin_digests = "{}";
  // The whole text of the key file is encoded, not just its key line.
  setup.update_public_key = base::base64_encode(key);
  setup.vst3_folder = root / "VST3";
  setup.vst2_folder = root / "VST2";
  setup.prepare_plugin_folders = [&]() -> std::expected<void, OsError> {
    if (auto made = create_folders(setup.vst3_folder); !made) return made;
    return create_folders(setup.vst2_folder);
  };
  std::vector<std::string> events;
  // Captures `events` by reference, so the vector has to outlive the calls made with `setup`.
  setup.append_event_log = [&](std::string_view text) { events.emplace_back(text); };
  setup.rename = [](const std::filesystem::path& from, const std::filesystem::path& to) {
    return base::os::replace_file(from, to);
  };

  const auto fails = [](const char* text) {
    return std::expected<std::uint64_t, std::string>(std::unexpected(std::string(text)));
  };
  struct Row {
    const char* name;
    std::expected<std::uint64_t, std::string> result;
    const char* installed;  // the file in place afterwards, or null
  };
  // A result of 1 counts the plug-in installed. The file's kind decides its folder: the "dll" case
  // lands under VST2, the "good" one under VST3.
  const Row rows[] = {
      {"good", 1u, "VST3/Plugin.vst3"},
      {"dll", 1u, "VST2/Plugin.DLL"},
      {"other-name", fails("bad_plugin"), nullptr},
      {"legacy", fails("bad_plugin"), nullptr},
      {"other-key", fails("bad_plugin"), nullptr},
      {"one-more", fails("bad_answer"), nullptr},
      {"one-fewer", fails("bad_plugin"), nullptr},
      {"redirect", fails("offline"), nullptr},
      {"reserved", fails("bad_answer"), nullptr},
      {"traversal", fails("bad_answer"), nullptr},
  };
  for (const Row& row : rows) {
    std::error_code ec;
    // Without this a plug-in from an earlier row would count as already in place and change the
    // result.
    std::filesystem::remove_all(root, ec);
    events.clear();
    const CloudClient c = testing::make_cloud_client(
        {url + "/case/" + row.name, env("QUORVEL_CLOUD_KEY"), {}, 5000ms, 20000ms});
    // Each case has its own base address, so the client's usual paths lead to that case's list and
    // files.
    EXPECT_EQ(download_plugins(c, setup), row.result) << row.name;
    // Counts whatever lies in both folders, so a refused download that left a partial file behind
    // fails the row. With `ec`, a folder that was never made counts as empty and does not throw.
    std::size_t files = 0;
    for (const char* kind : {"VST3", "VST2"})
      for (const auto& e : std::filesystem::directory_iterator(root / kind, ec)) {
        (void)e;
        ++files;
      }
    EXPECT_EQ(files, row.installed ? 1u : 0u) << row.name;
    if (row.installed) {
      EXPECT_TRUE(std::filesystem::exists(root / row.installed)) << row.name;
      // One install writes one entry to the event log.
      EXPECT_EQ(events.size(), 1u) << row.name;
    }
  }
  // Already in place: skipped.
  const CloudClient good = testing::make_cloud_client(
      {url + "/case/good", env("QUORVEL_CLOUD_KEY"), {}, 5000ms, 20000ms});
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  // The first run has to install, or the 0 below would prove nothing about skipping.
  ASSERT_EQ(download_plugins(good, setup), 1u);
  EXPECT_EQ(download_plugins(good, setup), 0u);
}

}  // namespace
}  // namespace quorvel::studio::cloud
