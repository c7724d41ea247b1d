// Plug-in editors through the session thread, with the real graph work on the simulated devices
// and our test plug-ins' recording editor view: the OpenEditor cases, idle plug-ins with and
// without a microphone, their saving, closing and reopening at Start, the GUI edit log and the
// channel plug-ins' dry/wet reset. The session runs on a fake clock that a driver thread moves on
// one loop turn at a time; the timing tests move it by hand. Linux only (simulated devices and
// the in-memory windows).
#ifndef _WIN32
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "quorvel/base/base64.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/base/log.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/base/testing/fake_clock.hpp"
#include "quorvel/base/testing/temp_folder.hpp"
#include "quorvel/engine/endpoints.hpp"
#include "quorvel/engine/sim_devices.hpp"
#include "quorvel/rack/editor.hpp"
#include "quorvel/rack/testing/window_sim.hpp"
#include "quorvel/rack/window.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/core/rack_saver.hpp"
#include "quorvel/studio/session/graph.hpp"
#include "quorvel/studio/session/graph_build.hpp"
#include "quorvel/studio/session/session.hpp"
#include "records_fixture.hpp"
#include "session_rig.hpp"
#include "test_plugins.hpp"

namespace quorvel::studio {
namespace {

using testing::chat_mic;
using testing::chat_out;
using testing::game_out;
using testing::microphone;

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace sim = engine::sim;
namespace window = rack::window;

const std::string switch_on_text =
    "Switch this channel on (to the mic) and start VESKO DUO to open its filters.";

RackSlot gain_slot(double value) {
  RackSlot s = testing::plugin_slot("QvtGain", Quick{0, "Gain", value, ""});
  s.state_b64 = base::base64_encode(testing::gain_state_blob(value));
  return s;
}

// Points our test plug-ins' call log at a file of its own, in a private folder, while it exists.
class CallLog {
 public:
  CallLog() : env_("QVT_CALL_LOG") { env_.set(path_); }
  std::vector<std::string> matching(const std::string& prefix) const {
    std::vector<std::string> out;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }
  void clear() { std::filesystem::remove(path_); }

 private:
  testing::ScopedEnv env_;
  base::testing::TempFolder folder_{"qvt-session-calls"};
  std::filesystem::path path_ = folder_ / "calls.log";
};

// What `act` logs under quorvel_studio at warning level and above.
template <class F>
std::string warnings_of(F act) {
  base::log::set_filter(base::log::Filter::parse("quorvel_studio=warn"));
  ::testing::internal::CaptureStderr();
  act();
  std::string err = ::testing::internal::GetCapturedStderr();
  base::log::set_filter(base::log::Filter());
  return err;
}

std::vector<window::Handle> editor_windows() {
  return window::sim::windows_of_class(rack::editor_class_name);
}

// Our gain plug-in's library: opened only when the session has it loaded already, or loaded by
// the test itself and kept loaded while this lives (the session unloads it between instances).
class GainLibrary {
 public:
  explicit GainLibrary(bool already_loaded)
      : lib_(dlopen(
            testing::test_bundle("QvtGain").append("Contents/x86_64-linux/QvtGain.so").c_str(),
            RTLD_NOW | (already_loaded ? RTLD_NOLOAD : 0))) {}
  GainLibrary(const GainLibrary&) = delete;
  GainLibrary& operator=(const GainLibrary&) = delete;
  ~GainLibrary() {
    if (lib_) dlclose(lib_);
  }
  template <class F>
  F* get(const char* name) const {
    return lib_ ? reinterpret_cast<F*>(dlsym(lib_, name)) : nullptr;
  }

 private:
  void* lib_;
};

// A user's edit in every open editor of our gain plug-in's library.
int edit_in_editors(std::uint32_t id, double value) {
  const GainLibrary lib(true);
  auto* edit = lib.get<int(unsigned, double)>("qvt_view_edit");
  return edit ? edit(id, value) : -1;
}

class SessionEditors : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::reset_simulations();
    driver_ = std::thread([this] {
      while (!quit_) {
        if (driving_ && clock_.wait_for_sleepers(1, 20ms)) {
          if (driving_) clock_.advance(15ms);
        } else if (!driving_) {
          std::this_thread::sleep_for(1ms);
        }
      }
    });
  }
  void TearDown() override {
    driving_ = true;
    session_.reset();
    if (thread_.joinable()) thread_.join();
    quit_ = true;
    driver_.join();
    sim::reset(sim::default_device_set());
  }

  void start(StudioRack rack, const std::vector<RackSlot>& installed) {
    rack.settings_v = StudioRack::current_settings_v;
    save_rack(rack);
    std::vector<InstalledPlugin> rows;
    for (const RackSlot& s : installed)
      rows.push_back(InstalledPlugin{s.path, s.cid, s.name, "", "", ""});
    GraphServicesOptions o;
    o.installed = [rows] { return rows; };
    o.clock = &clock_;
    std::shared_ptr<SessionServices> services = make_graph_services(std::move(o));
    auto [tx, rx] = base::channel<SessionCommand>();
    auto shared = std::make_shared<Session::Shared>();
    session_ = std::make_shared<Session>(shared, std::move(tx));
    thread_ = std::thread([rx = std::move(rx), shared, services, this]() mutable {
      run_session_thread(std::move(rx), shared, SessionRuntime{services, &clock_});
    });
  }

  SessionOutcome open_editor(std::uint64_t index, std::optional<std::string> mix = std::nullopt,
                             std::optional<std::string> input = std::nullopt) {
    auto a = session_->request<SessionOutcome>(
        [&](auto r) {
          return SessionCommand::OpenEditor{std::move(r), input, mix, index};
        },
        20s, editor_no_response_text, base::real_clock());
    return a ? *a : std::unexpected(a.error());
  }
  SessionOutcome start_run() { return testing::start_on_chat(*session_); }
  void stop_run() {
    session_->send(SessionCommand{SessionCommand::Stop{}});
    sync();
  }
  void sync() { ASSERT_TRUE(session_->rack_snapshot()); }
  // Waits (real time) for a published status that satisfies `ok`.
  template <class F>
  SessionStatus wait_status(F ok) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    SessionStatus st = session_->status();
    while (!ok(st) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
      st = session_->status();
    }
    return st;
  }
  // With the driver off: the clock moved by `step` while the session thread waits for window
  // input, and that turn run to its next wait.
  void turn(base::Duration step = 15ms) {
    ASSERT_TRUE(clock_.wait_for_sleepers(1, 20s));
    clock_.advance(step);
    ASSERT_TRUE(clock_.wait_for_sleepers(1, 20s));
  }
  StudioRack stored() { return *StudioRack::from_json(testing::read_file(rack_json_path())); }

  testing::ScopedDataFolder folder_;
  base::FakeClock clock_;
  std::atomic<bool> driving_{true};
  std::atomic<bool> quit_{false};
  std::thread driver_;
  std::shared_ptr<Session> session_;
  std::thread thread_;
};

TEST_F(SessionEditors, TheOpenEditorCasesAndTheirReplies) {
  RackSlot gain = gain_slot(0.5);
  RackSlot missing = gain;
  missing.name = "Missing";
  missing.cid = std::string(32, '0');  // not installed
  StudioRack rack;
  rack.slots = {gain, missing};
  rack.mixes["Game"].output = game_out;
  rack.mixes["Game"].to_mic = true;
  rack.mixes["Game"].slots = {gain_slot(0.5)};
  start(rack, {gain});

  // Stopped.
  EXPECT_EQ(open_editor(2), std::unexpected(std::string("no such filter")));
  EXPECT_EQ(open_editor(0, "Game"), std::unexpected(switch_on_text));
  EXPECT_EQ(open_editor(1), std::unexpected(std::string("Missing: plug-in not installed")));
  EXPECT_TRUE(editor_windows().empty()) << "a failed idle plug-in leaves no window";
  EXPECT_EQ(open_editor(0), SessionOutcome{});
  ASSERT_EQ(editor_windows().size(), 1u);
  EXPECT_EQ(open_editor(0), SessionOutcome{}) << "the idle plug-in's window brought forward";
  ASSERT_EQ(editor_windows().size(), 1u);
  EXPECT_TRUE(session_->status().slots.at(0).editor_open);

  // Running: the idle editor was reopened on the running instance.
  ASSERT_EQ(start_run(), SessionOutcome{});
  const auto running = editor_windows();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(open_editor(0), SessionOutcome{});
  EXPECT_EQ(editor_windows(), running) << "brought to the front, not opened again";
  EXPECT_EQ(open_editor(1), std::unexpected(std::string("this filter is not loaded")));
  EXPECT_EQ(open_editor(7), std::unexpected(std::string("this filter is not loaded")));
  EXPECT_EQ(open_editor(0, "Game"), SessionOutcome{});
  EXPECT_EQ(editor_windows().size(), 2u);
  EXPECT_EQ(open_editor(1, "Game"), std::unexpected(std::string("this filter is not loaded")));
  EXPECT_EQ(open_editor(0, "Music"), std::unexpected(switch_on_text));

  // The user closes the main editor: the next open makes a new window.
  window::sim::user_close(running[0]);
  wait_status([&](const SessionStatus&) { return editor_windows().size() == 1; });
  EXPECT_EQ(editor_windows().size(), 1u) << "the closed editor is destroyed by the loop";
  EXPECT_EQ(open_editor(0), SessionOutcome{});
  const auto after = editor_windows();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(window::is_visible(after.back()));
  EXPECT_TRUE(window::sim::created_dpi_aware(after.back())) << "the session thread is DPI aware";
}

// Without an X display the editors' windows exist in memory only, and a plug-in that does not
// take them (every plug-in on Linux but our own) is refused with what is missing: stopped, with
// the slot's name in front as every idle plug-in's failure has it; running, the editor's text.
TEST_F(SessionEditors, AnEditorRefusedForWantOfADisplaySaysSo) {
  testing::ScopedEnv refuse("QVT_VIEW_NO_HWND");
  refuse.set("1");
  RackSlot gain = gain_slot(0.5);
  StudioRack rack;
  rack.slots = {gain};
  start(rack, {gain});
  const std::string refusal = "unsupported plugin: no X display for plug-in editors";
  EXPECT_EQ(open_editor(0), std::unexpected(gain.name + ": " + refusal));
  ASSERT_EQ(start_run(), SessionOutcome{});
  EXPECT_EQ(open_editor(0), std::unexpected(refusal));
  EXPECT_TRUE(editor_windows().empty());
  EXPECT_FALSE(session_->status().slots.at(0).editor_open);
}

TEST_F(SessionEditors, AnIdlePlugInWithoutInputRunsOnSilenceAt48kHzWithoutAWarning) {
  CallLog log;
  RackSlot gain = gain_slot(0.5);
  StudioRack rack;
  rack.slots = {gain};
  start(rack, {gain});
  const auto blocks = [&] { return log.matching("processor.process n=480").size(); };
  const std::string err = warnings_of([&] {
    EXPECT_EQ(open_editor(0, std::nullopt, std::string()), SessionOutcome{});
    for (int i = 0; i < 2000 && blocks() < 3; ++i) std::this_thread::sleep_for(5ms);
  });
  EXPECT_GE(blocks(), 3u);
  EXPECT_THAT(log.matching("processor.setupProcessing"),
              ::testing::ElementsAre(HasSubstr("max=480 rate=48000")));
  EXPECT_EQ(err, "");
  const SessionStatus st = session_->status();
  EXPECT_TRUE(st.slots.at(0).editor_open);
  EXPECT_FALSE(st.slots.at(0).listen_in_db) << "no input, no listen meters";
}

TEST_F(SessionEditors, AMissingMicrophoneIsAWarningAndTheEditorStillOpens) {
  RackSlot gain = gain_slot(0.5);
  StudioRack rack;
  rack.slots = {gain};
  start(rack, {gain});
  const std::string err = warnings_of([&] {
    EXPECT_EQ(open_editor(0, std::nullopt, std::string("Nowhere Mic")), SessionOutcome{});
  });
  EXPECT_THAT(err, HasSubstr("filter window: mic Nowhere Mic not found: "));
  EXPECT_EQ(editor_windows().size(), 1u);
}

TEST_F(SessionEditors, ASineMicrophoneThroughTheGainShowsBothListenMeters) {
  const auto mic = engine::find_endpoint(engine::Direction::Capture, microphone);
  ASSERT_TRUE(mic);
  engine::sim::Signal sine;
  sine.kind = engine::sim::Signal::Kind::Sine;
  sine.frequency = 1000.0;
  sine.amplitude = 0.5;
  ASSERT_TRUE(sim::set_signal(mic->id, sine));
  RackSlot gain = gain_slot(0.25);  // a gain of 0.5
  StudioRack rack;
  rack.slots = {gain};
  start(rack, {gain});
  EXPECT_EQ(open_editor(0, std::nullopt, microphone), SessionOutcome{});
  const SessionStatus st = wait_status([](const SessionStatus& s) {
    return !s.slots.empty() && s.slots[0].listen_in_db && *s.slots[0].listen_in_db > -7.0f &&
           s.slots[0].listen_out_db && *s.slots[0].listen_out_db > -13.0f;
  });
  ASSERT_TRUE(st.slots.at(0).listen_in_db && st.slots.at(0).listen_out_db);
  EXPECT_NEAR(*st.slots[0].listen_in_db, -6.02f, 0.1f);
  EXPECT_NEAR(*st.slots[0].listen_in_db - *st.slots[0].listen_out_db, 6.02f, 0.1f);
}

TEST_F(SessionEditors, AnIdleEditIsSavedTwoWholeSecondsLaterAndAtOnceOnClose) {
  RackSlot gain = gain_slot(0.5);
  gain.quick = Quick{0, "Gain", 0.5, ""};
  StudioRack rack;
  rack.slots = {gain};
  start(rack, {gain});
  ASSERT_EQ(open_editor(0), SessionOutcome{});
  driving_ = false;
  const auto path = rack_json_path();
  std::filesystem::remove(path);
  // The edit is made while the session waits, and taken in the next turn.
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 20s));
  ASSERT_EQ(edit_in_editors(0, 0.75), 1);
  turn();
  const base::Instant edited = clock_.now();
  EXPECT_EQ(session_->status().slots.at(0).last_edit, "Gain = 1.50 x");
  for (int i = 0; i < 200 && !std::filesystem::exists(path); ++i) turn();
  const base::Duration saved_after = clock_.now() - edited;
  EXPECT_GE(saved_after, 2s);
  EXPECT_LT(saved_after, 2s + 15ms) << "at the first turn 2 whole seconds later";
  EXPECT_EQ(stored().slots.at(0).quick.value().id, 0u);

  // A second edit, then the user closes the window: written at once, the plug-in is gone.
  ASSERT_EQ(edit_in_editors(0, 0.25), 1);
  turn();
  turn();
  std::filesystem::remove(path);
  window::sim::user_close(editor_windows().at(0));
  for (int i = 0; i < 10 && session_->status().slots.at(0).editor_open; ++i) turn();
  EXPECT_TRUE(editor_windows().empty());
  EXPECT_TRUE(std::filesystem::exists(path)) << "written when the window closed";
  driving_ = true;
  EXPECT_FALSE(session_->status().slots.at(0).editor_open);
}

TEST_F(SessionEditors, StartReopensBothIdleEditorsOnTheRunningInstances) {
  RackSlot a = gain_slot(0.5), b = gain_slot(0.25);
  StudioRack rack;
  rack.slots = {a, b};
  start(rack, {a});
  ASSERT_EQ(open_editor(0), SessionOutcome{});
  ASSERT_EQ(open_editor(1), SessionOutcome{});
  const auto idle = editor_windows();
  ASSERT_EQ(idle.size(), 2u);
  ASSERT_EQ(start_run(), SessionOutcome{});
  const auto running = editor_windows();
  EXPECT_EQ(running.size(), 2u);
  const SessionStatus st = wait_status([](const SessionStatus& s) {
    return s.slots.size() == 2 && s.slots[0].editor_open && s.slots[1].editor_open;
  });
  EXPECT_TRUE(st.running);
  EXPECT_TRUE(st.slots.at(0).editor_open);
  EXPECT_TRUE(st.slots.at(1).editor_open);
}

TEST_F(SessionEditors, StatusIsAnsweredWhileAPlugInBuildsItsEditorAtStart) {
  RackSlot a = gain_slot(0.5);
  StudioRack rack;
  rack.slots = {a};
  start(rack, {a});
  ASSERT_EQ(open_editor(0), SessionOutcome{});
  const GainLibrary lib(false);
  auto* hold = lib.get<void(int)>("qvt_view_hold");
  auto* waiting = lib.get<int()>("qvt_view_waiting");
  ASSERT_NE(hold, nullptr);
  ASSERT_NE(waiting, nullptr);
  struct Release {
    void (*hold)(int);
    ~Release() { hold(0); }
  } release{hold};

  // The editor reopened on the running instance waits in its opening until released.
  hold(1);
  auto started = std::async(std::launch::async, [this] { return start_run(); });
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (waiting() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(waiting(), 1) << "the editor never began to open";

  // Meanwhile the page's status reads are answered: the previous snapshot, not yet running.
  auto read = std::async(std::launch::async, [this] { return session_->status(); });
  ASSERT_EQ(read.wait_for(20s), std::future_status::ready) << "status waited on the editor";
  const SessionStatus during = read.get();
  EXPECT_FALSE(during.running);
  EXPECT_EQ(waiting(), 1) << "still opening when status answered";

  hold(0);
  ASSERT_EQ(started.get(), SessionOutcome{});
  const SessionStatus after = wait_status([](const SessionStatus& s) {
    return s.running && s.slots.size() == 1 && s.slots[0].editor_open;
  });
  EXPECT_TRUE(after.running);
  EXPECT_TRUE(after.slots.at(0).editor_open);
}

TEST_F(SessionEditors, ReplaceRackDropsIdlePlugInsWithoutKeepingTheirState) {
  RackSlot gain = gain_slot(0.5);
  StudioRack rack;
  rack.slots = {gain};
  start(rack, {gain});
  ASSERT_EQ(open_editor(0), SessionOutcome{});
  ASSERT_EQ(edit_in_editors(0, 0.9), 1);
  StudioRack next;
  next.settings_v = StudioRack::current_settings_v;
  next.slots = {gain_slot(0.125)};
  ASSERT_TRUE(session_->replace_rack(next));
  EXPECT_TRUE(editor_windows().empty());
  EXPECT_EQ(stored().slots.at(0).state_b64, next.slots[0].state_b64);
  EXPECT_FALSE(session_->status().slots.at(0).editor_open);
}

TEST_F(SessionEditors, SixHundredEditsKeepFiveHundredLogEntriesAndTheQuickFollowsEveryBatch) {
  RackSlot gain = gain_slot(0.5);
  gain.quick = Quick{0, "Gain", 0.5, ""};
  StudioRack rack;
  rack.slots = {gain};
  start(rack, {gain});
  ASSERT_EQ(start_run(), SessionOutcome{});
  ASSERT_EQ(open_editor(0), SessionOutcome{});
  driving_ = false;
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 20s));
  for (int i = 0; i < 600; ++i) {
    ASSERT_EQ(edit_in_editors(3, 0.001 * i), 1);
    turn();
  }
  // One batch where the quick's parameter is not the last edit.
  ASSERT_EQ(edit_in_editors(0, 0.3), 1);
  ASSERT_EQ(edit_in_editors(3, 0.5), 1);
  turn();
  turn();
  driving_ = true;
  auto snapshot = session_->rack_snapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(snapshot->slots[0].quick);
  EXPECT_EQ(snapshot->slots[0].quick->id, 0u);
  EXPECT_THAT(snapshot->slots[0].quick->text, HasSubstr(" x")) << "refreshed from the plug-in";
  stop_run();
  std::optional<SessionReport> report;
  for (const auto& e : std::filesystem::directory_iterator(folder_.data() / "logs")) {
    if (!base::path_to_utf8_lossy(e.path().filename()).starts_with("session-")) continue;
    report = base::json::from_text<SessionReport>(testing::read_file(e.path())).value();
  }
  ASSERT_TRUE(report);
  ASSERT_EQ(report->gui_edits.size(), 500u);
  EXPECT_EQ(report->gui_edits.front(), "Qvt Gain: Echo = 0.000");
  // One entry a batch, naming the batch's last edit. The plug-in sends each Echo value that
  // reaches its audio thread back from there, so a batch whose edit is followed on its way in by
  // such an echo of an earlier value names that value: the 500th entry is batch 499's own edit or
  // an echo of one a few batches before it, never a later batch's.
  const std::string last = report->gui_edits.back();
  const std::string echo = "Qvt Gain: Echo = ";
  ASSERT_TRUE(last.starts_with(echo)) << last;
  const double value = std::stod(last.substr(echo.size()));
  EXPECT_LE(value, 0.4995) << last;
  EXPECT_GE(value, 0.4485) << last;
}

TEST_F(SessionEditors, AChannelPlugInsDryWetMovedInItsEditorIsSetBackAfter600ms) {
  CallLog log;
  RackSlot wet = testing::plugin_slot("QvtDriveWet", Quick{9, "Wet Level", 0.5, ""});
  StudioRack rack;
  rack.mixes["Game"].output = game_out;
  rack.mixes["Game"].to_mic = true;
  rack.mixes["Game"].slots = {wet};
  start(rack, {wet});
  ASSERT_EQ(start_run(), SessionOutcome{});
  ASSERT_EQ(open_editor(0, "Game"), SessionOutcome{});
  driving_ = false;
  log.clear();
  void* lib = dlopen(
      testing::test_bundle("QvtDriveWet").append("Contents/x86_64-linux/QvtDriveWet.so").c_str(),
      RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  auto* edit = reinterpret_cast<int (*)(unsigned, double)>(dlsym(lib, "qvt_view_edit"));
  ASSERT_NE(edit, nullptr);
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 20s));
  ASSERT_EQ(edit(9, 0.25), 1);
  turn();  // the edit is taken in this turn
  const auto resets = [&] { return log.matching("controller.setParamNormalized 9=1").size(); };
  for (int i = 0; i < 39; ++i) turn();  // 585 ms later
  EXPECT_EQ(resets(), 0u) << "set back before 600 ms";
  turn();
  EXPECT_EQ(resets(), 1u);
  for (int i = 0; i < 50; ++i) turn();
  EXPECT_EQ(resets(), 1u) << "once";
  dlclose(lib);
  driving_ = true;
  auto snapshot = session_->rack_snapshot();
  ASSERT_TRUE(snapshot);
  const Quick q = snapshot->mixes.at("Game").slots.at(0).quick.value();
  EXPECT_EQ(q.value, 0.25);
  EXPECT_EQ(q.text, "25 %");
}

}  // namespace
}  // namespace quorvel::studio
#endif
