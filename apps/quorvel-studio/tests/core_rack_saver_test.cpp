/*
 * Exercises save_rack on a scoped data folder, once where it can write and once where it cannot.
 * The first test reads the stored text back through StudioRack::from_json, so writer and reader
 * have to agree on the sample rack. The second blocks the studio folder and looks for the failure
 * in captured stderr, because the call gives the test no result to check.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorvel/base/log.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/core/rack_saver.hpp"
#include "tests/fixtures/core/scoped_data_folder.hpp"

namespace quorvel::studio {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_file;
using testing::ScopedDataFolder;
using testing::write_file;

StudioRack sample_rack() {
  StudioRack rack;
  RackSlot slot;
  slot.path = "C:\\VST3\\Comp.vst3";
  slot.cid = "0123456789ABCDEF0123456789ABCDEF";
  slot.name = "Comp";
  slot.vendor = "Acme";
  rack.slots.push_back(slot);
  rack.ai_focus = true;
  rack.settings_v = 3;
  rack.mixes["Game"].output = "Speakers";
  return rack;
}

TEST(RackSaver, WritesRackJsonIntoANewStudioFolder) {
  ScopedDataFolder folder;
  const StudioRack rack = sample_rack();
  save_rack(rack);
  const std::string text = read_file(folder.data() / "studio" / "rack.json");
  EXPECT_TRUE(text.starts_with("{\n  \"slots\": [\n")) << text;
  EXPECT_FALSE(text.ends_with("\n"));
  auto back = StudioRack::from_json(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, rack);
  // Saved again over the old file, with only rack.json left in the folder.
  StudioRack changed = rack;
  // 0.5 is an exact binary fraction, so the equality below does not hinge on how many digits the
  // writer prints.
  changed.ai_focus_amount = 0.5f;
  save_rack(changed);
  EXPECT_EQ(StudioRack::from_json(read_file(rack_json_path())).value(), changed);
  EXPECT_EQ(
      std::distance(fs::directory_iterator(folder.data() / "studio"), fs::directory_iterator()), 1);
}

TEST(RackSaver, FailureIsLoggedAndTheCallerGoesOn) {
  ScopedDataFolder folder;
  // "studio" is a file: the folder cannot be made.
  write_file(folder.data() / "studio", "x");
  base::log::set_filter(base::log::Filter::parse("quorvel_studio=warn"));
  ::testing::internal::CaptureStderr();
  save_rack(sample_rack());
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Reset before the checks, so that the warn filter does not carry over into later tests of the
  // same process.
  base::log::set_filter(base::log::Filter());
  EXPECT_THAT(err, HasSubstr("quorvel_studio::rack"));
  EXPECT_THAT(err, HasSubstr("rack not saved: "));
  EXPECT_THAT(err, HasSubstr(" (os error "));
  EXPECT_EQ(read_file(folder.data() / "studio"), "x");
}

}  // namespace
}  // namespace quorvel::studio
