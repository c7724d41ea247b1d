// Finding plug-in files in folders, and their change stamps.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "quorvel/base/path_text.hpp"
#include "quorvel/base/testing/temp_folder.hpp"
#include "quorvel/rack/scan.hpp"

namespace {

using namespace quorvel::rack;
namespace fs = std::filesystem;

class ScanDiscovery : public ::testing::Test {
 protected:
  fs::path file(const fs::path& rel, std::string_view bytes = "x") {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Each path below the root as text, its parts joined by "/" on every platform.
  std::vector<std::string> names(const std::vector<fs::path>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) {
      std::string name;
      for (const auto& part : fs::relative(p, root_))
        name += (name.empty() ? "" : "/") + quorvel::base::path_to_utf8_lossy(part);
      out.push_back(name);
    }
    return out;
  }
  quorvel::base::testing::TempFolder folder_{"qvs-disc"};
  fs::path root_ = folder_.path();
};

const std::string dll = "." + std::string(vst2_extension);

TEST_F(ScanDiscovery, Vst3CandidatesAndBundles) {
  file("Foo.vst3/Contents/x86_64-win/Foo.vst3");
  file("Bar.VST3");
  file("Bar.vst3.old");
  file("Bar.vst");
  file(".vst3");
  file("a/b/c/d/e/f/Deep.vst3");
  file("a/b/c/d/e/f/g/TooDeep.vst3");
  file("B.vst3");
  file("sub/a.vst3");
  std::vector<fs::path> roots{root_};
  EXPECT_EQ(names(list_vst3_candidates(roots)),
            (std::vector<std::string>{"B.vst3", "Bar.VST3", "Foo.vst3", "a/b/c/d/e/f/Deep.vst3",
                                      "sub/a.vst3"}));
}

TEST_F(ScanDiscovery, Vst2CandidatesSkipBundles) {
  file("Synth" + dll);
  file("sub/Fx" + (vst2_extension == "dll" ? std::string(".DLL") : std::string(".SO")));
  file("Baz.vst3/inner" + dll);
  file("Tools" + dll + "/Inside" + dll);
  file("notes.txt");
  std::vector<fs::path> roots{root_};
  auto got = names(list_vst2_candidates(roots));
  std::vector<std::string> want{
      "Synth" + dll, "Tools" + dll + "/Inside" + dll,
      "sub/Fx" + (vst2_extension == "dll" ? std::string(".DLL") : std::string(".SO"))};
  std::sort(want.begin(), want.end(),
            [](const std::string& a, const std::string& b) { return path_less(a, b); });
  EXPECT_EQ(got, want);
}

TEST_F(ScanDiscovery, RootsOverlapAndMissingRoots) {
  file("sub/A.vst3");
  std::vector<fs::path> roots{root_, root_ / "sub", root_, root_ / "missing"};
  EXPECT_EQ(names(list_vst3_candidates(roots)), std::vector<std::string>{"sub/A.vst3"});
  EXPECT_TRUE(list_vst3_candidates(std::vector<fs::path>{}).empty());
  EXPECT_TRUE(list_vst2_candidates(std::vector<fs::path>{root_ / "missing"}).empty());
}

TEST_F(ScanDiscovery, PathOrderIsByElementWithCase) {
  EXPECT_TRUE(path_less("C:\\x\\B.vst3", "C:\\x\\a.vst3"));
  EXPECT_TRUE(path_less("C:\\x", "C:\\x\\a"));
  EXPECT_TRUE(path_equal("C:\\x\\\\a.vst3", "c:/x/a.vst3/"));
  EXPECT_FALSE(path_equal("C:\\x\\A.vst3", "C:\\x\\a.vst3"));
}

// A name from its own units: bytes on POSIX systems, UTF-16 on Windows, where an unpaired
// surrogate stands where POSIX has a byte that is no UTF-8. The names below differ in their units
// and show the same text: "e\uFFFD.x" for `odd(0xff)` and `odd(0xfe)`.
fs::path odd(unsigned unit, std::string_view tail = ".x") {
#ifdef _WIN32
  return fs::path(std::wstring{L'e', static_cast<wchar_t>(0xD800 + unit)} +
                  std::wstring(tail.begin(), tail.end()));
#else
  return fs::path("e" + std::string(1, static_cast<char>(unit)) + std::string(tail));
#endif
}

// Paths that only their shown text (U+FFFD for what is not valid Unicode) tells apart are two
// paths, ordered by their own units after the text's order; the same path spelled with other
// separators is still one.
TEST_F(ScanDiscovery, PathsThatOnlyTheirShownTextTellsApartAreTwo) {
  const fs::path shown = quorvel::base::utf8_to_path_lossy("e\uFFFD.x");  // valid Unicode
  ASSERT_EQ(quorvel::base::path_to_utf8_lossy(odd(0xff)), quorvel::base::path_to_utf8_lossy(shown));
  EXPECT_FALSE(path_equal(odd(0xff), odd(0xfe)));
  EXPECT_FALSE(path_equal(odd(0xff), shown));
  EXPECT_TRUE(path_equal(fs::path("d") / odd(0xff), fs::path("d//") / odd(0xff)));
  EXPECT_NE(path_less(odd(0xff), odd(0xfe)), path_less(odd(0xfe), odd(0xff)));
  EXPECT_NE(path_less(odd(0xff), shown), path_less(shown, odd(0xff)));
  EXPECT_FALSE(path_less(odd(0xff), fs::path(".") / odd(0xff)));
  // The text's order comes first: "e\uFFFD.x" sorts after "e~.x" whatever its units.
  EXPECT_TRUE(path_less("e~.x", odd(0x80)));
}

// Twelve plug-ins named with U+FFFD, each beside one whose name is not valid Unicode and shows
// the same text, made in both orders (a folder lists its entries in an order of its own): every
// file is one candidate.
TEST_F(ScanDiscovery, FilesThatOnlyTheirShownTextTellsApartAreEachListed) {
  std::vector<fs::path> made;
  for (unsigned i = 0; i < 12; ++i) {
    const std::string tail = fmt::format("{:02}{}", i, dll);
    const fs::path valid = root_ / quorvel::base::utf8_to_path_lossy("e\uFFFD" + tail);
    const fs::path invalid = root_ / odd(0xff, tail);
    for (const fs::path& p : i % 2 ? std::vector{valid, invalid} : std::vector{invalid, valid}) {
      std::ofstream(p, std::ios::binary) << "x";
      made.push_back(p);
    }
  }
  // And two that are both not valid Unicode.
  for (unsigned unit : {0xfeu, 0xffu}) {
    std::ofstream(root_ / odd(unit, dll), std::ios::binary) << "x";
    made.push_back(root_ / odd(unit, dll));
  }
  for (const fs::path& p : made)
    if (!fs::exists(p)) GTEST_SKIP() << "no such name can be made here";

  std::vector<fs::path> roots{root_};
  const std::vector<fs::path> got = list_vst2_candidates(roots);
  std::vector<fs::path> want = made;
  std::sort(want.begin(), want.end(), path_less);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 26u);
}

TEST_F(ScanDiscovery, StampOfFilesAndBundles) {
  fs::path f = file("p.vst3", std::string(1000, 'x'));
  auto t = std::chrono::file_clock::from_sys(
      std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000)));
  fs::last_write_time(f, t);
  EXPECT_EQ(file_stamp(f), 1000u ^ (1'700'000'000ull << 20));
  // Same size, later by less than a second: same stamp; a second later: another stamp.
  fs::last_write_time(f, t + std::chrono::milliseconds(400));
  EXPECT_EQ(file_stamp(f), 1000u ^ (1'700'000'000ull << 20));
  fs::last_write_time(f, t + std::chrono::seconds(1));
  EXPECT_NE(file_stamp(f), 1000u ^ (1'700'000'000ull << 20));

  EXPECT_EQ(file_stamp(root_ / "missing.vst3"), 0u);
  fs::create_directories(root_ / "Empty.vst3" / "Contents");
  EXPECT_EQ(file_stamp(root_ / "Empty.vst3"), 0u);
  fs::path bundle = root_ / "B.vst3";
  fs::path inner = module_binary_path(bundle);
  file(fs::relative(inner, root_), "12345");
  fs::last_write_time(inner, t);
  EXPECT_EQ(file_stamp(bundle), 5u ^ (1'700'000'000ull << 20));
}

}  // namespace
