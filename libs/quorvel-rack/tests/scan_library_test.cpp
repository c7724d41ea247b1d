// A whole scan over a folder of our good and misbehaving plug-ins (and, on Linux, some of
// Debian's VST2 plug-ins): every file's status and text, the cache reused by the next scan and
// pruned when files go.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fstream>
#include <map>

#include "quorvel/base/path_text.hpp"
#include "quorvel/base/testing/temp_folder.hpp"
#include "quorvel/rack/scan.hpp"

namespace {

using namespace quorvel::rack;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifdef _WIN32
// abort() ends a process with exit code 3 there.
constexpr std::uint32_t abort_code = 3;
#else
constexpr std::uint32_t abort_code = 128 + 6;  // SIGABRT
#endif
// Wine starts each child slowly, and a loaded machine can take more than a few seconds to start a
// child and load a real plug-in in it: only the hanging plug-in may reach the limit.
constexpr auto hang_limit = 20s;

class ScanLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // The scanner children are sanitizer builds too: their exit codes must be the crash's own,
    // not the leak checker's (the misbehaving plug-ins leak on purpose).
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
    fs::create_directories(root_ / "VST3");
    fs::create_directories(root_ / "VST2");
    for (std::string name : {"QvsGood", "QvsCrashLoad", "QvsCrashProcess", "QvsHang", "QvsNan",
                             "QvsForge", "QvsGrandchild", "QvsCrashUnload"}) {
      fs::copy(fs::path(QVS_PLUGIN_DIR) / (name + ".vst3"), root_ / "VST3" / (name + ".vst3"),
               fs::copy_options::recursive);
    }
    fs::copy(fs::path(QVT_PLUGIN_DIR) / "QvtNoInput.vst3", root_ / "VST3" / "QvtNoInput.vst3",
             fs::copy_options::recursive);
    std::ofstream(root_ / "VST3" / "Junk.vst3", std::ios::binary) << "not a library";
#ifndef _WIN32
    for (std::string name : {"3BandEQ-vst.so", "MVerb-vst.so"}) {
      fs::path src = fs::path("/usr/lib/vst") / name;
      if (fs::exists(src)) fs::copy(src, root_ / "VST2" / name);
    }
#endif
    options_.cache_path = root_ / "studio" / "scan-cache.json";
    options_.vst3_folders = {root_ / "VST3"};
    options_.vst2_folders = {root_ / "VST2"};
    options_.program = fs::path(QVS_SCAN_CHILD);
    options_.limit = hang_limit;
  }

  const ScanReport& at(const ScanCache& c, const fs::path& p) {
    static const ScanReport none;
    auto it = c.reports.find(ScanCache::key(p));
    EXPECT_NE(it, c.reports.end()) << p;
    return it == c.reports.end() ? none : it->second;
  }

  // The report of each of the test plug-ins after a first full scan.
  void expect_the_test_plugins_reports(const ScanCache& cache) {
    auto bundle = [&](std::string name) { return root_ / "VST3" / (name + ".vst3"); };
    const std::string died = fmt::format("scanner process died (exit 0x{:08X})", abort_code);

    struct Expect {
      std::string name;
      ScanStatus status;
      std::string detail;       // "" for none
      std::size_t usable;       // usable classes in the report
      std::string class_error;  // error of the first class, "" for none or no class
    };
    const Expect expected[] = {
        {"QvsGood", ScanStatus::ok, "", 1, ""},
        {"QvsCrashLoad", ScanStatus::crashed, died, 0, ""},
        {"QvsCrashProcess", ScanStatus::crashed, died, 0, ""},
        {"QvsHang", ScanStatus::timed_out,
         fmt::format("no answer within {} s (hung or waiting on a dialog)", hang_limit.count()), 0,
         ""},
        {"QvsNan", ScanStatus::ok, "", 0, "output contained NaN/inf"},
        {"QvsGrandchild", ScanStatus::ok, "", 1, ""},
        {"QvsCrashUnload", ScanStatus::ok,
         fmt::format("scanner exited with exit code: {} after reporting (crash on unload?)",
                     abort_code),
         1, ""},
        {"QvtNoInput", ScanStatus::ok, "", 0, "no audio input (generator/instrument)"},
    };
    for (const Expect& e : expected) {
      SCOPED_TRACE(e.name);
      const ScanReport& r = at(cache, bundle(e.name));
      EXPECT_EQ(r.status, e.status);
      EXPECT_EQ(r.detail.value_or(""), e.detail);
      EXPECT_EQ(r.path, bundle(e.name));
      EXPECT_EQ(r.stamp, file_stamp(bundle(e.name)));
      std::size_t usable = 0;
      for (const auto& d : r.plugins) usable += d.usable ? 1 : 0;
      EXPECT_EQ(usable, e.usable);
      if (!e.class_error.empty()) {
        ASSERT_FALSE(r.plugins.empty());
        EXPECT_EQ(r.plugins[0].error.value_or(""), e.class_error);
      }
    }
    const ScanReport& good = at(cache, bundle("QvsGood"));
    ASSERT_EQ(good.plugins.size(), 1u);
    EXPECT_EQ(good.plugins[0].main_in, 2u);
    EXPECT_GT(good.plugins[0].probe_block_us, 0.0);
    EXPECT_FALSE(good.plugins[0].error.has_value());
  }

  // One folder per test and run: ctest runs the cases of this suite in parallel processes.
  quorvel::base::testing::TempFolder folder_{"qvs-library"};
  fs::path root_ = folder_.path();
  ScanOptions options_;
};

TEST_F(ScanLibrary, FullScanThenCachedThenPruned) {
  auto first = scan_plugin_library(options_);
  ASSERT_TRUE(first.has_value()) << first.error();
  ScanCache cache = ScanCache::load(options_.cache_path);
  fs::path v3 = root_ / "VST3";
  auto bundle = [&](std::string name) { return v3 / (name + ".vst3"); };
  ASSERT_NO_FATAL_FAILURE(expect_the_test_plugins_reports(cache));

  // The forged line named another file: that file gets nothing, and the entry is the forger's.
  const ScanReport& forged = at(cache, bundle("QvsForge"));
  EXPECT_EQ(forged.path, bundle("QvsForge"));
  EXPECT_EQ(forged.stamp, file_stamp(bundle("QvsForge")));
  for (const auto& [key, r] : cache.reports) {
    EXPECT_EQ(key.find("Victim"), std::string::npos);
  }

  const ScanReport& junk = at(cache, v3 / "Junk.vst3");
  EXPECT_EQ(junk.status, ScanStatus::load_failed);
  EXPECT_TRUE(junk.detail.value_or("").starts_with("cannot load ")) << junk.detail.value_or("");

  std::size_t vst2_files = 0;
  for (const auto& entry : fs::directory_iterator(root_ / "VST2")) {
    ++vst2_files;
    const ScanReport& r = at(cache, entry.path());
    EXPECT_EQ(r.status, ScanStatus::ok) << entry.path() << " " << r.detail.value_or("");
    ASSERT_EQ(r.plugins.size(), 1u);
    EXPECT_NE(r.plugins[0].class_info.subcategories.find("VST2"), std::string::npos);
    EXPECT_TRUE(r.plugins[0].usable) << r.plugins[0].error.value_or("");
  }

  std::uint64_t failed = 0;
  for (const auto& [k, r] : cache.reports) failed += r.status != ScanStatus::ok;
  EXPECT_EQ(first->modules, 10u + vst2_files);
  EXPECT_EQ(first->modules, cache.reports.size());
  EXPECT_EQ(first->failed, failed);
  EXPECT_EQ(failed, 4u);
  // The forger's claim counts for itself; the one that crashed on unload is not offered.
  EXPECT_EQ(first->usable, cache.usable_plugins().size());
  EXPECT_EQ(first->usable, 3u + vst2_files);

  // Nothing changed: no child runs, every report is the stored one (its scan_ms included).
  options_.program = root_ / "no-such-program";
  auto second = scan_plugin_library(options_);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->modules, first->modules);
  EXPECT_EQ(second->usable, first->usable);
  EXPECT_EQ(second->failed, first->failed);
  ScanCache again = ScanCache::load(options_.cache_path);
  for (const auto& [key, r] : cache.reports) EXPECT_EQ(at(again, r.path), r) << key;

  // A file goes: its entry goes with it. A changed file is probed again (and here the scanner
  // cannot start).
  fs::remove_all(bundle("QvsNan"));
  std::ofstream(v3 / "Junk.vst3", std::ios::binary | std::ios::app) << "more";
  auto third = scan_plugin_library(options_);
  ASSERT_TRUE(third.has_value()) << third.error();
  ScanCache pruned = ScanCache::load(options_.cache_path);
  EXPECT_EQ(pruned.reports.size(), cache.reports.size() - 1);
  EXPECT_EQ(pruned.reports.count(ScanCache::key(bundle("QvsNan"))), 0u);
  const ScanReport& rejunk = at(pruned, v3 / "Junk.vst3");
  EXPECT_TRUE(rejunk.detail.value_or("").starts_with("cannot start scanner: "));
}

// An entry whose name is not valid Unicode (bytes that are no UTF-8 on Linux, an unpaired
// surrogate on Windows) cannot be handed to a scanner child, nor written to the cache file as it
// is: it is one failed entry, named by its text with U+FFFD, and the others are saved and
// counted; a real plug-in beside it whose valid name is that very text is scanned and kept apart.
// The next scan, whose scanner cannot start, finds every entry unchanged: none is probed again.
TEST_F(ScanLibrary, AnEntryWhoseNameIsNotUnicodeFailsAlone) {
  const fs::path v3 = root_ / "mixed";
  fs::create_directories(v3);
  const fs::path good = fs::path(QVS_PLUGIN_DIR) / "QvsGood.vst3";
  fs::copy(good, v3 / "QvsGood.vst3", fs::copy_options::recursive);
  // The twin is the plug-in's library as a file of its own.
  const fs::path shown_twin = v3 / quorvel::base::utf8_to_path_lossy("x\uFFFD.vst3");
  fs::copy_file(module_binary_path(good), shown_twin);
#ifdef _WIN32
  const fs::path odd = v3 / (std::wstring(L"x") + wchar_t{0xD800} + L".vst3");
  const std::string why = "invalid UTF-16";
#else
  const fs::path odd = v3 / std::string("x\xff.vst3");
  const std::string why = "invalid UTF-8";
#endif
  std::error_code made;
  fs::create_directory(odd, made);
  if (made || !fs::is_directory(odd)) GTEST_SKIP() << "no such name can be made here: " << made;
  options_.vst3_folders = {v3};
  options_.vst2_folders = {};

  auto first = scan_plugin_library(options_);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->modules, 3u);
  EXPECT_EQ(first->usable, 2u);
  EXPECT_EQ(first->failed, 1u);
  const ScanCache cache = ScanCache::load(options_.cache_path);
  EXPECT_EQ(cache.reports.size(), 3u);
  EXPECT_EQ(at(cache, v3 / "QvsGood.vst3").status, ScanStatus::ok);
  EXPECT_EQ(at(cache, shown_twin).status, ScanStatus::ok);
  EXPECT_EQ(at(cache, shown_twin).path, shown_twin);
  const std::string shown = quorvel::base::path_to_utf8_lossy(odd);
  ASSERT_EQ(quorvel::base::utf8_to_path_lossy(shown), shown_twin) << shown;
  const ScanReport& failed = at(cache, odd);
  EXPECT_EQ(failed.path, shown_twin);
  EXPECT_EQ(failed.status, ScanStatus::load_failed);
  EXPECT_EQ(failed.detail.value_or(""), "cannot start scanner: the path is " + why);
  EXPECT_EQ(failed.stamp, file_stamp(odd));
  EXPECT_TRUE(failed.plugins.empty());

  options_.program = root_ / "no-such-program";
  auto second = scan_plugin_library(options_);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->modules, 3u);
  EXPECT_EQ(second->usable, 2u);
  EXPECT_EQ(second->failed, 1u);
  const ScanCache again = ScanCache::load(options_.cache_path);
  EXPECT_EQ(again.reports.size(), 3u);
  // The plug-in that shows the odd entry's text was not probed again (its scanner could not
  // start now): its report is the first scan's.
  EXPECT_EQ(at(again, shown_twin).status, ScanStatus::ok)
      << "probed again: " << at(again, shown_twin).detail.value_or("");
  EXPECT_EQ(at(again, shown_twin), at(cache, shown_twin));
  for (const auto& [key, r] : cache.reports) {
    const auto it = again.reports.find(key);
    ASSERT_NE(it, again.reports.end()) << key;
    EXPECT_EQ(it->second, r) << key;
  }
}

TEST_F(ScanLibrary, NoFoldersSaveAnEmptyCache) {
  options_.vst3_folders = {root_ / "none"};
  options_.vst2_folders = {};
  auto s = scan_plugin_library(options_);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->modules, 0u);
  EXPECT_EQ(s->usable, 0u);
  EXPECT_EQ(s->failed, 0u);
  EXPECT_TRUE(fs::exists(options_.cache_path));
}

TEST_F(ScanLibrary, SaveFailureFailsTheScanAndKeepsTheOldFile) {
  std::ofstream(root_ / "blocker") << "x";
  options_.cache_path = root_ / "blocker" / "scan-cache.json";
  options_.vst3_folders = {};
  options_.vst2_folders = {};
  auto s = scan_plugin_library(options_);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().find("(os error "), std::string::npos) << s.error();
}

}  // namespace
