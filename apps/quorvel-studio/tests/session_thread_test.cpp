// The session thread over the simulated devices: start-up from rack.json, the status it
// publishes, starting and stopping runs with a graph double that opens a real voice path, device
// loss, collapsed and refused starts, and the loop's waits on a fake clock. Linux only: it drives
// the simulated device set.
#ifndef _WIN32
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "fixtures/core/scoped_data_folder.hpp"
#include "quorvel/base/log.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/engine/asio_sim.hpp"
#include "quorvel/engine/endpoints.hpp"
#include "quorvel/engine/sim_devices.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/core/event_log.hpp"
#include "quorvel/studio/session/session.hpp"
#include "session_rig.hpp"

namespace quorvel::studio {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using testing::GraphDouble;
using testing::RecordingClock;
using testing::SessionRig;

std::string read_events() {
  return testing::read_file(event_log_path());
}

std::string chat_mic() {
  return "Chat Mic (TC-HELICON GoXLR)";
}
std::string chat_out() {
  return "Chat (TC-HELICON GoXLR)";
}

class SessionThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::sim::use_real_time_clock();
    engine::sim::reset(engine::sim::default_device_set());
  }
  void TearDown() override { engine::sim::reset(engine::sim::default_device_set()); }
};

// ---- start-up ---------------------------------------------------------------------------------

TEST_F(SessionThreadTest, StartUpFromTheStoredRack) {
  const std::string v3_off =
      "{\n  \"slots\": [],\n  \"ai_focus\": false,\n  \"ai_focus_amount\": 0.25,\n"
      "  \"settings_v\": 3,\n  \"mixes\": {}\n}";
  struct Row {
    const char* what;
    std::optional<std::string> stored;
    std::string written;  // rack.json after start-up
    bool kept_aside;
    bool ai_focus;
    float status_amount;
    float cell_amount;
  } rows[] = {
      {"no rack.json", std::nullopt,
       "{\n  \"slots\": [],\n  \"ai_focus\": true,\n  \"ai_focus_amount\": 1.0,\n"
       "  \"settings_v\": 3,\n  \"mixes\": {}\n}",
       false, true, 1.0f, 1.0f},
      {"invalid rack.json", std::string("{\"slots\": [1, 2"),
       "{\n  \"slots\": [],\n  \"ai_focus\": true,\n  \"ai_focus_amount\": 1.0,\n"
       "  \"settings_v\": 3,\n  \"mixes\": {}\n}",
       true, true, 1.0f, 1.0f},
      {"settings_v 2 with RU Zudez off",
       std::string("{\"slots\":[],\"ai_focus\":false,\"ai_focus_amount\":0.25,\"settings_v\":2}"),
       "{\n  \"slots\": [],\n  \"ai_focus\": true,\n  \"ai_focus_amount\": 0.25,\n"
       "  \"settings_v\": 3,\n  \"mixes\": {}\n}",
       false, true, 0.25f, 0.25f},
      {"settings_v 3 with RU Zudez off stays", v3_off, v3_off, false, false, 0.25f, 0.25f},
      {"amount 1.7",
       std::string("{\"slots\":[],\"ai_focus\":true,\"ai_focus_amount\":1.7,\"settings_v\":3}"),
       std::string("{\"slots\":[],\"ai_focus\":true,\"ai_focus_amount\":1.7,\"settings_v\":3}"),
       false, true, 1.7f, 1.0f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SessionRig rig;
    if (r.stored) testing::write_file(rack_json_path(), *r.stored);
    rig.start();
    // A failing start: it writes nothing, and the cells reach the build through its
    // configuration.
    (void)rig.start_run("no such input", chat_out());
    EXPECT_EQ(testing::read_file(rack_json_path()), r.written);
    const auto kept = testing::bad_copies(rack_json_path());
    EXPECT_EQ(kept.size(), r.kept_aside ? 1u : 0u);
    if (r.kept_aside && kept.size() == 1) {
      EXPECT_EQ(testing::read_file(kept[0]), *r.stored);
      EXPECT_THAT(read_events(), HasSubstr(" rack.json could not be read; it was kept as " +
                                           base::path_to_utf8_lossy(kept[0].filename()) + "\n"));
    }
    const SessionStatus st = rig.session_->status();
    EXPECT_EQ(st.ai_focus, r.ai_focus);
    EXPECT_EQ(st.ai_focus_amount, r.status_amount);
    EXPECT_FALSE(st.running);
    const auto configs = rig.services_->configs();
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].focus_on->load(), r.ai_focus);
    EXPECT_EQ(configs[0].focus_amount->load(), r.cell_amount);
  }
}

TEST_F(SessionThreadTest, TheFirstStatusOfAFilledRack) {
  SessionRig rig;
  testing::write_file(
      rack_json_path(),
      R"({"slots":[{"path":"C:\\VST3\\Gate.vst3","cid":"00112233445566778899AABBCCDDEEFF",)"
      R"("name":"Gate","vendor":"Acme","bypass":true,"state_b64":"","quick":)"
      R"({"id":7,"title":"Threshold","value":0.1,"text":"-40 dB"}}],"ai_focus":false,)"
      R"("ai_focus_amount":0.3,"settings_v":3,"mixes":{"Music":{"output":"Speakers",)"
      R"("to_mic":false,"gain_db":-2.5,"slots":[]},"Chat":{"output":"","to_mic":true,)"
      R"("gain_db":0.0,"slots":[]}}})");
  rig.start();
  rig.sync();
  EXPECT_EQ(
      rig.session_->status().to_json(),
      R"({"running":false,"asio":false,"input":"","output":"","gain_db":0.0,)"
      R"("input_gain_db":0.0,"muted":false,"ai_focus":false,"ai_focus_amount":0.3,)"
      R"("ai_focus_note":null,"monitor":null,"monitor_db":0.0,"monitor_active":false,)"
      R"("monitor_note":null,"slots":[{"name":"Gate","vendor":"Acme","file":"C:\\VST3\\Gate.vst3",)"
      R"("loaded":false,"load_error":null,"latency_samples":0,"bypass":true,"avg_us":0.0,)"
      R"("max_us":0.0,"errors":0,"editor_open":false,"last_edit":null,"listen_in_db":null,)"
      R"("listen_out_db":null,"quick":{"id":7,"title":"Threshold","value":0.1,"text":"-40 dB"},)"
      R"("adds":false}],"in_peak_db":[],"out_peak_db":[],"cpu_percent":0.0,"ring_ms":0.0,)"
      R"("plugin_latency_ms":0.0,"glitches":0,"seconds":0.0,"error":null,"mixes":[)"
      R"({"ch":"Chat","output":"","to_mic":true,"active":false,"note":null,"peak_db":-120.0,)"
      R"("in_place":false,"gain_db":0.0,"slots":[]},{"ch":"Music","output":"Speakers",)"
      R"("to_mic":false,"active":false,"note":null,"peak_db":-120.0,"in_place":false,)"
      R"("gain_db":-2.5,"slots":[]}],"channel_db":{}})");
}

// A stored slot whose name or vendor is longer than a plug-in's class record holds (add_plugin
// once took any length: 16 MB made every status answer 33.5 MB): the rack is kept whole, those
// texts are cut to 64 UTF-16 units at a character's start, and rack.json is written so at once.
// A rack that replaces the live one (a restored backup) is taken the same way. Each cut is told
// where the user sees it: in the event log and in the diagnostic log as its default filter is.
TEST_F(SessionThreadTest, StoredTextsLongerThanAClassRecordHoldsAreCutAndTheRackIsKept) {
  const std::string long_name(16u << 20, 'n');
  std::string long_vendor;
  for (int i = 0; i < 40; ++i) long_vendor += "\xF0\x9D\x84\x9E";  // 80 units
  std::string cut_vendor;
  for (int i = 0; i < 32; ++i) cut_vendor += "\xF0\x9D\x84\x9E";  // 64 units
  const auto long_rack = [&] {
    StudioRack rack;
    rack.settings_v = StudioRack::current_settings_v;
    RackSlot slot{"C:\\VST3\\Gate.vst3",
                  "00112233445566778899AABBCCDDEEFF",
                  long_name,
                  long_vendor,
                  true,
                  "AAEC",
                  Quick{7, "Threshold", 0.1, "-40 dB"}};
    rack.slots = {slot, slot};
    rack.slots[1].name = "Gate";
    rack.slots[1].vendor = "Acme";
    rack.mixes["Game"].output = "Game (TC-HELICON GoXLR)";
    rack.mixes["Game"].slots = {slot};
    return rack;
  };
  // What the rack holds afterwards: every slot as stored, its texts cut.
  const auto expect_cut = [&](const StudioRack& got) {
    StudioRack want = long_rack();
    for (RackSlot* slot : {&want.slots[0], &want.mixes["Game"].slots[0]}) {
      slot->name = std::string(64, 'n');
      slot->vendor = cut_vendor;
    }
    EXPECT_TRUE(got.slots == want.slots);
    EXPECT_TRUE(got.mixes == want.mixes);
  };
  // Two slots with a long name and vendor each, one in the voice rack and one in a channel's.
  const auto told = [](std::string_view source) {
    return fmt::format(
        "{} held 4 plug-in names or vendors longer than 64 UTF-16 units; they were cut to that "
        "length",
        source);
  };
  base::log::set_filter(base::log::Filter());  // the program's own when nothing else is asked
  SessionRig rig;
  testing::write_file(rack_json_path(), *long_rack().to_json());
  ::testing::internal::CaptureStderr();
  rig.start();
  rig.sync();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("quorvel_studio::session"));
  EXPECT_THAT(err, HasSubstr(told("rack.json")));
  EXPECT_THAT(read_events(), HasSubstr(" " + told("rack.json") + "\n"));
  const SessionStatus st = rig.session_->status();
  ASSERT_EQ(st.slots.size(), 2u);
  EXPECT_EQ(st.slots[0].name, std::string(64, 'n'));
  EXPECT_EQ(st.slots[0].vendor, cut_vendor);
  EXPECT_TRUE(st.slots[0].bypass);
  EXPECT_EQ(st.slots[1].name, "Gate");
  EXPECT_LT(st.to_json().size(), 4096u);
  const std::string stored = testing::read_file(rack_json_path());
  EXPECT_LT(stored.size(), 4096u) << "rack.json written again at once";
  auto reread = StudioRack::from_json(stored);
  ASSERT_TRUE(reread);
  expect_cut(*reread);
  EXPECT_TRUE(testing::bad_copies(rack_json_path()).empty()) << "nothing was kept aside";

  ::testing::internal::CaptureStderr();
  ASSERT_EQ(rig.session_->replace_rack(long_rack()), SessionOutcome{});
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr(told("the new rack")));
  EXPECT_THAT(read_events(), HasSubstr(" " + told("the new rack") + "\n"));
  auto live = rig.session_->rack_snapshot();
  ASSERT_TRUE(live);
  expect_cut(*live);
}

// ---- runs -------------------------------------------------------------------------------------

TEST_F(SessionThreadTest, StartRestartStopAndAFailedStart) {
  SessionRig rig;
  rig.start();
  GraphDouble& g = *rig.services_;

  auto failed = rig.start_run("No Such Mic", chat_out());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "voice input: audio device not found: Capture \"No Such Mic\"");
  SessionStatus st = rig.session_->status();
  EXPECT_EQ(st.error, failed.error());
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.input, "No Such Mic");
  EXPECT_EQ(st.output, chat_out());
  EXPECT_THAT(read_events(), HasSubstr(" audio start failed: " + failed.error() + "\n"));

  ASSERT_TRUE(rig.start_run(chat_mic(), chat_out(), -6.0f));
  st = rig.wait_status([](const SessionStatus& s) { return !s.in_peak_db.empty(); });
  EXPECT_TRUE(st.running);
  EXPECT_FALSE(st.asio);
  EXPECT_FALSE(st.error);
  EXPECT_EQ(st.gain_db, -6.0f);
  EXPECT_FALSE(st.ai_focus_note) << "the output runs at 48 kHz";
  EXPECT_EQ(st.in_peak_db.size(), 2u);
  EXPECT_EQ(st.out_peak_db.size(), 2u);
  ASSERT_EQ(st.slots.size(), 0u);
  EXPECT_THAT(read_events(),
              HasSubstr(" audio started: " + chat_mic() + " -> " + chat_out() + "\n"));
  st = rig.wait_status([](const SessionStatus& s) { return s.seconds > 0.3; });

  // A restart ends the run with "restart"; the new run's time starts again.
  ASSERT_TRUE(rig.start_run(chat_mic(), chat_out()));
  EXPECT_THAT(g.log(), ::testing::Contains("report restart"));
  const SessionStatus restarted = rig.session_->status();
  EXPECT_TRUE(restarted.running);
  EXPECT_LT(restarted.seconds, 0.3);

  st = rig.wait_status([](const SessionStatus& s) { return s.seconds > 0.1; });
  rig.session_->send(SessionCommand{SessionCommand::Stop{}});
  rig.sync();
  st = rig.session_->status();
  EXPECT_FALSE(st.running);
  EXPECT_TRUE(st.in_peak_db.empty());
  EXPECT_TRUE(st.out_peak_db.empty());
  EXPECT_GT(st.seconds, 0.1) << "the last run's figures stay";
  const auto after_stop = g.log();
  EXPECT_EQ(std::vector<std::string>(after_stop.end() - 2, after_stop.end()),
            (std::vector<std::string>{"capture", "report stop"}));

  // Stop while stopped: no report, no event line.
  const std::string events = read_events();
  rig.session_->send(SessionCommand{SessionCommand::Stop{}});
  rig.sync();
  EXPECT_EQ(g.log(), after_stop);
  EXPECT_EQ(read_events(), events);
  EXPECT_FALSE(rig.session_->status().running);
}

// A graph whose noise suppression has no suppressor state: the status says why, at 48 kHz.
TEST_F(SessionThreadTest, TheSuppressorNoteOfTheGraphReachesTheStatus) {
  SessionRig rig;
  rig.services_->focus_note =
      "RU Zudez passes the voice unfiltered: RNNoise could not make its state";
  rig.start();
  ASSERT_TRUE(rig.start_run(chat_mic(), chat_out()));
  EXPECT_EQ(rig.session_->status().ai_focus_note, rig.services_->focus_note);
  rig.session_->send(SessionCommand{SessionCommand::Stop{}});
  rig.sync();
  rig.services_->focus_note.reset();
  ASSERT_TRUE(rig.start_run(chat_mic(), chat_out()));
  EXPECT_FALSE(rig.session_->status().ai_focus_note);
  rig.stop();
}

TEST_F(SessionThreadTest, AnAsioRunAt44100HzWithItsChannelMeters) {
  engine::sim::reset_asio();
  auto config = engine::sim::goxlr_asio_config();
  config.sample_rate = 44100.0;
  engine::sim::install_goxlr_asio_driver(config);
  engine::sim::use_asio_real_time(true);
  engine::sim::set_asio_input([](std::int32_t channel, std::uint64_t) {
    return channel == 8 ? 0.5f : 0.0f;  // "GoXLR-Game L"
  });
  SessionRig rig;
  rig.start();
  ASSERT_TRUE(rig.start_run(chat_mic(), "ASIO"));
  SessionStatus st = rig.session_->status();
  EXPECT_TRUE(st.running);
  EXPECT_TRUE(st.asio);
  EXPECT_EQ(st.ai_focus_note, "RU Zudez needs 48 kHz; the output runs at 44100 Hz");
  EXPECT_THAT(read_events(), HasSubstr(" audio started: " + chat_mic() + " -> ASIO (ASIO)\n"));
  st = rig.wait_status([](const SessionStatus& s) {
    return s.channel_db.size() == 8 && s.channel_db.at("Game") > -7.0f;
  });
  ASSERT_EQ(st.channel_db.size(), 8u);
  EXPECT_NEAR(st.channel_db.at("Game"), -6.02f, 0.5f);
  EXPECT_EQ(st.channel_db.at("Music"), -120.0f);
  rig.session_->send(SessionCommand{SessionCommand::Stop{}});
  rig.sync();
  st = rig.session_->status();
  EXPECT_FALSE(st.asio);
  EXPECT_TRUE(st.channel_db.empty());
  rig.stop();
  engine::sim::set_asio_input(nullptr);
  engine::sim::reset_asio();
}

TEST_F(SessionThreadTest, UnpluggingTheOutputEndsTheRunAtTheNextTick) {
  SessionRig rig;
  testing::write_file(
      rack_json_path(),
      R"({"slots":[{"path":"C:\\VST3\\Gate.vst3","cid":"00112233445566778899AABBCCDDEEFF",)"
      R"("name":"Gate","vendor":"Acme","bypass":false,"state_b64":"","quick":null}],)"
      R"("ai_focus":true,"ai_focus_amount":1.0,"settings_v":3})");
  rig.start();
  ASSERT_TRUE(rig.start_run(chat_mic(), chat_out()));
  SessionStatus running =
      rig.wait_status([](const SessionStatus& s) { return !s.in_peak_db.empty(); });
  ASSERT_EQ(running.slots.size(), 1u);
  EXPECT_FALSE(running.slots[0].loaded);
  EXPECT_EQ(running.slots[0].load_error, "plug-in not installed");
  auto out = engine::find_endpoint(engine::Direction::Render, chat_out());
  ASSERT_TRUE(out);
  engine::sim::remove_endpoint(out->id);
  const SessionStatus st = rig.wait_status([](const SessionStatus& s) { return !s.running; });
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.error, "An audio device stopped (unplugged or reconfigured).");
  ASSERT_TRUE(rig.services_->wait_log(4));
  const auto log = rig.services_->log();
  EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
            (std::vector<std::string>{"capture", "report device stopped"}));
  ASSERT_EQ(st.slots.size(), 1u);
  EXPECT_FALSE(st.slots[0].load_error) << "the stopped rows carry no load errors";
}

TEST_F(SessionThreadTest, QueuedStartsWithTheSameArgumentsShareOneBuild) {
  SessionRig rig;
  rig.start();
  GraphDouble& g = *rig.services_;
  g.hold_builds(true);
  // The first start holds the thread in its build while the others queue up.
  std::vector<SessionOutcome> outcomes(3);
  std::thread first([&] { outcomes[0] = rig.start_run("Microphone", chat_out()); });
  ASSERT_TRUE(g.wait_log(2));  // "close idle", "build ..."
  // A start whose caller already gave up is skipped.
  {
    auto [reply, answer] = base::make_reply<SessionOutcome>();
    { auto gone = std::move(answer); }
    rig.session_->send(SessionCommand{
        SessionCommand::Start{std::move(reply), "Microphone", "Speakers", 0, 0, false}});
  }
  // Both callers' requests are in the queue once their sends return.
  std::vector<base::ReplyReceiver<SessionOutcome>> answers;
  for (int k = 0; k < 2; ++k) {
    auto [reply, answer] = base::make_reply<SessionOutcome>();
    rig.session_->send(SessionCommand{
        SessionCommand::Start{std::move(reply), chat_mic(), chat_out(), 0, 0, false}});
    answers.push_back(std::move(answer));
  }
  g.hold_builds(false);
  first.join();
  for (std::size_t k = 0; k < answers.size(); ++k) {
    auto got = answers[k].wait_for(60s);
    ASSERT_TRUE(got) << k;
    outcomes[k + 1] = *got;
  }
  for (const auto& o : outcomes) EXPECT_TRUE(o) << o.error();
  rig.sync();
  std::vector<std::string> builds;
  for (const auto& line : g.log())
    if (line.starts_with("build")) builds.push_back(line);
  EXPECT_EQ(builds, (std::vector<std::string>{"build Microphone -> " + chat_out(),
                                              "build " + chat_mic() + " -> " + chat_out()}));
}

// A fault that escapes a step of the thread (here thrown by the graph work) is answered, shown
// in the status, ends the run with its states saved, and leaves the thread serving.
TEST_F(SessionThreadTest, AFaultOnTheSessionThreadIsAnsweredAndTheNextStartWorks) {
  SessionRig rig;
  rig.start();
  GraphDouble& g = *rig.services_;

  // In a request: the caller gets the fault as its answer at once.
  g.inject_fault("build", std::make_exception_ptr(std::bad_alloc()));
  auto failed = rig.start_run(chat_mic(), chat_out());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the audio engine failed: std::bad_alloc");
  SessionStatus st = rig.session_->status();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.error, failed.error());

  // In the running turn, thrown as something that is not a std::exception: the run ends with
  // its plug-in states captured and its report written.
  ASSERT_TRUE(rig.start_run(chat_mic(), chat_out()));
  ASSERT_TRUE(
      rig.wait_status([](const SessionStatus& s) { return !s.in_peak_db.empty(); }).running);
  const std::size_t before = g.log().size();
  g.inject_fault("running turn", std::make_exception_ptr(42));
  st = rig.wait_status([](const SessionStatus& s) { return !s.running; });
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.error, "the audio engine failed: unknown error");
  EXPECT_TRUE(st.in_peak_db.empty());
  ASSERT_TRUE(g.wait_log(before + 4));
  const auto log = g.log();
  EXPECT_EQ(
      std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(before),
                               log.begin() + static_cast<std::ptrdiff_t>(before) + 4),
      (std::vector<std::string>{"fault running turn", "capture", "report error", "close idle"}));

  // The thread still serves: the next start runs, and requests are answered.
  ASSERT_TRUE(rig.start_run(chat_mic(), chat_out()));
  st = rig.wait_status([](const SessionStatus& s) { return !s.in_peak_db.empty(); });
  EXPECT_TRUE(st.running);
  EXPECT_FALSE(st.error);
  EXPECT_TRUE(rig.session_->rack_snapshot());
}

TEST_F(SessionThreadTest, ShutdownEndsTheRunAndNothingStartsAfterIt) {
  SessionRig rig;
  rig.start();
  ASSERT_TRUE(rig.start_run(chat_mic(), chat_out()));
  auto [reply, answer] = base::make_reply<void>();
  rig.session_->send(SessionCommand{SessionCommand::Shutdown{std::move(reply)}});
  ASSERT_TRUE(answer.wait_for(5s));
  const auto log = rig.services_->log();
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
            (std::vector<std::string>{"close idle", "capture", "report app closed"}));
  auto refused = rig.start_run(chat_mic(), chat_out());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "VESKO DUO is closing");
  EXPECT_EQ(rig.services_->log(), log) << "no build after Shutdown";
  EXPECT_TRUE(rig.session_->rack_snapshot()) << "the rack can still be read";
  EXPECT_TRUE(rig.session_->status().running) << "the status keeps its last snapshot";
}

// ---- the loop's waits on a fake clock -----------------------------------------------------------

TEST_F(SessionThreadTest, WaitsOfTheStoppedAndTheRunningLoop) {
  engine::sim::use_manual_clock();
  RecordingClock clock;
  SessionRig rig(clock);
  rig.start();
  // Stopped: the queue wait is 100 ms.
  ASSERT_TRUE(clock.fake.wait_for_sleepers(1));
  auto waits = clock.take_waits();
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(waits.back(), 100ms);
  EXPECT_EQ(rig.services_->turns(), 0);

  // Running: the queue is polled and window input awaited for at most 15 ms per turn.
  std::thread starter([&] { ASSERT_TRUE(rig.start_run(chat_mic(), chat_out())); });
  starter.join();
  ASSERT_TRUE(clock.fake.wait_for_sleepers(1));
  (void)clock.take_waits();
  const int turns = rig.services_->turns();
  clock.fake.advance(14ms);
  EXPECT_EQ(clock.fake.sleepers(), 1u) << "the pump wait is not over at 14 ms";
  clock.fake.advance(1ms);
  ASSERT_TRUE(clock.fake.wait_for_sleepers(1));
  EXPECT_EQ(rig.services_->turns(), turns + 1);
  waits = clock.take_waits();
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(waits.back(), 15ms);

  // The status tick comes with the first turn 50 ms after the last one (at thread start).
  EXPECT_EQ(rig.session_->status().seconds, 0.0);
  for (int i = 0; i < 3; ++i) {
    clock.fake.advance(15ms);
    ASSERT_TRUE(clock.fake.wait_for_sleepers(1));
  }
  EXPECT_DOUBLE_EQ(rig.session_->status().seconds, 0.06);

  // A burst of requests is served before any further turn.
  const int before = rig.services_->turns();
  std::vector<base::ReplyReceiver<StudioRack>> answers;
  for (int i = 0; i < 5; ++i) {
    auto [reply, answer] = base::make_reply<StudioRack>();
    rig.session_->send(SessionCommand{SessionCommand::GetRack{std::move(reply)}});
    answers.push_back(std::move(answer));
  }
  clock.fake.advance(15ms);
  for (auto& a : answers) EXPECT_TRUE(a.wait());
  ASSERT_TRUE(clock.fake.wait_for_sleepers(1));
  EXPECT_EQ(rig.services_->turns(), before + 1);

  // Stopped again, the thread sleeps on its queue, whose closing wakes it.
  rig.session_->send(SessionCommand{SessionCommand::Stop{}});
  clock.fake.advance(15ms);
  EXPECT_FALSE(rig.wait_status([](const SessionStatus& s) { return !s.running; }).running);
  rig.stop();
}

}  // namespace
}  // namespace quorvel::studio
#endif
