// Module loading, class records, text helpers and the rack's error texts.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "quorvel/base/path_text.hpp"
#include "quorvel/rack/module.hpp"
#include "quorvel/rack/testing/vst2_probe.hpp"
#include "quorvel/rack/text.hpp"
#include "rack_test_support.hpp"

using namespace quorvel::rack;
namespace fs = std::filesystem;
using rack_test::bundle;
using rack_test::CallLog;

// The digits follow the bytes in memory order, in upper case, without the swapped groups of the
// usual GUID notation. Parsing needs exactly 32 hex digits: "01EF" is too short, and 31 zeros plus
// "G" have the right length but a wrong digit.
TEST(Text, CidHexAndParse) {
  // The eleven bytes not listed are zero, which gives the 22 zeros at the end of the text.
  std::array<std::uint8_t, 16> cid{0x01, 0xEF, 0xCD, 0xAB, 0x0A};
  EXPECT_EQ(cid_hex(cid), "01EFCDAB0A0000000000000000000000");
  EXPECT_EQ(parse_cid_hex(cid_hex(cid)), cid);
  EXPECT_EQ(parse_cid_hex("01EF"), std::nullopt);
  EXPECT_EQ(parse_cid_hex(std::string(31, '0') + "G"), std::nullopt);
}

// Text ends at the first NUL or at the capacity, whichever comes first, and is then trimmed. In
// the first row the NUL at index 8 cuts off "junk"; the 64 N's fill their field without a
// terminator. A byte that is not valid UTF-8 becomes U+FFFD. The no-break row has 8 bytes, and its
// capacity of 9 takes in the string's own terminator.
TEST(Text, FixedFieldsTable) {
  struct Row {
    std::string bytes;
    std::size_t capacity;
    std::string expected;
  } rows[] = {
      {std::string("  Name \t\0junk", 13), 13, "Name"},
      {std::string(64, 'N'), 64, std::string(64, 'N')},
      {"abc\xE9", 4, "abc\xEF\xBF\xBD"},
      {"\xC2\xA0 x \xE3\x80\x80", 9, "x"},  // no-break space and ideographic space trimmed
      {"   ", 3, ""},
  };
  for (const Row& r : rows) EXPECT_EQ(cstring_to_string(r.bytes.data(), r.capacity), r.expected);

  // 0xD800 is half of a surrogate pair without its partner, so it turns into U+FFFD. The z after
  // the zero is not read.
  char16_t units[128] = {u' ', u'G', 0xD800, u'x', u' ', 0, u'z'};
  EXPECT_EQ(string128_to_string(units), "G\xEF\xBF\xBDx");
  // No terminator here: the count passed in is the only thing that stops the read.
  char16_t full[4] = {u'a', u'b', u'c', u'd'};
  EXPECT_EQ(string128_to_string(full, 4), "abcd");
}

// The display text is meant for people and leaves the path as it is; the debug text names the kind
// and escapes backslashes and quotes.
TEST(RackErrorText, DisplayAndDebugTable) {
  struct Row {
    RackError e;
    std::string display, debug;
  } rows[] = {
      {RackError::load("C:\\P\\a.vst3", "InitDll returned false"),
       "cannot load C:\\P\\a.vst3: InitDll returned false",
       "Load(\"C:\\\\P\\\\a.vst3\", \"InitDll returned false\")"},
      {RackError::no_factory("x.dll"), "x.dll exports no GetPluginFactory", "NoFactory(\"x.dll\")"},
      {RackError::plugin("setState rejected"), "plugin error: setState rejected",
       "Plugin(\"setState rejected\")"},
      {RackError::unsupported("say \"hi\""), "unsupported plugin: say \"hi\"",
       "Unsupported(\"say \\\"hi\\\"\")"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.e.display(), r.display);
    EXPECT_EQ(r.e.debug(), r.debug);
    // Formatting through fmt has to give the display text, not the debug one.
    EXPECT_EQ(fmt::format("{}", r.e), r.display);
  }
}

// A plain system code is folded into the 0x8007 range: 126 is 0x7E and becomes 0x8007007E. A value
// that already has the high bit set stays unchanged, and so does 0. The line end of the message is
// cut off, and without a message the number stands alone, without brackets.
TEST(SystemErrorText, ValueAndMessage) {
  EXPECT_EQ(system_error_text(126, "The specified module could not be found.\r\n"),
            "The specified module could not be found. (0x8007007E)");
  EXPECT_EQ(system_error_text(0x8007000Bu, ""), "0x8007000B");
  EXPECT_EQ(system_error_text(0, "ok"), "ok (0x00000000)");
}

// Only the outer folder is created, so the path is worked out from the folder's name without the
// inner binary having to exist.
TEST(ModuleBinaryPath, FoldersAndFiles) {
  const quorvel::base::testing::TempFolder folder("qvt-bundle-test");
  const fs::path dir = folder / "Odd.bundle";
  fs::create_directories(dir);
#ifdef _WIN32
  // Windows keeps the folder's full name for the binary; elsewhere the extension is replaced by
  // .so.
  EXPECT_EQ(module_binary_path(dir), dir / "Contents" / "x86_64-win" / "Odd.bundle");
#else
  EXPECT_EQ(module_binary_path(dir), dir / "Contents" / "x86_64-linux" / "Odd.so");
#endif
  fs::path missing = dir / "missing.vst3";
  EXPECT_EQ(module_binary_path(missing), missing) << "unreadable attributes: loaded as given";
  fs::path file = dir / "file.vst3";
  { std::ofstream(file) << "x"; }
  // The stream above is closed by its own braces, so the file exists by now. A plain file is
  // returned as it is.
  EXPECT_EQ(module_binary_path(file), file);
}

TEST(PluginModule, LoadFailureTexts) {
  const quorvel::base::testing::TempFolder folder("qvt-load");
  const fs::path missing_file = folder / "qvt-no-such.vst3";
  const std::string missing = quorvel::base::path_to_utf8_lossy(missing_file);
  auto r = PluginModule::load(missing_file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RackError::Kind::Load);
  EXPECT_EQ(r.error().path(), missing);
  // The rest of the message comes from the system and differs by platform and language, so only
  // the start is compared.
  EXPECT_TRUE(r.error().display().starts_with("cannot load " + missing + ": "));
#ifdef _WIN32
  // The number does not depend on the language of the message.
  EXPECT_TRUE(r.error().display().ends_with("(0x8007007E)")) << r.error().display();
#endif

  // QvtNullFactory does export GetPluginFactory, as the log in the next test shows, yet it gets
  // the same text as a library without the export.
  struct Row {
    const char* plugin;
    std::string display_tail;
  } rows[] = {
      {"QvtNoFactory", " exports no GetPluginFactory"},
      {"QvtNullFactory", " exports no GetPluginFactory"},
      {"QvtBadEntry", std::string(": ") + platform::module_entry + " returned false"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.plugin);
    auto res = PluginModule::load(bundle(row.plugin));
    ASSERT_FALSE(res);
    std::string path = quorvel::base::path_to_utf8_lossy(bundle(row.plugin));
    // Errors name the path that was asked for, not the binary inside the bundle.
    EXPECT_EQ(res.error().path(), path);
    // A tail that starts with a colon marks a load error, which has "cannot load " in front; the
    // other texts begin with the path itself.
    std::string expected =
        (row.display_tail[0] == ':' ? "cannot load " : "") + path + row.display_tail;
    EXPECT_EQ(res.error().display(), expected);
  }
}

// Once the entry function has succeeded, the exit function is owed, even if loading fails at a
// later step. Each block has its own log, so the three cases do not mix.
TEST(PluginModule, ExitFollowsEverySuccessfulEntry) {
  {
    CallLog log;
    ASSERT_FALSE(PluginModule::load(bundle("QvtNullFactory")));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"module.entry", "GetPluginFactory", "module.exit"}));
  }
  {
    CallLog log;
    ASSERT_FALSE(PluginModule::load(bundle("QvtBadEntry")));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"module.entry"}))
        << "no exit after a failed entry";
  }
  {
    CallLog log;
    auto m = PluginModule::load(bundle("QvtGain"));
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ((*m)->vendor(), "Quorvel Tests");
    // Drops the last reference, which unloads the library before the log is read. The factory is
    // released ahead of the exit call.
    m->reset();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"module.entry", "GetPluginFactory",
                                                     "factory.release", "module.exit"}))
        << "VSTPluginMain is never looked at when GetPluginFactory exists";
  }
}

namespace {
// The probe is a plain function and cannot capture anything, so it leaves the entry pointer here
// for the test.
void* probed_entry = nullptr;
std::expected<vst3::IPluginFactory*, std::string> refusing_probe(void* entry, const fs::path&) {
  probed_entry = entry;
  return std::unexpected(std::string("not a VST 2 plugin"));
}
}  // namespace

TEST(PluginModule, Vst2EntryGoesToTheAdapter) {
  set_vst2_probe(&refusing_probe);
  auto r = PluginModule::load(bundle("QvtVst2Main"));
  // The probe is global. It is taken out before the first assertion, because a failed ASSERT would
  // return early and leave it set for later tests.
  set_vst2_probe(nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(probed_entry, nullptr) << "\"main\" was handed over";
  // The probe's own text becomes the reason in the load error.
  EXPECT_EQ(r.error().display(),
            "cannot load " + quorvel::base::path_to_utf8_lossy(bundle("QvtVst2Main")) + ": not a VST 2 plugin");
}

TEST(PluginModule, ClassRecords) {
  auto m = rack_test::load("QvtClasses");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->vendor(), "Case Vendor");
  auto classes = m->classes();
  ASSERT_EQ(classes.size(), 3u) << "the class no call describes is left out";
  EXPECT_EQ(classes[0],
            (ClassInfo{"01EFCDAB000000000000000000000000", "Spaced Name", "Audio Module Class",
                       "Fx|EQ", "Case Vendor", "2.1", "VST 3.7.9"}));
  // With only the old record to go by, category details and versions stay empty, and the vendor is
  // taken from the factory.
  EXPECT_EQ(classes[1], (ClassInfo{"01EFCDAB000000000000000000000001", "Legacy Only",
                                   "Audio Module Class", "", "Case Vendor", "", ""}));
  // The name fills its 64-byte field completely, without a terminator.
  EXPECT_EQ(classes[2].name, std::string(64, 'N'));
  // A class that names its own vendor keeps it; the factory's vendor only fills a gap.
  EXPECT_EQ(classes[2].vendor, "Own Vendor");

  auto legacy = rack_test::load("QvtLegacy");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->classes(),
            (std::vector<ClassInfo>{{"01EFCDAB000000000000000000000000", "Old One",
                                     "Audio Module Class", "", "Case Vendor", "", ""}}));

  // A factory without classes or vendor still loads; it is no error.
  auto empty = rack_test::load("QvtEmpty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->vendor(), "");
  EXPECT_TRUE(empty->classes().empty());
}

// A factory that describes its classes only through the unicode call (the 8-bit calls fail for
// every index): both classes, their UTF-16 texts in UTF-8, a character beyond the basic plane too.
TEST(PluginModule, UnicodeOnlyFactoryListsItsClasses) {
  auto m = rack_test::load("QvtUnicode");
  ASSERT_TRUE(m);
  // U+1D11E takes two UTF-16 units and four UTF-8 bytes, so converting unit by unit would break
  // this name.
  const std::string name = "Qvt \u00DCnicode \u2013 \U0001D11E Gain";
  const std::string vendor = "Quorvel Pr\u00FCfstand";
  EXPECT_EQ(m->classes(), (std::vector<ClassInfo>{
                              {"515654550102030405060708090A0B50", name, "Audio Module Class", "Fx",
                               vendor, "1.0.0", "VST 3.7"},
                              {"515654550102030405060708090A0B43", name + " Controller",
                               "Component Controller Class", "Fx", vendor, "1.0.0", "VST 3.7"}}));
}

TEST(PluginModule, LoadsTheInnerFileDirectly) {
  fs::path inner = module_binary_path(bundle("QvtGain"));
  // Makes sure that the test really loads another path and does not just repeat the bundle case.
  ASSERT_NE(inner, bundle("QvtGain"));
  auto m = PluginModule::load(inner);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ((*m)->path(), inner);
  EXPECT_EQ((*m)->classes().at(0).name, "Qvt Gain");
}
