#pragma once
// The program's life: start-up in its two modes, the setup hook, the window / tray / second-start
// handlers, the ordered shutdown of the worker threads, and the end of the Windows session.
//
// Everything the start-up reaches outside this module goes through `StartupServices`, so that the
// whole life can run on the headless host in tests.
#include "quorvel/base/clock.hpp"
#include "quorvel/base/once.hpp"
#include "quorvel/base/thread.hpp"
#include "quorvel/studio/goxlr/goxlr.hpp"
#include "quorvel/studio/sampler/sampler.hpp"
#include "quorvel/studio/session/session.hpp"
#include "quorvel/studio/shell/autostart.hpp"
#include "quorvel/studio/shell/exit_signals.hpp"
#include "quorvel/studio/shell/shell.hpp"
#include "quorvel/studio/shell/single_instance.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::studio::shell {

using SpawnThread = std::function<std::expected<base::Thread, base::ThreadError>(
    base::ThreadOptions, std::move_only_function<void()>)>;

struct StartupServices {
  // The scanner child's entry: probes one plug-in file and prints its report.
  std::function<void(std::string_view path)> scan_one_child;
  std::function<void()> start_logger;
  // Whether the console's driver library file was found.
  std::function<bool()> driver_api_found;
  // The console's mute bindings from buttons.json (the defaults when it is missing or invalid).
  std::function<hal::MuteBindings()> read_bindings;
  SpawnThread spawn;
  // The bodies of the three worker threads.
  std::function<void(base::Receiver<SamplerCmd>, std::shared_ptr<Sampler::Shared>,
                     std::shared_ptr<SamplerLights>)>
      sampler_thread;
  std::function<void(base::Receiver<GoXlrRequest>, base::Sender<SamplerCmd>,
                     std::shared_ptr<GoXlr::Shared>, std::shared_ptr<SamplerLights>)>
      goxlr_thread;
  std::function<void(base::Receiver<SessionCommand>, std::shared_ptr<Session::Shared>)>
      session_thread;
  // Takes the single-instance guard or hands this start's command line to the running instance.
  std::function<InstanceRole(const InstanceMessage&)> acquire_instance;
  std::function<std::string()> current_dir;
  // Makes and checks the data folder once this start is the running instance; its error ends the
  // program (unset: nothing is checked).
  std::function<std::expected<void, std::string>()> prepare_data_folder;
  // Watches the system's requests to end (unset: none are watched).
  std::function<std::unique_ptr<ExitSignalWatch>(std::function<void(int)>)> watch_exit_signals;
  std::function<std::expected<AppContext, std::string>(const AssetRecord&)> build_context;
  std::function<std::expected<std::unique_ptr<Host>, std::string>()> make_host;
  InvokeHandler invoke_handler;
  ExitProcess exit_process;
  // Setup.
  std::function<std::expected<void, std::string>()> prepare_plugin_folders;
  std::function<void(std::string_view)> append_event_log;
  std::function<bool()> lights_off;
  std::function<std::expected<std::unique_ptr<RunKey>, std::int32_t>()> open_run_key;
  std::function<std::optional<std::string>()> executable_path;
  // Installs the end-of-session watch on a native window; false when that failed.
  std::function<bool(std::uintptr_t handle, std::function<void(std::uintptr_t, std::intptr_t)>)>
      install_session_watch;
  const base::Clock* clock = &base::real_clock();
  // Called once the application is built, before its loop runs (tests hold on to it here).
  std::function<void(App&)> on_built;
};

// The shell's services of the real program. The page's calls are left to the least handler: the
// program's commands give theirs (commands::program_services).
StartupServices default_services();

// A handler that knows no command: the shell answers every call "Command {} not found" (tests).
bool least_invoke_handler(App& app, const InvokeRequest& request, Responder respond);

// What one run of the program keeps between its handlers.
struct Lifecycle {
  StartupServices services;
  std::vector<std::string> args;
  std::atomic<bool> first_show_done{false};
  base::SetOnce<App*> stored_app_handle;
};

inline constexpr std::size_t context_builder_stack = 8 * 1024 * 1024;

// Runs the program with its command line (program path first). Returns the exit code the event
// loop ended with (0 for the scanner child and for a second start that handed over), or -1 when
// the host stopped without an exit request (headless tests).
int run_main(std::vector<std::string> args, StartupServices services);

// True when an item equals `flag` exactly.
bool has_flag(const std::vector<std::string>& args, std::string_view flag);
bool is_scanner_mode(const std::vector<std::string>& args);

// The tray of the program.
TraySpec tray_spec(const App& app);

std::expected<void, std::string> setup_app(Lifecycle& life, App& app);
void on_window_event(Window& window, WindowEvent& event);
void show_main_window(Lifecycle& life, App& app);
void on_tray_menu_event(Lifecycle& life, App& app, std::string_view item_id);
void on_tray_icon_event(Lifecycle& life, App& app, const TrayIconEvent& event);
void on_second_instance(Lifecycle& life, App& app, const std::vector<std::string>& args,
                        const std::string& cwd);
void on_run_event(Lifecycle& life, App& app, RunEvent event);

struct ShutdownPlan {
  std::chrono::milliseconds session{5000};
  std::chrono::milliseconds goxlr{2000};
  std::chrono::milliseconds sampler{2000};
  bool lights_off = false;
  // When set, no wait goes past this much time from the start of the sequence.
  std::optional<std::chrono::milliseconds> overall;
};

// The ordered shutdown: session, GoXLR worker, sampler, each asked with Shutdown and a fresh
// reply channel and given up on at its deadline.
void shutdown_workers(App& app, const base::Clock& clock, const ShutdownPlan& plan = {});

// The status blocks of the three workers, kept for the life of the program.
struct WorkerBlocks {
  std::shared_ptr<Sampler::Shared> sampler;
  std::shared_ptr<SamplerLights> lights;
  std::shared_ptr<GoXlr::Shared> goxlr;
  std::shared_ptr<Session::Shared> session;
};
struct WorkerSenders {
  base::Sender<SamplerCmd> sampler;
  base::Sender<GoXlrRequest> goxlr;
  base::Sender<SessionCommand> session;
};
// Starts the sampler, the GoXLR worker (with a sender to the sampler) and the session, in that
// order, each on a fresh channel and with its block; gives their senders, or the text of the
// thread that could not be made.
std::expected<WorkerSenders, std::string> spawn_workers(const StartupServices& s,
                                                        const WorkerBlocks& blocks);
// The managed state that starts the workers again.
struct WorkerRestart {
  std::function<std::expected<void, std::string>(App&)> start;
};
std::expected<void, std::string> restart_workers_from(const StartupServices& s,
                                                      const WorkerBlocks& blocks, App& app);
// After the ordered shutdown, when the program goes on (an installer that could not be
// started): the three workers start again on fresh channels with their status blocks, and the
// managed states send to them. An error is logged and given back.
std::expected<void, std::string> restart_workers(App& app);

// The end of the Windows session: the same ordered shutdown (rack and sampler saved), the
// console's lights per the `lights_off` setting, all within the time Windows gives a program
// that is told its session ends.
inline constexpr std::chrono::milliseconds session_end_budget{4500};
ShutdownPlan session_end_plan(bool lights_off);
// The message that the session ends: its first parameter true and the close-application flag
// (ENDSESSION_CLOSEAPP, 0x1) absent from its second.
bool is_session_end(std::uintptr_t wparam, std::intptr_t lparam);
void on_windows_shutdown(Lifecycle& life, std::uintptr_t wparam, std::intptr_t lparam);

// The Windows subclass of the main window that reports the end of the session (the Windows
// build); elsewhere there is no such message and this returns false.
bool install_session_watch(std::uintptr_t hwnd,
                           std::function<void(std::uintptr_t, std::intptr_t)> on_end_session);

}  // namespace quorvel::studio::shell
