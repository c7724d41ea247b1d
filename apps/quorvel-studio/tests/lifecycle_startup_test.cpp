// Start-up, setup, the window and tray behaviour, second starts and the ordered shutdown, as whole
// runs of the program on the headless host.
// GCC 12 warns falsely about the moved-from variant inside the channel's queue.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// A whole run of the program on the headless host: scripted window, tray, second-start and exit
// events, fake services, and worker threads that a test can hold stuck.
#include "quorvel/base/clock.hpp"
#include "quorvel/base/testing/fake_clock.hpp"
#include "quorvel/studio/shell/lifecycle.hpp"
#include "quorvel/studio/testing/headless_host.hpp"
#include "tests/fixtures/core/scoped_data_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::studio::shell::test_support {

// Thrown by the fake process exit so that a test sees where the program would have ended.
struct ProcessExit {
  int code;
};

// Lends the run's headless host to the application, so that the test can look at the windows
// and the tray after the application is gone.
class ForwardHost final : public Host {
 public:
  explicit ForwardHost(HeadlessHost& h) : h_(h) {}
  std::expected<void, std::string> start(const AppContext& c, HostSink& s) override {
    return h_.start(c, s);
  }
  HostWindow* window(std::string_view label) override { return h_.window(label); }
  std::expected<void, std::string> create_tray(const TraySpec& spec) override {
    return h_.create_tray(spec);
  }
  std::optional<int> run() override { return h_.run(); }
  bool request_exit(int code) override { return h_.request_exit(code); }
  void post(std::function<void()> task) override { h_.post(std::move(task)); }
  void message_dialog(const MessageDialog& d, std::function<void(bool)> done) override {
    h_.message_dialog(d, std::move(done));
  }
  void file_dialog(const FileDialog& d,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override {
    h_.file_dialog(d, std::move(done));
  }
  void teardown() override { h_.teardown(); }

 private:
  HeadlessHost& h_;
};

class ProgramRun {
 public:
  ProgramRun() = default;
  ~ProgramRun() {
    {
      std::lock_guard lock(mutex_);
      release_ = true;
    }
    cv_.notify_all();
    // Every thread the run started ends once its channel closes or it is released.
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return live_ == 0; }))
        << live_ << " threads of the run did not end";
  }

  // Starts a thread of the run as the program would, noting its name and stack, refusing the
  // names in `fail_spawn`, and counting it until its body ends.
  std::expected<base::Thread, base::ThreadError> spawn(base::ThreadOptions o,
                                                       std::move_only_function<void()> body) {
    {
      std::lock_guard lock(mutex_);
      spawned.push_back(o.name);
      if (o.name == "quorvel-generate-context") context_stack = o.stack_size;
    }
    if (fail_spawn.contains(o.name)) return std::unexpected(base::ThreadError{11});
    std::string name = o.name;
    {
      std::lock_guard lock(mutex_);
      ++live_;
    }
    return base::spawn_thread(std::move(o),
                              [this, name = std::move(name), body = std::move(body)]() mutable {
                                body();
                                std::lock_guard lock(mutex_);
                                finished.insert(name);
                                --live_;
                                cv_.notify_all();
                              });
  }

  StartupServices services() {
    StartupServices s;
    s.scan_one_child = [this](std::string_view p) { scanned.emplace_back(p); };
    s.start_logger = [this] { ++logger_starts; };
    s.driver_api_found = [] { return false; };
    s.read_bindings = [this] { return bindings; };
    s.spawn = [this](base::ThreadOptions o, std::move_only_function<void()> body) {
      return spawn(std::move(o), std::move(body));
    };
    // A stuck worker takes its Shutdown request and never answers, as a worker busy beyond any
    // deadline; the real least worker answers.
    auto defaults = default_services();
    s.sampler_thread = [this, real = defaults.sampler_thread](auto rx, auto st, auto lights) {
      if (stuck.contains("quorvel-sampler")) return hold("quorvel-sampler", std::move(rx));
      real(std::move(rx), std::move(st), std::move(lights));
    };
    s.goxlr_thread = [this, real = defaults.goxlr_thread](auto rx, auto tx, auto st, auto lights) {
      if (stuck.contains("quorvel-goxlr")) return hold("quorvel-goxlr", std::move(rx));
      real(std::move(rx), std::move(tx), std::move(st), std::move(lights));
    };
    s.session_thread = [this, real = defaults.session_thread](auto rx, auto st) {
      if (stuck.contains("quorvel-session")) return hold("quorvel-session", std::move(rx));
      real(std::move(rx), std::move(st));
    };
    s.acquire_instance = [this](const InstanceMessage& m) -> InstanceRole {
      acquired_with = m.args;
      if (role) return *role;
      return FirstInstance{guard};
    };
    s.current_dir = [] { return std::string("/work"); };
    s.build_context = [this](const AssetRecord& a) -> std::expected<AppContext, std::string> {
      if (context_error) return std::unexpected(*context_error);
      return build_app_context(a);
    };
    s.make_host = [this]() -> std::expected<std::unique_ptr<Host>, std::string> {
      host->fail_start = fail_host;
      host->fail_tray = fail_tray;
      return std::make_unique<ForwardHost>(*host);
    };
    s.exit_process = [](int code) { throw ProcessExit{code}; };
    s.prepare_plugin_folders = [this]() -> std::expected<void, std::string> {
      if (folders_error) return std::unexpected(*folders_error);
      return {};
    };
    s.prepare_data_folder = [this]() -> std::expected<void, std::string> {
      if (data_folder_error) return std::unexpected(*data_folder_error);
      return {};
    };
    s.append_event_log = [this](std::string_view t) {
      std::lock_guard lock(mutex_);
      event_log.emplace_back(t);
    };
    s.lights_off = [this] { return lights_off; };
    s.open_run_key = [this]() -> std::expected<std::unique_ptr<RunKey>, std::int32_t> {
      return std::make_unique<MemoryRunKeyView>(run_key);
    };
    s.executable_path = [] { return std::optional<std::string>("/opt/vesko/quorvel-studio"); };
    s.install_session_watch = [](std::uintptr_t, auto) { return true; };
    s.clock = &clock;
    s.on_built = [this](App& a) { app = &a; };
    return s;
  }

  // Runs the program; a fake process exit counts as the end of the run with its code.
  int run(std::vector<std::string> args) { return run_with(std::move(args), services()); }
  int run_with(std::vector<std::string> args, StartupServices s) {
    args.insert(args.begin(), "/opt/vesko/quorvel-studio");
    try {
      return run_main(std::move(args), std::move(s));
    } catch (const ProcessExit& e) {
      ended_at_once = true;
      return e.code;
    }
  }

  // Calls `f` on the loop's thread after the events queued so far.
  void then(std::function<void()> f) { host->post(std::move(f)); }
  HeadlessWindow& main_window() { return *host->headless_window("main"); }

  std::vector<std::string> spawned_names() {
    std::lock_guard lock(mutex_);
    return spawned;
  }
  bool has_finished(const std::string& name) {
    std::lock_guard lock(mutex_);
    return finished.contains(name);
  }
  // Takes one request and keeps it (its reply unsent) until the run ends.
  template <class T>
  void hold(const std::string& name, base::Receiver<T> rx) {
    // Kept on the heap until the end, so that its reply sender stays unsent.
    auto request = std::make_unique<std::expected<T, base::RecvError>>(rx.recv());
    std::unique_lock lock(mutex_);
    asked.emplace_back(name, clock.now());
    cv_.notify_all();
    cv_.wait(lock, [&] { return release_; });
  }
  // Waits in real time (bounded) until `count` stuck workers have taken their request.
  bool wait_asked(std::size_t count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return asked.size() >= count; });
  }
  std::vector<std::pair<std::string, base::Instant>> asked_list() {
    std::lock_guard lock(mutex_);
    return asked;
  }
  // Waits in real time (bounded) until the named threads have ended.
  bool wait_finished(const std::set<std::string>& names) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const std::string& n : names) {
        if (!finished.contains(n)) return false;
      }
      return true;
    });
  }
  std::vector<std::string> log_lines() {
    std::unique_lock lock(mutex_);
    return event_log;
  }

  base::FakeClock clock;
  std::shared_ptr<ScriptedGuard> guard = std::make_shared<ScriptedGuard>();
  MemoryRunKey run_key;
  std::unique_ptr<HeadlessHost> owned_host = std::make_unique<HeadlessHost>();
  HeadlessHost* host = owned_host.get();
  App* app = nullptr;  // valid only while the run is in its loop
  std::optional<InstanceRole> role;
  std::optional<std::string> context_error;
  std::optional<std::string> folders_error;
  hal::MuteBindings bindings = hal::default_mute_bindings();
  std::optional<std::string> data_folder_error;
  std::set<std::string> fail_spawn;
  std::set<std::string> stuck;
  bool fail_host = false;
  bool fail_tray = false;
  bool lights_off = false;
  bool ended_at_once = false;
  int logger_starts = 0;
  std::size_t context_stack = 0;
  std::vector<std::string> scanned;
  std::vector<std::string> acquired_with;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool release_ = false;
  int live_ = 0;
  std::vector<std::string> spawned;
  std::set<std::string> finished;
  std::vector<std::string> event_log;
  std::vector<std::pair<std::string, base::Instant>> asked;
};

}  // namespace quorvel::studio::shell::test_support

#include "quorvel/brand/brand.hpp"
#include "quorvel/rack/vst2_adapter.hpp"
#include "quorvel/studio/goxlr/goxlr.hpp"
#include "quorvel/studio/sampler/sampler.hpp"
#include "quorvel/studio/session/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "quorvel/base/reply.hpp"

#include "quorvel/studio/sampler/config.hpp"
#include "tests/fixtures/core/scoped_data_folder.hpp"

namespace quorvel::studio::shell {
namespace {

using test_support::ProgramRun;

const std::vector<std::string> worker_order = {"quorvel-sampler", "quorvel-goxlr",
                                               "quorvel-session", "quorvel-generate-context"};

TEST(Startup, ScannerModeProbesTheFileAndStartsNothing) {
  ProgramRun r;
  EXPECT_EQ(r.run({"rack", "scan-one", "/plugins/a b.vst3"}), 0);
  EXPECT_EQ(r.scanned, (std::vector<std::string>{"/plugins/a b.vst3"}));
  EXPECT_EQ(r.logger_starts, 0);
  EXPECT_TRUE(r.spawned_names().empty());
  EXPECT_TRUE(r.acquired_with.empty()) << "the scanner child must not meet the guard";
}

// The VST2 host identity comes from the brand file before anything can load a plug-in, in the
// scanner child too.
TEST(Startup, TheVst2HostIdentityIsTheBrands) {
  rack::set_vst2_host_identity("Other Company", "Other Product");
  ProgramRun r;
  auto s = r.services();
  std::string vendor, product;
  s.scan_one_child = [&](std::string_view) {
    char text[64] = {};
    rack::vst2_host_callback(nullptr, rack::vst2::audioMasterGetVendorString, 0, 0, text, 0.0f);
    vendor = text;
    rack::vst2_host_callback(nullptr, rack::vst2::audioMasterGetProductString, 0, 0, text, 0.0f);
    product = text;
  };
  EXPECT_EQ(r.run_with({"rack", "scan-one", "/p/a.dll"}, std::move(s)), 0);
  EXPECT_EQ(vendor, brand::brand().product.company);
  EXPECT_EQ(product, brand::brand().product.name);
  EXPECT_EQ(vendor, "VESKO DUO");
}

TEST(Startup, OtherCommandLinesStartTheApplicationInOrder) {
  const std::vector<std::vector<std::string>> lines = {{},
                                                       {"rack", "scan-one"},
                                                       {"rack", "scan-one", "a", "b"},
                                                       {"Rack", "scan-one", "a"},
                                                       {"rack", "SCAN-ONE", "a"}};
  for (const auto& line : lines) {
    ProgramRun r;
    EXPECT_EQ(r.run(line), -1);  // the headless loop runs dry: no exit was asked
    EXPECT_TRUE(r.scanned.empty());
    EXPECT_EQ(r.logger_starts, 1);
    auto names = r.spawned_names();
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4), worker_order);
    EXPECT_EQ(r.context_stack, 8u * 1024 * 1024);
    EXPECT_TRUE(r.host->tray.has_value());
    EXPECT_TRUE(r.main_window().visible);
  }
}

// The start-up's bindings come from buttons.json by the file rules, else the defaults.
TEST(Startup, BindingsAreReadFromButtonsJson) {
  testing::ScopedDataFolder folder;
  const auto file = folder.data() / "goxlr" / "buttons.json";
  const auto read = default_services().read_bindings;
  EXPECT_EQ(read(), hal::default_mute_bindings());
  testing::write_file(file, "{}");
  EXPECT_EQ(read(), hal::default_mute_bindings());
  testing::write_file(file, R"({"behaviors": {"Bleep": "PushToTalk"}, "extra": 1})");
  hal::MuteBindings bleep;
  bleep.behaviors[hal::PanelButton::Bleep] = hal::ButtonBehaviour::PushToTalk;
  EXPECT_EQ(read(), bleep);
}

TEST(Startup, StatesAreRegisteredAndTheWorkersRun) {
  ProgramRun r;
  r.bindings.behaviors[hal::PanelButton::Cough] = hal::ButtonBehaviour::Toggle;
  std::optional<bool> have_states;
  r.then([&] {
    have_states = r.app->state<Session>() && r.app->state<Sampler>() && r.app->state<GoXlr>();
    EXPECT_FALSE(r.app->state<GoXlr>()->status().driver_api);
    EXPECT_EQ(r.app->state<GoXlr>()->status().bindings, r.bindings);
    EXPECT_FALSE(r.app->state<Session>()->status().running);
  });
  r.run({});
  EXPECT_EQ(have_states, true);
}

// After the ordered shutdown (an installer that did not start), the three workers start again on
// fresh channels (the managed states send only to them from then on): each answers a request.
TEST(Startup, TheWorkersStartAgainAfterTheOrderedShutdown) {
  ProgramRun r;
  // Each worker's answer to a Shutdown request: true when a worker took it and replied.
  auto answers = [&] {
    auto ask = [](auto send) {
      auto [reply, answer] = base::make_reply<void>();
      send(std::move(reply));
      return answer.wait_for(std::chrono::seconds(30)).has_value();
    };
    return std::vector<bool>{
        ask([&](base::ReplySender<void> rp) {
          r.app->state<Session>()->send(SessionCommand{SessionCommand::Shutdown{std::move(rp)}});
        }),
        ask([&](base::ReplySender<void> rp) {
          r.app->state<GoXlr>()->send(GoXlrRequest{GoXlrRequest::Shutdown{false, std::move(rp)}});
        }),
        ask([&](base::ReplySender<void> rp) {
          r.app->state<Sampler>()->send(SamplerCmd{SamplerCmd::Shutdown{std::move(rp)}});
        })};
  };
  std::vector<bool> again;
  std::optional<std::expected<void, std::string>> restarted;
  std::optional<bool> rack_after;
  // The ordered shutdown waits for each answer on the run's fake clock, which moves only when the
  // test moves it: a Shutdown that a worker takes and never answers would hold the run for ever.
  // A watcher waits (bounded, in real time) for the sequence to end; past that it moves the clock
  // beyond the deadline of the wait that holds it, once per worker at most, so that the run ends
  // and the test fails saying so.
  struct {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  } sequence;
  int unanswered = 0;  // the watcher's, read after it has ended
  std::thread watcher([&] {
    std::unique_lock lock(sequence.mutex);
    for (int worker = 0; worker < 3; ++worker) {
      if (sequence.cv.wait_for(lock, std::chrono::seconds(30), [&] { return sequence.done; }))
        return;
      ++unanswered;
      lock.unlock();
      r.clock.advance(std::chrono::hours(1));
      lock.lock();
    }
  });
  r.then([&] {
    shutdown_workers(*r.app, r.clock);
    {
      std::lock_guard lock(sequence.mutex);
      sequence.done = true;
    }
    sequence.cv.notify_all();
    restarted = restart_workers(*r.app);
    rack_after = r.app->state<Session>()->rack_snapshot().has_value();
    again = answers();
  });
  r.run({});
  {
    std::lock_guard lock(sequence.mutex);
    sequence.done = true;  // a run that ended before its sequence has nothing left to watch
  }
  sequence.cv.notify_all();
  watcher.join();
  EXPECT_EQ(unanswered, 0) << "the ordered shutdown waited 30 s for a worker's answer to its "
                              "Shutdown that never came ("
                           << unanswered << " such waits given up)";
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(*restarted) << restarted->error();
  EXPECT_EQ(rack_after, true);
  EXPECT_EQ(again, (std::vector<bool>{true, true, true}));
  std::vector<std::string> names = worker_order;
  names.insert(names.end(), {"quorvel-sampler", "quorvel-goxlr", "quorvel-session"});
  auto spawned = r.spawned_names();
  spawned.erase(std::remove_if(spawned.begin(), spawned.end(),
                               [](const std::string& n) { return !n.starts_with("quorvel-"); }),
                spawned.end());
  EXPECT_EQ(spawned, names);
}

TEST(Startup, QuitWithoutARunningInstanceEndsInSetupBeforeTheTray) {
  ProgramRun r;
  EXPECT_EQ(r.run({"--quit"}), 0);
  EXPECT_TRUE(r.ended_at_once);
  EXPECT_FALSE(r.host->tray.has_value());
  EXPECT_FALSE(r.main_window().visible);
  EXPECT_TRUE(r.run_key.values.empty());
}

TEST(Startup, QuitWithoutARunningInstanceExitsWithZero) {
  EXPECT_EXIT(
      {
        ProgramRun r;
        auto s = r.services();
        s.exit_process = exit_process_now;
        r.run_with({"--quit"}, std::move(s));
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Startup, FlagsAreComparedWhole) {
  for (const char* flag : {"--quit=1", "--QUIT", "-quit", "--minimizedx", "--Minimized"}) {
    ProgramRun r;
    EXPECT_EQ(r.run({flag}), -1) << flag;
    EXPECT_FALSE(r.ended_at_once) << flag;
    EXPECT_TRUE(r.host->tray.has_value()) << flag;
    EXPECT_TRUE(r.main_window().visible) << flag;
  }
}

TEST(Startup, SetupMovesTheLegacyAutostartValue) {
  ProgramRun r;
  r.run_key.values.emplace("QUORVEL Studio", RegText{"whatever"});
  r.run({});
  ASSERT_EQ(r.run_key.values.size(), 1u);
  EXPECT_EQ(std::get<RegText>(r.run_key.values.at("VESKO DUO")).text,
            "\"/opt/vesko/quorvel-studio\" --minimized");
}

TEST(Startup, TheTrayHasItsIdTooltipAndMenu) {
  ProgramRun r;
  r.run({});
  ASSERT_TRUE(r.host->tray);
  EXPECT_EQ(r.host->tray->id, "main");
  EXPECT_EQ(r.host->tray->tooltip, "VESKO DUO");
  EXPECT_FALSE(r.host->tray->menu_on_left_click);
  ASSERT_TRUE(r.host->tray->icon_png);  // the context's default window icon
  const auto icon = default_window_icon_png();
  EXPECT_EQ(*r.host->tray->icon_png, std::vector<std::uint8_t>(icon.begin(), icon.end()));
  ASSERT_EQ(r.host->tray->menu.size(), 2u);
  EXPECT_EQ(r.host->tray->menu[0].id, "open");
  EXPECT_EQ(r.host->tray->menu[0].text, "Open VESKO DUO / \xD9\x81\xD8\xAA\xD8\xAD");
  EXPECT_EQ(r.host->tray->menu[1].id, "quit");
  EXPECT_EQ(r.host->tray->menu[1].text, "Quit / \xD8\xAE\xD8\xB1\xD9\x88\xD8\xAC");
}

TEST(Startup, TheTrayHasNoIconOnlyWhenTheContextHasNone) {
  ProgramRun r;
  auto s = r.services();
  s.build_context = [](const AssetRecord& a) -> std::expected<AppContext, std::string> {
    auto c = build_app_context(a);
    if (c) c->default_icon_png.reset();
    return c;
  };
  r.run_with({}, std::move(s));
  ASSERT_TRUE(r.host->tray);
  EXPECT_FALSE(r.host->tray->icon_png);
}

TEST(Startup, AFailedFolderPreparationLeavesOneEventLogLine) {
  {
    ProgramRun r;
    r.folders_error = "Permission denied";
    r.run({});
    ASSERT_TRUE(r.wait_finished({""}));
    EXPECT_EQ(r.log_lines(), (std::vector<std::string>{"filter folders: Permission denied"}));
  }
  ProgramRun ok;
  ok.run({});
  ASSERT_TRUE(ok.wait_finished({""}));
  EXPECT_TRUE(ok.log_lines().empty());
}

TEST(Startup, TheEndOfSessionWatchIsInstalledOnTheMainWindowsHandle) {
  struct Row {
    std::optional<std::uintptr_t> handle;
    bool installs;
    std::vector<std::uintptr_t> asked;
    std::vector<std::string> log;
  } rows[] = {
      {std::nullopt, true, {}, {}},  // no native window: nothing to watch
      {0x5150, true, {0x5150}, {}},
      {0x5150, false, {0x5150}, {"shutdown watch not installed"}},
  };
  for (const Row& row : rows) {
    ProgramRun r;
    r.host->window_handle = row.handle;
    std::vector<std::uintptr_t> asked;
    auto s = r.services();
    s.install_session_watch = [&](std::uintptr_t h, auto) {
      asked.push_back(h);
      return row.installs;
    };
    r.run_with({}, std::move(s));
    ASSERT_TRUE(r.wait_finished({""}));
    EXPECT_EQ(asked, row.asked);
    EXPECT_EQ(r.log_lines(), row.log);
  }
}

TEST(Startup, MinimizedStaysInTheTrayUntilTheFirstLeftClick) {
  ProgramRun r;
  std::vector<bool> visible;
  auto note = [&] { r.then([&] { visible.push_back(r.main_window().visible); }); };
  note();
  r.host->tray_event({TrayIconEvent::Kind::Click, MouseButton::Right, ButtonState::Up});
  r.host->tray_event({TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Down});
  r.host->tray_event({TrayIconEvent::Kind::DoubleClick, MouseButton::Left, ButtonState::Up});
  r.host->tray_event({TrayIconEvent::Kind::Enter, MouseButton::Left, ButtonState::Up});
  note();
  r.then([&] { r.main_window().ops.clear(); });
  r.host->tray_event({TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Up});
  note();
  std::vector<std::string> first_ops, later_ops;
  r.then([&] {
    first_ops = r.main_window().ops;
    r.main_window().ops.clear();
  });
  // The user makes it smaller, closes it, and clicks again: it keeps that size.
  r.host->user_resize("main", 1000, 700);
  r.host->user_close("main");
  note();
  r.host->tray_event({TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Up});
  note();
  r.then([&] { later_ops = r.main_window().ops; });
  r.run({"--minimized"});
  EXPECT_EQ(visible, (std::vector<bool>{false, false, true, false, true}));
  EXPECT_TRUE(r.host->tray.has_value());
  EXPECT_EQ(first_ops,
            (std::vector<std::string>{"unminimize", "maximize", "show", "maximize", "set_focus"}));
  EXPECT_EQ(later_ops, (std::vector<std::string>{"hide", "unminimize", "show", "set_focus"}));
  EXPECT_FALSE(r.main_window().maximized);
  EXPECT_EQ(r.main_window().width, 1000);
}

TEST(Startup, ClosingAndMinimisingHideTheWindow) {
  ProgramRun r;
  std::vector<bool> visible;
  auto note = [&] { r.then([&] { visible.push_back(r.main_window().visible); }); };
  note();
  r.host->user_close("main");
  note();
  r.host->tray_menu("open");
  note();
  r.host->user_minimize("main");
  note();
  r.host->tray_menu("unknown");
  note();
  r.host->tray_menu("open");
  note();
  bool destroyed = true;
  r.then([&] { destroyed = r.main_window().destroyed; });
  r.run({});
  EXPECT_EQ(visible, (std::vector<bool>{true, false, true, false, false, true}));
  EXPECT_FALSE(destroyed) << "closing must never destroy the window";
  EXPECT_FALSE(r.main_window().minimized);
}

TEST(Startup, ASecondStartBringsTheWindowForward) {
  ProgramRun r;
  std::vector<bool> visible;
  r.host->user_close("main");
  for (auto args :
       {std::vector<std::string>{"prog"}, std::vector<std::string>{"prog", "--minimized"}}) {
    r.then([&, args] {
      r.guard->deliver({args, "/elsewhere"});  // its handling is queued on the loop
      r.then([&] {
        visible.push_back(r.main_window().visible);
        r.main_window().hide();
      });
    });
  }
  EXPECT_EQ(r.run({}), -1);
  EXPECT_EQ(visible, (std::vector<bool>{true, true}));
}

TEST(Startup, ASecondStartIsRefusedBeforeAnyWorkerStarts) {
  ProgramRun r;
  r.role = HandedOver{};
  EXPECT_EQ(r.run({"--quit"}), 0);
  EXPECT_EQ(r.acquired_with, (std::vector<std::string>{"/opt/vesko/quorvel-studio", "--quit"}));
  EXPECT_TRUE(r.spawned_names().empty());
}

#ifndef _WIN32
// The system's request to end (a log-out, a service manager, Ctrl+C) is answered like the tray's
// Quit: the ordered shutdown runs, the workers save their files, and the program ends with 0.
TEST(Startup, TerminationSignalsRunTheOrderedShutdown) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    testing::ScopedDataFolder folder;
    ProgramRun r;
    r.host->wait_for_tasks = true;
    auto s = r.services();
    s.watch_exit_signals = [](std::function<void(int)> f) {
      return watch_exit_signals(std::move(f));
    };
    r.then([sig] { ::raise(sig); });
    EXPECT_EQ(r.run_with({}, std::move(s)), 0) << sig;
    EXPECT_TRUE(r.wait_finished({"quorvel-session", "quorvel-goxlr", "quorvel-sampler"})) << sig;
    EXPECT_TRUE(std::filesystem::exists(sampler_config_path())) << "the sampler saved " << sig;
    // The earlier handling is back once the program ended.
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << sig;
  }
}
#endif

// Each fatal path ends the process with 101 and its text on standard error.
struct FatalCase {
  const char* name;
  std::function<void(ProgramRun&)> arrange;
  const char* text;
};

class StartupFatal : public ::testing::TestWithParam<FatalCase> {};

TEST_P(StartupFatal, ExitsWith101AndItsText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ProgramRun r;
        GetParam().arrange(r);
        auto s = r.services();
        s.exit_process = exit_process_now;
        r.run_with({}, std::move(s));
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(101), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, StartupFatal,
    ::testing::Values(
        FatalCase{"sampler", [](ProgramRun& r) { r.fail_spawn = {"quorvel-sampler"}; },
                  "^sampler thread: Resource temporarily unavailable"},
        FatalCase{"goxlr", [](ProgramRun& r) { r.fail_spawn = {"quorvel-goxlr"}; },
                  "^goxlr thread"},
        FatalCase{"session", [](ProgramRun& r) { r.fail_spawn = {"quorvel-session"}; },
                  "^session thread"},
        FatalCase{"context_thread",
                  [](ProgramRun& r) { r.fail_spawn = {"quorvel-generate-context"}; },
                  "^unable to create thread with 8MiB stack"},
        FatalCase{"context_fails", [](ProgramRun& r) { r.context_error = "bad version"; },
                  "the generated application context failed during its creation: bad version"},
        FatalCase{"build_fails", [](ProgramRun& r) { r.fail_host = true; },
                  "^error while building VESKO DUO: headless host refused to start"},
        FatalCase{"tray_fails", [](ProgramRun& r) { r.fail_tray = true; },
                  "tray icon could not be created"},
        FatalCase{"folder_thread", [](ProgramRun& r) { r.fail_spawn = {""}; },
                  "^failed to spawn thread"},
        FatalCase{"unreachable_instance",
                  [](ProgramRun& r) { r.role = HandOverFailed{"no answer"}; },
                  "already running but could not be reached: no answer"},
        // Never unguarded: two copies would drive the same console and files.
        FatalCase{"no_guard",
                  [](ProgramRun& r) {
                    r.role = GuardUnavailable{"/run/user/7/com.x-7 belongs to another user"};
                  },
                  "^VESKO DUO cannot make sure that it runs only once: /run/user/7/com.x-7 "
                  "belongs to another user"},
        FatalCase{"data_folder",
                  [](ProgramRun& r) {
                    r.data_folder_error = "/home/u/.local/share/QUORVEL belongs to another user";
                  },
                  "^VESKO DUO cannot use its data folder: /home/u/.local/share/QUORVEL belongs "
                  "to another user"},
        // A data home the guard cannot use either (its folder lies there without a runtime
        // folder): the text names the data folder, the real subject, not the guard.
        FatalCase{"data_home_before_guard",
                  [](ProgramRun& r) {
                    r.data_folder_error = "/home/u/.local/share belongs to another user";
                    r.role = GuardUnavailable{"/home/u/.local/share belongs to another user"};
                  },
                  "^VESKO DUO cannot use its data folder: /home/u/.local/share belongs to "
                  "another user"}),
    [](const ::testing::TestParamInfo<FatalCase>& i) { return std::string(i.param.name); });

using namespace std::chrono_literals;

// Whole runs: the real worker threads, some of them held stuck.
struct QuitCase {
  const char* name;
  std::set<std::string> stuck;
  std::vector<std::chrono::milliseconds> waits;  // the deadlines that must pass, in order
  bool by_second_start;
  std::vector<std::pair<std::string, std::chrono::milliseconds>>
      asked;  // when each stuck one was asked
};

class QuitRun : public ::testing::TestWithParam<QuitCase> {};

TEST_P(QuitRun, TheOrderedShutdownEndsTheProgramWithZero) {
  const QuitCase& c = GetParam();
  ProgramRun r;
  r.stuck = c.stuck;
  if (c.by_second_start) {
    r.then([&] { r.guard->deliver({{"prog", "--quit"}, "/"}); });
  } else {
    r.host->tray_menu("quit");
  }
  const base::Instant start = r.clock.now();
  std::thread driver([&] {
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
      // The stuck worker has its request and the program sleeps on its reply: let time pass.
      ASSERT_TRUE(r.wait_asked(i + 1));
      ASSERT_TRUE(r.clock.wait_for_sleepers(1));
      r.clock.advance(c.waits[i]);
    }
  });
  const int code = r.run({});
  driver.join();
  // The stuck workers were asked in order, each when the one before was given up on.
  auto asked = r.asked_list();
  ASSERT_EQ(asked.size(), c.asked.size());
  for (std::size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(asked[i].first, c.asked[i].first);
    EXPECT_EQ(asked[i].second - start, c.asked[i].second) << asked[i].first;
  }
  EXPECT_EQ(code, 0);
  std::chrono::milliseconds total{0};
  for (auto w : c.waits) total += w;
  EXPECT_EQ(r.clock.now() - start, total);
  // Every worker that was not stuck answered its request and ended.
  std::set<std::string> answered;
  for (const char* n : {"quorvel-session", "quorvel-goxlr", "quorvel-sampler"}) {
    if (!c.stuck.contains(n)) answered.insert(n);
  }
  EXPECT_TRUE(r.wait_finished(answered));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuitRun,
    ::testing::Values(
        QuitCase{"all_answer", {}, {}, false, {}},
        QuitCase{"session_stuck", {"quorvel-session"}, {5000ms}, false, {{"quorvel-session", 0ms}}},
        QuitCase{"goxlr_stuck", {"quorvel-goxlr"}, {2000ms}, true, {{"quorvel-goxlr", 0ms}}},
        QuitCase{"sampler_stuck", {"quorvel-sampler"}, {2000ms}, false, {{"quorvel-sampler", 0ms}}},
        QuitCase{
            "all_stuck",
            {"quorvel-session", "quorvel-goxlr", "quorvel-sampler"},
            {5000ms, 2000ms, 2000ms},
            true,
            {{"quorvel-session", 0ms}, {"quorvel-goxlr", 5000ms}, {"quorvel-sampler", 7000ms}}}),
    [](const ::testing::TestParamInfo<QuitCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace quorvel::studio::shell
