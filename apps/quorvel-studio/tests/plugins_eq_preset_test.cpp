// The EQ preset export: which slot, which parameters, the byte-exact file, and the folder that
// is written only while missing or empty.
#include <gtest/gtest.h>

#include "fixtures/core/scoped_data_folder.hpp"
#include "fixtures/core/special_files.hpp"
#include "quorvel/base/base64.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/studio/core/event_log.hpp"
#include "quorvel/studio/plugins/eq_preset.hpp"

namespace quorvel::studio {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

RackSlot slot(std::string cid, std::string state) {
  return RackSlot{"/p/x.vst3", std::move(cid), "EQ", "V", false, base::base64_encode(state), {}};
}

std::string preset(const std::string& params) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<Preset>\n"
         "  <Info Name=\"STUDIO VOX\" Position=\"1\"/>\n  <Parameters>\n" +
         params + "  </Parameters>\n</Preset>\n";
}

TEST(EqPreset, Text) {
  const std::string eq(eq_class_id);
  const std::string lower = "01efcdab8291ebfa4d616e754232626d";
  const std::string three = R"(framing<PARAM id="Gain 1" value="1e-3"/><PARAM id="q-2" value="4"/>)"
                            R"(<PARAM id="" value="-0.5"/>)";
  struct Row {
    std::string label;
    std::vector<RackSlot> slots;
    std::optional<std::string> text;
  };
  const std::vector<Row> rows = {
      {"three pieces, one with a hyphen",
       {slot(eq, three)},
       preset("    <PARAM id=\"Gain 1\" value=\"1e-3\"/>\n    <PARAM id=\"\" value=\"-0.5\"/>\n")},
      {"lower-case class id",
       {slot(lower, three)},
       preset("    <PARAM id=\"Gain 1\" value=\"1e-3\"/>\n    <PARAM id=\"\" value=\"-0.5\"/>\n")},
      {"33-byte class id", {slot(eq + " ", three)}, std::nullopt},
      {"only the first EQ slot",
       {slot("00", three), slot(eq, R"(<PARAM id="a" value="1"/>)"), slot(eq, three)},
       preset("    <PARAM id=\"a\" value=\"1\"/>\n")},
      {"value abc dropped",
       {slot(eq, R"(<PARAM id="a" value="abc"/><PARAM id="b" value="+2.5E+3"/>)")},
       preset("    <PARAM id=\"b\" value=\"+2.5E+3\"/>\n")},
      {"words for infinity and not-a-number",
       {slot(
           eq,
           R"(<PARAM id="a" value="-inf"/><PARAM id="b" value="NaN"/><PARAM id="c" value="Infinity"/>)")},
       preset("    <PARAM id=\"a\" value=\"-inf\"/>\n    <PARAM id=\"b\" value=\"NaN\"/>\n"
              "    <PARAM id=\"c\" value=\"Infinity\"/>\n")},
      // A value counts only as a whole: nothing after the number may reach the file.
      {"value that would leave its attribute",
       {slot(eq, R"(<PARAM id="a" value="1/><x a=&quot;"/><PARAM id="b" value="1 "/>)"
                 R"(<PARAM id="c" value="1e"/><PARAM id="d" value="."/><PARAM id="e" value=""/>)")},
       std::nullopt},
      {"last piece without a value",
       {slot(eq, R"(<PARAM id="a" value="1"/><PARAM id="b")")},
       std::nullopt},
      {"value without its closing quote", {slot(eq, R"(<PARAM id="a" value="1)")}, std::nullopt},
      {"no piece", {slot(eq, "plain state")}, std::nullopt},
      {"state not base64", {RackSlot{"/p", eq, "EQ", "V", false, "*", {}}}, std::nullopt},
      {"no EQ slot", {slot("00", three)}, std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(eq_preset_text(row.slots), row.text) << row.label;

  // The id and value texts go through as they stood, invalid UTF-8 shown as U+FFFD elsewhere.
  EXPECT_EQ(eq_preset_text(std::vector{slot(eq, "\xff<PARAM id=\"x\" value=\"007\"/>")}),
            preset("    <PARAM id=\"x\" value=\"007\"/>\n"));
}

TEST(EqPreset, Folder) {
  testing::ScopedDataFolder data;
  const fs::path docs = data.root() / "Documents";
  const fs::path dir = docs / "VST3 Presets" / "Vedare" / "EQ";
  const std::vector slots{slot(std::string(eq_class_id), R"(<PARAM id="a" value="1"/>)")};
  const std::string file = preset("    <PARAM id=\"a\" value=\"1\"/>\n");

  // Missing folders: all three are made.
  write_eq_preset(slots, docs);
  EXPECT_EQ(read_file(dir / "STUDIO VOX.xml"), file);
  // Never overwritten, whatever the folder holds.
  write_eq_preset(std::vector{slot(std::string(eq_class_id), R"(<PARAM id="b" value="2"/>)")},
                  docs);
  EXPECT_EQ(read_file(dir / "STUDIO VOX.xml"), file);
  fs::remove(dir / "STUDIO VOX.xml");
  write_file(dir / "mine.xml", "x");
  write_eq_preset(slots, docs);
  EXPECT_FALSE(fs::exists(dir / "STUDIO VOX.xml"));
  // An existing empty folder is written.
  fs::remove(dir / "mine.xml");
  write_eq_preset(slots, docs);
  EXPECT_EQ(read_file(dir / "STUDIO VOX.xml"), file);
  EXPECT_FALSE(fs::exists(event_log_path()));

  // A folder that cannot be made is logged.
  write_file(data.root() / "file", "x");
  write_eq_preset(slots, data.root() / "file");
  const std::string log = read_file(event_log_path());
  EXPECT_NE(log.find(" EQ preset: "), std::string::npos) << log;
}

#ifndef _WIN32
// A pipe, a device or a socket where one of the preset's folders belongs: named in the event log
// at once, nothing waited on and nothing written.
TEST(EqPreset, SpecialFilesWhereAFolderBelongs) {
  const std::vector slots{slot(std::string(eq_class_id), R"(<PARAM id="a" value="1"/>)")};
  for (const testing::SpecialFile& c : testing::special_files) {
    for (const char* below : {"", "VST3 Presets/Vedare/EQ"}) {
      SCOPED_TRACE(std::string(c.what) + " at \"" + below + "\"");
      testing::ScopedDataFolder data;
      const fs::path docs = data.root() / "Docs";
      const fs::path special = *below ? docs / below : docs;
      fs::create_directories(special.parent_path());
      c.make(special);
      write_eq_preset(slots, docs);
      EXPECT_EQ(read_file(event_log_path()).substr(read_file(event_log_path()).find(' ') + 1),
                "EQ preset: " + base::path_to_utf8_lossy(special) + " is not a folder\n");
    }
  }
}
#endif

}  // namespace
}  // namespace quorvel::studio
