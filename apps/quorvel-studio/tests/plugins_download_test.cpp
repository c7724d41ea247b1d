// Plug-in downloads against the loopback stand-in, with files signed by the real minisign tool:
// the list's and the entries' rules, the skip of files already in place, the size and digest
// checks, the trust through the digest table or a signature naming the file, and the swap.
#ifndef _WIN32
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/core/scoped_data_folder.hpp"
#include "quorvel/base/base64.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/studio/cloud/plugin_downloads.hpp"
#include "quorvel/studio/testing/cloud_client.hpp"
#include "quorvel/tools/cloud_stand_in.hpp"
#include "records_fixture.hpp"

namespace quorvel::studio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::minisign_dir;
using testing::read_file;
using testing::write_file;

// Reads bytes from the folder of real minisign output. A body and its signature must come from the
// same set there, since changing one byte of a body would make its stored signature stop matching.
std::string fixture(const std::string& name) {
  return read_file(minisign_dir() / name);
}
// Key and signature files are text of several lines. Base64 puts each on one line, so it can stand
// inside a JSON string without escaping.
std::string b64(const std::string& bytes) {
  return base::base64_encode(bytes);
}

// One list entry as the service writes it.
std::string entry(std::string_view id, std::string_view name, const std::string& body,
                  std::int64_t size_delta = 0, std::string sha = "", std::string signature = "") {
  // An empty `sha` means the true digest of `body`, so a row that needs a wrong digest passes one
  // explicitly. An empty digest field cannot be written through this helper.
  if (sha.empty()) sha = sha256_hex(body);
  // Only the stated size moves with `size_delta`: for a body of 100 bytes, -1 states 99 while 100
  // are still served. Texts go in unescaped, so a name or signature holding a quote or backslash
  // would break the JSON.
  return fmt::format(R"({{"id":"{}","name":"{}","size":{},"sha256":"{}","signature":"{}"}})", id,
                     name, static_cast<std::int64_t>(body.size()) + size_delta, sha, signature);
}

// Joins a loopback server, a temporary folder and the settings of one download. A test sets the
// list and the files on the server, calls run(), then compares the returned count or error text
// with the folders, the logged events and the requests the server saw.
class PluginDownloadsTest : public ::testing::Test {
 protected:
  PluginDownloadsTest() {
    // With an empty digest table only a signature can vouch for a file, so a test that wants trust
    // by digest has to fill the table itself.
    setup.known_plugin_digests = "{}";
    setup.update_public_key = b64(fixture("a.pub"));
    setup.vst3_folder = folder.root() / "app" / "VST3";
    setup.vst2_folder = folder.root() / "app" / "VST2";
    // Reads the folder paths when called, not when set. The folders do not exist at the start of a
    // test, and EdgeCases deletes them before each row, so this step has to be able to make them
    // again.
    setup.prepare_plugin_folders = [this]() -> std::expected<void, OsError> {
      for (const fs::path& f : {setup.vst3_folder, setup.vst2_folder})
        if (auto made = create_folders(f); !made) return made;
      return {};
    };
    // The text arrives as a view, so it is copied into `events`, which outlives the call.
    setup.append_event_log = [this](std::string_view text) { events.emplace_back(text); };
    // The real replacement of a file, passed in as a function so that FailedSwapPutsTheOldFileBack
    // can make one particular rename fail.
    setup.rename = [](const fs::path& from, const fs::path& to) {
      return base::os::replace_file(from, to);
    };
  }

  cloud::CloudClient client() const {
    return testing::make_cloud_client(
        {stand_in.base_url(), stand_in.public_key_text(), stand_in.ca_file(), 2000ms, 5000ms});
  }
  // `items` is spliced in as raw JSON, which lets a row send null or an object where an array
  // belongs. The unknown key "extra" is in every list, so each successful run also shows that
  // unknown keys are accepted.
  void list(const std::string& items) {
    stand_in.set_signed_payload("GET /v1/plugins",
                                R"({"kind":"plugins","extra":1,"items":)" + items + "}");
  }
  std::expected<std::uint64_t, std::string> run() { return download_plugins(client(), setup); }
  // Whether the file of `id` was asked for.
  bool fetched(const std::string& id) const {
    // Looks only at requests since the last clear_requests(), so a test that reuses an id must
    // clear them first.
    for (const auto& r : stand_in.requests())
      if (r.path == "/v1/plugins/" + id) return true;
    return false;
  }
  std::vector<std::string> folder_names(const fs::path& dir) const {
    std::vector<std::string> out;
    // With an error code a missing folder gives an empty list instead of an exception. Rows
    // refused before any folder is made rely on that.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
    // Directory order is unspecified; sorting makes the result comparable with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::ScopedDataFolder folder;
  tools::CloudStandIn stand_in;
  PluginDownloads setup;
  std::vector<std::string> events;
  // `body` and `sig` belong together: the signature covers exactly these bytes and names
  // Plugin.vst3.
  const std::string body = fixture("Plugin.vst3");
  const std::string sig = b64(fixture("Plugin.vst3.minisig"));

  // An answer of the download list, and what the download makes of it.
  struct EdgeRow {
    std::string label;
    std::string items;
    // The number of files installed, or the exact error text of the refusal.
    std::expected<std::uint64_t, std::string> result;
    bool file_asked;  // whether the file of "p1" was asked for
    std::string digests = "{}";
    tools::Fault fault = tools::Fault::none;
    std::string served;  // the file's bytes; the good body when empty
  };
  // Faults of the list and of the names in it.
  std::vector<EdgeRow> listing_edge_rows() const;
  // Sizes, digests, signatures and the file's own download.
  std::vector<EdgeRow> file_edge_rows() const;
};

// One folder is taken through several states in turn, and each stage needs the files the stage
// before it left, so the stages cannot be reordered.
TEST_F(PluginDownloadsTest, InstallsSignedFilesByKind) {
  const std::string dll = fixture("Plugin.DLL");
  // The second name ends in upper-case ".DLL" and still lands in the VST2 folder: the kind follows
  // the extension, whatever its case.
  list("[" + entry("p1", "Plugin.vst3", body, 0, "", sig) + "," +
       entry("p2", "Plugin.DLL", dll, 0, "", b64(fixture("Plugin.DLL.minisig"))) + "]");
  stand_in.set_file("GET /v1/plugins/p1", body);
  stand_in.set_file("GET /v1/plugins/p2", dll);
  EXPECT_EQ(run(), 2u);
  EXPECT_EQ(read_file(setup.vst3_folder / "Plugin.vst3"), body);
  EXPECT_EQ(read_file(setup.vst2_folder / "Plugin.DLL"), dll);
  // Comparing the whole folder also shows that no ".new" or ".old" file stays behind after a swap.
  EXPECT_EQ(folder_names(setup.vst3_folder), std::vector<std::string>{"Plugin.vst3"});
  EXPECT_EQ(events, (std::vector<std::string>{"filter file from the server: Plugin.vst3",
                                              "filter file from the server: Plugin.DLL"}));
  // Request 0 is the list itself, so the first file's request is at index 1.
  const auto file_request = stand_in.requests().at(1);
  EXPECT_EQ(file_request.path, "/v1/plugins/p1");
  EXPECT_EQ(file_request.header("User-Agent"), "VESKO-DUO/1.0.4");

  // Present with the right length and digest: skipped, neither logged nor counted, even under an
  // id that would be refused.
  events.clear();
  // Without this the earlier three requests would be counted in the check that the list alone was
  // asked for.
  stand_in.clear_requests();
  list("[" + entry("bad/id", "Plugin.vst3", body, 0, "", sig) + "]");
  EXPECT_EQ(run(), 0u);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(stand_in.requests().size(), 1u);

  // The same length with another digest: downloaded again and replaced.
  write_file(setup.vst3_folder / "Plugin.vst3", std::string(body.size(), 'x'));
  // The file must now be fetched, so the entry needs an acceptable id again; "bad/id" passed only
  // because nothing had to be downloaded.
  list("[" + entry("p1", "Plugin.vst3", body, 0, "", sig) + "]");
  EXPECT_EQ(run(), 1u);
  EXPECT_EQ(read_file(setup.vst3_folder / "Plugin.vst3"), body);
  EXPECT_EQ(folder_names(setup.vst3_folder), std::vector<std::string>{"Plugin.vst3"});

  EXPECT_EQ(download_plugins(client(), setup), 0u);
  // An empty list is a success with a count of 0, not a bad answer.
  list("[]");
  events.clear();
  EXPECT_EQ(run(), 0u);
  EXPECT_TRUE(events.empty());
}

// A list of one entry.
std::string one(std::string e) {
  return "[" + e + "]";
}
// An expected refusal with this text.
std::unexpected<std::string> bad(const char* t) {
  return std::unexpected(std::string(t));
}

// Every refused row here expects no request for the file, so the list and its names are judged
// before anything is fetched. Device names are refused in either case, with a further suffix
// ("Com1.x.dll") and with a space before the point ("LPT9 .vst3"). The accepted rows built with
// entry() carry no signature and so bring a digest table.
std::vector<PluginDownloadsTest::EdgeRow> PluginDownloadsTest::listing_edge_rows() const {
  // 91 letters and the 5 bytes of ".vst3" make 96, the longest name accepted; one more letter
  // makes 97.
  const std::string name96 = std::string(91, 'n') + ".vst3";
  const std::string name97 = "n" + name96;
  return {
      {"no items", "null", bad("bad_answer"), false},
      {"items an object", R"({"id":"p1"})", bad("bad_answer"), false},
      {"element without sha256", R"([{"id":"p1","name":"Plugin.vst3","size":1}])",
       bad("bad_answer"), false},
      {"key twice", R"([{"id":"p1","id":"p2","name":"Plugin.vst3","size":1,"sha256":"00"}])",
       bad("bad_answer"), false},
      {"negative size", R"([{"id":"p1","name":"Plugin.vst3","size":-1,"sha256":"00"}])",
       bad("bad_answer"), false},
      {"array form",
       one(fmt::format(R"(["p1","Plugin.vst3",{},"{}","{}"])", body.size(), sha256_hex(body), sig)),
       1u, true},
      {"array of six",
       one(fmt::format(R"(["p1","Plugin.vst3",{},"{}","{}",1])", body.size(), sha256_hex(body),
                       sig)),
       bad("bad_answer"), false},
      {"../evil.dll", one(entry("p1", "../evil.dll", body)), bad("bad_answer"), false},
      {"C:x.dll", one(entry("p1", "C:x.dll", body)), bad("bad_answer"), false},
      {"a/b.vst3", one(entry("p1", "a/b.vst3", body)), bad("bad_answer"), false},
      {".hidden.vst3", one(entry("p1", ".hidden.vst3", body)), bad("bad_answer"), false},
      {"plain.txt", one(entry("p1", "plain.txt", body)), bad("bad_answer"), false},
      {"CON.dll", one(entry("p1", "CON.dll", body)), bad("bad_answer"), false},
      {"nul.vst3", one(entry("p1", "nul.vst3", body)), bad("bad_answer"), false},
      {"Com1.x.dll", one(entry("p1", "Com1.x.dll", body)), bad("bad_answer"), false},
      {"LPT9 .vst3", one(entry("p1", "LPT9 .vst3", body)), bad("bad_answer"), false},
      {"COM10.dll is a file", one(entry("p1", "COM10.dll", body)), 1u, true,
       R"({"COM10.dll":")" + sha256_hex(body) + R"("})"},
      {"96-byte name", one(entry("p1", name96, body)), 1u, true,
       R"({")" + name96 + R"(":")" + sha256_hex(body) + R"("})"},
      {"97-byte name", one(entry("p1", name97, body)), bad("bad_answer"), false},
  };
}

// The error text tells where a file fails. A stated size of exactly the limit passes the list,
// then the shorter body gives "bad_plugin"; one more is "bad_answer" with no request. A body
// longer than stated is "bad_answer", a shorter one "bad_plugin", and failures of the transfer
// itself are "offline".
std::vector<PluginDownloadsTest::EdgeRow> PluginDownloadsTest::file_edge_rows() const {
  // Correct in every field, so a row using it fails only through its fault, its served bytes or
  // the entry that follows.
  const std::string e_good = entry("p1", "Plugin.vst3", body, 0, "", sig);
  return {
      {"size at the limit",
       one(entry("p1", "Plugin.vst3", body,
                 static_cast<std::int64_t>(max_plugin_file_bytes - body.size()), "", sig)),
       bad("bad_plugin"), true},
      {"size over the limit",
       one(entry("p1", "Plugin.vst3", body,
                 static_cast<std::int64_t>(max_plugin_file_bytes + 1 - body.size()), "", sig)),
       bad("bad_answer"), false},
      {"empty id", one(entry("", "Plugin.vst3", body, 0, "", sig)), bad("bad_answer"), false},
      {"id with a point", one(entry("p.1", "Plugin.vst3", body, 0, "", sig)), bad("bad_answer"),
       false},
      {"one byte more", one(entry("p1", "Plugin.vst3", body, -1, "", sig)), bad("bad_answer"),
       true},
      {"one byte fewer", one(entry("p1", "Plugin.vst3", body, 1, "", sig)), bad("bad_plugin"),
       true},
      {"another body", one(e_good), bad("bad_plugin"), true, "{}", tools::Fault::none,
       std::string(body.size(), 'x')},
      {"upper-case digest",
       one(entry(
           "p1", "Plugin.vst3", body, 0,
           [&] {
             // The same digest value in other letters: the refusal after the download shows that
             // digests are compared with their case.
             std::string s = sha256_hex(body);
             for (char& c : s) c = static_cast<char>(std::toupper(c));
             return s;
           }(),
           sig)),
       bad("bad_plugin"), true},
      {"redirect", one(e_good), bad("offline"), true, "{}", tools::Fault::redirect},
      {"error status", one(e_good), bad("offline"), true, "{}", tools::Fault::error_code},
      {"broken body", one(e_good), bad("offline"), true, "{}", tools::Fault::broken},
      {"built-in digest, no signature", one(entry("p1", "DeeGate.vst3", body)), 1u, true,
       R"({"DeeGate.vst3":")" + sha256_hex(body) + R"("})"},
      {"another built-in digest", one(entry("p1", "DeeGate.vst3", body)), bad("bad_plugin"), true,
       R"({"DeeGate.vst3":")" + sha256_hex("other") + R"("})"},
      {"digest under another name", one(entry("p1", "Plugin.vst3", body)), bad("bad_plugin"), true,
       R"({"DeeGate.vst3":")" + sha256_hex(body) + R"("})"},
      {"signature naming another file",
       one(entry("p1", "Plugin.vst3", body, 0, "", b64(fixture("Plugin.vst3.other-name.minisig")))),
       bad("bad_plugin"), true},
      {"legacy signature",
       one(entry("p1", "Plugin.vst3", body, 0, "", b64(fixture("Plugin.vst3.legacy.minisig")))),
       bad("bad_plugin"), true},
      {"another key",
       one(entry("p1", "Plugin.vst3", body, 0, "", b64(fixture("Plugin.vst3.other-key.minisig")))),
       bad("bad_plugin"), true},
      {"signature not base64", one(entry("p1", "Plugin.vst3", body, 0, "", "*not base64*")),
       bad("bad_plugin"), true},
      {"a good file, then a bad name", "[" + e_good + "," + entry("p2", "../x.dll", body) + "]",
       bad("bad_answer"), true},
  };
}

// The last row of file_edge_rows() must stay last: the check after the loop reads the file it
// installed, and any later row would delete it.
TEST_F(PluginDownloadsTest, EdgeCases) {
  std::vector<EdgeRow> rows = listing_edge_rows();
  for (const EdgeRow& row : file_edge_rows()) rows.push_back(row);
  for (const EdgeRow& row : rows) {
    SCOPED_TRACE(row.label);
    // A matching file left by an earlier row would be skipped, and `file_asked` would then fail
    // for the wrong reason.
    fs::remove_all(folder.root() / "app");
    stand_in.clear_requests();
    stand_in.clear_faults();
    events.clear();
    // `setup` is shared by all rows, so the table is set even when it is the empty default.
    setup.known_plugin_digests = row.digests;
    list(row.items);
    stand_in.set_file("GET /v1/plugins/p1", row.served.empty() ? body : row.served);
    if (row.fault != tools::Fault::none)
      stand_in.set_fault("GET /v1/plugins/p1", tools::RouteFault{row.fault});
    EXPECT_EQ(run(), row.result);
    EXPECT_EQ(fetched("p1"), row.file_asked);
    // Nothing lands in the folders but what was installed, and only that is logged.
    const std::size_t installed =
        folder_names(setup.vst3_folder).size() + folder_names(setup.vst2_folder).size();
    // Holds for failed runs too: the last row installs and logs one file, then returns an error
    // for the second entry.
    EXPECT_EQ(installed, events.size());
    // A refusal carries no count to compare with.
    if (row.result) {
      EXPECT_EQ(installed, *row.result);
    }
  }
  // The file installed before the bad entry stays.
  EXPECT_EQ(read_file(setup.vst3_folder / "Plugin.vst3"), body);
}

// The swap sets the old file aside as ".old" before the ".new" file takes its name. When that
// second step fails, the old file must return and the downloaded one may stay as ".new".
TEST_F(PluginDownloadsTest, FailedSwapPutsTheOldFileBack) {
  const fs::path dest = setup.vst3_folder / "Plugin.vst3";
  write_file(dest, "old build");
  // A stale ".old" file must neither block the swap nor be put back in place of the real old file,
  // hence the different text.
  write_file(append_suffix(dest, ".old"), "left from an interrupted swap");
  list("[" + entry("p1", "Plugin.vst3", body, 0, "", sig) + "]");
  stand_in.set_file("GET /v1/plugins/p1", body);
  // The destination is held: the new file cannot take its name.
  setup.rename = [&](const fs::path& from, const fs::path& to) -> std::expected<void, OsError> {
    // Only the step from ".new" to the destination fails. Moving the old file aside and back still
    // works, otherwise the restore could not be seen.
    if (to == dest && from == append_suffix(dest, ".new"))
      return std::unexpected(OsError::from_errno(EBUSY));
    return base::os::replace_file(from, to);
  };
  // The error names the destination, then gives the system's message.
  EXPECT_EQ(run(), std::unexpected(base::path_to_utf8_lossy(dest) + ": " +
                                   OsError::from_errno(EBUSY).message));
  EXPECT_EQ(read_file(dest), "old build");
  EXPECT_EQ(read_file(append_suffix(dest, ".new")), body);
  EXPECT_FALSE(fs::exists(append_suffix(dest, ".old")));
  EXPECT_TRUE(events.empty());

  // The next run overwrites the ".new" file and completes the swap.
  setup.rename = [](const fs::path& from, const fs::path& to) {
    return base::os::replace_file(from, to);
  };
  // "old build" does not match the listed digest, so the file counts as missing and is downloaded
  // again.
  EXPECT_EQ(run(), 1u);
  EXPECT_EQ(folder_names(setup.vst3_folder), std::vector<std::string>{"Plugin.vst3"});
  EXPECT_EQ(read_file(dest), body);
}

TEST(PluginFileNames, Suffixes) {
  // The suffix goes after the whole name and does not replace the extension, so files of both
  // kinds with the same stem cannot collide.
  EXPECT_EQ(append_suffix(fs::path("/p/DeeGate.vst3"), ".new"), fs::path("/p/DeeGate.vst3.new"));
  // The well-known SHA-256 of empty input, which also fixes the form: 64 lower-case hex digits.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(valid_plugin_file_name("T-De-Esser 2.vst3"));
  EXPECT_TRUE(valid_plugin_file_name("_a (x64) + b & c.DLL"));
  // The two escaped bytes are one accented letter in UTF-8; names outside ASCII are refused.
  EXPECT_FALSE(valid_plugin_file_name("caf\xc3\xa9.vst3"));
  // Fails on two counts: a reserved device name, and no plug-in extension.
  EXPECT_FALSE(valid_plugin_file_name("aux"));
}

}  // namespace
}  // namespace quorvel::studio
#endif
