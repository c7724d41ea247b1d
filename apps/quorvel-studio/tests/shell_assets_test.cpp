// The embedded page: every stored file decompresses to the file as served, lookups are exact,
// the script hashes have their form, and a damaged stream is refused.
#include "quorvel/base/base64.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/studio/shell/context.hpp"

#include <gtest/gtest.h>

#include "records_fixture.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace quorvel::studio::shell {
namespace {

// Checks the files embedded in the program, their script hashes and the updater settings that go
// into the application context. Files are looked up in the embedded record and unpacked by
// served_bytes(), which returns either the bytes or an error text. The results are compared with
// the recorded sizes and, except on Windows, with the page folder on disk. The counts of files and
// hashes are fixed numbers, so adding or removing a page file or script means changing them here.
TEST(ShellAssets, TwentyEightFilesEachDecompressingToItsServedSize) {
  const AssetRecord& a = embedded_assets();
  ASSERT_EQ(a.files.size(), 28u);
  for (const Asset& f : a.files) {
    auto bytes = served_bytes(f);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(bytes->size(), f.size) << f.path;
    EXPECT_TRUE(f.path.starts_with("/")) << f.path;
  }
  EXPECT_TRUE(std::is_sorted(a.files.begin(), a.files.end(),
                             [](const Asset& x, const Asset& y) { return x.path < y.path; }));
}

#ifndef _WIN32
// The page folder as the build put it together: ui/ as written, our drawings and the fonts.
TEST(ShellAssets, TheServedBytesAreThePageFolderByteForByte) {
  const std::filesystem::path dir = testing::page_dir();
  std::set<std::string> on_disk;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file())
      on_disk.insert("/" + base::path_to_utf8_lossy(std::filesystem::relative(e.path(), dir)));
  }
  // Both sets are collected in full and compared at the end, so a file missing from the program is
  // caught as well as one that is no longer in the folder.
  std::set<std::string> embedded;
  for (const Asset& f : embedded_assets().files) {
    embedded.emplace(f.path);
    // The leading slash is cut off because joining a folder with an absolute path would drop the
    // folder.
    std::ifstream in(dir / std::string(f.path.substr(1)), std::ios::binary);
    const std::vector<std::uint8_t> want((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
    auto got = served_bytes(f);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(*got == want) << f.path;
    EXPECT_NE(f.stored.size(), 0u) << f.path;
  }
  EXPECT_EQ(embedded, on_disk);
  // Two scripts keep their CR LF line ends as written.
  for (const char* crlf : {"/devices.js", "/lockbox.js"}) {
    auto b = served_bytes(*embedded_assets().find(crlf));
    ASSERT_TRUE(b);
    const std::string text(b->begin(), b->end());
    EXPECT_NE(text.find("\r\n"), std::string::npos) << crlf;
  }
}
#endif

TEST(ShellAssets, OnlyAnExactPathFindsAFile) {
  const AssetRecord& a = embedded_assets();
  for (const char* p : {"/index.html", "/style.css", "/devices.js", "/logo.png", "/asio.png"})
    EXPECT_NE(a.find(p), nullptr) << p;
  // Nothing is normalised before the lookup: case, a doubled or trailing slash and a missing
  // leading slash each make a different path, and a folder is not a file.
  for (const char* p : {"", "/", "index.html", "/INDEX.html", "/index.html/", "/index.htm",
                        "//index.html", "/fonts", "/fonts/", "/missing.js", "/ui/index.html"})
    EXPECT_EQ(a.find(p), nullptr) << p;
}

TEST(ShellAssets, ScriptHashesHaveTheirFormAndOrder) {
  const AssetRecord& a = embedded_assets();
  ASSERT_EQ(a.script_hashes.size(), 19u);
  EXPECT_TRUE(std::is_sorted(a.script_hashes.begin(), a.script_hashes.end()));
  for (const std::string& h : a.script_hashes) {
    // The 32 bytes of a SHA-256 make 44 base64 characters ending in one "=". With the 8 characters
    // of 'sha256- in front, its opening quote included, and the closing quote behind, that is 8 +
    // 44 + 1 = 53.
    EXPECT_EQ(h.size(), 53u) << h;
    EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("='")) << h;
  }
  // One hash per script: no two scripts share a text.
  EXPECT_EQ(std::set<std::string>(a.script_hashes.begin(), a.script_hashes.end()).size(), 19u);
  // The index page has an entry, but with no hashes in it, so it adds nothing of its own to the
  // served policy.
  ASSERT_EQ(a.inline_hashes.size(), 1u);
  EXPECT_TRUE(a.inline_hashes.at("/index.html").empty());
}

TEST(ShellAssets, ADamagedStreamIsRefused) {
  const Asset* index = embedded_assets().find("/index.html");
  ASSERT_NE(index, nullptr);
  struct Case {
    const char* what;
    Asset asset;
  };
  // The two rows with a wrong size keep the stream whole, so they show that the unpacked length
  // must match the recorded one exactly, in both directions. The other two damage the stream and
  // keep the true size.
  const Case cases[] = {
      {"cut short", {index->path, index->stored.first(index->stored.size() / 2), index->size}},
      {"says it is longer", {index->path, index->stored, index->size + 1}},
      {"says it is shorter", {index->path, index->stored, index->size - 1}},
      {"empty stream", {index->path, {}, index->size}},
  };
  for (const Case& c : cases) {
    auto r = served_bytes(c.asset);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), "embedded file /index.html is damaged") << c.what;
  }
}

TEST(ShellAssets, UpdaterSettingsComeOnlyFromAFeedAndAKeyTogether) {
  // A minisign public-key file: a comment line and base64 of "Ed" + key id + 32 key bytes.
  const std::string key_line = "RWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const std::string file = "untrusted comment: minisign public key 0\n" + key_line + "\n";
  // The setting holds the whole key file in base64, comment line included, so the key itself is
  // encoded twice.
  const std::string pubkey = base::base64_encode(file);
  const std::string feed = "https://updates.quorvel.test/update/latest.json";
  // Neither value given is a success with no settings inside, not an error. The outer result has
  // to be checked before the optional in it.
  auto none = updater_settings({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto ok = updater_settings({feed, pubkey});
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ((*ok)->endpoint, feed);
  EXPECT_TRUE((*ok)->require_signed_version);
  EXPECT_EQ((*ok)->windows_install_mode, "passive");
  struct Bad {
    std::string endpoint, pubkey, text;
  };
  // The rows cover each half without the other, a feed that is not https, a feed with the wrong
  // path, and a key that does not have the minisign form. The address errors repeat the refused
  // address.
  const Bad bad[] = {
      {feed, "", "the updater needs both its feed address and its key"},
      {"", pubkey, "the updater needs both its feed address and its key"},
      {"http://updates.quorvel.test/update/latest.json", pubkey,
       "the update feed is not an https address of /update/latest.json: "
       "http://updates.quorvel.test/update/latest.json"},
      {"https://updates.quorvel.test/latest.json", pubkey,
       "the update feed is not an https address of /update/latest.json: "
       "https://updates.quorvel.test/latest.json"},
      {feed, "bm90IGEga2V5", "the update key is not a minisign public key"},
  };
  for (const Bad& b : bad) {
    auto r = updater_settings({b.endpoint, b.pubkey});
    ASSERT_FALSE(r) << b.endpoint << " " << b.pubkey;
    EXPECT_EQ(r.error(), b.text);
  }
  // The program's own context: a build without update options has none.
  auto c = build_app_context(embedded_assets());
  // Built without update options, so the updater part must be empty while the rest of the context
  // is there.
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->updater.has_value());
  EXPECT_EQ(c->package_name, "quorvel-studio");
  EXPECT_EQ(c->bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                       "icons/128x128@2x.png", "icons/icon.ico"}));
  // A feed without its key fails the whole context, so the program cannot start with half an
  // updater setup.
  auto bad_ctx = build_app_context(embedded_assets(), {feed, ""});
  ASSERT_FALSE(bad_ctx);
}

}  // namespace
}  // namespace quorvel::studio::shell
