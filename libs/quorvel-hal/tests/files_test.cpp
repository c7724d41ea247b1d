/*
 * Runs the mute bindings and the saved state through real files in a temporary folder. Bindings
 * must come back as written, and a file that cannot be read or parsed yields the defaults; a saved
 * state in the same position yields no value. Writers, by contrast, report their failures to the
 * caller. The tests compare exact bytes through slurp and plant broken files through put.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "quorvel/base/testing/temp_folder.hpp"
#include "quorvel/hal/files.hpp"

namespace quorvel::hal {
namespace {

namespace fs = std::filesystem;

class ConsoleFiles : public ::testing::Test {
 protected:
  // Binary mode keeps line endings as they are on disk, so the byte comparisons hold on any
  // platform. A file that cannot be opened gives an empty string.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Creates no folders, so the parent must exist; the bytes are flushed when the stream closes on
  // return.
  static void put(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  // Declared before root_, whose initialiser calls folder_.path(); members are initialised in
  // declaration order.
  base::testing::TempFolder folder_{"quorvel-hal-files"};
  fs::path root_ = folder_.path();
};

TEST_F(ConsoleFiles, BindingsAreWrittenWholeIntoANewFolderAndReadBack) {
  const fs::path file = root_ / "goxlr" / "buttons.json";
  MuteBindings b;
  // Cough goes in first, yet Bleep (index 4) precedes Cough (index 5) in the expected text.
  b.behaviors[PanelButton::Cough] = ButtonBehaviour::PushToTalk;
  b.behaviors[PanelButton::Bleep] = ButtonBehaviour::Toggle;

  auto written = write_mute_bindings_file(file, b);
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_EQ(slurp(file),
            "{\n  \"behaviors\": {\n    \"Bleep\": \"Toggle\",\n    \"Cough\": \"PushToTalk\"\n"
            "  }\n}");
  EXPECT_EQ(read_mute_bindings_file(file), b);
  // Any other name here would be a helper file that the writer had left beside the target.
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "buttons.json") << "left over: " << entry.path();
  }

  // An empty map is stored as such and does not come back as the defaults.
  ASSERT_TRUE(write_mute_bindings_file(file, MuteBindings{}).has_value());
  EXPECT_EQ(read_mute_bindings_file(file), MuteBindings{});
}

TEST_F(ConsoleFiles, BindingsReaderFallsBackToTheDefaults) {
  EXPECT_EQ(read_mute_bindings_file(root_ / "goxlr" / "buttons.json"), default_mute_bindings());
  const fs::path bad = root_ / "buttons.json";
  // One bad spelling spoils the whole file: "toggle" in lower case is no behaviour, and the
  // well-formed Fader1Mute entry is dropped with it.
  put(bad, R"({"behaviors": {"Fader1Mute": "PushToTalk", "Cough": "toggle"}})");
  EXPECT_EQ(read_mute_bindings_file(bad), default_mute_bindings());
  // A folder in place of the file cannot be read either.
  EXPECT_EQ(read_mute_bindings_file(root_), default_mute_bindings());
}

TEST_F(ConsoleFiles, AFailedWriteIsReportedAndNeverTakenForSaved) {
  // The "goxlr" folder cannot be made where a plain file stands.
  put(root_ / "goxlr", "not a folder");
  auto blocked =
      write_mute_bindings_file(root_ / "goxlr" / "buttons.json", default_mute_bindings());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_FALSE(blocked.error().text().empty());

  // A folder standing at the target's name cannot be replaced by the file.
  fs::create_directories(root_ / "taken" / "buttons.json" / "inside");
  // The inner folder makes the target non-empty, and its survival is checked below.
  auto taken = write_mute_bindings_file(root_ / "taken" / "buttons.json", MuteBindings{});
  ASSERT_FALSE(taken.has_value());
  EXPECT_FALSE(taken.error().text().empty());
  EXPECT_TRUE(fs::is_directory(root_ / "taken" / "buttons.json" / "inside"));
}

TEST_F(ConsoleFiles, SavedStateRoundTripsAndInvalidFilesCountAsNone) {
  const fs::path file = root_ / "goxlr" / "state.json";
  EXPECT_EQ(read_saved_state_file(file), std::nullopt);

  SavedState saved{std::nullopt, 1700000123,
                   initial_device_state(DeviceCaps::for_model(DeviceModel::GoXlrFull))};
  // The level is written to the file but not read back, hence the reset before the comparison with
  // what was read.
  saved.state.mic_level = 99;
  auto written = write_saved_state_file(file, saved);
  ASSERT_TRUE(written.has_value()) << written.error().text();
  const std::string text = slurp(file);
  EXPECT_TRUE(text.starts_with("{\n  \"serial\": null,\n  \"saved_unix\": 1700000123,\n"));
  EXPECT_TRUE(text.ends_with("\n    \"mic_level\": 99\n  }\n}"));

  auto back = read_saved_state_file(file);
  ASSERT_TRUE(back.has_value());
  saved.state.mic_level.reset();
  EXPECT_EQ(*back, saved);

  // The first document is still valid here; the second one after it makes the reader refuse the
  // file.
  put(file, text + "\n{}");
  EXPECT_EQ(read_saved_state_file(file), std::nullopt);
  put(file, R"({"serial": "S", "state": {}})");
  EXPECT_EQ(read_saved_state_file(file), std::nullopt);
}

}  // namespace
}  // namespace quorvel::hal
