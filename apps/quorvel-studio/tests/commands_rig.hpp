#pragma once
// Test support for the command dispatcher: a dispatcher over recorded services, a session state
// whose queue the test reads and answers itself, command tasks and blocking jobs queued for the
// test to run, and a fake clock.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "fixtures/core/scoped_data_folder.hpp"
#include "quorvel/base/clock.hpp"
#include "quorvel/base/testing/fake_clock.hpp"
#include "quorvel/engine/endpoints.hpp"
#include "quorvel/rack/scan.hpp"
#include "quorvel/studio/cloud/client.hpp"
#include "quorvel/studio/cloud/plugin_downloads.hpp"
#include "quorvel/studio/commands/app_audio.hpp"
#include "quorvel/studio/commands/dispatcher.hpp"
#include "quorvel/studio/core/settings.hpp"
#include "quorvel/studio/goxlr/goxlr.hpp"
#include "quorvel/studio/plugins/plugins.hpp"
#include "quorvel/studio/sampler/sampler.hpp"
#include "quorvel/studio/session/session.hpp"
#include "quorvel/studio/shell/autostart.hpp"
#include "quorvel/studio/shell/shell.hpp"

namespace quorvel::studio::testing {

using namespace std::chrono_literals;

// The answer of one call, set at most once (from any thread).
struct AnswerSlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<shell::InvokeResult> result;
  int answers = 0;

  bool answered() {
    std::lock_guard lock(mutex);
    return result.has_value();
  }
  // Waits (real time) for the answer.
  shell::InvokeResult wait() {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 30s, [&] { return result.has_value(); });
    return result.value_or(std::unexpected(std::string("(no answer)")));
  }
};

class CommandRig {
 public:
  CommandRig() {
    auto [tx, rx] = base::channel<SessionCommand>();
    session_rx = std::move(rx);
    session_shared = std::make_shared<Session::Shared>();
    session = std::make_shared<Session>(session_shared, std::move(tx));
    auto [stx, srx] = base::channel<SamplerCmd>();
    sampler_rx = std::move(srx);
    sampler_shared = std::make_shared<Sampler::Shared>();
    sampler = std::make_shared<Sampler>(sampler_shared, std::make_shared<SamplerLights>(0),
                                        std::move(stx));
    auto [gtx, grx] = base::channel<GoXlrRequest>();
    goxlr_rx = std::move(grx);
    goxlr_shared = std::make_shared<GoXlr::Shared>();
    goxlr = std::make_shared<GoXlr>(goxlr_shared, std::move(gtx));

    // The plug-in folders lie in the test's own folder, never beside the test program.
    (void)update_settings([this](Settings& st) {
      st.filters_dir = folder.root() / "VST3";
      st.vst2_dir = folder.root() / "VST2";
    });
    commands::CommandServices s;
    s.clock = &clock;
    s.post_task = [this](base::TaskPool::Task t) { return queue(tasks, std::move(t)); };
    s.post_blocking = [this](base::TaskPool::Task t) { return queue(blocking, std::move(t)); };
    s.launcher = launcher;
    s.resolve_resource = platform::folder_resource_resolver(folder.root() / "app");
    s.list_endpoints = [] { return engine::list_endpoints(false); };
    s.goxlr_asio_ready = [this] {
      ++probes;
      if (probe_throws) throw std::runtime_error("probe thread died");
      return probe_ready;
    };
    s.scan_plugins = [this](bool rescan) -> std::expected<rack::ScanSummary, std::string> {
      scans.push_back(rescan);
      return scan_result;
    };
    s.installed_plugins = [this] { return plugins; };
    s.open_run_key =
        [this](bool create) -> std::expected<std::unique_ptr<shell::RunKey>, std::int32_t> {
      opened_with_create.push_back(create);
      if (run_key_error != 0) return std::unexpected(run_key_error);
      return std::make_unique<shell::MemoryRunKeyView>(run_key);
    };
    s.executable_path = [this] { return exe; };
    s.driver.resolve_resource = s.resolve_resource;
    s.driver.driver_api_present = [this] { return driver_api; };
    s.driver.installer = installer;
    s.driver.confirm = [this](std::string_view, std::string_view) { return install_confirmed; };
    s.append_event_log = [this](std::string_view text) { events.emplace_back(text); };
    commands::AppAudioServices audio;
    audio.list_apps = [] { return std::vector<engine::AudioApp>{}; };
    audio.find_endpoint = [](engine::Direction d, std::string_view name) {
      return engine::find_endpoint(d, name);
    };
    audio.set_endpoint = [](std::span<const std::uint32_t>, std::optional<std::string_view>) {
      return std::expected<void, engine::EngineError>{};
    };
    audio.extract_icons = [](std::span<const std::string>) { return icons::IconMap{}; };
    s.app_audio = std::make_shared<commands::AppAudioCommands>(std::move(audio));
    // The service's plug-in files go to default folders of the test's own, the preset into its
    // documents folder.
    s.plugin_downloads = [this] {
      PluginDownloads d = PluginDownloads::standard();
      d.vst3_folder = folder.root() / "app" / "VST3";
      d.vst2_folder = folder.root() / "app" / "VST2";
      d.prepare_plugin_folders = [d]() -> std::expected<void, OsError> {
        if (auto made = create_folders(d.vst3_folder); !made) return made;
        return create_folders(d.vst2_folder);
      };
      d.append_event_log = [this](std::string_view text) { events.emplace_back(text); };
      return d;
    };
    s.documents_folder = [this] { return std::optional(folder.root() / "Documents"); };
    dispatcher.emplace(std::move(s));
  }

  void manage_all() {
    states.manage<Session>(session);
    states.manage<Sampler>(sampler);
    states.manage<GoXlr>(goxlr);
  }

  struct Call {
    bool handled = false;
    std::shared_ptr<AnswerSlot> slot;
  };
  Call call(std::string cmd, std::string args_json = "{}",
            std::optional<std::vector<std::uint8_t>> bytes = std::nullopt) {
    shell::InvokeRequest req;
    req.cmd = std::move(cmd);
    req.args_json = std::move(args_json);
    req.bytes = std::move(bytes);
    auto slot = std::make_shared<AnswerSlot>();
    const bool handled = dispatcher->invoke(states, req, [slot](shell::InvokeResult r) {
      std::lock_guard lock(slot->mutex);
      ++slot->answers;
      if (!slot->result) slot->result = std::move(r);
      slot->cv.notify_all();
    });
    return {handled, slot};
  }

  // An async call whose task waits for a worker's answer: the task runs on a thread of its own.
  struct Running {
    Call call;
    std::thread task;
    ~Running() {
      if (task.joinable()) task.join();
    }
    // The answer, once the task has ended.
    shell::InvokeResult get() {
      task.join();
      return call.slot->wait();
    }
  };
  Running call_on_thread(std::string cmd, std::string args_json) {
    auto c = call(std::move(cmd), std::move(args_json));
    EXPECT_TRUE(c.handled);
    return Running{c, run_next_task_on_thread()};
  }

  // Runs every queued command task (and the jobs they queue) on this thread.
  void run_tasks() {
    while (auto t = pop(tasks)) (*t)();
    while (auto j = pop(blocking)) (*j)();
  }
  // Runs the queued command tasks only; the blocking jobs they queue stay queued.
  void run_command_tasks() {
    while (auto t = pop(tasks)) (*t)();
  }
  // Starts the next queued task on its own thread (for tasks that wait).
  std::thread run_next_task_on_thread() {
    auto t = pop(tasks);
    EXPECT_TRUE(t.has_value());
    return std::thread([t = std::move(t)]() mutable {
      if (t) (*t)();
    });
  }
  // A call answered through to the end: inline ones at once, async ones after their tasks.
  shell::InvokeResult answer(std::string cmd, std::string args_json = "{}") {
    auto c = call(std::move(cmd), std::move(args_json));
    EXPECT_TRUE(c.handled);
    run_tasks();
    return c.slot->wait();
  }

  // The session requests queued so far.
  std::vector<SessionCommand> take_session_commands() {
    std::vector<SessionCommand> out;
    while (auto c = session_rx.try_recv()) out.push_back(std::move(*c));
    return out;
  }
  // The session thread goes away: its queue's receiving end is dropped.
  void end_session() { session_rx = base::Receiver<SessionCommand>(); }

  ScopedDataFolder folder;
  base::FakeClock clock;
  shell::StateRegistry states;
  std::shared_ptr<Session::Shared> session_shared;
  std::shared_ptr<Session> session;
  base::Receiver<SessionCommand> session_rx;
  std::shared_ptr<Sampler::Shared> sampler_shared;
  std::shared_ptr<Sampler> sampler;
  base::Receiver<SamplerCmd> sampler_rx;
  std::shared_ptr<GoXlr::Shared> goxlr_shared;
  std::shared_ptr<GoXlr> goxlr;
  base::Receiver<GoXlrRequest> goxlr_rx;
  std::shared_ptr<platform::RecordingLauncher> launcher =
      std::make_shared<platform::RecordingLauncher>();
  std::vector<std::string> events;
  shell::MemoryRunKey run_key;
  std::int32_t run_key_error = 0;
  std::vector<bool> opened_with_create;
  std::optional<std::string> exe = std::string(R"(C:\Program Files\VESKO DUO\vesko.exe)");
  std::vector<InstalledPlugin> plugins;
  // The driver installer: the calls it got, and the scripted end of each.
  struct FakeInstaller final : platform::DriverInstaller {
    std::expected<std::optional<std::uint32_t>, std::string> run(
        const std::wstring& parameters) override {
      started.push_back(parameters);
      if (on_run) on_run(parameters);
      return outcome;
    }
    std::vector<std::wstring> started;
    std::function<void(const std::wstring&)> on_run;  // looks at the machine while it "runs"
    std::expected<std::optional<std::uint32_t>, std::string> outcome =
        std::optional<std::uint32_t>{0};
  };
  std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>();
  bool driver_api = false;
  bool install_confirmed = true;
  int probes = 0;
  bool probe_ready = true;
  bool probe_throws = false;
  std::vector<bool> scans;
  std::expected<rack::ScanSummary, std::string> scan_result = rack::ScanSummary{3, 5, 1, 0.25};
  std::optional<commands::Dispatcher> dispatcher;

 private:
  bool queue(std::deque<base::TaskPool::Task>& q, base::TaskPool::Task t) {
    std::lock_guard lock(queue_mutex_);
    q.push_back(std::move(t));
    return true;
  }
  std::optional<base::TaskPool::Task> pop(std::deque<base::TaskPool::Task>& q) {
    std::lock_guard lock(queue_mutex_);
    if (q.empty()) return std::nullopt;
    auto t = std::move(q.front());
    q.pop_front();
    return t;
  }
  std::mutex queue_mutex_;
  std::deque<base::TaskPool::Task> tasks;
  std::deque<base::TaskPool::Task> blocking;
};

}  // namespace quorvel::studio::testing
