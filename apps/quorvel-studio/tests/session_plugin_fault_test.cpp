// A plug-in that throws through the session thread, with the real graph work on the simulated
// devices: our test plug-in throws a C++ exception from one chosen entry point at a time, and
// for every entry point the program goes on, the status names the plug-in and what it did, and
// the next start runs it again. Linux only (simulated devices).
#ifndef _WIN32
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "quorvel/base/base64.hpp"
#include "quorvel/engine/sim_devices.hpp"
#include "quorvel/rack/module.hpp"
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

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace sim = engine::sim;

// What the test does once the throwing entry point is chosen.
enum class Action {
  start,          // the point is chosen before Start
  run,            // chosen while running: the next status ticks see it
  stop,           // chosen while running, then Stop
  restart,        // chosen while running, then Start again
  add_plugin,     // chosen while running, then a plug-in added
  remove_plugin,  // chosen while running, then the throwing slot removed
  set_quick,      // chosen while running, then its gain set
  open_editor,    // chosen while running, then its editor opened
};

class SessionPluginFault : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::reset_simulations();
    library_ = dlopen(rack::module_binary_path(testing::test_bundle("QvtThrow")).c_str(),
                      RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    throw_at_ = reinterpret_cast<int (*)(const char*)>(dlsym(library_, "qvt_throw_at"));
    ASSERT_NE(throw_at_, nullptr);
    thrower_ = testing::plugin_slot("QvtThrow");
    thrower_.name = "Qvt Throw";
    thrower_.state_b64 = base::base64_encode(testing::gain_state_blob(0.5));
    gain_ = testing::plugin_slot("QvtGain");
  }
  void TearDown() override {
    session_.reset();
    if (thread_.joinable()) thread_.join();
    if (throw_at_) throw_at_("");
    if (library_) dlclose(library_);
    sim::reset(sim::default_device_set());
  }

  void start_thread(std::vector<RackSlot> slots, ChannelMix::Map mixes = {}) {
    StudioRack rack;
    rack.settings_v = StudioRack::current_settings_v;
    rack.ai_focus = false;
    rack.slots = std::move(slots);
    rack.mixes = std::move(mixes);
    save_rack(rack);
    GraphServicesOptions o;
    o.installed = [rows = std::vector<InstalledPlugin>{
                       {thrower_.path, thrower_.cid, thrower_.name, "", "", ""},
                       {gain_.path, gain_.cid, gain_.name, "", "", ""}}] { return rows; };
    std::shared_ptr<SessionServices> services = make_graph_services(std::move(o));
    auto [tx, rx] = base::channel<SessionCommand>();
    auto shared = std::make_shared<Session::Shared>();
    session_ = std::make_shared<Session>(shared, std::move(tx));
    thread_ = std::thread([rx = std::move(rx), shared, services]() mutable {
      run_session_thread(std::move(rx), shared, SessionRuntime{services, &base::real_clock()});
    });
  }

  void choose(const char* point) { ASSERT_EQ(throw_at_(point), 1) << point; }

  SessionOutcome start_run() { return testing::start_on_chat(*session_); }
  SessionOutcome add_plugin(RackSlot slot) {
    auto a = session_->request<SessionOutcome>(
        [&](auto r) {
          return SessionCommand::AddPlugin{std::move(r), std::move(slot), {}};
        },
        60s, "no answer", base::real_clock());
    return a ? *a : std::unexpected(a.error());
  }
  std::expected<Quick, std::string> set_quick(double value) {
    auto a = session_->request<std::expected<Quick, std::string>>(
        [&](auto r) {
          return SessionCommand::SetQuick{std::move(r), std::nullopt, 0, value, 0};
        },
        20s, "no answer", base::real_clock());
    return a ? *a : std::unexpected(a.error());
  }
  SessionOutcome open_editor() {
    auto a = session_->request<SessionOutcome>(
        [&](auto r) {
          return SessionCommand::OpenEditor{std::move(r), std::nullopt, {}, 0};
        },
        20s, "no answer", base::real_clock());
    return a ? *a : std::unexpected(a.error());
  }
  template <class C>
  void send(C c) {
    session_->send(SessionCommand{std::move(c)});
  }
  // The thread still serves its queue: everything sent before has been handled.
  bool alive() { return session_->rack_snapshot().has_value(); }

  template <class F>
  SessionStatus wait_status(F ok) {
    return testing::wait_for_status(*session_, ok, 30s);
  }

  // What the run does after its start, so that the chosen entry point is called.
  void take_action(Action action) {
    switch (action) {
      case Action::start:
      case Action::run:
        break;
      case Action::stop:
        send(SessionCommand::Stop{});
        break;
      case Action::restart:
        EXPECT_TRUE(start_run());
        break;
      case Action::add_plugin:
        EXPECT_TRUE(add_plugin(gain_));
        break;
      case Action::remove_plugin:
        send(SessionCommand::RemovePlugin{std::nullopt, 0});
        break;
      case Action::set_quick:
        (void)set_quick(0.75);
        break;
      case Action::open_editor: {
        SessionOutcome opened = open_editor();
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), "plugin error: the editor threw an exception");
        break;
      }
    }
  }

  void* library_ = nullptr;
  int (*throw_at_)(const char*) = nullptr;
  RackSlot thrower_, gain_;
  testing::ScopedDataFolder folder_;
  std::shared_ptr<Session> session_;
  std::thread thread_;
};

// An entry point made to throw, when it is made to (before the start, or after it and then
// this action), and what the status and the slot's row say afterwards.
struct ThrowRow {
  const char* point;
  Action action;
  // In the throwing slot's row (its load error), and in the status's error ("" for none).
  std::string row_text;
  std::string status_text;
  bool running_after;
};

std::vector<ThrowRow> throw_rows() {
  return {
      {"createInstance", Action::start, "createInstance failed", "", true},
      {"initialize", Action::start,
       "plugin error: component initialize failed: it threw an exception", "", true},
      {"getBusCount", Action::start, "plugin error: set-up failed: set-up threw an exception", "",
       true},
      {"canProcessSampleSize", Action::start,
       "unsupported plugin: no 32-bit float processing: it threw an exception", "", true},
      {"setupProcessing", Action::start,
       "plugin error: setupProcessing failed: it threw an exception", "", true},
      {"setActive(true)", Action::start, "plugin error: setActive failed: it threw an exception",
       "", true},
      {"getState", Action::start, "plugin error: set-up failed: a state call threw an exception",
       "", true},
      {"setState", Action::start, "plugin error: setState rejected: it threw an exception", "",
       true},
      {"setProcessing", Action::start, "plugin error: setProcessing threw an exception",
       "Qvt Throw: plugin error: setProcessing threw an exception", true},
      {"process", Action::run, "plugin error: process threw an exception",
       "Qvt Throw: plugin error: process threw an exception", true},
      {"setParamNormalized", Action::set_quick, "plugin error: a parameter call threw an exception",
       "Qvt Throw: plugin error: a parameter call threw an exception", true},
      {"createView", Action::open_editor, "plugin error: its editor threw an exception",
       "Qvt Throw: plugin error: its editor threw an exception", true},
      {"setActive(false)", Action::stop, "plugin error: setActive(false) threw an exception",
       "Qvt Throw: plugin error: setActive(false) threw an exception", false},
      {"setActive(false)", Action::restart, "plugin error: setActive(false) threw an exception",
       "Qvt Throw: plugin error: setActive(false) threw an exception", true},
      {"setActive(false)", Action::add_plugin, "plugin error: setActive(false) threw an exception",
       "Qvt Throw: plugin error: setActive(false) threw an exception", true},
      {"setActive(false)", Action::remove_plugin, "",
       "Qvt Throw: plugin error: setActive(false) threw an exception", true},
      {"terminate", Action::stop, "plugin error: terminate threw an exception",
       "Qvt Throw: plugin error: terminate threw an exception", false},
      {"release", Action::stop, "plugin error: release threw an exception",
       "Qvt Throw: plugin error: release threw an exception", false},
  };
}

TEST_F(SessionPluginFault, EveryEntryPointThatThrowsIsToldAndTheNextStartWorks) {
  for (const ThrowRow& row : throw_rows()) {
    SCOPED_TRACE(std::string(row.point) + " / " + std::to_string(static_cast<int>(row.action)));
    start_thread({thrower_, gain_});
    if (row.action == Action::start) choose(row.point);
    ASSERT_TRUE(start_run());
    if (row.action != Action::start) choose(row.point);

    ASSERT_NO_FATAL_FAILURE(take_action(row.action));
    ASSERT_TRUE(alive());

    // The status tells which plug-in failed and how.
    SessionStatus st = wait_status([&](const SessionStatus& s) {
      const bool marked =
          row.row_text.empty() || (!s.slots.empty() && s.slots[0].load_error &&
                                   s.slots[0].load_error->find(row.row_text) != std::string::npos);
      const bool told = row.status_text.empty() || s.error == row.status_text;
      const bool rows = row.action != Action::remove_plugin || s.slots.size() == 1;
      return marked && told && rows && s.running == row.running_after;
    });
    EXPECT_EQ(st.running, row.running_after);
    if (!row.status_text.empty()) {
      EXPECT_EQ(st.error, row.status_text);
    } else if (row.action == Action::start) {
      EXPECT_EQ(st.error, std::nullopt);
    }
    if (!row.row_text.empty()) {
      ASSERT_FALSE(st.slots.empty());
      ASSERT_TRUE(st.slots[0].load_error);
      EXPECT_THAT(*st.slots[0].load_error, HasSubstr(row.row_text));
      EXPECT_THAT(*st.slots[0].load_error, HasSubstr("threw an exception"));
    }
    if (row.action == Action::run || std::string(row.point) == "setProcessing") {
      // A plug-in whose processing threw is bypassed; the gain behind it still runs.
      EXPECT_TRUE(st.slots[0].bypass);
      ASSERT_EQ(st.slots.size(), 2u);
      EXPECT_TRUE(st.slots[1].loaded);
      EXPECT_EQ(st.slots[1].load_error, std::nullopt);
    }
    if (row.action == Action::remove_plugin) {
      ASSERT_EQ(st.slots.size(), 1u);
      EXPECT_EQ(st.slots[0].name, gain_.name);
    }

    // The next start, with the plug-in behaving again, runs it.
    choose("");
    send(SessionCommand::SetBypass{std::nullopt, 0, false});
    ASSERT_TRUE(start_run());
    st = wait_status([](const SessionStatus& s) {
      return s.running && !s.slots.empty() && s.slots[0].loaded && s.slots.back().loaded;
    });
    EXPECT_TRUE(st.running);
    EXPECT_EQ(st.error, std::nullopt);
    for (const SlotStatus& slot : st.slots) {
      EXPECT_TRUE(slot.loaded) << slot.name;
      EXPECT_EQ(slot.load_error, std::nullopt) << slot.name;
    }
    send(SessionCommand::Stop{});
    ASSERT_TRUE(alive());
    session_.reset();
    thread_.join();
  }
}

// The channel "Game" of the status, when it shows one.
const MixStatus* game_row(const SessionStatus& s) {
  for (const MixStatus& m : s.mixes)
    if (m.ch == "Game") return &m;
  return nullptr;
}

// A plug-in of a console channel's chain whose processing throws is marked in its channel's row as
// the voice rack's is in its own: the fault as its error, bypassed, the status naming it; the
// plug-in behind it runs on. Removing the slot takes the mark with it; the next start clears it.
TEST_F(SessionPluginFault, AChannelChainsPlugInThatThrowsIsMarkedInItsRow) {
  const std::string fault = "plugin error: process threw an exception";
  for (const bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "then removed" : "kept");
    ChannelMix game;
    game.output = testing::game_out;
    game.to_mic = true;
    game.slots = {thrower_, gain_};
    start_thread({gain_}, {{"Game", game}});
    ASSERT_TRUE(start_run());
    choose("process");
    SessionStatus st = wait_status([&](const SessionStatus& s) {
      const MixStatus* g = game_row(s);
      return g != nullptr && g->slots.size() == 2 && g->slots[0].load_error &&
             s.error == "Qvt Throw: " + fault;
    });
    const MixStatus* g = game_row(st);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->slots.size(), 2u);
    EXPECT_EQ(g->slots[0].load_error, fault);
    EXPECT_TRUE(g->slots[0].bypass);
    EXPECT_TRUE(g->slots[1].loaded);
    EXPECT_EQ(g->slots[1].load_error, std::nullopt);
    EXPECT_FALSE(g->slots[1].bypass);
    EXPECT_EQ(st.error, "Qvt Throw: " + fault);
    ASSERT_EQ(st.slots.size(), 1u);
    EXPECT_EQ(st.slots[0].load_error, std::nullopt) << "the voice rack's row is not touched";

    choose("");
    if (remove) {
      send(SessionCommand::RemovePlugin{std::string("Game"), 0});
    } else {
      send(SessionCommand::SetBypass{std::string("Game"), 0, false});
      ASSERT_TRUE(start_run());
    }
    // Running again with the slots left: none of them marked.
    const std::size_t left = remove ? 1 : 2;
    st = wait_status([&](const SessionStatus& s) {
      const MixStatus* r = game_row(s);
      return s.running && r != nullptr && r->slots.size() == left && r->slots[0].loaded;
    });
    g = game_row(st);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->slots.size(), left);
    EXPECT_EQ(g->slots[0].name, remove ? gain_.name : thrower_.name);
    EXPECT_EQ(g->slots[0].load_error, std::nullopt)
        << (remove ? "the mark went with its slot" : "the next start runs it again");
    EXPECT_FALSE(g->slots[0].bypass);
    if (!remove) {
      EXPECT_EQ(st.error, std::nullopt);
    }
    send(SessionCommand::Stop{});
    ASSERT_TRUE(alive());
    session_.reset();
    thread_.join();
  }
}

}  // namespace
}  // namespace quorvel::studio
#endif
