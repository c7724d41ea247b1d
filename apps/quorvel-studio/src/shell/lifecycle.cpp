/*
 * Starts the program, connects its parts and takes the workers down in order. run_main deals with
 * the scanner child and a second start first, then starts three worker threads, builds the
 * application and runs the event loop. System access and thread bodies go through the
 * StartupServices held in Lifecycle, so a caller can swap them. The hooks keep a raw Lifecycle
 * pointer, which run_main's shared pointer keeps valid. The tray's quit, a later start with --quit
 * and exit signals go through app.exit, and the Exit event runs shutdown_workers; the end of a
 * Windows session calls shutdown_workers directly with shorter limits.
 */
#include "quorvel/studio/shell/lifecycle.hpp"

#include "quorvel/base/fatal.hpp"
#include "quorvel/base/log.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/base/reply.hpp"
#include "quorvel/brand/brand.hpp"
#include "quorvel/hal/driver_api.hpp"
#include "quorvel/hal/files.hpp"
#include "quorvel/rack/vst2_adapter.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/core/event_log.hpp"
#include "quorvel/studio/core/settings.hpp"
#include "quorvel/studio/goxlr/console_files.hpp"
#include "quorvel/studio/goxlr/goxlr.hpp"
#include "quorvel/studio/plugins/plugins.hpp"
#include "quorvel/studio/sampler/sampler.hpp"
#include "quorvel/studio/session/session.hpp"
#include "quorvel/studio/shell/native_host.hpp"

#include <cstdio>
#include <filesystem>

namespace quorvel::studio::shell {
namespace {

constexpr std::string_view log_target = "quorvel_studio::main";

// Waits for one worker's answer: an answer, a dropped request and the deadline all end the wait.
void ask_and_wait(const base::Clock& clock, base::Instant deadline_cap,
                  std::chrono::milliseconds wait,
                  const std::function<void(base::ReplySender<void>)>& send) {
  auto [reply, answer] = base::make_reply<void>();
  send(std::move(reply));
  // The wait is counted from after the send, while deadline_cap was fixed by the caller. With a
  // wait of 1000 ms and a cap 800 ms away, this worker gets 800 ms; a cap already passed leaves it
  // no time.
  base::Instant deadline = base::deadline_after(clock, wait);
  if (deadline > deadline_cap) deadline = deadline_cap;
  (void)answer.wait_until(deadline, clock);
}

}  // namespace

// Matches whole arguments exactly, so "--quit=1" does not count as "--quit". The program name in
// args[0] is compared too.
bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
  for (const std::string& a : args) {
    if (a == flag) return true;
  }
  return false;
}

bool is_scanner_mode(const std::vector<std::string>& args) {
  return args.size() == 4 && args[1] == "rack" && args[2] == "scan-one";
}

// The fallback that configure_builder installs when the services bring no invoke handler: it
// returns false for every request and leaves the responder unused.
bool least_invoke_handler(App&, const InvokeRequest&, Responder) {
  return false;
}

// Only stores callables; no service runs here. on_built and invoke_handler are not set, which is
// why their users test them first.
StartupServices default_services() {
  StartupServices s;
  // The result of the scan is dropped here, and run_main returns 0 after it whatever it was.
  s.scan_one_child = [](std::string_view path) { (void)run_scanner_child(path); };
  s.start_logger = [] { base::log::init(); };
  s.driver_api_found = [] { return hal::locate_driver_api().has_value(); };
  s.read_bindings = [] { return read_button_bindings(buttons_json_path(app_data_dir())); };
  s.spawn = [](base::ThreadOptions o, std::move_only_function<void()> body) {
    return base::spawn_thread(std::move(o), std::move(body));
  };
  s.sampler_thread = [](base::Receiver<SamplerCmd> rx, std::shared_ptr<Sampler::Shared> st,
                        std::shared_ptr<SamplerLights> lights) {
    sampler_thread_main(std::move(rx), std::move(st), std::move(lights));
  };
  s.goxlr_thread = [](base::Receiver<GoXlrRequest> rx, base::Sender<SamplerCmd> sampler,
                      std::shared_ptr<GoXlr::Shared> st, std::shared_ptr<SamplerLights> lights) {
    // The order changes here: the service takes the sampler sender before the status block, the
    // worker function after it.
    goxlr_worker_main(std::move(rx), std::move(st), std::move(sampler), std::move(lights));
  };
  s.session_thread = [](base::Receiver<SessionCommand> rx, std::shared_ptr<Session::Shared> st) {
    run_session_thread(std::move(rx), std::move(st));
  };
  s.acquire_instance = [](const InstanceMessage& m) {
    return shell::acquire_instance(app_identifier, m);
  };
  s.current_dir = [] {
    // With the error code, a current folder that cannot be read does not throw; the path is then
    // empty.
    std::error_code ec;
    return base::path_to_utf8_lossy(std::filesystem::current_path(ec));
  };
  s.prepare_data_folder = [] { return studio::prepare_data_folder(); };
  s.watch_exit_signals = [](std::function<void(int)> f) {
    return shell::watch_exit_signals(std::move(f));
  };
  s.build_context = [](const AssetRecord& a) { return build_app_context(a); };
  s.make_host = [] { return make_native_host(); };
  s.exit_process = exit_process_now;
  s.prepare_plugin_folders = prepare_plugin_folders_text;
  s.append_event_log = [](std::string_view text) { append_event_log(text); };
  // Settings are loaded at each call, so the end of a session uses what is saved then, not what
  // was saved at the start.
  s.lights_off = [] { return load_settings().lights_off; };
  s.open_run_key = [] { return shell::open_run_key(); };
  s.executable_path = [] { return shell::executable_path(); };
  s.install_session_watch = [](std::uintptr_t h,
                               std::function<void(std::uintptr_t, std::intptr_t)> f) {
    return shell::install_session_watch(h, std::move(f));
  };
  return s;
}

TraySpec tray_spec(const App& app) {
  TraySpec t;
  t.id = "main";
  t.tooltip = std::string(product_name);
  t.icon_png = app.context().default_icon_png;
  // The ids "open" and "quit" are what on_tray_menu_event compares against, so change both places
  // together. The escapes spell the Arabic half of each label.
  t.menu = {{"open", "Open VESKO DUO / \u0641\u062a\u062d", true},
            {"quit", "Quit / \u062e\u0631\u0648\u062c", true}};
  // A left click is kept free for on_tray_icon_event, which shows the window.
  t.menu_on_left_click = false;
  return t;
}

// Runs as the builder's setup hook, with the workers already started. A failed tray is returned as
// an error and a failed thread start is fatal, but a missing window or session watch does not stop
// the start.
std::expected<void, std::string> setup_app(Lifecycle& life, App& app) {
  StartupServices& s = life.services;
  // 1. A start with --quit and no running instance ends here, before anything else exists.
  if (has_flag(life.args, "--quit")) {
    s.exit_process(0);
    // Reached only if an injected exit_process returns; the remaining steps must not run then.
    return {};
  }
  // 2. Autostart: move the legacy value to the current name.
  if (auto key = s.open_run_key()) migrate_autostart(**key, s.executable_path());
  // 3. Tray.
  Lifecycle* lp = &life;
  auto tray = app.build_tray(
      tray_spec(app), [lp](App& a, std::string_view id) { on_tray_menu_event(*lp, a, id); },
      [lp](App& a, const TrayIconEvent& e) { on_tray_icon_event(*lp, a, e); });
  if (!tray) return std::unexpected(tray.error());
  // 4. Plug-in folders, once, on a thread of their own that nobody waits for.
  auto job = s.spawn(base::ThreadOptions{},
                     [prepare = s.prepare_plugin_folders, log = s.append_event_log] {
                       // Both callables are captured by value, so the detached job does not depend
                       // on Lifecycle still being there.
                       plugin_folder_job(prepare, log);
                     });
  if (!job) base::fatal("failed to spawn thread: " + job.error().text());
  job->detach();
  // 5. The handle for the end-of-session handler.
  (void)life.stored_app_handle.set(&app);
  // 6. The end-of-session watch on the main window.
  if (Window* w = app.get_window(main_window_label)) {
    if (auto handle = w->native_handle()) {
      // The handler finds the App through stored_app_handle, which is why the handle is stored
      // before the watch is installed.
      bool installed = s.install_session_watch(*handle, [lp](std::uintptr_t wp, std::intptr_t lpm) {
        on_windows_shutdown(*lp, wp, lpm);
      });
      // The POSIX install_session_watch returns false, so a window with a native handle leads to
      // this entry there as well. The start goes on.
      if (!installed) s.append_event_log("shutdown watch not installed");
    }
  }
  // 7. Show, unless started minimised.
  if (!has_flag(life.args, "--minimized")) show_main_window(life, app);
  return {};
}

// Minimising and closing both hide the window, so the program lives on behind its tray icon and
// ends only by another route, such as the tray's quit.
void on_window_event(Window& window, WindowEvent& event) {
  switch (event.kind) {
    case WindowEventKind::Resized:
      // Minimising arrives as a resize, so the state has to be asked for. If it cannot be read,
      // the window stays as it is.
      if (auto m = window.is_minimized(); m && *m) window.hide();
      break;
    case WindowEventKind::CloseRequested:
      // The window has to survive its close button, because show_main_window looks it up again
      // later.
      event.prevent_close();
      window.hide();
      break;
    default:
      break;
  }
}

void show_main_window(Lifecycle& life, App& app) {
  Window* w = app.get_window(main_window_label);
  // Leaving before the flag is set keeps the first-show treatment for a later call that does find
  // the window.
  if (w == nullptr) return;
  // on_window_event hides a window that is still minimised, so showing it alone would not bring it
  // back to view.
  w->unminimize();
  // The atomic exchange lets exactly one call see false. Only that call maximises; later ones keep
  // the size the user chose. After a start with --minimized, the first show comes from the tray or
  // a second start and still maximises.
  const bool first = !life.first_show_done.exchange(true);
  if (first) w->maximize();
  w->show();
  if (first) w->maximize();
  w->set_focus();
}

// Ids other than these two are ignored.
void on_tray_menu_event(Lifecycle& life, App& app, std::string_view item_id) {
  if (item_id == "open") {
    show_main_window(life, app);
  } else if (item_id == "quit") {
    app.exit(0);
  }
}

void on_tray_icon_event(Lifecycle& life, App& app, const TrayIconEvent& event) {
  // Press and release carry different button states; acting on the release alone shows the window
  // once per click.
  if (event.kind == TrayIconEvent::Kind::Click && event.button == MouseButton::Left &&
      event.state == ButtonState::Up)
    show_main_window(life, app);
}

// Runs in the first instance with the later start's arguments. Everything except --quit shows the
// window, even a later start with --minimized, and the working folder is not used.
void on_second_instance(Lifecycle& life, App& app, const std::vector<std::string>& args,
                        const std::string&) {
  if (has_flag(args, "--quit")) {
    app.exit(0);
  } else {
    show_main_window(life, app);
  }
}

void on_run_event(Lifecycle& life, App& app, RunEvent event) {
  // Uses the default plan; the tighter session_end_plan is only for on_windows_shutdown.
  if (event == RunEvent::Exit) shutdown_workers(app, *life.services.clock);
}

// Stops the workers one after another: each request is sent only once the previous worker has
// answered or its wait has ended. The GoXLR worker holds a sender to the sampler, so the sampler
// goes last. A state that is not managed is skipped.
void shutdown_workers(App& app, const base::Clock& clock, const ShutdownPlan& plan) {
  // The cap is worked out once, so time used by one worker is gone for the next. Without an
  // overall limit, the maximum instant leaves the single waits untouched.
  const base::Instant cap =
      plan.overall ? base::deadline_after(clock, *plan.overall) : base::Instant::max();
  if (auto session = app.state<Session>()) {
    ask_and_wait(clock, cap, plan.session, [&](base::ReplySender<void> r) {
      session->send(SessionCommand{SessionCommand::Shutdown{std::move(r)}});
    });
  }
  if (auto goxlr = app.state<GoXlr>()) {
    ask_and_wait(clock, cap, plan.goxlr, [&](base::ReplySender<void> r) {
      goxlr->send(GoXlrRequest{GoXlrRequest::Shutdown{plan.lights_off, std::move(r)}});
    });
  }
  if (auto sampler = app.state<Sampler>()) {
    ask_and_wait(clock, cap, plan.sampler, [&](base::ReplySender<void> r) {
      sampler->send(SamplerCmd{SamplerCmd::Shutdown{std::move(r)}});
    });
  }
}

// Makes fresh channels and starts one detached thread on each. If a later thread cannot start, the
// earlier ones are already running, and the senders held here are destroyed on return.
std::expected<WorkerSenders, std::string> spawn_workers(const StartupServices& s,
                                                        const WorkerBlocks& blocks) {
  auto [sampler_tx, sampler_rx] = base::channel<SamplerCmd>();
  auto [goxlr_tx, goxlr_rx] = base::channel<GoXlrRequest>();
  auto [session_tx, session_rx] = base::channel<SessionCommand>();
  // The GoXLR worker sends to the sampler directly. Its sender belongs to this one sampler
  // channel, so the two workers have to be started as a set.
  base::Sender<SamplerCmd> sampler_for_goxlr = sampler_tx.clone();
  auto sampler =
      s.spawn(base::ThreadOptions{"quorvel-sampler", 0},
              [body = s.sampler_thread, rx = std::move(sampler_rx), shared = blocks.sampler,
               lights = blocks.lights]() mutable { body(std::move(rx), shared, lights); });
  if (!sampler) return std::unexpected("sampler thread: " + sampler.error().text());
  // Nobody joins a worker; shutdown_workers learns of its end through the reply channel.
  sampler->detach();
  auto goxlr =
      s.spawn(base::ThreadOptions{"quorvel-goxlr", 0},
              [body = s.goxlr_thread, rx = std::move(goxlr_rx), tx = std::move(sampler_for_goxlr),
               shared = blocks.goxlr, lights = blocks.lights]() mutable {
                body(std::move(rx), std::move(tx), shared, lights);
              });
  if (!goxlr) return std::unexpected("goxlr thread: " + goxlr.error().text());
  goxlr->detach();
  auto session = s.spawn(base::ThreadOptions{"quorvel-session", 0},
                         [body = s.session_thread, rx = std::move(session_rx),
                          shared = blocks.session]() mutable { body(std::move(rx), shared); });
  if (!session) return std::unexpected("session thread: " + session.error().text());
  session->detach();
  return WorkerSenders{std::move(sampler_tx), std::move(goxlr_tx), std::move(session_tx)};
}

// Starts new threads on the old status blocks and gives the existing state objects new senders, so
// holders of those objects need not fetch them again. It stops nothing itself: the previous
// workers must have been shut down before.
std::expected<void, std::string> restart_workers_from(const StartupServices& s,
                                                      const WorkerBlocks& blocks, App& app) {
  auto session = app.state<Session>();
  auto sampler = app.state<Sampler>();
  auto goxlr = app.state<GoXlr>();
  // Checked before any thread starts, so no worker runs without a state to send to it.
  if (!session || !sampler || !goxlr) return std::unexpected(std::string("no workers to start"));
  auto senders = spawn_workers(s, blocks);
  if (!senders) return std::unexpected(std::move(senders.error()));
  // Reconnecting waits until all three threads have started; a failure before this point leaves
  // the old senders in place.
  sampler->reconnect(std::move(senders->sampler));
  goxlr->reconnect(std::move(senders->goxlr));
  session->reconnect(std::move(senders->session));
  return {};
}

// Lets callers restart with only the App at hand, through the WorkerRestart that configure_builder
// registered. A failed start is logged and also returned.
std::expected<void, std::string> restart_workers(App& app) {
  auto restart = app.state<WorkerRestart>();
  if (!restart) return std::unexpected(std::string("no workers to start"));
  auto started = restart->start(app);
  if (!started)
    base::log::error(log_target, "the workers did not start again: {}", started.error());
  return started;
}

ShutdownPlan session_end_plan(bool lights_off) {
  // Windows ends a program that has not returned from the end-of-session message within about
  // five seconds: the three waits share less than that.
  ShutdownPlan p;
  // The single waits add up to 4500 ms, and the overall budget cuts them further where it is
  // shorter. After 2000 ms for the session and 1500 ms for the GoXLR, the sampler gets 1000 ms or
  // what is left of the budget, whichever is less.
  p.session = std::chrono::milliseconds(2000);
  p.goxlr = std::chrono::milliseconds(1500);
  p.sampler = std::chrono::milliseconds(1000);
  p.lights_off = lights_off;
  p.overall = session_end_budget;
  return p;
}

// A wparam of 0 means the session goes on after all. The lowest bit of lparam marks a request to
// close only this program, for example by an installer. So (1, 0) gives true, while (0, 0) and (1,
// 1) give false.
bool is_session_end(std::uintptr_t wparam, std::intptr_t lparam) {
  constexpr std::intptr_t endsession_closeapp = 0x1;
  return wparam != 0 && (lparam & endsession_closeapp) == 0;
}

// Runs inside the window procedure and blocks there on purpose: Windows may end the process as
// soon as the message is answered.
void on_windows_shutdown(Lifecycle& life, std::uintptr_t wparam, std::intptr_t lparam) {
  if (!is_session_end(wparam, lparam)) return;
  App* const* app = life.stored_app_handle.get();
  // The slot is empty until setup_app fills it.
  if (app == nullptr) return;
  // Written before the waits, because the process may not live long enough to write it afterwards.
  life.services.append_event_log("Windows is shutting down");
  shutdown_workers(**app, *life.services.clock, session_end_plan(life.services.lights_off()));
}

namespace {

// A later start hands its command line to the running instance before it starts any worker, so
// that no second set of workers ever touches the console, the rack or the sampler files: nullopt
// then. The first instance's guard, else none.
std::optional<std::shared_ptr<InstanceGuard>> claim_instance(StartupServices& s,
                                                             const std::vector<std::string>& args) {
  std::shared_ptr<InstanceGuard> guard;
  // Takes the guard or, if another instance holds it, sends that instance this start's arguments
  // and folder.
  InstanceRole role = s.acquire_instance(InstanceMessage{args, s.current_dir()});
  if (std::holds_alternative<HandedOver>(role)) return std::nullopt;
  if (auto* failed = std::get_if<HandOverFailed>(&role))
    base::fatal("VESKO DUO is already running but could not be reached: " + failed->text);
  // Without the guard a second copy could drive the same devices and files: no start then.
  if (auto* none = std::get_if<GuardUnavailable>(&role))
    base::fatal("VESKO DUO cannot make sure that it runs only once: " + none->text);
  if (auto* first = std::get_if<FirstInstance>(&role)) guard = first->guard;
  return guard;
}

// The managed states of the three workers.
struct WorkerStates {
  std::shared_ptr<Sampler> sampler;
  std::shared_ptr<GoXlr> goxlr;
  std::shared_ptr<Session> session;
};

// Sampler, GoXLR worker and session, each with its status block. (The workers keep real time;
// the injected clock times the shutdown waits.)
WorkerStates start_workers(const StartupServices& s, const std::shared_ptr<WorkerBlocks>& blocks) {
  // The blocks must be filled before spawn_workers, which copies their pointers into the threads.
  blocks->sampler = std::make_shared<Sampler::Shared>();
  blocks->lights = std::make_shared<SamplerLights>(0);
  blocks->goxlr = std::make_shared<GoXlr::Shared>();
  // Set before the worker exists, so the status is meaningful from the first read and no thread
  // competes for it yet.
  blocks->goxlr->status = initial_goxlr_status(s.driver_api_found(), s.read_bindings());
  blocks->session = std::make_shared<Session::Shared>();
  auto senders = spawn_workers(s, *blocks);
  if (!senders) base::fatal(senders.error());
  WorkerStates states;
  // Each state object shares its block with its worker thread and holds the sender to it.
  states.sampler =
      std::make_shared<Sampler>(blocks->sampler, blocks->lights, std::move(senders->sampler));
  states.goxlr = std::make_shared<GoXlr>(blocks->goxlr, std::move(senders->goxlr));
  states.session = std::make_shared<Session>(blocks->session, std::move(senders->session));
  return states;
}

// The shell's builder: its plug-ins, the managed states in this order, and the hooks.
void configure_builder(Builder& builder, Lifecycle* lp, const std::shared_ptr<InstanceGuard>& guard,
                       const std::shared_ptr<WorkerBlocks>& blocks, const WorkerStates& workers) {
  StartupServices& s = lp->services;
  builder.plugin(
      SingleInstancePlugin{guard, [lp](App& app, std::vector<std::string> a, std::string cwd) {
                             on_second_instance(*lp, app, a, cwd);
                           }});
  builder.plugin(DialogPlugin{});
  builder.plugin(UpdaterPlugin{});
  builder.exit_process(s.exit_process);

  builder.manage<Session>(workers.session);
  builder.manage<Sampler>(workers.sampler);
  builder.manage<GoXlr>(workers.goxlr);
  // How the workers start again after the ordered shutdown (an installer that did not start).
  builder.manage<WorkerRestart>(std::make_shared<WorkerRestart>(
      [lp, blocks](App& app) { return restart_workers_from(lp->services, *blocks, app); }));

  builder.setup([lp](App& app) { return setup_app(*lp, app); });
  builder.on_window_event([](Window& w, WindowEvent& e) { on_window_event(w, e); });
  // An empty handler would leave the builder with nothing to call.
  builder.invoke_handler(s.invoke_handler ? s.invoke_handler : InvokeHandler(least_invoke_handler));
}

// The application context, built on a thread with a large stack. False when it failed: the
// process is then told to end with the fatal exit code.
bool build_context_on_thread(StartupServices& s,
                             std::optional<std::expected<AppContext, std::string>>& context) {
  const AssetRecord& assets = embedded_assets();
  auto t = s.spawn(base::ThreadOptions{"quorvel-generate-context", context_builder_stack},
                   [&] { context = s.build_context(assets); });
  if (!t) base::fatal("unable to create thread with 8MiB stack: " + t.error().text());
  // The thread writes to this function's locals by reference, so it must be joined before they go.
  // Failure has three forms: the thread failed, it left no result, or the result holds an error;
  // only the last has a text of its own.
  const bool ok = t->join();
  if (!ok || !context || !*context) {
    const std::string why = !ok || !context ? "the builder thread failed" : context->error();
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n",
                 why.c_str());
    s.exit_process(base::fatal_exit_code);
    // Matters when an injected exit_process returns: run_main then returns the same fatal code.
    return false;
  }
  return true;
}

// The system's requests to end run the ordered shutdown, as the tray's Quit does.
std::unique_ptr<ExitSignalWatch> watch_exit_signals_of(StartupServices& s, App* a) {
  // Callers must accept null, both from here and from the platform's own function.
  if (!s.watch_exit_signals) return nullptr;
  return s.watch_exit_signals([a](int sig) {
    base::log::info(log_target, "signal {}: ending the program", sig);
    // The callback comes on the watch's own thread, so the exit is posted to the host instead of
    // being called from there.
    a->host().post([a] { a->exit(0); });
  });
}

}  // namespace

// Returns 0 for a scanner child or a start that was handed over, the fatal code when the context
// fails, and otherwise the event loop's code.
int run_main(std::vector<std::string> args, StartupServices services) {
  // What VST2 plug-ins are told about their host, before any can be loaded (the scanner child
  // loads them too).
  rack::set_vst2_host_identity(brand::brand().product.company, brand::brand().product.name);
  // The scanner child: probe one file, print its report, end. Nothing else starts.
  if (is_scanner_mode(args)) {
    services.scan_one_child(args[3]);
    return 0;
  }
  // The diagnostic logger.
  services.start_logger();
  auto life = std::make_shared<Lifecycle>();
  life->services = std::move(services);
  life->args = args;
  // The services were moved into Lifecycle; from here on only this reference may be used.
  StartupServices& s = life->services;

  // The data folder must be the user's own before any worker reads or writes in it, and before
  // the single-instance guard, whose folder may lie in the data home: a problem there is named as
  // the data folder's.
  if (s.prepare_data_folder) {
    if (auto ready = s.prepare_data_folder(); !ready)
      base::fatal("VESKO DUO cannot use its data folder: " + ready.error());
  }
  std::optional<std::shared_ptr<InstanceGuard>> claimed = claim_instance(s, args);
  if (!claimed) return 0;
  std::shared_ptr<InstanceGuard> guard = std::move(*claimed);

  // Kept by the restart hook as well, so restarted workers find the same blocks.
  auto blocks = std::make_shared<WorkerBlocks>();
  WorkerStates workers = start_workers(s, blocks);

  Builder builder;
  Lifecycle* lp = life.get();
  configure_builder(builder, lp, guard, blocks, workers);

  std::optional<std::expected<AppContext, std::string>> context;
  if (!build_context_on_thread(s, context)) return base::fatal_exit_code;

  // Build the application.
  auto host = s.make_host();
  if (!host) base::fatal("error while building VESKO DUO: " + host.error());
  auto app = builder.build(std::move(**context), std::move(*host));
  if (!app) base::fatal("error while building VESKO DUO: " + app.error());
  if (s.on_built) s.on_built(**app);
  std::unique_ptr<ExitSignalWatch> signals = watch_exit_signals_of(s, app->get());

  // The event loop on this thread.
  std::optional<int> code = (*app)->run([lp](App& a, RunEvent e) { on_run_event(*lp, a, e); });
  // Stops the signal thread while the App still exists, since its callback holds a raw App
  // pointer.
  signals.reset();
  // A loop that ends without a code gives -1.
  return code.value_or(-1);
}

}  // namespace quorvel::studio::shell
