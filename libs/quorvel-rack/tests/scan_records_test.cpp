// The scan records' JSON forms, the report line, and the scan cache file.
#include <gtest/gtest.h>

#include <cerrno>

#include <fstream>

#include "quorvel/base/path_text.hpp"
#include "quorvel/base/testing/temp_folder.hpp"
#include "quorvel/rack/scan.hpp"
#include "quorvel/rack/scan_process.hpp"

namespace {

using namespace quorvel::rack;
namespace fs = std::filesystem;

// Each test gets its own temporary folder, and the files it writes are later read back by path.
class ScanRecords : public ::testing::Test {
 protected:
  // The stream is a temporary, so the file is flushed and closed at the end of that statement,
  // before a loader opens it. Binary mode keeps line feeds as given on Windows. Opening for output
  // truncates, so a test can write the same name again and again, as the loops over `c.json` do.
  fs::path write(std::string_view name, std::string_view text) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  quorvel::base::testing::TempFolder folder_{"qvs-records"};
  // Must stay below `folder_`: members are initialised in declaration order, and this one reads
  // the folder's path.
  fs::path dir_ = folder_.path();
};

// Builds the report whose single class is spelled out as JSON in `desc_json`, so a change to one
// needs the same change to the other. `status` and `detail` keep their defaults, which the report
// line prints as "ok" and null.
ScanReport sample_report(std::string path) {
  ScanReport r;
  r.path = path;
  r.stamp = 42;
  r.vendor = "Acme";
  PluginDesc d;
  d.class_info = {"0123456789ABCDEF0123456789ABCDEF",
                  "Gain",
                  "Audio Module Class",
                  "Fx",
                  "Acme",
                  "1.0",
                  "VST 3.7"};
  d.usable = true;
  d.main_in = 2;
  d.main_out = 2;
  d.latency_samples = 64;
  // 35.125 is exact in binary (35 + 1/8), so it survives the trip through text and can be compared
  // with plain equality.
  d.probe_block_us = 35.125;
  r.plugins.push_back(d);
  r.scan_ms = 12;
  return r;
}

// The compact JSON of the class made in `sample_report`, in the order the writer emits its keys.
// Other tests cut or replace pieces of it by searching for their exact text, so spacing and order
// matter to them too.
const std::string desc_json =
    R"({"class":{"cid":"0123456789ABCDEF0123456789ABCDEF","name":"Gain","category":"Audio Module Class",)"
    R"("subcategories":"Fx","vendor":"Acme","version":"1.0","sdk_version":"VST 3.7"},"usable":true,)"
    R"("error":null,"main_in":2,"main_out":2,"extra_in_buses":0,"params":0,"has_bypass_param":false,)"
    R"("latency_samples":64,"probe_block_us":35.125})";

TEST_F(ScanRecords, ReportLineIsCompactAndReadsBack) {
  ScanReport r = sample_report("C:\\VST3\\a.vst3");
  auto line = report_line(r);
  ASSERT_TRUE(line.has_value());
  // Inside the raw string the doubled backslashes are the JSON escapes of the path's single ones.
  // The line ends in exactly one line feed.
  EXPECT_EQ(*line, std::string(R"(QUORVEL-SCAN-REPORT:{"path":"C:\\VST3\\a.vst3","stamp":42,)") +
                       R"("status":"ok","detail":null,"vendor":"Acme","plugins":[)" + desc_json +
                       R"(],"scan_ms":12})" + "\n");
  auto back = read_report_line("hello\n" + *line);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, r);
}

TEST_F(ScanRecords, ReportLineFinding) {
  // There is no `detail` key here, and the reader still takes the report: a missing optional field
  // is allowed.
  std::string good =
      R"({"path":"p","stamp":1,"status":"crashed","vendor":"","plugins":[],"scan_ms":0})";
  std::string marker(report_marker);
  struct Case {
    std::string output;
    bool found;
    std::uint64_t stamp;
  };
  // The marker has to start its line, so one leading space hides it. Blanks or a carriage return
  // around the JSON are accepted, other trailing text is not. The first marked line decides: the
  // good first line wins over the spoilt second one, and a broken first line is not rescued by a
  // good one after it. The last two cases show that status names are case-sensitive and that a
  // status may also be written as an object with a null value.
  const Case cases[] = {
      {"hello\n" + marker + good + "\r\n" + marker + good + "x\n", true, 1},
      {" " + marker + good + "\n", false, 0},
      {marker + "  " + good + "  \n", true, 1},
      {marker + good, true, 1},  // last line without a line feed
      {marker + "{broken\n" + marker + good + "\n", false, 0},
      {marker + good + " trailing\n", false, 0},
      {"no marker at all\n", false, 0},
      {marker + R"({"path":"p","stamp":1,"status":"Ok","vendor":"","plugins":[],"scan_ms":0})",
       false, 0},
      {marker +
           R"({"path":"p","stamp":1,"status":{"timed_out":null},"vendor":"","plugins":[],"scan_ms":0})",
       true, 1},
  };
  for (const Case& c : cases) {
    auto r = read_report_line(c.output);
    EXPECT_EQ(r.has_value(), c.found) << c.output;
    if (r) {
      EXPECT_EQ(r->stamp, c.stamp);
    }
  }
}

TEST_F(ScanRecords, CacheFilesThatLoadEmpty) {
  // The opening of a report object, left unclosed so that the cases below can append their own
  // `plugins` and `scan_ms`.
  const std::string report = R"({"path":"a","stamp":1,"status":"ok","detail":null,"vendor":"",)";
  // Loading has no error result, so a refused file shows up as an empty cache. The array form here
  // has six elements where a full one has seven. In the two-report case `a` is valid and is still
  // dropped because `b` has a negative `scan_ms`. The last three are refused for a negative stamp,
  // a stamp written as 5.0 and a status in the wrong case.
  const std::string cases[] = {
      "",
      "[]",
      "\xEF\xBB\xBF{\"reports\":{}}",
      "{\"reports\":{}} x",
      "[{}]",
      R"({"reports":{},"extra":[1,2]})",
      // One bad report spoils the whole file.
      R"({"reports":{"a":["a",1,"ok",null,"",[]]}})",
      R"({"reports":{"a":)" + report + R"("plugins":[],"scan_ms":0},"b":)" + report +
          R"("plugins":[],"scan_ms":-1}}})",
      R"({"reports":{"a":{"path":"a","stamp":-1,"status":"ok","vendor":"","plugins":[],"scan_ms":0}}})",
      R"({"reports":{"a":{"path":"a","stamp":5.0,"status":"ok","vendor":"","plugins":[],"scan_ms":0}}})",
      R"({"reports":{"a":{"path":"a","stamp":1,"status":"Ok","vendor":"","plugins":[],"scan_ms":0}}})",
  };
  // A file that does not exist gives an empty cache too, not an error.
  EXPECT_TRUE(ScanCache::load(dir_ / "missing.json").reports.empty());
  for (const std::string& text : cases) {
    EXPECT_TRUE(ScanCache::load(write("c.json", text)).reports.empty()) << text;
  }
  // A class without `usable`, or with a latency beyond 32 bits.
  std::string d = desc_json;
  std::string no_usable = d;
  // 14 is the length of the searched text: 8 for the quoted key, 1 for the colon, 4 for the value
  // and 1 for the comma. Removing it whole leaves valid JSON that lacks just this key.
  no_usable.replace(no_usable.find("\"usable\":true,"), 14, "");
  std::string big_latency = d;
  // 4294967296 is 2 to the 32nd, one more than the largest unsigned 32-bit value.
  big_latency.replace(big_latency.find("64"), 2, "4294967296");
  for (const std::string& bad : {no_usable, big_latency}) {
    std::string text =
        R"({"reports":{"a":)" + report + R"("plugins":[)" + bad + R"(],"scan_ms":0}}})";
    EXPECT_TRUE(ScanCache::load(write("c.json", text)).reports.empty()) << text;
  }
}

TEST_F(ScanRecords, CacheReadsBothFormsAndLaterKeysWin) {
  // The same key appears twice, first as an object and then as an array holding path, stamp,
  // status, detail, vendor, plugins and scan time in that order. The second must replace the
  // first, which leaves two reports out of three entries.
  std::string text =
      R"({"reports":{)"
      R"("C:/VST3/a.vst3":{"path":"C:/VST3/a.vst3","stamp":1,"status":"ok","vendor":"","plugins":[],"scan_ms":0},)"
      R"("C:/VST3/a.vst3":["C:/VST3/a.vst3",2,"crashed","gone","",[],3],)"
      R"("b":{"path":"b","stamp":0,"status":"ok","vendor":"","plugins":[],"scan_ms":0,"more":1}}})";
  ScanCache c = ScanCache::load(write("c.json", text));
  ASSERT_EQ(c.reports.size(), 2u);
  // The file spells the key with forward slashes and the lookup uses backslashes, so loading has
  // to normalise the key.
  const ScanReport& a = c.reports.at("C:\\VST3\\a.vst3");
  EXPECT_EQ(a.stamp, 2u);
  EXPECT_EQ(a.status, ScanStatus::crashed);
  EXPECT_EQ(a.detail, "gone");
  // Report `b` has no `detail` and carries an unknown key `more`. The first loads as an empty
  // optional, the second is ignored.
  EXPECT_FALSE(c.reports.at("b").detail.has_value());

  // Here the probe time is the integer 5. A floating-point field accepts it, while the integer
  // stamp above refuses 5.0.
  std::string whole =
      R"({"reports":{"a":{"path":"a","stamp":1,"status":"ok","vendor":"","plugins":[)" +
      std::string(desc_json).replace(desc_json.find("35.125"), 6, "5") + R"(],"scan_ms":0}}})";
  ScanCache w = ScanCache::load(write("c.json", whole));
  ASSERT_EQ(w.reports.size(), 1u);
  EXPECT_EQ(w.reports.at("a").plugins.at(0).probe_block_us, 5.0);
}

TEST_F(ScanRecords, SaveWritesPrettyThroughTheTemporaryFile) {
  ScanCache empty;
  // The `studio` folder does not exist yet, so saving has to create it.
  fs::path file = dir_ / "studio" / "scan-cache.json";
  ASSERT_TRUE(empty.save(file).has_value());
  std::string text;
  {
    // The inner scope closes this stream before the second save replaces the file; on Windows an
    // open handle could block that.
    std::ifstream in(file, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Saved files are indented by two spaces and have no final line feed, unlike the compact report
  // line.
  EXPECT_EQ(text, "{\n  \"reports\": {}\n}");
  EXPECT_FALSE(fs::exists(dir_ / "studio" / "scan-cache.tmp"));

  ScanCache one;
  one.store(sample_report(quorvel::base::path_to_utf8_lossy(dir_ / "a.vst3")));
  auto saved = one.save(file);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  ScanCache back = ScanCache::load(file);
  ASSERT_EQ(back.reports.size(), 1u);
  // Compared through `begin()` because the key depends on where the temporary folder lies.
  EXPECT_EQ(back.reports.begin()->second, one.reports.begin()->second);

  // A folder that cannot be made: the error is returned and the old file stays.
  fs::path blocked = write("blocker", "x") / "scan-cache.json";
  // `blocker` is a regular file, so no folder of that name can be made beneath the target path.
  auto failed = one.save(blocked);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("(os error "), std::string::npos) << failed.error();

  // A folder holds the file's name: the system's own error, whole.
  fs::create_directories(dir_ / "held" / "scan-cache.json");
  auto held = one.save(dir_ / "held" / "scan-cache.json");
  ASSERT_FALSE(held.has_value());
#ifdef _WIN32
  EXPECT_EQ(held.error(), os_error_text(5));  // ERROR_ACCESS_DENIED, not the C library's EACCES
#else
  EXPECT_EQ(held.error(), os_error_text(EISDIR));
#endif
}

#ifndef _WIN32
// Linux paths can hold bytes that are no UTF-8; Windows paths converted from wide text cannot.
TEST_F(ScanRecords, InvalidPathCannotBeSaved) {
  ScanCache c;
  ScanReport r;
  r.path = fs::path(std::string("/x/\xff.vst3"));
  // Put into the map directly, because `store` would replace the path by its printable text and
  // saving would then succeed, as the next test shows.
  c.reports.emplace("k", r);
  auto saved = c.save(dir_ / "scan-cache.json");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(report_line(r).has_value());
}
#endif

// The rule for a path that is not valid Unicode, on both platforms: no scanner child is started
// for it (the child could be handed only another path's text), and the cache keeps its report,
// naming it by the path's text with U+FFFD, under a key of its own, so that the cache saves,
// loads and finds it again, and a file whose valid name is that text keeps its own report.
TEST_F(ScanRecords, APathThatIsNotUnicodeIsStoredByItsShownTextUnderAKeyOfItsOwn) {
#ifdef _WIN32
  // A low surrogate without a high one before it is not valid UTF-16. The two names differ only in
  // that unit and turn into the same shown text, so the test can tell whether their reports
  // collide.
  const fs::path odd = dir_ / (std::wstring(L"a") + wchar_t{0xDC00} + L".vst3");
  const fs::path other = dir_ / (std::wstring(L"a") + wchar_t{0xDC01} + L".vst3");
  const std::string why = "invalid UTF-16";
#else
  // The bytes FE and FF never occur in UTF-8. Both names therefore show the same replacement
  // character while staying different paths.
  const fs::path odd = dir_ / std::string("a\xfe.vst3");
  const fs::path other = dir_ / std::string("a\xff.vst3");
  const std::string why = "invalid UTF-8";
#endif
  const std::string shown_name = "a\uFFFD.vst3";
  ASSERT_FALSE(quorvel::base::path_to_utf8(odd).has_value());
  ScannerCommand command;
  command.program = fs::path(QVS_SCAN_CHILD);
  // The refusal comes back as an ordinary report with a detail text, so it can be cached like any
  // other result.
  ScanReport r = scan_one_in_child(command, odd, std::chrono::seconds(20));
  EXPECT_EQ(r.status, ScanStatus::load_failed);
  EXPECT_EQ(r.detail.value_or(""), "cannot start scanner: the path is " + why);
  EXPECT_EQ(r.stamp, 0u);

  const std::string shown = quorvel::base::path_to_utf8_lossy(odd);
  EXPECT_TRUE(shown.ends_with(shown_name)) << shown;
  ScanCache c;
  c.store(sample_report("/x/good.vst3"));
  ScanReport named = sample_report("");  // a file whose valid name is the odd one's text
  named.path = quorvel::base::utf8_to_path_lossy(shown);
  c.store(named);
  c.store(r);
  ScanReport r2 = r;
  r2.path = other;
  // The two odd reports share their shown path and detail once saved, so the scan time is what
  // tells them apart after loading.
  r2.scan_ms = 77;
  c.store(r2);
  const fs::path file = dir_ / "scan-cache.json";
  auto saved = c.save(file);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const ScanCache back = ScanCache::load(file);
  // One for the good path, one for the valid file named like the shown text, and one for each of
  // the two odd paths.
  ASSERT_EQ(back.reports.size(), 4u);
  EXPECT_EQ(back.reports.at(shown), named);
  for (const auto& [path, ms] : {std::pair{odd, r.scan_ms}, std::pair{other, std::uint64_t{77}}}) {
    ASSERT_EQ(back.reports.count(ScanCache::key(path)), 1u);
    const ScanReport& stored = back.reports.at(ScanCache::key(path));
    // The original bytes are not kept in the file. The path comes back as the shown text, and the
    // key alone still separates the two odd files.
    EXPECT_EQ(stored.path, quorvel::base::utf8_to_path_lossy(shown));
    EXPECT_EQ(stored.detail, r.detail);
    EXPECT_EQ(stored.scan_ms, ms);
    // Neither odd file exists, so its current stamp is 0 and matches the stored 0. The result
    // points into the cache's own map and is not a copy.
    EXPECT_EQ(back.fresh(path), &stored);
  }
  EXPECT_EQ(back.reports.at("/x/good.vst3"), sample_report("/x/good.vst3"));
}

TEST_F(ScanRecords, FreshComparesPathsAndStamps) {
  ScanCache c;
  ScanReport r;
  r.path = "C:/VST3/a.vst3";
  r.stamp = 0;  // the stamp of a file whose metadata cannot be read
  c.store(r);
  EXPECT_NE(c.fresh("C:\\VST3\\a.vst3"), nullptr);
  // The drive letter's case, doubled separators and a trailing separator do not matter, but the
  // case of the rest of the path does, as the next check shows.
  EXPECT_NE(c.fresh("c:\\VST3\\\\a.vst3\\"), nullptr);
  EXPECT_EQ(c.fresh("C:\\vst3\\A.vst3"), nullptr);

  fs::path real = write("b.vst3", "12345");
  ScanReport s;
  s.path = real;
  s.stamp = file_stamp(real);
  c.store(s);
  EXPECT_NE(c.fresh(real), nullptr);
  // Flipping the lowest bit gives a different stamp whatever the real one is.
  c.reports.at(ScanCache::key(real)).stamp ^= 1;
  EXPECT_EQ(c.fresh(real), nullptr);
}

TEST_F(ScanRecords, UsablePluginsOrderAndFilter) {
  auto desc = [](std::string name, bool usable) {
    PluginDesc d;
    d.class_info.name = std::move(name);
    d.class_info.cid = d.class_info.name;
    d.usable = usable;
    return d;
  };
  ScanCache c;
  ScanReport r1;
  r1.path = "r1";
  r1.plugins = {desc("beta", true), desc("Alpha", true), desc("hidden", false)};
  ScanReport r2;
  r2.path = "r2";
  r2.plugins = {desc("alpha", true)};
  // Reported, then crashed on unload: not offered.
  ScanReport r3;
  r3.path = "r3";
  // The status is still ok here; the presence of a detail is what keeps the class out.
  r3.detail = "scanner exited with exit code: 3 after reporting (crash on unload?)";
  r3.plugins = {desc("aardvark", true)};
  // A status other than ok never offers its classes, whatever a child claimed.
  ScanReport r4;
  r4.path = "r4";
  r4.status = ScanStatus::crashed;
  r4.plugins = {desc("aaa", true)};
  for (auto* r : {&r1, &r2, &r3, &r4}) c.store(*r);
  auto pairs = c.usable_plugins();
  ASSERT_EQ(pairs.size(), 3u);
  // Sorting ignores case, so "Alpha" and "alpha" tie. Comparing the lowered names keeps the test
  // free of any rule about which of them comes first.
  EXPECT_EQ(lower_name(pairs[0].second->class_info.name), "alpha");
  EXPECT_EQ(lower_name(pairs[1].second->class_info.name), "alpha");
  EXPECT_EQ(pairs[2].second->class_info.name, "beta");
  // The first half of each pair leads back to the report that holds the class.
  EXPECT_EQ(pairs[2].first->path, "r1");
}

}  // namespace
