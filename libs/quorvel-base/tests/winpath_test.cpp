/*
 * Feeds literal Windows path strings to the winpath functions and compares each result with a
 * value written out by hand. Most tests hold a table of cases and loop over it, with SCOPED_TRACE
 * naming the row so that a failure can be traced to its input. The component split comes first,
 * because the later expectations on parents, names, ordering and hashing read most easily in terms
 * of it. The tests share only constants and two small helpers, so they can run in any order and a
 * row can be added without touching the others.
 */
#include "quorvel/base/winpath.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

namespace wp = quorvel::base::winpath;
using wp::ComponentKind;
using wp::PrefixKind;

using Opt = std::optional<std::string>;
const Opt none = std::nullopt;

// Copies the viewed characters into an owned string so that the result has the same type as the
// table columns. An empty optional stays empty and is not the same as an optional holding "": the
// parent of "a" is "", while the parent of "" is none.
Opt opt(std::optional<std::string_view> v) {
  return v ? Opt(std::string(*v)) : none;
}

// "P:<prefix> R C D N:<name>" for the components of a path.
std::string describe(std::string_view path) {
  std::string out;
  for (const wp::Component& c : wp::components(path)) {
    // The space goes before each item except the first, so an empty path gives "" and no result
    // ends in a space.
    if (!out.empty()) out += ' ';
    // Only Prefix and Normal add their text, in the spelling of the input: "c:/a/" gives "P:c: R
    // N:a". A root reads "R" whichever separator wrote it.
    switch (c.kind) {
      case ComponentKind::Prefix:
        out += "P:" + std::string(c.text);
        break;
      case ComponentKind::RootDir:
        out += "R";
        break;
      case ComponentKind::CurDir:
        out += "C";
        break;
      case ComponentKind::ParentDir:
        out += "D";
        break;
      case ComponentKind::Normal:
        out += "N:" + std::string(c.text);
        break;
    }
  }
  return out;
}

TEST(WinPath, Components) {
  // The "very start" means the start of the whole path: ".\\a" keeps its "." but "C:.\\a" loses
  // it, because a prefix stands before it. A share or device prefix yields R even with no
  // separator after it, whereas "C:" alone yields none, since "C:a" and "C:\\a" are different
  // paths.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a", "N:a"},
      {"a\\b/c", "N:a N:b N:c"},
      {"a\\\\b\\", "N:a N:b"},    // repeated and trailing separators do not count
      {"a\\.\\b\\.", "N:a N:b"},  // "." inside a path does not count
      {".\\a", "C N:a"},          // ... except at the very start
      {"..\\a\\..", "D N:a D"},
      {"\\a", "R N:a"},
      {"C:", "P:C:"},
      {"C:a", "P:C: N:a"},
      {"C:.\\a", "P:C: N:a"},
      {"c:/a/", "P:c: R N:a"},
      {"\\\\server\\share", "P:\\\\server\\share R"},  // a share is rooted by itself
      {"\\\\server\\share\\a", "P:\\\\server\\share R N:a"},
      {"//server/share/a", "P://server/share R N:a"},
      {"\\\\server", "R N:server"},  // no share: no prefix
      {"\\\\.\\COM1", "P:\\\\.\\COM1 R"},
      {"\\\\.\\pipe\\name", "P:\\\\.\\pipe R N:name"},
      {"\\\\?\\C:\\a\\.\\b", "P:\\\\?\\C: R N:a C N:b"},  // verbatim keeps "."
      {"\\\\?\\C:\\a/b", "P:\\\\?\\C: R N:a/b"},          // ... and "/" is no separator there
      {"\\\\?\\UNC\\server\\share\\a", "P:\\\\?\\UNC\\server\\share R N:a"},
      {"\\\\?\\Volume{1}\\a", "P:\\\\?\\Volume{1} R N:a"},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(describe(path), expected);
  }
}

TEST(WinPath, Prefixes) {
  // The text column keeps the spelling of the input, while drive is the letter in upper case, or 0
  // when the prefix has no drive: "d:" gives text "d:" and drive 'D'. The first and second columns
  // hold server and share, or the single name after a verbatim or device lead-in.
  struct Case {
    std::string path;
    std::optional<PrefixKind> kind;
    std::string text, first, second;
    char drive;
  };
  // A verbatim drive needs a separator or the end right after the colon, so "\\\\?\\c:x" is a
  // plain Verbatim prefix named "c:x". A missing share is accepted after "\\\\?\\UNC\\" and leaves
  // second empty, but "\\\\server" alone is no prefix at all.
  const std::vector<Case> cases = {
      {"C:\\x", PrefixKind::Disk, "C:", "", "", 'C'},
      {"d:", PrefixKind::Disk, "d:", "", "", 'D'},
      {"\\\\server\\share\\x", PrefixKind::Unc, "\\\\server\\share", "server", "share", 0},
      {"\\\\?\\UNC\\server\\share\\x", PrefixKind::VerbatimUnc, "\\\\?\\UNC\\server\\share",
       "server", "share", 0},
      {"\\\\?\\UNC\\server", PrefixKind::VerbatimUnc, "\\\\?\\UNC\\server", "server", "", 0},
      {"\\\\?\\c:\\x", PrefixKind::VerbatimDisk, "\\\\?\\c:", "", "", 'C'},
      {"\\\\?\\c:x", PrefixKind::Verbatim, "\\\\?\\c:x", "c:x", "", 0},
      {"\\\\?\\Volume{1}\\x", PrefixKind::Verbatim, "\\\\?\\Volume{1}", "Volume{1}", "", 0},
      {"\\\\.\\COM1", PrefixKind::DeviceNs, "\\\\.\\COM1", "COM1", "", 0},
      {"//?/C:/x", PrefixKind::Unc, "//?/C:", "?", "C:", 0},  // verbatim needs backslashes
      {"1:\\x", std::nullopt, "", "", "", 0},
      {"\\\\server", std::nullopt, "", "", "", 0},
      {"\\x", std::nullopt, "", "", "", 0},
      {"", std::nullopt, "", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto p = wp::parse_prefix(c.path);
    // ASSERT rather than EXPECT, because the lines below dereference both optionals. Once they
    // agree, one check of p covers both, and the remaining columns of a row without a prefix are
    // not compared.
    ASSERT_EQ(p.has_value(), c.kind.has_value());
    if (!p) continue;
    EXPECT_EQ(p->kind, *c.kind);
    EXPECT_EQ(p->text, c.text);
    EXPECT_EQ(p->first, c.first);
    EXPECT_EQ(p->second, c.second);
    EXPECT_EQ(p->drive, c.drive);
  }
}

// Being rooted and being absolute are separate questions: "\\a" has a root but no drive, and "C:a"
// has a drive but no root, so neither is absolute. The kinds can overlap as well, since
// "\\\\?\\UNC\\server\\share" is both UNC and verbatim.
TEST(WinPath, RootsAndKinds) {
  struct Case {
    std::string path;
    bool root, absolute, unc, device, verbatim;
  };
  const std::vector<Case> cases = {
      {"", false, false, false, false, false},
      {"a\\b", false, false, false, false, false},
      {"\\a", true, false, false, false, false},  // rooted on the current drive only
      {"C:", false, false, false, false, false},
      {"C:a", false, false, false, false, false},
      {"C:\\a", true, true, false, false, false},
      {"C:/", true, true, false, false, false},
      {"\\\\server\\share", true, true, true, false, false},
      {"//server/share/x", true, true, true, false, false},
      {"\\\\server", true, false, false, false, false},
      {"\\\\.\\COM1", true, true, false, true, false},
      {"//./pipe/x", true, true, false, true, false},
      {"\\\\?\\C:", true, true, false, false, true},
      {"\\\\?\\C:\\x", true, true, false, false, true},
      {"\\\\?\\UNC\\server\\share", true, true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(wp::has_root(c.path), c.root);
    EXPECT_EQ(wp::is_absolute(c.path), c.absolute);
    EXPECT_EQ(wp::is_unc(c.path), c.unc);
    EXPECT_EQ(wp::is_device(c.path), c.device);
    EXPECT_EQ(wp::is_verbatim(c.path), c.verbatim);
  }
}

TEST(WinPath, Join) {
  struct Case {
    std::string base, part, joined;
  };
  // On an ordinary base the part is appended as written, with a backslash added only where no
  // separator stands, so "C:\\a/" and "b\\c" give "C:\\a/b\\c". On a verbatim base the part is
  // taken component by component: for "b\\..\\c\\.\\d", b is added, ".." removes it, c is added,
  // "." is dropped and d is added. A ".." stops at the root, so "..\\..\\x" on "\\\\?\\C:\\a"
  // removes a and then nothing more.
  const std::vector<Case> cases = {
      {"C:\\a", "b", "C:\\a\\b"},
      {"C:\\a\\", "b", "C:\\a\\b"},
      {"C:\\a/", "b\\c", "C:\\a/b\\c"},
      {"", "b", "b"},
      {"a", "", "a\\"},
      {"C:", "b", "C:b"},           // drive-relative stays drive-relative
      {"C:\\a", "D:\\b", "D:\\b"},  // an absolute part replaces
      {"C:\\a", "D:b", "D:b"},      // so does any part with a prefix
      {"C:\\a", "\\\\srv\\sh\\x", "\\\\srv\\sh\\x"},
      {"C:\\a\\b", "\\c", "C:\\c"},  // a rooted part keeps the drive
      {"\\\\srv\\sh\\a", "\\c", "\\\\srv\\sh\\c"},
      {"a\\b", "\\c", "\\c"},
      {"\\\\?\\C:\\a", "b\\..\\c\\.\\d", "\\\\?\\C:\\a\\c\\d"},  // verbatim: dots resolved
      {"\\\\?\\C:\\a", "..\\..\\x", "\\\\?\\C:\\x"},
      {"\\\\?\\C:\\a", "x/y", "\\\\?\\C:\\a\\x\\y"},
      {"\\\\?\\C:\\a", "\\x", "\\\\?\\C:\\x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.part);
    EXPECT_EQ(wp::join(c.base, c.part), c.joined);
  }
  // The list form joins from left to right. In the second call "D:\\b" replaces the "C:\\x\\a"
  // built so far, and "c" is then added to it.
  EXPECT_EQ(wp::join("C:\\Users\\me\\AppData\\Local\\QUORVEL", {"studio", "settings.json"}),
            "C:\\Users\\me\\AppData\\Local\\QUORVEL\\studio\\settings.json");
  EXPECT_EQ(wp::join("C:\\x", {"a", "D:\\b", "c"}), "D:\\b\\c");
}

TEST(WinPath, ParentAndFileName) {
  struct Case {
    std::string path;
    Opt parent, name;
  };
  // A parent is a leading piece of the input with its separators unchanged, as "C:/a//b//" gives
  // "C:/a". None means there is nothing above, as for a bare root or prefix, while "" is the
  // parent of a single relative name. A last component of ".." has a parent but no file name.
  const std::vector<Case> cases = {
      {"C:\\a\\b", "C:\\a", "b"},
      {"C:\\a\\b.txt\\", "C:\\a", "b.txt"},
      {"C:/a//b//", "C:/a", "b"},
      {"C:\\a", "C:\\", "a"},
      {"C:\\", none, none},
      {"C:", none, none},
      {"C:a", "C:", "a"},
      {"a", "", "a"},
      {"", none, none},
      {"a\\.\\b", "a", "b"},
      {"a\\.", "", "a"},
      {"a\\..", "a", none},
      {"..", "", none},
      {".", "", none},
      {".\\a", ".", "a"},
      {"\\a", "\\", "a"},
      {"\\", none, none},
      {"\\\\server\\share\\a", "\\\\server\\share\\", "a"},
      {"\\\\server\\share", none, none},
      {"\\\\?\\C:\\a\\.", "\\\\?\\C:\\a", none},  // verbatim "." is a component
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(opt(wp::parent(c.path)), c.parent);
    EXPECT_EQ(opt(wp::file_name(c.path)), c.name);
  }
}

TEST(WinPath, StemAndExtension) {
  struct Case {
    std::string path;
    Opt stem, ext;
  };
  // The name splits at its last dot unless that dot is its first character. "..." therefore splits
  // at the third dot into ".." and "". An extension of "" means the name ends in a dot, and none
  // means there is no dot to split at. Paths without a file name have neither part.
  const std::vector<Case> cases = {
      {"a.txt", "a", "txt"},
      {"C:\\dir\\a.tar.gz", "a.tar", "gz"},
      {"Foo.VST3", "Foo", "VST3"},
      {".hidden", ".hidden", none},  // a leading dot belongs to the stem
      {".vst3", ".vst3", none},
      {".hidden.txt", ".hidden", "txt"},
      {"a.", "a", ""},
      {"...", "..", ""},
      {"noext", "noext", none},
      {"C:\\dir.d\\file", "file", none},
      {"C:\\dir\\a.vst3\\", "a", "vst3"},
      {"..", none, none},
      {"C:\\", none, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(opt(wp::file_stem(c.path)), c.stem);
    EXPECT_EQ(opt(wp::extension(c.path)), c.ext);
  }
}

TEST(WinPath, ComparesComponentWise) {
  using O = std::strong_ordering;
  struct Case {
    std::string a, b;
    O order;
  };
  // "a\\b" against "a-b" shows why whole components are compared: "a" is a leading part of "a-b"
  // and sorts first, whereas by bytes '-' (0x2D) would come before '\\' (0x5C).
  const std::vector<Case> cases = {
      {"C:\\a\\b", "C:/a//b/", O::equal},
      {"c:\\a", "C:\\a", O::equal},  // the drive letter has no case
      {"a\\.\\b", "a\\b", O::equal},
      {"\\\\server\\share", "\\\\server\\share\\", O::equal},
      {"C:\\A", "C:\\a", O::less},  // names keep their case
      {"B.vst3", "a.vst3", O::less},
      {"\\\\Server\\share", "\\\\server\\share", O::less},
      {"a\\b", "a\\b\\c", O::less},  // a leading part sorts first
      {"a\\b", "a-b", O::less},      // "a" before "a-b", unlike the bytes
      {".\\a", "a", O::less},        // a leading "." counts
      {"\\a", "a", O::less},
      {"", "a", O::less},
      {"\\\\server\\share\\x", "C:\\x", O::less},  // share prefixes before drives
      {"C:\\x", "D:\\a", O::less},
      {"z", "\xC3\xA9", O::less},                     // by code point
      {"\xEF\xBD\x9E", "\xF0\x9F\x98\x80", O::less},  // U+FF5E before U+1F600 (not UTF-16)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " <=> " + c.b);
    EXPECT_EQ(wp::compare(c.a, c.b), c.order);
    // Comparing 0 with an ordering reverses it, so less becomes greater and equal stays equal.
    // Swapping the arguments must give exactly that.
    EXPECT_EQ(wp::compare(c.b, c.a), 0 <=> (c.order <=> 0));
    EXPECT_EQ(wp::equal(c.a, c.b), c.order == 0);
    // Equal paths must hash alike or hashed containers would miss them. Unequal rows are not
    // checked, because a collision between them is allowed.
    if (c.order == 0) {
      EXPECT_EQ(wp::hash(c.a), wp::hash(c.b));
    }
  }
  // Both paths hold the same letters once separators are removed, so the hash must also depend on
  // where components end.
  EXPECT_NE(wp::hash("C:\\a\\b"), wp::hash("C:\\ab"));
}

TEST(WinPath, ContainersKeyedByPath) {
  std::unordered_map<std::string, int, wp::Hash, wp::Equal> cache;
  cache["C:\\Plugins\\a.vst3"] = 1;
  // Hash and Equal must agree for this lookup to reach the existing entry. Assignment changes only
  // the value, so the key keeps its first spelling.
  cache["c:/Plugins//a.vst3/"] = 2;  // the same path: replaces
  cache["C:\\plugins\\a.vst3"] = 3;  // another spelling of the name: another key
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.at("C:\\Plugins\\a.vst3"), 2);

  std::map<std::string, int, wp::Less> sorted = {{"b\\x", 1}, {"a-b", 2}, {"a\\b", 3}};
  std::vector<std::string> keys;
  for (const auto& [k, v] : sorted) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a\\b", "a-b", "b\\x"}));
}

TEST(WinPath, EqualIgnoringCase) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Letters are matched one code point to one code point, which is why "ß" cannot equal "SS". The
  // prefix takes part too: drive, server and share ignore case, but a verbatim path never equals
  // its ordinary form.
  const std::vector<Case> cases = {
      {"C:\\Program Files\\App", "c:/PROGRAM FILES/app/", true},
      {"\\\\SERVER\\Share\\x", "\\\\server\\share\\X", true},
      {"C:\\\xC3\x89t\xC3\xA9", "C:\\\xC3\xA9T\xC3\x89", true},  // Été / éTÉ
      {"\xCF\x83", "\xCF\x82", true},                            // σ and ς both upper-case to Σ
      {"a\xFF", "A\xFF", true},  // ill-formed bytes must match exactly
      {"a\xFF", "a\xFE", false},
      {"stra\xC3\x9F"
       "e",
       "STRASSE", false},        // no one-to-many mappings
      {"\xC4\xB0", "i", false},  // İ is not i
      {"a\\b", "a\\c", false},
      {"a\\b", "a\\b\\c", false},
      {"\\\\?\\C:\\a", "C:\\a", false},  // different prefix kinds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " ~ " + c.b);
    EXPECT_EQ(wp::equal_ignore_case(c.a, c.b), c.equal);
    EXPECT_EQ(wp::equal_ignore_case(c.b, c.a), c.equal);
  }
}

// Names that Windows opens as devices, whatever follows them; the superscript digits and the
// console's own names included.
TEST(WinPath, ReservedDeviceNames) {
  // What counts is the part before the first dot, with spaces at its end ignored, so "lpt5.x.y"
  // and "NUL .dll" are reserved. COM and LPT need exactly one digit after them, 0 to 9 or a
  // superscript one, two or three.
  for (std::string_view device :
       {"CON", "prn", "Aux", "nul.txt", "NUL .dll", "COM1", "com9.so", "LPT0", "lpt5.x.y",
        "COM\xC2\xB9", "com\xC2\xB2.dll", "LPT\xC2\xB3", "lpt\xC2\xB9 .txt", "CONIN$", "conout$",
        "CONIN$.txt", "COM0"})
    EXPECT_TRUE(wp::is_reserved_name(device)) << device;
  // Near misses: a device name in the extension, a second digit, or a missing "$". "COM\xC2\xB4"
  // shares its lead byte C2 with the three superscripts, so a check of that byte alone would
  // wrongly accept it. Superscript four (U+2074) is not among the accepted digits.
  for (std::string_view file :
       {"CONSOLE", "con1", "COM", "COM10", "LPT", "COMx", "COM\xC2\xB4", "COM\xC2\xB9x", "CONIN",
        "CONOUT", "CONIN$$", "xCON", "NUL_", "a.CON", "COM\xE2\x81\xB4", ""})
    EXPECT_FALSE(wp::is_reserved_name(file)) << file;
}

}  // namespace
