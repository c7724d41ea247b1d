// Making application icons over a fake icon layer: alpha from the image or from the mask, the
// colour swap, the fallback extraction, every failure path releasing what it holds, the cache and
// the refusal of non-local paths.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "quorvel/base/base64.hpp"
#include "quorvel/studio/icons/icons.hpp"
#include "quorvel/studio/testing/icon_sim.hpp"
#include "tests/icons_png_reader.hpp"

namespace quorvel::studio::icons {
namespace {

// What the fake layer answers for one file. The defaults describe a two by two icon that both
// extraction calls find, so a test names just what differs. Designated initialisers must follow
// the order of declaration, so moving a field breaks the tests that set it.
struct FakeIcon {
  std::int32_t width = 2;
  std::int32_t height = 2;
  // Four bytes per pixel, width times height pixels; get_dib_bits copies the whole vector into the
  // caller's buffer, so its size has to fit the stated dimensions. Without a value, get_icon_info
  // hands out handle 0.
  std::optional<std::vector<std::uint8_t>> color;
  std::optional<std::vector<std::uint8_t>> mask;
  bool shell = true;            // SHDefExtractIconW finds it
  bool shell_all_ones = false;  // ... but hands back an all-ones handle with success
  bool fallback = true;         // ExtractIconExW finds it
  bool info_fails = false;
  bool size_fails = false;
  // Taken off the row count that get_dib_bits returns. The pixels are still copied in full, so the
  // code under test can notice the failure by the count alone.
  std::int32_t color_rows_short = 0;
  std::int32_t mask_rows_short = 0;
};

// Keeps a record of each handle given out until it is released. Reading or releasing a bitmap
// looks it up in live with at(), which throws for a handle already gone, so a double release or a
// use after release fails the test.
class FakeIcons final : public IconSystem {
 public:
  // The owner map points at the values in here. Adding files keeps those pointers valid, as
  // std::map does not move its nodes; erasing a file would not.
  std::map<std::u16string, FakeIcon> files;
  std::vector<std::string> log;
  std::map<Handle, std::string> live;  // handle -> "icon", "color", "mask"
  // Entries stay after a release; live alone tells whether a handle is still held.
  std::map<Handle, const FakeIcon*> owner;
  // Starts well above 0, which stands for a missing bitmap in get_icon_info.
  Handle next = 100;
  // Counts calls of sh_def_extract_icon, including those that find nothing, but not the fallback
  // calls. The cache tests rely on this.
  int extractions = 0;
  std::uint32_t asked_size = 0;

  Handle add(const std::string& what, const FakeIcon* icon) {
    live[next] = what;
    owner[next] = icon;
    return next++;
  }
  std::int32_t sh_def_extract_icon(const std::u16string& path, std::int32_t index,
                                   std::uint32_t flags, std::uint32_t size,
                                   Handle& large) override {
    ++extractions;
    asked_size = size;
    EXPECT_EQ(index, 0);
    EXPECT_EQ(flags, 0u);
    auto it = files.find(path);
    if (it == files.end() || !it->second.shell) return static_cast<std::int32_t>(0x80004005);
    // The all-ones handle is not entered in live, so code that took it for an icon and destroyed
    // it would make at() throw.
    large = it->second.shell_all_ones ? all_ones_handle : add("icon", &it->second);
    return 0;
  }
  std::uint32_t extract_icon_ex(const std::u16string& path, std::int32_t, Handle& large) override {
    log.push_back("fallback");
    auto it = files.find(path);
    // The result is the number of icons extracted, so 0 means failure and large is left as it was.
    if (it == files.end() || !it->second.fallback) return 0;
    large = add("icon", &it->second);
    return 1;
  }
  bool get_icon_info(Handle icon, IconBitmaps& b) override {
    const FakeIcon* f = owner.at(icon);
    // Fails before any bitmap is made, so that just the icon itself is left for the caller to
    // release.
    if (f->info_fails) return false;
    // Each call makes new bitmap handles, which the caller then owns and must delete apart from
    // the icon.
    b.color = f->color ? add("color", f) : 0;
    b.mask = f->mask ? add("mask", f) : 0;
    return true;
  }
  bool get_bitmap_size(Handle bitmap, std::int32_t& w, std::int32_t& h) override {
    const FakeIcon* f = owner.at(bitmap);
    if (f->size_fails) return false;
    w = f->width;
    h = f->height;
    return true;
  }
  std::int32_t get_dib_bits(Handle bitmap, std::int32_t w, std::int32_t h,
                            std::uint8_t* px) override {
    const FakeIcon* f = owner.at(bitmap);
    // Both bitmaps of an icon share one owner entry, so the word stored in live tells which pixels
    // are wanted.
    const bool color = live.at(bitmap) == "color";
    log.push_back(color ? "read color" : "read mask");
    EXPECT_EQ(w, f->width);
    EXPECT_EQ(h, f->height);
    const auto& src = color ? *f->color : *f->mask;
    std::copy(src.begin(), src.end(), px);
    // A full read returns h. With height 2 and one row short it returns 1, which the caller must
    // treat as a failure.
    return h - (color ? f->color_rows_short : f->mask_rows_short);
  }
  void delete_object(Handle bitmap) override {
    // Logged before erasing, because the name comes from the entry about to go.
    log.push_back("delete " + live.at(bitmap));
    live.erase(bitmap);
  }
  void destroy_icon(Handle icon) override {
    log.push_back("destroy " + live.at(icon));
    live.erase(icon);
  }
};

// Undoes the data URL, the base64 and the PNG, and returns the pixels as red, green, blue, alpha.
// On any failure it returns an empty vector and leaves w and h alone, so callers set them to 0
// first. The checks are EXPECTs followed by returns because the fatal ASSERT macros need a void
// function.
std::vector<std::uint8_t> decode_icon(const IconText& text, std::uint32_t& w, std::uint32_t& h) {
  constexpr std::string_view prefix = "data:image/png;base64,";
  EXPECT_TRUE(text && text->starts_with(prefix));
  if (!text || !text->starts_with(prefix)) return {};
  auto png = base::base64_decode(std::string_view(*text).substr(prefix.size()));
  EXPECT_TRUE(png);
  if (!png) return {};
  std::string fault;
  auto back = testing::read_png(*png, fault);
  EXPECT_TRUE(back) << fault;
  if (!back) return {};
  w = back->width;
  h = back->height;
  return back->rgba;
}

// Two by two pixels, blue-green-red-alpha.
const std::vector<std::uint8_t> bgra_with_alpha{1, 2, 3, 0,   4,  5,  6,  255,  //
                                                7, 8, 9, 128, 10, 11, 12, 0};
// The same colours as above with every alpha byte 0, the case in which the mask has to supply the
// transparency.
const std::vector<std::uint8_t> bgra_no_alpha{1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0};
// Black (opaque), white, black, grey (any non-zero first byte is transparent).
const std::vector<std::uint8_t> mask_pixels{0, 0, 0, 0, 255, 255, 255, 0, 0, 9, 9, 9, 1, 0, 0, 0};

// The mask contradicts the image here: it marks the second pixel transparent while the image gives
// it alpha 255. The expected 255 shows that the mask was ignored.
TEST(IconsMake, OwnAlphaIsKeptAndColoursSwapped) {
  FakeIcons sys;
  sys.files[u"C:\\a.exe"] = {.color = bgra_with_alpha, .mask = mask_pixels};
  IconText icon = make_icon(sys, "C:\\a.exe");
  std::uint32_t w = 0, h = 0;
  auto rgba = decode_icon(icon, w, h);
  EXPECT_EQ(w, 2u);
  EXPECT_EQ(h, 2u);
  EXPECT_EQ(rgba,
            (std::vector<std::uint8_t>{3, 2, 1, 0, 6, 5, 4, 255, 9, 8, 7, 128, 12, 11, 10, 0}));
  // The mask is not read when the image has alpha of its own, but it must still be deleted.
  EXPECT_EQ(sys.log, (std::vector<std::string>{"read color", "delete color", "delete mask",
                                               "destroy icon"}));
  EXPECT_TRUE(sys.live.empty());
  EXPECT_EQ(sys.asked_size, 48u);
}

TEST(IconsMake, ZeroAlphaTakesTheMask) {
  FakeIcons sys;
  sys.files[u"C:\\a.exe"] = {.color = bgra_no_alpha, .mask = mask_pixels};
  IconText icon = make_icon(sys, "C:\\a.exe");
  std::uint32_t w = 0, h = 0;
  auto rgba = decode_icon(icon, w, h);
  // The first mask byte of each pixel is 0, 255, 0, 1, which gives alpha 255, 0, 255, 0. The third
  // pixel, 0, 9, 9, 9, stays opaque because its later bytes do not count.
  EXPECT_EQ(rgba,
            (std::vector<std::uint8_t>{3, 2, 1, 255, 6, 5, 4, 0, 9, 8, 7, 255, 12, 11, 10, 0}));
  EXPECT_EQ(sys.log, (std::vector<std::string>{"read color", "read mask", "delete color",
                                               "delete mask", "destroy icon"}));
}

// Both ways to reach the fallback: in the first round the shell call fails, in the second it
// reports success with an all-ones handle.
TEST(IconsMake, FallbackExtractionAndItsSize) {
  for (bool all_ones : {false, true}) {
    FakeIcons sys;
    // 3 by 5 pixels of 4 bytes, 60 in all. The sides differ, so exchanged width and height would
    // show.
    std::vector<std::uint8_t> px(3 * 5 * 4, 0x40);
    sys.files[u"C:\\old.exe"] = {.width = 3,
                                 .height = 5,
                                 .color = px,
                                 .mask = std::nullopt,
                                 .shell = all_ones,
                                 .shell_all_ones = all_ones};
    IconText icon = make_icon(sys, "C:\\old.exe");
    std::uint32_t w = 0, h = 0;
    auto rgba = decode_icon(icon, w, h);
    EXPECT_EQ(w, 3u);
    EXPECT_EQ(h, 5u);
    EXPECT_EQ(rgba, px);  // alpha 0x40 present: kept, and the colour swap of equal bytes
    EXPECT_EQ(sys.log.front(), "fallback");
    EXPECT_TRUE(sys.live.empty());
  }
}

// Each case breaks one step, and its tail lists what was held by then: bitmaps are deleted first,
// colour before mask, and the icon is destroyed last.
TEST(IconsMake, FailuresGiveNoneAndReleaseEverything) {
  struct Case {
    const char* what;
    FakeIcon icon;
    std::vector<std::string> tail;  // the releasing calls, in order
  };
  const Case cases[] = {
      {"no icon at all", {.color = bgra_no_alpha, .shell = false, .fallback = false}, {}},
      {"icon info fails", {.color = bgra_no_alpha, .info_fails = true}, {"destroy icon"}},
      {"monochrome icon", {.mask = mask_pixels}, {"delete mask", "destroy icon"}},
      {"size fails",
       {.color = bgra_no_alpha, .mask = mask_pixels, .size_fails = true},
       {"delete color", "delete mask", "destroy icon"}},
      {"short colour read",
       {.color = bgra_with_alpha, .mask = mask_pixels, .color_rows_short = 1},
       {"read color", "delete color", "delete mask", "destroy icon"}},
      {"short mask read",
       {.color = bgra_no_alpha, .mask = mask_pixels, .mask_rows_short = 1},
       {"read color", "read mask", "delete color", "delete mask", "destroy icon"}},
      {"zero alpha without a mask",
       {.color = bgra_no_alpha},
       {"read color", "delete color", "destroy icon"}},
  };
  for (const Case& c : cases) {
    FakeIcons sys;
    sys.files[u"C:\\a.exe"] = c.icon;
    EXPECT_EQ(make_icon(sys, "C:\\a.exe"), std::nullopt) << c.what;
    std::vector<std::string> log = sys.log;
    // The first case asks the fallback before giving up. That entry is no release, so it is
    // dropped before the comparison.
    if (!log.empty() && log.front() == "fallback") log.erase(log.begin());
    EXPECT_EQ(log, c.tail) << c.what;
    EXPECT_TRUE(sys.live.empty()) << c.what;
  }
}

TEST(IconsExtract, CacheServesBothCasesAndFailures) {
  FakeIcons sys;
  IconCache cache;
  sys.files[u"C:\\Apps\\Tool.exe"] = {.color = bgra_with_alpha};
  const std::vector<std::string> paths{"C:\\Apps\\Tool.exe", "c:\\apps\\tool.exe",
                                       "C:\\Apps\\Tool.exe", "C:\\Apps\\Missing.exe"};
  IconMap map = extract_app_icons(sys, cache, paths);
  // Four paths give three entries: the map is keyed by the text as given, so the exact repeat
  // merges but the lower-case spelling keeps its own entry.
  ASSERT_EQ(map.size(), 3u);
  EXPECT_TRUE(map.at("C:\\Apps\\Tool.exe"));
  EXPECT_EQ(map.at("c:\\apps\\tool.exe"), map.at("C:\\Apps\\Tool.exe"));
  EXPECT_EQ(map.at("C:\\Apps\\Missing.exe"), std::nullopt);
  EXPECT_EQ(sys.extractions, 2);  // one per distinct key

  // Asked again: from the cache, also the path without an icon.
  map = extract_app_icons(sys, cache, paths);
  // The count has not moved, so a failure is remembered as well and a file without an icon is not
  // asked for again.
  EXPECT_EQ(sys.extractions, 2);
  EXPECT_EQ(map.at("C:\\Apps\\Missing.exe"), std::nullopt);
  EXPECT_TRUE(extract_app_icons(sys, cache, {}).empty());
}

TEST(IconsExtract, OnlyLocalAbsolutePathsReachTheShell) {
  FakeIcons sys;
  IconCache cache;
  // Network shares, device and pipe names, and paths that depend on the current folder or drive.
  // "C:app.exe" has a drive but no slash after it, so it is relative to that drive's current
  // folder.
  const std::vector<std::string> refused{"\\\\server\\share\\app.exe",
                                         "\\\\?\\UNC\\server\\share\\app.exe",
                                         "\\\\.\\pipe\\app",
                                         "\\\\?\\GLOBALROOT\\Device\\app.exe",
                                         "app.exe",
                                         "C:app.exe",
                                         "\\Windows\\app.exe",
                                         "",
                                         "//server/share/app.exe"};
  IconMap map = extract_app_icons(sys, cache, refused);
  // Refused paths still get an entry, so the caller finds a null for each one it asked about.
  EXPECT_EQ(map.size(), refused.size());
  for (const auto& [path, icon] : map) EXPECT_EQ(icon, std::nullopt) << path;
  EXPECT_EQ(sys.extractions, 0);
  // Refusals are not cached either, so they cannot push real icons out of the bounded cache.
  EXPECT_EQ(cache.size(), 0u);

  for (const char* ok : {"C:\\Apps\\app.exe", "d:/apps/app.exe", "\\\\?\\C:\\Apps\\app.exe"})
    EXPECT_TRUE(is_local_icon_path(ok)) << ok;
}

// With room for two, the order is a, b. Writing a again changes its value but not its age, so
// inserting c drops a and not b.
TEST(IconsCache, IsBoundedOldestFirst) {
  IconCache cache(2);
  cache.insert("a", std::string("1"));
  cache.insert("b", std::nullopt);
  cache.insert("a", std::string("2"));  // replacing keeps the size
  EXPECT_EQ(cache.size(), 2u);
  cache.insert("c", std::string("3"));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.find("a"), std::nullopt);  // the oldest went
  // The outer optional says whether the key is cached and the inner one whether the file has an
  // icon. A remembered failure is therefore a hit that holds nullopt, unlike the miss for "a".
  EXPECT_EQ(cache.find("b"), std::optional<IconText>(std::in_place, std::nullopt));
  EXPECT_EQ(cache.find("c"), std::optional<IconText>(std::string("3")));
  // Just the ASCII letters are lowered: the Ä stays as it is, so paths that differ in the case of
  // such a letter get separate entries.
  EXPECT_EQ(icon_cache_key("C:\\Ärger\\APP.EXE"), "c:\\Ärger\\app.exe");
}

#ifndef _WIN32
// The Linux stand-in's built-in files, through the process's layer and cache.
TEST(IconsSim, BuiltInFiles) {
  // Clears the simulated layer first, so that the handle count and the requested size checked
  // below come from this test.
  sim_icons::reset();
  const std::vector<std::string> paths{
      "C:\\Program Files\\Demo\\alpha.exe", "C:\\Program Files\\Demo\\masked.exe",
      "C:\\Program Files\\Demo\\mono.exe", "C:\\Program Files\\Demo\\old.exe",
      "C:\\Program Files\\Demo\\none.exe"};
  IconMap map = extract_app_icons(paths);
  std::uint32_t w = 0, h = 0;
  auto alpha = decode_icon(map.at(paths[0]), w, h);
  ASSERT_EQ(alpha.size(), 4u * 4 * 4);
  EXPECT_EQ((std::vector<std::uint8_t>(alpha.begin(), alpha.begin() + 8)),
            (std::vector<std::uint8_t>{200, 100, 10, 0, 200, 100, 11, 128}));
  auto masked = decode_icon(map.at(paths[1]), w, h);
  ASSERT_EQ(masked.size(), 4u * 4 * 4);
  // px % 4 is the column in a row of four: columns 0 and 1 are opaque, 2 and 3 transparent.
  for (std::size_t px = 0; px < 16; ++px) EXPECT_EQ(masked[px * 4 + 3], px % 4 < 2 ? 255 : 0);
  EXPECT_EQ(map.at(paths[2]), std::nullopt);
  decode_icon(map.at(paths[3]), w, h);
  // The icon keeps the width it was found with, 32, although 48 was asked for.
  EXPECT_EQ(w, 32u);
  EXPECT_EQ(map.at(paths[4]), std::nullopt);
  // Checked after all five files, so the ones without an icon must have released their handles
  // too.
  EXPECT_EQ(sim_icons::live_handles(), 0u);
  EXPECT_EQ(sim_icons::last_requested_size(), 48u);
}
#endif

}  // namespace
}  // namespace quorvel::studio::icons

#ifdef _WIN32
#include <windows.h>

namespace quorvel::studio::icons {
namespace {

// The shell adapter on a file that has icons, and on one that does not exist.
TEST(IconsWindows, SystemIconsThroughTheShell) {
  IconCache cache;
  wchar_t dir[260] = {};
  // Returns the length without the terminating null, or 0 on failure, so dir + n is the end of the
  // text.
  const unsigned n = GetSystemDirectoryW(dir, 260);
  ASSERT_GT(n, 0u);
  std::string system(dir, dir + n);  // ASCII on every Windows and wine set-up
  const std::vector<std::string> paths{system + "\\notepad.exe", system + "\\no-such-file.exe"};
  IconMap map = extract_app_icons(icon_system(), cache, paths);
  std::uint32_t w = 0, h = 0;
  auto rgba = decode_icon(map.at(paths[0]), w, h);
  // The size is left open because it depends on the system; the pixel count must agree with
  // whatever it is.
  EXPECT_GE(w, 16u);
  EXPECT_EQ(rgba.size(), std::size_t{w} * h * 4);
  EXPECT_EQ(map.at(paths[1]), std::nullopt);
}

}  // namespace
}  // namespace quorvel::studio::icons
#endif
