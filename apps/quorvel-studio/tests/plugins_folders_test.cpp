// Plug-in folders (preparation from the legacy folder, the folder lists) and the installed list.
#include <gtest/gtest.h>

#include <expected>
#include <fstream>
#include <initializer_list>

#include "quorvel/base/json.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/base/testing/names_in.hpp"
#include "quorvel/base/testing/temp_folder.hpp"
#include "quorvel/rack/scan.hpp"
#include "quorvel/studio/plugins/plugins.hpp"
#include "records_fixture.hpp"
#include "tests/fixtures/core/other_owner.hpp"

namespace {

using namespace quorvel::studio;
namespace rack = quorvel::rack;
namespace fs = std::filesystem;
using quorvel::base::path_to_utf8_lossy;
using quorvel::base::testing::names_in;

class PluginFolders : public ::testing::Test {
 protected:
  fs::path file(const fs::path& rel, std::string_view bytes = "x") {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // A real scan (the program as the scanner child) of "VST3" with copies of our test bundles
  // in it; the scan cache goes beside it.
  std::expected<rack::ScanSummary, std::string> scan_bundles(
      std::initializer_list<const char*> bundles) {
    fs::create_directories(vst3_);
    for (const char* bundle : bundles)
      fs::copy(quorvel::studio::testing::test_bundle(bundle),
               vst3_ / (std::string(bundle) + ".vst3"), fs::copy_options::recursive);
    rack::ScanOptions options;
    options.cache_path = cache_path_;
    options.vst3_folders = {vst3_};
    options.program = quorvel::studio::testing::studio_executable();
    return rack::scan_plugin_library(options);
  }
  quorvel::base::testing::TempFolder folder_{"qvs-folders"};
  fs::path root_ = folder_.path();
  fs::path vst3_ = root_ / "VST3";
  fs::path cache_path_ = root_ / "scan-cache.json";
};

const std::string dll = std::string(rack::vst2_extension);

TEST_F(PluginFolders, ExistingDefaultFolderIsLeftAlone) {
  fs::create_directories(root_ / "VST3");
  file("Filters/A.vst3");
  ASSERT_TRUE(prepare_plugin_folders(root_ / "VST3", root_ / "VST2", root_ / "Filters"));
  EXPECT_TRUE(fs::is_empty(root_ / "VST3"));
  EXPECT_TRUE(fs::is_directory(root_ / "VST2"));
}

TEST_F(PluginFolders, NewFoldersGetMatchingLegacyFiles) {
  file("Filters/A.VST3");
  file("Filters/B." + dll);
  file("Filters/.vst3");
  file("Filters/C.txt");
  file("Filters/D.vst3/Contents/inner");
  ASSERT_TRUE(prepare_plugin_folders(root_ / "VST3", root_ / "VST2", root_ / "Filters"));
  EXPECT_EQ(names_in(root_ / "VST3"), std::vector<std::string>{"A.VST3"});
  EXPECT_EQ(names_in(root_ / "VST2"), std::vector<std::string>{"B." + dll});
}

TEST_F(PluginFolders, PlainFileInTheWayFailsBeforeTheSecondKind) {
  file("VST3");
  auto r = prepare_plugin_folders(root_ / "VST3", root_ / "VST2", root_ / "Filters");
  ASSERT_FALSE(r.has_value());
  // The text names the folder that could not be made.
  EXPECT_EQ(r.error().message.rfind(path_to_utf8_lossy(root_ / "VST3") + ": ", 0), 0u)
      << r.error().message;
  EXPECT_NE(r.error().message.find("(os error "), std::string::npos) << r.error().message;
  EXPECT_FALSE(fs::exists(root_ / "VST2"));
}

#ifndef _WIN32
// Nothing of another user is copied into the plug-in folders: not from a legacy folder of theirs,
// not a file of theirs, not through a link.
TEST_F(PluginFolders, NothingOfAnotherUserIsCopied) {
  file("Filters/Theirs.vst3");
  QUORVEL_NEED_OTHER_OWNER(root_ / "Filters");
  auto r = prepare_plugin_folders(root_ / "VST3", root_ / "VST2", root_ / "Filters");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, path_to_utf8_lossy(root_ / "Filters") + " belongs to another user");
  EXPECT_TRUE(fs::is_empty(root_ / "VST3"));

  fs::remove_all(root_);
  file("Filters/Mine.vst3");
  QUORVEL_NEED_OTHER_OWNER(file("Filters/Theirs.vst3"));
  fs::create_symlink(file("elsewhere/Linked.vst3"), root_ / "Filters" / "Linked.vst3");
  r = prepare_plugin_folders(root_ / "VST3", root_ / "VST2", root_ / "Filters");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("; it was not copied"), std::string::npos) << r.error().message;
  EXPECT_EQ(names_in(root_ / "VST3"), std::vector<std::string>{"Mine.vst3"});
}
#endif

TEST_F(PluginFolders, FolderListDropsAnEqualDefault) {
  EXPECT_EQ(plugin_folders("C:\\P\\VST3\\", "C:\\P\\VST3").size(), 1u);
  EXPECT_EQ(plugin_folders("C:/P/VST3", "c:\\P\\VST3").size(), 1u);
  EXPECT_EQ(plugin_folders("D:\\Mine", "C:\\P\\VST3"),
            (std::vector<fs::path>{"D:\\Mine", "C:\\P\\VST3"}));
}

// A report of a file of `vendor` whose classes (id, name) have no vendor of their own, or
// `class_vendor`.
rack::ScanReport report_of(const fs::path& path, std::string vendor,
                           std::vector<std::pair<std::string, std::string>> classes,
                           std::string subcategories = "Fx", std::string class_vendor = "") {
  rack::ScanReport r;
  r.path = path;
  r.vendor = std::move(vendor);
  for (auto& [cid, name] : classes) {
    rack::PluginDesc d;
    d.class_info.cid = cid;
    d.class_info.name = name;
    d.class_info.subcategories = subcategories;
    d.class_info.vendor = class_vendor;
    d.usable = true;
    r.plugins.push_back(d);
  }
  return r;
}

TEST_F(PluginFolders, InstalledListOrderAndOneRowPerClass) {
  fs::path mine = root_ / "Mine";
  fs::path def = root_ / "VST3";
  fs::path v2 = root_ / "VST2";
  PluginFolderLists folders{{mine, def}, {v2}};
  rack::ScanCache cache;
  // The same class in the default and the configured folder: the configured one is kept.
  cache.store(report_of(file("VST3/Dup.vst3"), "Default", {{"CCCC", "Dup"}}));
  cache.store(report_of(file("Mine/Sub/Dup.vst3"), "Mine", {{"CCCC", "Dup"}}));
  cache.store(report_of(file("Mine/b.vst3"), "V", {{"BBBB", "b"}}, "Fx", "Maker of b"));
  cache.store(report_of(file("Mine/A.vst3"), "V", {{"AAA2", "A"}}));
  cache.store(report_of(file("VST3/a.vst3"), "V", {{"AAA1", "a"}}));
  // A VST2 class in a VST3 folder, and a VST2 class in its own folder.
  cache.store(report_of(file("Mine/Wrong." + dll), "V", {{"DDDD", "wrong"}}, "Fx|VST2"));
  cache.store(report_of(file("VST2/Right." + dll), "V2", {{"EEEE", "right"}}, "Fx|VST2"));
  // Outside every folder, and deleted after its scan.
  cache.store(report_of(file("Elsewhere/x.vst3"), "V", {{"FFFF", "x"}}));
  cache.store(report_of(root_ / "Mine" / "Gone.vst3", "V", {{"GGGG", "gone"}}));
  // A near-miss prefix: VST30 is not under VST3.
  cache.store(report_of(file("VST30/y.vst3"), "V", {{"HHHH", "y"}}));

  auto rows = installed_plugins(cache, folders);
  std::vector<std::string> got;
  for (const auto& r : rows) got.push_back(r.name + "|" + r.cid + "|" + r.vendor + "|" + r.kind);
  // A class's own vendor is shown where it has one, the file's where it has none.
  EXPECT_EQ(got,
            (std::vector<std::string>{"a|AAA1|V|VST3", "A|AAA2|V|VST3", "b|BBBB|Maker of b|VST3",
                                      "Dup|CCCC|Mine|VST3", "right|EEEE|V2|VST2"}));
  ASSERT_EQ(rows.size(), 5u);
  std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  EXPECT_EQ(rows[3].file, "Sub" + sep + "Dup.vst3");
  EXPECT_EQ(rows[3].path, root_ / "Mine" / "Sub" / "Dup.vst3");
  EXPECT_EQ(rows[4].file, "Right." + dll);

  auto text = quorvel::base::json::to_compact(rows[4]);
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("{\"path\":")) << *text;
  EXPECT_TRUE(
      text->ends_with(",\"vendor\":\"V2\",\"file\":\"Right." + dll + "\",\"kind\":\"VST2\"}"))
      << *text;
}

// The installed list after a real scan (the program as the scanner child) of our gain plug-in,
// whose classes have no vendor of their own, and of our unicode build, whose class is described
// only in UTF-16 with a vendor of its own: each row shows the class's vendor where it has one.
TEST_F(PluginFolders, AScannedClassIsListedWithItsOwnVendor) {
  auto scanned = scan_bundles({"QvtGain", "QvtUnicode"});
  ASSERT_TRUE(scanned) << scanned.error();
  ASSERT_EQ(scanned->usable, 2u);

  const auto rows =
      installed_plugins(rack::ScanCache::load(cache_path_), PluginFolderLists{{vst3_}, {}});
  std::vector<std::string> got;
  for (const auto& r : rows) got.push_back(r.name + "|" + r.vendor);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Qvt Gain|Quorvel Tests",
                     "Qvt \u00DCnicode \u2013 \U0001D11E Gain|Quorvel Pr\u00FCfstand"}));
}

#ifndef _WIN32
// One entry whose name is no UTF-8 (an empty folder named x\xff.vst3 beside our gain plug-in, and
// beside our unicode build's library named x\uFFFD.vst3, the text the odd name shows) fails
// alone: the scan answers, its entry is one failed module shown with U+FFFD, and the installed
// list still has both plug-ins.
TEST_F(PluginFolders, AnEntryWhoseNameIsNotUtf8FailsAloneAndTheOthersAreListed) {
  fs::create_directories(vst3_ / std::string("x\xff.vst3"));
  fs::copy_file(rack::module_binary_path(quorvel::studio::testing::test_bundle("QvtUnicode")),
                vst3_ / "x\uFFFD.vst3");
  auto scanned = scan_bundles({"QvtGain"});
  ASSERT_TRUE(scanned) << scanned.error();
  EXPECT_EQ(scanned->modules, 3u);
  EXPECT_EQ(scanned->usable, 2u);
  EXPECT_EQ(scanned->failed, 1u);

  const auto cache = rack::ScanCache::load(cache_path_);
  const auto odd = cache.reports.find(rack::ScanCache::key(vst3_ / std::string("x\xff.vst3")));
  ASSERT_NE(odd, cache.reports.end());
  EXPECT_EQ(odd->second.status, rack::ScanStatus::load_failed);
  EXPECT_EQ(odd->second.path, vst3_ / "x\uFFFD.vst3");
  const auto rows = installed_plugins(cache, PluginFolderLists{{vst3_}, {}});
  std::vector<std::string> got;
  for (const auto& r : rows) got.push_back(r.name + "|" + path_to_utf8_lossy(r.path.filename()));
  EXPECT_EQ(got,
            (std::vector<std::string>{"Qvt Gain|QvtGain.vst3",
                                      "Qvt \u00DCnicode \u2013 \U0001D11E Gain|x\uFFFD.vst3"}));
}
#endif

}  // namespace
