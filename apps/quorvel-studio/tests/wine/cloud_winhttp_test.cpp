// The Windows seams of the cloud client under wine: the firmware-table call, and WinHTTP against
// the stand-in program (started by run-with-stand-in.sh), whose test authority is trusted.
#include <gtest/gtest.h>

#include <cstdlib>

#include "trusted_authority.hpp"

#include "quorvel/studio/cloud/device_id.hpp"
#include "quorvel/studio/cloud/features.hpp"
#include "quorvel/studio/testing/cloud_client.hpp"

namespace quorvel::studio::cloud {
namespace {

using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

TEST(CloudWindows, FirmwareCall) {
  auto id = device_id();
  if (id) {
    EXPECT_EQ(id->size(), 64u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  } else {
    EXPECT_EQ(id.error(), "no_board_serial");
  }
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
    const std::expected<bool, std::string> seen =
        got ? std::expected<bool, std::string>(true) : std::unexpected(got.error());
    EXPECT_EQ(seen, r.answer) << r.path;
  }
  // A certificate of an authority nobody trusts is refused.
  const CloudClient rogue = testing::make_cloud_client(
      {env("QUORVEL_CLOUD_UNTRUSTED_URL"), env("QUORVEL_CLOUD_KEY"), {}, 5000ms, 20000ms});
  EXPECT_EQ(rogue.request("/v1/news", std::nullopt), offline);
}

}  // namespace
}  // namespace quorvel::studio::cloud
