/*
 * Fixes the exact JSON of the device status reply, first nearly empty and then for a connected
 * device, and checks the capabilities of the full model. The connected reply is put together from
 * the same building blocks the other tests use: capabilities come from the model and the initial
 * state comes from those capabilities. Since whole strings are compared, a change to a default, a
 * key order or a member name in any nested record fails here.
 */
#include <gtest/gtest.h>

#include <string>

#include "quorvel/base/json.hpp"
#include "quorvel/hal/status.hpp"

namespace quorvel::hal {
namespace {

namespace json = base::json;

// Absent records are written as null and an empty log as [], so a reader of the reply finds the
// same top-level keys whether or not a device is connected.
TEST(GoXlrStatusJson, ReplyWithoutConsoleRecordsKeepsEveryKey) {
  GoXlrStatus status;
  status.driver_api = true;
  // The defaults make the four fader buttons toggle and Cough work as push to mute. They have to
  // be set explicitly, as a fresh status has no bindings.
  status.bindings = default_mute_bindings();
  EXPECT_EQ(json::to_compact(status).value(),
            R"({"enabled":false,"driver_api":true,"connected":false,"info":null,"caps":null,)"
            R"("state":null,"assumed":null,"error":null,"log":[],"bindings":{"behaviors":)"
            R"({"Fader1Mute":"Toggle","Fader2Mute":"Toggle","Fader3Mute":"Toggle",)"
            R"("Fader4Mute":"Toggle","Cough":"PushToMute"}}})");
}

TEST(GoXlrStatusJson, ReplyOfAConnectedMiniIsWrittenByteExactly) {
  GoXlrStatus status;
  status.enabled = true;
  status.driver_api = false;
  status.connected = true;
  // The values follow the order id, model, serial, firmware, driver and backend. The two nullopt
  // entries are therefore serial and driver, and both appear as null.
  status.info = DeviceInfo{"sim-1", DeviceModel::GoXlrMini, std::nullopt,
                           "1.2.3", std::nullopt,           BackendKind::Simulator};
  status.caps = DeviceCaps::for_model(DeviceModel::GoXlrMini);
  // Needs caps to be filled first, because the optional is dereferenced here.
  status.state = initial_device_state(*status.caps);
  // Unlike a state read back from a file, a live reply carries the level, so 300 must appear in
  // the output.
  status.state->mic_level = 300;
  // The quotes inside the message check that strings are escaped: each comes out with a backslash
  // before it.
  status.error = "device I/O error: \"pipe\"";
  status.log = {"21:07:44  Fader A muted", "21:07:40  Button Cough pressed"};
  // Added to an empty map, so Bleep is the only binding in the reply; the default bindings are not
  // filled in by the writer.
  status.bindings.behaviors[PanelButton::Bleep] = ButtonBehaviour::PushToTalk;

  EXPECT_EQ(
      json::to_compact(status).value(),
      R"({"enabled":true,"driver_api":false,"connected":true,)"
      R"("info":{"id":"sim-1","model":"GoXlrMini","serial":null,"firmware":"1.2.3","driver":null,)"
      R"("backend":"Simulator"},)"
      R"("caps":{"model":"GoXlrMini","faders":["A","B","C","D"],"motorized_faders":false,)"
      R"("scribble_strips":false,"sampler":false,"voice_effects":false,"encoders":[],)"
      R"("buttons":["Fader1Mute","Fader2Mute","Fader3Mute","Fader4Mute","Bleep","Cough"],)"
      R"("channels":["Mic","LineIn","Console","System","Game","Chat","Sample","Music",)"
      R"("Headphones","MicMonitor","LineOut"],"mic_types":["Dynamic","Condenser","Jack"],)"
      R"("mic_analog_gain":{"min_db":0,"max_db":72},"phantom_power_48v":true,"rgb_lighting":true,)"
      R"("route_inputs":["Mic","Chat","Music","Game","Console","LineIn","System","Samples"],)"
      R"("route_outputs":["Headphones","BroadcastMix","ChatMic","Sampler","LineOut"],)"
      R"("verified_on_hardware":false},)"
      R"("state":{"volumes":{"Mic":191,"LineIn":191,"Console":191,"System":191,"Game":191,)"
      R"("Chat":191,"Sample":191,"Music":191,"Headphones":191,"MicMonitor":191,"LineOut":191},)"
      R"("fader_channels":["Mic","Music","Chat","System"],"fader_muted":[false,false,false,false],)"
      R"("cough_muted":false,"mic_type":"Dynamic","mic_gain_db":{"Dynamic":40,"Condenser":40,)"
      R"("Jack":40},"encoders":{},"pressed":[],"routing":{"Mic":["BroadcastMix","ChatMic",)"
      R"("Sampler","LineOut"],"Chat":["Headphones","LineOut"],"Music":["Headphones",)"
      R"("BroadcastMix","LineOut"],"Game":["Headphones","BroadcastMix","LineOut"],"Console":)"
      R"(["Headphones","BroadcastMix","LineOut"],"LineIn":["Headphones"],"System":["Headphones",)"
      R"("LineOut"],"Samples":["Headphones","BroadcastMix","ChatMic","LineOut"]},)"
      R"("mic_processing_bypassed":false,"mic_fx":null,"voice_fx":null,"lighting":null,)"
      R"("fader_meter":true,"app_lights":0,"mic_level":300},)"
      R"("assumed":null,"error":"device I/O error: \"pipe\"",)"
      R"("log":["21:07:44  Fader A muted","21:07:40  Button Cough pressed"],)"
      R"("bindings":{"behaviors":{"Bleep":"PushToTalk"}}})");
}

TEST(DeviceCapsModel, FullModelHasEverySection) {
  const DeviceCaps full = DeviceCaps::for_model(DeviceModel::GoXlrFull);
  EXPECT_TRUE(full.motorized_faders && full.scribble_strips && full.sampler && full.voice_effects);
  EXPECT_EQ(full.buttons.size(), 24u);
  // Together with the count of 24, this fixes the end of the button list, so an addition or a
  // reordering at the tail is noticed.
  EXPECT_EQ(full.buttons.back(), PanelButton::SamplerClear);
  EXPECT_EQ(json::to_compact(full.encoders).value(), R"(["Pitch","Gender","Reverb","Echo"])");
  // Both ends of the gain range belong to it: 0 and 72 are inside, 73 is the first value above.
  EXPECT_TRUE(full.mic_analog_gain.contains(0));
  EXPECT_TRUE(full.mic_analog_gain.contains(72));
  EXPECT_FALSE(full.mic_analog_gain.contains(73));
  EXPECT_FALSE(full.verified_on_hardware);
  // The capability record reads back as written.
  EXPECT_EQ(json::from_text<DeviceCaps>(json::to_pretty(full).value()).value(), full);
}

}  // namespace
}  // namespace quorvel::hal
