/*
 * Runs the desktop shell between a window host and the studio's hooks. Builder collects hooks and
 * options, and build() moves them into an App, starts the host and wraps its windows; run() then
 * hands control to the host, which calls back through the on_ methods. Page calls enter at
 * on_invoke, where the caller is checked before the call goes either to the built-in shell
 * operations or to the studio's handler. Answers travel as JSON text through a responder that
 * brings them back to the main thread.
 */
#include "quorvel/studio/shell/shell.hpp"

#include "quorvel/base/fatal.hpp"
#include "quorvel/base/json_writer.hpp"
#include "quorvel/base/log.hpp"
#include "quorvel/studio/shell/single_instance.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

namespace quorvel::studio::shell {
namespace {

constexpr std::string_view log_target = "quorvel_studio::shell";

// A page call is taken only from the top frame of the main window's page on our own origin, and
// only when it came through the shell's injected script.
bool caller_allowed(const Caller& c) {
  return c.window_label == main_window_label && c.main_frame && c.token_ok && is_own_origin(c.url);
}

// For "Audio|wav,flac;All|*" this gives Audio with wav and flac, then All with *. A part without a
// bar is dropped, as are empty extensions, but a name whose extension list is empty stays as a
// filter.
std::vector<FileFilter> parse_filters(std::string_view text) {
  // "Name|ext,ext;Other|ext": the injected script flattens the page's filter list this way.
  std::vector<FileFilter> out;
  while (!text.empty()) {
    std::size_t semi = text.find(';');
    std::string_view one = text.substr(0, semi);
    // The text moves on before the part is looked at, so the continue below cannot loop on the
    // same part.
    text = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
    std::size_t bar = one.find('|');
    if (bar == std::string_view::npos) continue;
    FileFilter f{std::string(one.substr(0, bar)), {}};
    std::string_view exts = one.substr(bar + 1);
    while (!exts.empty()) {
      std::size_t comma = exts.find(',');
      if (std::string_view e = exts.substr(0, comma); !e.empty()) f.extensions.emplace_back(e);
      exts = comma == std::string_view::npos ? std::string_view{} : exts.substr(comma + 1);
    }
    out.push_back(std::move(f));
  }
  return out;
}

// The options of a shell operation: one flat object (texts, numbers, true/false/null only).
std::optional<base::json::Value> parse_options(std::string_view text) {
  // Text that does not parse, a value that is not an object, and any nested object or array all
  // give nullopt, which the caller reports as invalid args.
  auto v = base::json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  for (const auto& [key, member] : v->as_object())
    if (member.is_object() || member.is_array()) return std::nullopt;
  return std::move(*v);
}

// A missing key and a value of another type look the same to the caller, so a null option falls
// back to the default just like an absent one. get_number does likewise.
std::optional<std::string> get_text(const base::json::Value& o, std::string_view key) {
  const base::json::Value* v = o.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<double> get_number(const base::json::Value& o, std::string_view key) {
  const base::json::Value* v = o.find(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->as_f64();
}

// Only a literal true counts; a missing key, the text "true" or the number 1 gives false.
bool get_flag(const base::json::Value& o, std::string_view key) {
  const base::json::Value* v = o.find(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// Makes a JSON string from plain text, for use in answers and in scripts run by the page.
std::string quote(std::string_view text) {
  std::string out;
  base::json::append_escaped(out, text);
  return out;
}

// An absent or unknown kind falls back to Info rather than failing the dialog.
DialogKind kind_of(const base::json::Value& o) {
  auto k = get_text(o, "kind").value_or("info");
  if (k == "warning") return DialogKind::Warning;
  if (k == "error") return DialogKind::Error;
  return DialogKind::Info;
}

}  // namespace

// _Exit runs no destructors and no atexit handlers and need not flush stdio buffers, so both
// streams are flushed by hand first or their last lines could be lost.
void exit_process_now(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

Builder::Builder() : states_(std::make_shared<StateRegistry>()) {}

Builder& Builder::plugin(SingleInstancePlugin p) {
  plugin_order_.emplace_back("single-instance");
  single_instance_ = std::move(p);
  return *this;
}
Builder& Builder::plugin(DialogPlugin) {
  plugin_order_.emplace_back("dialog");
  dialog_ = true;
  return *this;
}
Builder& Builder::plugin(UpdaterPlugin) {
  plugin_order_.emplace_back("updater");
  updater_ = true;
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook) {
  window_event_ = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}
Builder& Builder::exit_process(ExitProcess exit) {
  exit_process_ = std::move(exit);
  return *this;
}

// Hooks and the single-instance part are moved out of the builder, so one builder serves for one
// build. The App lives on the heap before the host starts because the host is handed a reference
// to it, and that address must not change when the pointer is returned.
std::expected<std::unique_ptr<App>, std::string> Builder::build(AppContext context,
                                                                std::unique_ptr<Host> host) {
  if (!host) return std::unexpected(std::string("no window host"));
  std::unique_ptr<App> app(new App());
  app->context_ = std::move(context);
  app->host_ = std::move(host);
  app->states_ = states_;
  app->single_instance_ = std::move(single_instance_);
  app->dialog_ = dialog_;
  app->updater_ = updater_;
  app->setup_ = std::move(setup_);
  app->window_event_ = std::move(window_event_);
  app->invoke_ = std::move(invoke_);
  app->exit_process_ = exit_process_ ? std::move(exit_process_) : ExitProcess(exit_process_now);
  // The host has to start before its windows can be looked up. A configured window it did not
  // create fails the whole build.
  if (auto started = app->host_->start(app->context_, *app); !started)
    return std::unexpected(started.error());
  for (const WindowConfig& w : app->context_.windows) {
    HostWindow* impl = app->host_->window(w.label);
    if (impl == nullptr) return std::unexpected("window " + w.label + " was not created");
    app->windows_.emplace(w.label, std::make_unique<Window>(w.label, impl));
  }
  if (app->single_instance_ && app->single_instance_->guard) {
    App* self = app.get();
    Host* h = app->host_.get();
    // Messages arrive on the guard's thread, so they are posted to the host and on_second_instance
    // runs on the main thread. This comes last, once the windows that the hook may ask for are in
    // place.
    app->single_instance_->guard->serve([self, h](InstanceMessage m) {
      h->post([self, m = std::move(m)]() mutable {
        self->on_second_instance(std::move(m.args), std::move(m.cwd));
      });
    });
  }
  return app;
}

App::~App() {
  // The guard's thread posts into the host: stop it before the host goes.
  if (single_instance_ && single_instance_->guard) single_instance_->guard->stop();
}

// Returns nullptr for an unknown label; the App keeps ownership of the window.
Window* App::get_window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// The host is asked first, so that its loop can end and run() can finish with teardown. Only when
// it declines does the process end at once.
void App::exit(int code) {
  if (!host_->request_exit(code)) exit_process_(code);
}

std::expected<void, std::string> App::build_tray(const TraySpec& spec, TrayMenuHook on_menu,
                                                 TrayIconHook on_icon) {
  // The hooks are stored before the tray exists, so an event that comes as soon as it is created
  // finds them.
  tray_menu_ = std::move(on_menu);
  tray_icon_ = std::move(on_icon);
  auto made = host_->create_tray(spec);
  if (!made) return made;
  tray_built_ = true;
  return {};
}

// The event name is quoted here, but payload_json goes into the script as it stands and must
// already be valid JSON. The leading test makes the script do nothing on a page where the shell's
// object is absent. Script results are ignored.
void App::emit(std::string_view event, std::string_view payload_json) {
  const std::string script = fmt::format(
      "window.__QUORVEL__&&window.__QUORVEL__.event._emit({},{})", quote(event), payload_json);
  for (auto& [label, w] : windows_) w->host_window().evaluate(script, [](auto) {});
}

// The run hook is stored before the loop starts because on_ready uses it. Exit is announced only
// when the host returns a code, and before teardown, so the hook still has a working host;
// teardown happens either way.
std::optional<int> App::run(RunEventHook on_run_event) {
  run_event_ = std::move(on_run_event);
  std::optional<int> code = host_->run();
  if (code && run_event_) run_event_(*this, RunEvent::Exit);
  host_->teardown();
  return code;
}

// Setup completes before Ready is announced, so the run hook can count on what setup made. A
// failing setup ends the program.
void App::on_ready() {
  if (setup_) {
    if (auto ok = setup_(*this); !ok)
      base::fatal("error while running the setup hook: " + ok.error());
  }
  if (run_event_) run_event_(*this, RunEvent::Ready);
}

// The hook sees the event first and can set close_prevented, which keeps the window. Without a
// hook, a close request destroys it. Events for unknown labels are dropped.
void App::on_window_event(std::string_view label, WindowEvent& event) {
  Window* w = get_window(label);
  if (w == nullptr) return;
  if (window_event_) window_event_(*w, event);
  if (event.kind == WindowEventKind::CloseRequested && !event.close_prevented)
    w->host_window().destroy();
}

void App::on_tray_icon_event(const TrayIconEvent& event) {
  if (tray_icon_) tray_icon_(*this, event);
}

void App::on_tray_menu_event(std::string_view item_id) {
  if (tray_menu_) tray_menu_(*this, item_id);
}

void App::on_second_instance(std::vector<std::string> args, std::string cwd) {
  if (single_instance_ && single_instance_->on_second_instance)
    single_instance_->on_second_instance(*this, std::move(args), std::move(cwd));
}

void App::on_invoke(InvokeRequest request, Responder respond) {
  // Answers always reach the page on the main thread, whoever answers: an answer given on the
  // main thread (every call comes on it) goes at once, one from another thread is posted to it.
  Host* h = host_.get();
  // The thread id is taken now, while on the main thread, and compared when the answer is given.
  // The responder is held by value, so a handler may keep it and answer after on_invoke has
  // returned.
  Responder on_main = [h, main = std::this_thread::get_id(),
                       respond = std::move(respond)](InvokeResult result) {
    if (std::this_thread::get_id() == main) return respond(std::move(result));
    h->post([respond, result = std::move(result)] { respond(result); });
  };
  if (!caller_allowed(request.caller)) {
    base::log::warn(log_target, "page call {} refused: window {}, address {}, top frame {}",
                    request.cmd, request.caller.window_label, request.caller.url,
                    request.caller.main_frame);
    on_main(std::unexpected(std::string(refused_caller_text)));
    return;
  }
  // Names with this prefix never reach the studio's handler, so a studio command cannot use it.
  if (request.cmd.starts_with("shell:")) {
    run_shell_operation(request, std::move(on_main));
    return;
  }
  // A handler returns false for a command it does not know, and the not-found answer is given
  // here. It must not answer and also return false, or the page would get two answers.
  if (!invoke_ || !invoke_(*this, request, on_main))
    on_main(std::unexpected(command_not_found_text(request.cmd)));
}

std::string command_not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

// Each path through here answers once, either directly or from a dialog's callback. The 6 cut off
// below is the length of "shell:", so "shell:window.close" becomes "window.close".
void App::run_shell_operation(const InvokeRequest& request, Responder respond) {
  const std::string_view op = std::string_view(request.cmd).substr(6);
  auto options = parse_options(request.args_json);
  if (!options) {
    respond(std::unexpected("invalid args for shell operation " + std::string(op)));
    return;
  }
  Window* w = get_window(request.caller.window_label);
  if (w == nullptr) {
    respond(std::unexpected(std::string("window not found")));
    return;
  }
  // Holds the responder by reference, so it may be used only during this call; the dialog
  // callbacks below copy the responder instead.
  auto done = [&respond](bool ok, std::string_view what) {
    if (ok) {
      respond(std::string("null"));
    } else {
      respond(std::unexpected(std::string(what) + " failed"));
    }
  };
  if (op == "window.minimize") return done(w->minimize(), op);
  if (op == "window.toggle_maximize") {
    // If the state cannot be read, the window is treated as not maximized and gets maximized.
    auto m = w->is_maximized();
    return done(m && *m ? w->unmaximize() : w->maximize(), op);
  }
  if (op == "window.is_maximized") {
    auto m = w->is_maximized();
    if (!m) return respond(std::unexpected(std::string("window.is_maximized failed")));
    return respond(std::string(*m ? "true" : "false"));
  }
  if (op == "window.close") {
    // The same road as the system's close button: the hook may keep the window.
    WindowEvent ev{WindowEventKind::CloseRequested};
    on_window_event(w->label(), ev);
    // The answer is null whether the window closed or the hook kept it.
    return respond(std::string("null"));
  }
  if (op == "window.start_dragging") return done(w->host_window().start_dragging(), op);
  if (op == "webview.set_zoom") {
    auto f = get_number(*options, "factor");
    // Written as !(f > 0) so that NaN is refused too; the accepted range is above 0 up to and
    // including 10.
    if (!f || !(*f > 0.0) || *f > 10.0)
      return respond(std::unexpected(std::string("invalid zoom factor")));
    return done(w->host_window().set_zoom(*f), op);
  }
  if (op.starts_with("dialog.")) {
    if (!dialog_)
      return respond(std::unexpected("shell operation " + std::string(op) + " not allowed"));
    if (op == "dialog.message" || op == "dialog.ask" || op == "dialog.confirm") {
      MessageDialog d;
      d.title = get_text(*options, "title").value_or(context_.product_name);
      d.text = get_text(*options, "message").value_or("");
      d.kind = kind_of(*options);
      d.buttons = op == "dialog.message" ? DialogButtons::Ok
                  : op == "dialog.ask"   ? DialogButtons::YesNo
                                         : DialogButtons::OkCancel;
      // The callback may run after this call has returned. It therefore copies op, which is a view
      // into the request's text, along with the responder. A message answers null, while ask and
      // confirm answer true or false.
      host_->message_dialog(d, [respond, op = std::string(op)](bool yes) {
        respond(std::string(op == "dialog.message" ? "null" : (yes ? "true" : "false")));
      });
      return;
    }
    if (op == "dialog.open" || op == "dialog.save") {
      FileDialog d;
      d.save = op == "dialog.save";
      d.directory = get_flag(*options, "directory");
      d.multiple = get_flag(*options, "multiple");
      d.title = get_text(*options, "title").value_or("");
      d.default_path = get_text(*options, "defaultPath").value_or("");
      d.filters = parse_filters(get_text(*options, "filters").value_or(""));
      host_->file_dialog(
          d, [respond, multiple = d.multiple](std::optional<std::vector<std::string>> picked) {
            // A cancelled dialog and an empty pick both answer null. One pick answers a JSON
            // string, but with multiple set even a single path comes as an array, so the page
            // always gets the shape it asked for.
            if (!picked || picked->empty()) return respond(std::string("null"));
            if (!multiple) return respond(quote(picked->front()));
            std::string list = "[";
            for (std::size_t i = 0; i < picked->size(); ++i)
              list += (i ? "," : "") + quote((*picked)[i]);
            respond(list + "]");
          });
      return;
    }
  }
  // Unknown operations end here, including unknown dialog ones, and get the same text as dialogs
  // that are switched off.
  respond(std::unexpected("shell operation " + std::string(op) + " not allowed"));
}

}  // namespace quorvel::studio::shell
