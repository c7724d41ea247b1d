// sampler.json: what is read from it (defaults, normalisation, discarded files), the exact text
// that is written, and saves that cannot reach the disk.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "quorvel/studio/sampler/config.hpp"
#include "tests/fixtures/core/scoped_data_folder.hpp"

namespace quorvel::studio {
namespace {

using Pads = PadPaths;
using Bank = std::vector<std::optional<std::filesystem::path>>;

Pads empty_pads() {
  // Three banks of four pads, each without a path: the shape a loaded Config has even when the
  // file gave no pads.
  return Pads(3, Bank(4));
}

class SamplerConfigFile : public ::testing::Test {
 protected:
  // Must stay declared before path: members are initialised in declaration order, and path is
  // built from this folder.
  testing::ScopedDataFolder folder;
  std::filesystem::path path = sampler_config_path(folder.data());

  // Replaces the file on each call, so one test can load many texts in turn without an earlier one
  // showing through.
  Config read(const std::string& text) {
    testing::write_file(path, text);
    return load_sampler_config(path);
  }
};

TEST_F(SamplerConfigFile, PathIsInTheStudioFolder) {
  EXPECT_EQ(path, folder.data() / "studio" / "sampler.json");
  EXPECT_EQ(sampler_config_path(), path) << "the data folder comes from LOCALAPPDATA";
}

// Two rules run through the table. A value beyond its range is pulled to the nearest end: bank 9
// loads as 2, volume 30 as 12. A text with a wrong type, a missing volume, a duplicate key or
// broken syntax is discarded whole, so a negative bank also loses the valid output "X" and volume
// -3 beside it. A missing output is no error and loads as nullopt.
TEST_F(SamplerConfigFile, ReadTable) {
  // The expected result of both the normalised and the array case. The one-pad bank is filled up
  // to four, the fifth pad "/s/c.wav" is dropped, and the absent third bank is added empty.
  Pads mixed = empty_pads();
  mixed[0][0] = "/s/a.wav";
  mixed[1][0] = "/s/b.wav";
  struct Case {
    const char* name;
    std::string text;
    // Optional, since a missing name and an empty one are different results: nullopt against "".
    std::optional<std::string> output;
    float volume;
    std::uint64_t bank;
    Pads pads;
  } cases[] = {
      {"only volume, bank and no pads", R"({"volume_db": -6.5, "bank": 1, "pads": []})",
       std::nullopt, -6.5f, 1, empty_pads()},
      {"bank above 2", R"({"volume_db": 0, "bank": 9, "pads": []})", std::nullopt, 0.0f, 2,
       empty_pads()},
      {"negative bank", R"({"output": "X", "volume_db": -3, "bank": -1, "pads": []})", std::nullopt,
       0.0f, 0, empty_pads()},
      {"fractional bank", R"({"volume_db": -3, "bank": 1.5, "pads": []})", std::nullopt, 0.0f, 0,
       empty_pads()},
      {"no volume", R"({"bank": 1, "pads": [["/s/a.wav"]]})", std::nullopt, 0.0f, 0, empty_pads()},
      {"unknown keys skipped", R"({"x": {"y": [1, null]}, "volume_db": -1, "bank": 0, "pads": []})",
       std::nullopt, -1.0f, 0, empty_pads()},
      {"banks and pads normalised",
       R"({"output": "Out", "volume_db": 0, "bank": 0,
           "pads": [["/s/a.wav"], ["/s/b.wav", null, null, null, "/s/c.wav"]]})",
       "Out", 0.0f, 0, mixed},
      {"more than three banks",
       R"({"volume_db": 0, "bank": 0, "pads": [[], [], [], ["/s/d.wav"]]})", std::nullopt, 0.0f, 0,
       empty_pads()},
      {"array form", R"(["Out", -2.5, 2, [["/s/a.wav"], ["/s/b.wav"]]])", "Out", -2.5f, 2, mixed},
      {"empty output name kept", R"({"output": "", "volume_db": 0, "bank": 0, "pads": []})", "",
       0.0f, 0, empty_pads()},
      {"duplicate key", R"({"volume_db": -4, "volume_db": -5, "bank": 1, "pads": []})",
       std::nullopt, 0.0f, 0, empty_pads()},
      {"byte-order mark", "\xEF\xBB\xBF{\"volume_db\": -4, \"bank\": 1, \"pads\": []}",
       std::nullopt, 0.0f, 0, empty_pads()},
      {"trailing comma", R"({"volume_db": -4, "bank": 1, "pads": [],})", std::nullopt, 0.0f, 0,
       empty_pads()},
      {"trailing text", R"({"volume_db": -4, "bank": 1, "pads": []} x)", std::nullopt, 0.0f, 0,
       empty_pads()},
      {"white space around", " \t\r\n{\"volume_db\": -4, \"bank\": 1, \"pads\": []}\n ",
       std::nullopt, -4.0f, 1, empty_pads()},
      {"pad of another type", R"({"volume_db": -4, "bank": 1, "pads": [[1]]})", std::nullopt, 0.0f,
       0, empty_pads()},
      // The volume is kept within -60..+12 dB as the volume command keeps it.
      {"volume above +12", R"({"volume_db": 30, "bank": 0, "pads": []})", std::nullopt, 12.0f, 0,
       empty_pads()},
      {"volume below -60", R"({"volume_db": -100, "bank": 0, "pads": []})", std::nullopt, -60.0f, 0,
       empty_pads()},
      {"not JSON", "volume_db = -4", std::nullopt, 0.0f, 0, empty_pads()},
  };
  for (const Case& c : cases) {
    // The checks below don't stop the loop, so a single run reports each field that differs,
    // labelled with its case name.
    const Config got = read(c.text);
    EXPECT_EQ(got.output, c.output) << c.name;
    EXPECT_EQ(got.volume_db, c.volume) << c.name;
    EXPECT_EQ(got.bank, c.bank) << c.name;
    EXPECT_EQ(got.pads, c.pads) << c.name;
  }
  // A volume too large for a 32-bit float never becomes an infinite gain: it is as far as the
  // volume goes, up or down.
  EXPECT_EQ(read(R"({"volume_db": 1e39, "bank": 0, "pads": []})").volume_db, 12.0f);
  // The largest finite 32-bit float is about 3.4e38, so this number is beyond it on the negative
  // side.
  EXPECT_EQ(read(R"({"volume_db": -1e39, "bank": 0, "pads": []})").volume_db, -60.0f);
}

TEST_F(SamplerConfigFile, MissingFileOrFolderGivesDefaults) {
  // Nothing has written the file yet; loading must return defaults rather than throw.
  const Config missing = load_sampler_config(path);
  EXPECT_EQ(missing.output, std::nullopt);
  EXPECT_EQ(missing.volume_db, 0.0f);
  EXPECT_EQ(missing.bank, 0u);
  EXPECT_EQ(missing.pads, empty_pads());
  // Now the path exists but can't be read as a file, a different failure from absence with the
  // same result.
  std::filesystem::create_directories(path);  // a folder in the file's place
  EXPECT_EQ(load_sampler_config(path).pads, empty_pads());
}

TEST_F(SamplerConfigFile, WrittenText) {
  save_sampler_config(Config{}, path);
  // The line breaks and two-space indents inside the raw string are part of the expected text, and
  // the file ends at the closing brace without a newline.
  EXPECT_EQ(testing::read_file(path), R"({
  "output": null,
  "volume_db": 0.0,
  "bank": 0,
  "pads": [
    [
      null,
      null,
      null,
      null
    ],
    [
      null,
      null,
      null,
      null
    ],
    [
      null,
      null,
      null,
      null
    ]
  ]
})");
  Config c;
  c.output = "Speakers";
  c.volume_db = -6.5f;
  c.bank = 2;
  // Indexing works without a resize because a default Config already holds all its pads. This is
  // the last pad of the last bank, so the second search below can also check the closing brackets,
  // and the quotes in the path check escaping.
  c.pads[2][3] = "/home/u/Sounds/\"horn\".wav";
  save_sampler_config(c, path);
  const std::string text = testing::read_file(path);
  EXPECT_NE(text.find("\"output\": \"Speakers\",\n  \"volume_db\": -6.5,\n  \"bank\": 2,"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("      null,\n      \"/home/u/Sounds/\\\"horn\\\".wav\"\n    ]\n  ]\n}"),
            std::string::npos)
      << text;
  // The round trip can compare the volume exactly, as -6.5 has an exact binary form.
  const Config back = load_sampler_config(path);
  EXPECT_EQ(back.output, c.output);
  EXPECT_EQ(back.volume_db, c.volume_db);
  EXPECT_EQ(back.bank, c.bank);
  EXPECT_EQ(back.pads, c.pads);
  // A temporary file left beside the target by either save would show up here as a second name.
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
    EXPECT_EQ(e.path().filename(), "sampler.json") << "no temporary file is left";
  }
}

TEST_F(SamplerConfigFile, SavesThatCannotReachTheDiskLeaveTheFileAsItWas) {
  // The folder cannot be made (a file named "studio" stands in its place).
  testing::write_file(folder.data() / "studio", "not a folder");
  // The save returns nothing to test, so in each part of this test the proof is what remains on
  // disk.
  save_sampler_config(Config{}, path);  // logs a warning and returns
  EXPECT_EQ(testing::read_file(folder.data() / "studio"), "not a folder");

  // The rename cannot replace the target (a folder of that name holds a file).
  const auto other = sampler_config_path(folder.root() / "other");
  // The path in other ends in sampler.json, so writing a file below it turns that name into a
  // folder that isn't empty.
  testing::write_file(other / "keep.txt", "kept");
  save_sampler_config(Config{}, other);
  EXPECT_EQ(testing::read_file(other / "keep.txt"), "kept");
#ifndef _WIN32
  // A read-only folder (only where permissions bind this user).
  if (::geteuid() != 0) {
    const auto ro = sampler_config_path(folder.root() / "ro");
    testing::write_file(ro, "{\"volume_db\": -4, \"bank\": 1, \"pads\": []}");
    // Read and execute permission still let the load below open the file, while the missing write
    // permission keeps entries from being created or renamed in the folder. Root bypasses these
    // bits, hence the user check above.
    std::filesystem::permissions(
        ro.parent_path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    Config c;
    // Differs from the stored -4, so the load afterwards tells whether the save got through.
    c.volume_db = -9.0f;
    save_sampler_config(c, ro);
    EXPECT_EQ(load_sampler_config(ro).volume_db, -4.0f);
    // Gives write permission back, without which the file inside could not be deleted when the
    // test's folder is removed.
    std::filesystem::permissions(ro.parent_path(), std::filesystem::perms::owner_all);
  }
#endif
}

}  // namespace
}  // namespace quorvel::studio
