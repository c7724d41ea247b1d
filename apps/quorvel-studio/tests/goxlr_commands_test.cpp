// The page's console commands: the status answer before and after Connect, the argument
// refusals (nothing sent), goxlr_exec's deadline, a worker that has ended, refusal texts passed
// through, and the phantom-power question.
#include <gtest/gtest.h>

#include <future>

#include "quorvel/base/json_writer.hpp"
#include "quorvel/studio/commands/goxlr_commands.hpp"
#include "tests/fixtures/goxlr/goxlr_rig.hpp"

namespace quorvel::studio::commands {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;

// Keeps the receiving end of the request channel in the test's own hands, with no worker behind
// it. A request stays queued until the test takes it, so a test can check what was sent or play
// the worker and reply itself.
struct Page {
  base::Receiver<GoXlrRequest> rx;
  std::unique_ptr<GoXlr> goxlr;
  Page() {
    auto [tx, r] = base::channel<GoXlrRequest>();
    rx = std::move(r);
    auto shared = std::make_shared<GoXlr::Shared>();
    // No worker exists here to change this status, so it is what goxlr_status reports for a Page.
    shared->status = initial_goxlr_status(false, hal::default_mute_bindings());
    goxlr = std::make_unique<GoXlr>(shared, std::move(tx));
  }
  // Empties the queue without blocking, so each call returns only what was sent since the last
  // one. An empty result right after a command shows that the command sent nothing.
  std::vector<GoXlrRequest> sent() {
    std::vector<GoXlrRequest> out;
    while (auto r = rx.try_recv()) out.push_back(std::move(*r));
    return out;
  }
};

// The text must be valid JSON, as the parse result is unwrapped without a check. Refusals tested
// through this helper therefore concern the shape of the arguments, not their syntax.
json::Value value(std::string_view text) {
  return json::parse(text).value();
}

// The text closes its own two objects only. Both status tests append one more brace to close the
// answer around it.
const std::string default_bindings_json =
    R"({"behaviors":{"Fader1Mute":"Toggle","Fader2Mute":"Toggle","Fader3Mute":"Toggle",)"
    R"("Fader4Mute":"Toggle","Cough":"PushToMute"}})";

TEST(GoXlrCommands, StatusBeforeConnect) {
  Page p;
  EXPECT_EQ(goxlr_status(*p.goxlr),
            CommandAnswer(R"({"enabled":false,"driver_api":false,"connected":false,"info":null,)"
                          R"("caps":null,"state":null,"assumed":null,"error":null,"log":[],)"
                          R"("bindings":)" +
                          default_bindings_json + "}"));
  // Nothing reads the channel at this point, so the null answer shows that connect only queues its
  // request and does not wait for a result.
  EXPECT_EQ(goxlr_connect(*p.goxlr), CommandAnswer("null"));
  auto sent = p.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<GoXlrRequest::Connect>(sent[0].value));
}

#ifndef _WIN32
TEST(GoXlrCommands, StatusAfterConnect) {
  testing::GoXlrRig rig;
  rig.start();
  rig.connect();
  // The whole answer: the console's identity, its capabilities, the state written at the open
  // (no level read yet), what was assumed, the log and the bindings.
  const std::string expected =
      R"({"enabled":true,"driver_api":true,"connected":true,"info":{"id":"usb-1-7",)"
      R"("model":"GoXlrFull","serial":"S220202153DI7","firmware":"1.5.0.0","driver":"5.20.0.1",)"
      R"("backend":"Hardware"},"caps":{"model":"GoXlrFull","faders":["A","B","C","D"],)"
      R"("motorized_faders":true,"scribble_strips":true,"sampler":true,"voice_effects":true,)"
      R"("encoders":["Pitch","Gender","Reverb","Echo"],"buttons":["Fader1Mute","Fader2Mute",)"
      R"("Fader3Mute","Fader4Mute","Bleep","Cough","EffectSelect1","EffectSelect2",)"
      R"("EffectSelect3","EffectSelect4","EffectSelect5","EffectSelect6","EffectFx",)"
      R"("EffectMegaphone","EffectRobot","EffectHardTune","SamplerSelectA","SamplerSelectB",)"
      R"("SamplerSelectC","SamplerTopLeft","SamplerTopRight","SamplerBottomLeft",)"
      R"("SamplerBottomRight","SamplerClear"],"channels":["Mic","LineIn","Console","System",)"
      R"("Game","Chat","Sample","Music","Headphones","MicMonitor","LineOut"],)"
      R"("mic_types":["Dynamic","Condenser","Jack"],"mic_analog_gain":{"min_db":0,"max_db":72},)"
      R"("phantom_power_48v":true,"rgb_lighting":true,"route_inputs":["Mic","Chat","Music",)"
      R"("Game","Console","LineIn","System","Samples"],"route_outputs":["Headphones",)"
      R"("BroadcastMix","ChatMic","Sampler","LineOut"],"verified_on_hardware":false},)"
      R"("state":{"volumes":{"Mic":191,"LineIn":191,"Console":191,"System":191,"Game":191,)"
      R"("Chat":191,"Sample":191,"Music":191,"Headphones":191,"MicMonitor":191,"LineOut":191},)"
      R"("fader_channels":["Mic","Music","Chat","System"],"fader_muted":[false,false,false,)"
      R"(false],"cough_muted":false,"mic_type":"Dynamic","mic_gain_db":{"Dynamic":40,)"
      R"("Condenser":40,"Jack":40},"encoders":{"Pitch":0,"Gender":0,"Reverb":0,"Echo":0},)"
      R"("pressed":[],"routing":{"Mic":["BroadcastMix","ChatMic","Sampler","LineOut"],)"
      R"("Chat":["Headphones","LineOut"],"Music":["Headphones","BroadcastMix","LineOut"],)"
      R"("Game":["Headphones","BroadcastMix","LineOut"],"Console":["Headphones","BroadcastMix",)"
      R"("LineOut"],"LineIn":["Headphones"],"System":["Headphones","LineOut"],)"
      R"("Samples":["Headphones","BroadcastMix","ChatMic","LineOut"]},)"
      R"("mic_processing_bypassed":false,"mic_fx":null,"voice_fx":null,"lighting":null,)"
      R"("fader_meter":true,"app_lights":0,"mic_level":null},"assumed":"defaults","error":null,)"
      R"("log":["21:07:44  Connected: GoXLR (serial S220202153DI7), defaults written"],)"
      R"("bindings":)" +
      default_bindings_json + "}";
  // The comparison is on the exact text, so key order, number format and the time in the log line
  // all count. A field added to the status has to be added to the expected text too.
  EXPECT_EQ(*goxlr_status(*rig.goxlr), expected);
}
#endif

// Every refusal here has to come before the request is queued. No fake clock is passed and nobody
// would reply, so a command that got through would be left waiting for an answer.
TEST(GoXlrCommands, ArgumentsThatDoNotReadSendNothing) {
  Page p;
  const auto exec = [&](std::string_view cmd) { return goxlr_exec(*p.goxlr, value(cmd), nullptr); };
  const std::string e = "invalid args `cmd` for command `goxlr_exec`: ";
  EXPECT_EQ(
      exec("5"),
      CommandAnswer(std::unexpected(e + "invalid type: integer `5`, expected string or map")));
  EXPECT_EQ(exec("[]"),
            CommandAnswer(std::unexpected(e + "invalid type: sequence, expected string or map")));
  // No key and two keys get the same refusal, because a command given as a map is named by its
  // single key.
  EXPECT_EQ(
      exec("{}"),
      CommandAnswer(std::unexpected(e + "invalid value: map, expected map with a single key")));
  EXPECT_EQ(
      exec(R"({"SetCoughMute": {"muted": true}, "Blackout": {"on": true}})"),
      CommandAnswer(std::unexpected(e + "invalid value: map, expected map with a single key")));
  // Only the start of the text is compared, which leaves the wording after the variant's name
  // free.
  EXPECT_TRUE(exec(R"("Nothing")").error().starts_with(e + "unknown variant `Nothing`"));
  EXPECT_EQ(exec(R"({"SetCoughMute": {}})"),
            CommandAnswer(std::unexpected(e + "missing field `muted`")));

  const auto bind = [&](std::string_view b) { return goxlr_set_bindings(*p.goxlr, value(b)); };
  const std::string b = "invalid args `bindings` for command `goxlr_set_bindings`: ";
  // The bindings may also come as an array holding the struct's one field in order. Length 0 is
  // too short and length 2 too long, and each has its own wording.
  EXPECT_EQ(bind("[]"), CommandAnswer(std::unexpected(
                            b + "invalid length 0, expected struct MuteBindings with 1 element")));
  EXPECT_EQ(
      bind("[{}, {}]"),
      CommandAnswer(std::unexpected(b + "invalid length 2, expected fewer elements in array")));
  EXPECT_EQ(bind("{}"), CommandAnswer(std::unexpected(b + "missing field `behaviors`")));
  EXPECT_TRUE(bind("true").error().starts_with(b + "invalid type: boolean `true`"));
  // Checked before the accepted bindings below, since those do queue requests.
  EXPECT_TRUE(p.sent().empty());

  // An extra key is skipped; the array of one element holds the behaviours.
  EXPECT_EQ(bind(R"({"behaviors": {"Bleep": "PushToTalk"}, "more": 1})"), CommandAnswer("null"));
  EXPECT_EQ(bind(R"([{"Cough": "Toggle"}])"), CommandAnswer("null"));
  auto sent = p.sent();
  ASSERT_EQ(sent.size(), 2u);
  // The request carries just the behaviours the page gave. One entry for Bleep arrives as a map of
  // one, with none of the five defaults merged in.
  EXPECT_EQ(std::get<GoXlrRequest::SetBindings>(sent[0].value).bindings.behaviors,
            (std::map<hal::PanelButton, hal::ButtonBehaviour>{
                {hal::PanelButton::Bleep, hal::ButtonBehaviour::PushToTalk}}));
  EXPECT_EQ(std::get<GoXlrRequest::SetBindings>(sent[1].value).bindings.behaviors.size(), 1u);
}

TEST(GoXlrCommands, ExecWaitsThreeSecondsAndEndsAtOnceWhenTheWorkerIsGone) {
  Page p;
  base::FakeClock clock;
  auto late = std::async(std::launch::async, [&] {
    return goxlr_exec(*p.goxlr, value(R"("BypassMicProcessing")"), nullptr, clock);
  });
  // The call must be asleep on the fake clock before time moves. If the clock advanced first, the
  // three seconds would be counted from the later time and the steps below would fall short of the
  // deadline.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(2999ms);
  // At 2999 ms the call must still be waiting, and the next millisecond completes the 3000. The 20
  // ms here are real time, giving a call that ended too early the chance to show it.
  EXPECT_EQ(late.wait_for(20ms), std::future_status::timeout);
  clock.advance(1ms);
  EXPECT_EQ(late.get(), CommandAnswer(std::unexpected(std::string("GoXLR did not answer"))));
  // This also takes the late request off the queue, so the recv below gets the SetCoughMute
  // request and not this one.
  EXPECT_EQ(p.sent().size(), 1u);  // the late request: its answer has nobody to go to
  // A refusal reaches the page as it is; an answer applied is null.
  auto refused = std::async(std::launch::async, [&] {
    return goxlr_exec(*p.goxlr, value(R"({"SetCoughMute": {"muted": true}})"), nullptr, clock);
  });
  // Blocks until the other thread has queued its request. The fake clock is not advanced again, so
  // that call cannot time out before the reply is sent.
  auto queued = p.rx.recv();
  ASSERT_TRUE(queued);
  auto& cough = std::get<GoXlrRequest::Exec>(queued->value);
  EXPECT_EQ(cough.command, hal::DeviceCommand{hal::DeviceCommand::SetCoughMute{true}});
  cough.reply.send(std::unexpected(std::string("GoXLR is not connected")));
  EXPECT_EQ(refused.get(), CommandAnswer(std::unexpected(std::string("GoXLR is not connected"))));

  { auto gone = std::move(p.rx); }
  // The block above moved the receiver into a local and destroyed it, closing the channel. This
  // call runs on the test's own thread with a clock nobody advances, so waiting for the deadline
  // would hang; it has to notice the closed channel. The text is the same as for a timeout.
  EXPECT_EQ(goxlr_exec(*p.goxlr, value(R"("BypassMicProcessing")"), nullptr, clock),
            CommandAnswer(std::unexpected(std::string("GoXLR did not answer"))));
}

TEST(GoXlrCommands, PhantomPowerIsPutToTheUserFirst) {
  Page p;
  std::vector<std::string> asked;
  bool answer = false;
  // The dialog reads answer by reference, so changing the variable later changes the user's reply
  // without building a new dialog.
  const ConfirmDialog dialog = [&](std::string_view title, std::string_view) {
    asked.emplace_back(title);
    return answer;
  };
  const auto condenser =
      value(R"({"SetMicType": {"mic_type": "Condenser", "confirm_phantom_power": true}})");
  // The page's confirm_phantom_power flag is not enough by itself. The user's no refuses the
  // command before anything is queued, which is why this call needs no second thread.
  EXPECT_EQ(goxlr_exec(*p.goxlr, condenser, dialog),
            CommandAnswer(std::unexpected(
                std::string("enabling +48V phantom power requires explicit confirmation"))));
  EXPECT_EQ(asked, std::vector<std::string>{"+48 V phantom power"});
  EXPECT_TRUE(p.sent().empty());
  // Having no dialog to ask with counts as a no, even with the flag set.
  EXPECT_EQ(goxlr_exec(*p.goxlr, condenser, nullptr).error(),
            "enabling +48V phantom power requires explicit confirmation");

  // Agreed: sent with the page's flag. Without the flag, or another type: no question.
  answer = true;
  base::FakeClock clock;
  // The command is captured by value because the caller passes a temporary that is gone once run
  // returns, while the new thread may still be using it. The rest is captured by reference and
  // outlives the call.
  auto run = [&](const json::Value& cmd) {
    return std::async(std::launch::async,
                      [&, cmd] { return goxlr_exec(*p.goxlr, cmd, dialog, clock); });
  };
  for (const char* cmd :
       {R"({"SetMicType": {"mic_type": "Condenser", "confirm_phantom_power": true}})",
        R"({"SetMicType": {"mic_type": "Condenser", "confirm_phantom_power": false}})",
        R"({"SetMicType": {"mic_type": "Jack", "confirm_phantom_power": true}})"}) {
    // goxlr_exec blocks until it gets a reply, so it runs on another thread while this one takes
    // the request and answers as the worker would.
    auto call = run(value(cmd));
    auto got = p.rx.recv();
    ASSERT_TRUE(got);
    std::get<GoXlrRequest::Exec>(got->value).reply.send(ExecResult{});
    EXPECT_EQ(call.get(), CommandAnswer("null")) << cmd;
  }
  // One question came from the declined call and one from the first command in the loop. The call
  // without a dialog, the unset flag and the Jack type added none.
  EXPECT_EQ(asked.size(), 2u);
}

}  // namespace
}  // namespace quorvel::studio::commands
