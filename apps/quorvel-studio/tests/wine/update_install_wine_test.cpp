// The updater's Windows side under wine, against the stand-in program (started by
// run-with-stand-in.sh): the feed and the download over WinHTTP, the minisign check of a file
// signed by the real tool, and the start of our small test installer through CreateProcessW,
// which records the arguments it got.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <windows.h>

#include "quorvel/base/files.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/base/testing/temp_folder.hpp"
#include "quorvel/studio/shell/updater.hpp"
#include "trusted_authority.hpp"

namespace quorvel::studio::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string b64(std::string_view bytes) {
  static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(abc[(v >> s) & 63]);
  }
  if (bytes.size() - i == 1) {
    const std::uint32_t v = at(i) << 16;
    out += {abc[(v >> 18) & 63], abc[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += {abc[(v >> 18) & 63], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
  }
  return out;
}

class UpdateWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(url.empty()) << "run through run-with-stand-in.sh";
    ASSERT_TRUE(authority.added());
    http.user_agent = "VESKO-DUO/1.0.4";
    http.connect_limit = 5000ms;
    http.total_limit = 20000ms;
  }

  // Hands the stand-in a file to serve, over its control route.
  void post(const std::string& path, std::string body) {
    platform::HttpRequest r;
    r.method = "POST";
    r.url = url + path;
    r.body = std::move(body);
    auto answer = platform::http_read(http, r, 4096);
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_EQ(answer->head.status, 200) << path;
  }
  void offer(const fs::path& file, const fs::path& signature) {
    post("/stand-in/update/files/setup.exe", read(file));
    post("/stand-in/update/feed", R"({"version":"1.0.5","platforms":{"windows-x86_64":{"url":")" +
                                      url + R"(/update/files/setup.exe","signature":")" +
                                      b64(read(signature)) + R"("}}})");
  }
  Updater updater() {
    UpdaterPlatform p = system_updater_platform(http);
    p.work_parent = work;
    p.exit_process = [this](int) { steps.push_back("exit"); };
    UpdaterBuilder b(UpdaterSettings{url + "/update/latest.json", b64(read(QUORVEL_UPDATE_KEY))},
                     Version{1, 0, 4}, std::move(p));
    b.header("x-vesko-bucket", "46");
    b.on_before_exit([this] { steps.push_back("hook"); });
    b.on_start_failed([this] { steps.push_back("workers again"); });
    auto built = b.build();
    EXPECT_TRUE(built) << built.error().text;
    return std::move(*built);
  }

  const std::string url = env("QUORVEL_CLOUD_URL");
  const testing::TrustedAuthority authority{env("QUORVEL_CLOUD_CA")};
  platform::HttpOptions http;
  const quorvel::base::testing::TempFolder folder{"quorvel-update-wine-test"};
  const fs::path work = folder.path();
  std::vector<std::string> steps;
};

TEST_F(UpdateWindows, InstallsTheSignedInstaller) {
  offer(QUORVEL_UPDATE_INSTALLER, QUORVEL_UPDATE_INSTALLER ".minisig");
  const Updater u = updater();
  auto release = u.check();
  ASSERT_TRUE(release) << release.error();
  ASSERT_TRUE(release->has_value());
  EXPECT_EQ((*release)->version, "1.0.5");
  std::uint64_t received = 0;
  auto file = u.download(**release, [&](std::size_t n, std::optional<std::uint64_t> total) {
    received += n;
    EXPECT_EQ(total, read(QUORVEL_UPDATE_INSTALLER).size());
  });
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, read(QUORVEL_UPDATE_INSTALLER));
  EXPECT_EQ(received, file->size());

  ASSERT_TRUE(u.install(*file));
  EXPECT_EQ(steps, (std::vector<std::string>{"hook", "exit"}));
  // The installer got exactly our switch; it lies in a private folder under a random name.
  fs::path installed;
  for (const auto& e : fs::recursive_directory_iterator(work))
    if (e.path().extension() == ".exe") installed = e.path();
  ASSERT_FALSE(installed.empty());
  EXPECT_EQ(installed.parent_path().parent_path(), work);
  EXPECT_TRUE(base::path_to_utf8_lossy(installed.parent_path().filename()).starts_with("update-"));
  const fs::path args = fs::path(installed).concat(".args");
  for (int i = 0; i < 400 && !fs::exists(args); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(args));
  EXPECT_EQ(read(args), base::path_to_utf8_lossy(installed) + "\n/passive\n");
}

// A signed file with a program's header that Windows cannot start (our stand-in of an installer
// that fails to start): the command fails with the system's text, the workers run again and the
// process goes on.
TEST_F(UpdateWindows, AnInstallerThatDoesNotStartLeavesTheProgramRunning) {
  offer(QUORVEL_UPDATE_FIXTURES "/setup.exe", QUORVEL_UPDATE_FIXTURES "/setup.exe.minisig");
  const Updater u = updater();
  auto release = u.check();
  ASSERT_TRUE(release && release->has_value());
  auto file = u.download(**release, [](std::size_t, std::optional<std::uint64_t>) {});
  ASSERT_TRUE(file) << file.error();
  auto installed = u.install(*file);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), base::OsError::from_windows(ERROR_BAD_EXE_FORMAT).text());
  EXPECT_EQ(steps, (std::vector<std::string>{"hook", "workers again"}));
  // Nothing of the attempt is left.
  EXPECT_TRUE(fs::is_empty(work));
}

TEST_F(UpdateWindows, RefusesBeforeTheHook) {
  // Signed for another version than the feed's, by the real minisign tool.
  offer(QUORVEL_UPDATE_FIXTURES "/setup.exe", QUORVEL_UPDATE_FIXTURES "/setup.exe.v109.minisig");
  const Updater u = updater();
  auto release = u.check();
  ASSERT_TRUE(release && release->has_value());
  auto file = u.download(**release, [](std::size_t, std::optional<std::uint64_t>) {});
  ASSERT_FALSE(file);
  EXPECT_TRUE(
      file.error().starts_with("The update was signed for version 1.0.9 but the update "
                               "endpoint announced version 1.0.5."))
      << file.error();
  // A file the stand-in does not have: the status and its reason.
  Release missing = **release;
  missing.url = url + "/update/files/missing.exe";
  EXPECT_EQ(u.download(missing, [](std::size_t, std::optional<std::uint64_t>) {}),
            std::unexpected(std::string("`Download request failed with status: 404 Not Found`")));
  EXPECT_TRUE(steps.empty());
}

}  // namespace
}  // namespace quorvel::studio::shell
