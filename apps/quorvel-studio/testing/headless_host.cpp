/*
 * Plays the window system in memory: window operations change plain flags and log their names, and
 * outside events become closures on one queue. run() takes these off one by one on its own thread,
 * and they call the sink with window, tray and page events. start() must come first, because it
 * stores the sink that run() and the queued events use. Dialog answers travel over the same queue,
 * so their callbacks run after the dialog call has returned.
 */
#include "quorvel/studio/testing/headless_host.hpp"

namespace quorvel::studio::shell {

// The initialisers read the member config, not the emptied parameter c. This relies on config
// being declared before visible, width and height.
HeadlessWindow::HeadlessWindow(WindowConfig c)
    : config(std::move(c)), visible(config.visible), width(config.width), height(config.height) {}

// Each generated operation answers false and logs nothing once the window is destroyed; otherwise
// its own name goes into ops before the flag changes.
#define QUORVEL_HEADLESS_OP(name, body) \
  bool HeadlessWindow::name() {         \
    if (destroyed) return false;        \
    ops.emplace_back(#name);            \
    body;                               \
    return true;                        \
  }
QUORVEL_HEADLESS_OP(show, visible = true)
QUORVEL_HEADLESS_OP(hide, visible = false)
QUORVEL_HEADLESS_OP(minimize, minimized = true)
QUORVEL_HEADLESS_OP(unminimize, minimized = false)
QUORVEL_HEADLESS_OP(maximize, maximized = true)
QUORVEL_HEADLESS_OP(unmaximize, maximized = false)
QUORVEL_HEADLESS_OP(set_focus, focused = true)
QUORVEL_HEADLESS_OP(start_dragging, (void)0)
#undef QUORVEL_HEADLESS_OP

std::optional<bool> HeadlessWindow::is_minimized() {
  // No value, rather than false, tells the caller that the window is gone.
  if (destroyed) return std::nullopt;
  return minimized;
}
std::optional<bool> HeadlessWindow::is_maximized() {
  if (destroyed) return std::nullopt;
  return maximized;
}
std::optional<bool> HeadlessWindow::is_visible() {
  if (destroyed) return std::nullopt;
  return visible;
}
bool HeadlessWindow::set_zoom(double factor) {
  if (destroyed) return false;
  ops.emplace_back("set_zoom");
  zoom = factor;
  return true;
}
bool HeadlessWindow::destroy() {
  if (destroyed) return false;
  ops.emplace_back("destroy");
  destroyed = true;
  visible = false;
  return true;
}
void HeadlessWindow::evaluate(std::string script,
                              std::function<void(std::expected<std::string, std::string>)> done) {
  scripts.push_back(std::move(script));
  // The callback runs before evaluate returns, not through the queue, and gets an error whatever
  // the script is.
  done(std::unexpected(std::string("no page in the headless host")));
}

std::expected<void, std::string> HeadlessHost::start(const AppContext& context, HostSink& sink) {
  if (fail_start) return std::unexpected(std::string("headless host refused to start"));
  sink_ = &sink;
  for (const WindowConfig& w : context.windows) {
    auto window = std::make_unique<HeadlessWindow>(w);
    window->handle = window_handle;
    // For a repeated label the first window stays, as emplace does not replace an entry.
    windows_.emplace(w.label, std::move(window));
  }
  return {};
}

HostWindow* HeadlessHost::window(std::string_view label) {
  return headless_window(label);
}

HeadlessWindow* HeadlessHost::headless_window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::expected<void, std::string> HeadlessHost::create_tray(const TraySpec& spec) {
  if (fail_tray) return std::unexpected(std::string("tray icon could not be created"));
  tray = spec;
  return {};
}

std::optional<int> HeadlessHost::run() {
  running_ = true;
  ready_ = true;
  // Runs before the first queued task. An exit requested in here ends the loop with the whole
  // queue left undone.
  sink_->on_ready();
  while (!exit_code_) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      if (wait_for_tasks) posted_.wait(lock, [this] { return !queue_.empty(); });
      // A dry queue ends the loop without an exit code, so run() then returns no value.
      if (queue_.empty()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Called with the mutex released, because a task may call post(), which locks the same mutex.
    task();
  }
  running_ = false;
  return exit_code_;
}

bool HeadlessHost::request_exit(int code) {
  if (!running_) return false;
  // The first code wins: request_exit(3) followed by request_exit(0) ends with 3.
  if (!exit_code_) exit_code_ = code;
  return true;
}

void HeadlessHost::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  posted_.notify_one();
}

void HeadlessHost::message_dialog(const MessageDialog& dialog, std::function<void(bool)> done) {
  messages_shown.push_back(dialog);
  // Without a scripted answer the dialog counts as declined.
  bool answer = false;
  if (!message_answers.empty()) {
    answer = message_answers.front();
    message_answers.pop_front();
  }
  post([done = std::move(done), answer] { done(answer); });
}

void HeadlessHost::file_dialog(const FileDialog& dialog,
                               std::function<void(std::optional<std::vector<std::string>>)> done) {
  files_shown.push_back(dialog);
  std::optional<std::vector<std::string>> answer;
  if (!file_answers.empty()) {
    answer = file_answers.front();
    file_answers.pop_front();
  }
  post([done = std::move(done), answer = std::move(answer)] { done(answer); });
}

void HeadlessHost::teardown() {
  // The windows go, but keep the state they had for the test to look at.
  for (auto& [label, w] : windows_) {
    // A window destroyed earlier gets no "teardown" entry, so ops tells the two endings apart.
    if (!w->destroyed) w->ops.emplace_back("teardown");
    w->destroyed = true;
  }
  if (tray) tray_removed = true;
}

void HeadlessHost::user_minimize(std::string_view label) {
  post([this, label = std::string(label)] {
    // Looked up when the event is delivered, not when it is queued, so a window destroyed in
    // between gets no event.
    HeadlessWindow* w = headless_window(label);
    if (w == nullptr || w->destroyed) return;
    // Set directly, not through minimize(), so a user's action leaves no entry in ops.
    w->minimized = true;
    WindowEvent ev{WindowEventKind::Resized};
    sink_->on_window_event(label, ev);
  });
}

void HeadlessHost::user_close(std::string_view label) {
  post([this, label = std::string(label)] {
    HeadlessWindow* w = headless_window(label);
    if (w == nullptr || w->destroyed) return;
    WindowEvent ev{WindowEventKind::CloseRequested};
    sink_->on_window_event(label, ev);
  });
}

void HeadlessHost::user_resize(std::string_view label, int width, int height) {
  post([this, label = std::string(label), width, height] {
    HeadlessWindow* w = headless_window(label);
    if (w == nullptr || w->destroyed) return;
    w->width = width;
    w->height = height;
    w->maximized = false;
    WindowEvent ev{WindowEventKind::Resized};
    sink_->on_window_event(label, ev);
  });
}

void HeadlessHost::tray_event(TrayIconEvent event) {
  post([this, event] {
    // The tray is checked at delivery: an event queued before create_tray() still arrives if the
    // tray exists by then.
    if (tray) sink_->on_tray_icon_event(event);
  });
}

void HeadlessHost::tray_menu(std::string_view item_id) {
  post([this, id = std::string(item_id)] {
    if (tray) sink_->on_tray_menu_event(id);
  });
}

std::shared_ptr<std::optional<InvokeResult>> HeadlessHost::page_call(std::string cmd,
                                                                     std::string args_json,
                                                                     Caller caller) {
  // Shared by the caller and the answer callback, so the sink may answer after this task has
  // ended. It stays empty until then.
  auto slot = std::make_shared<std::optional<InvokeResult>>();
  post([this, slot, req = InvokeRequest{std::move(cmd), std::move(args_json), std::move(caller)}] {
    sink_->on_invoke(req, [slot](InvokeResult r) { *slot = std::move(r); });
  });
  return slot;
}

std::shared_ptr<std::optional<InvokeResult>> HeadlessHost::own_page_call(std::string cmd,
                                                                         std::string args_json) {
  return page_call(
      std::move(cmd), std::move(args_json),
      Caller{std::string(main_window_label), std::string(own_origin) + "/index.html", true, true});
}

void ScriptedGuard::serve(OnMessage on_message) {
  std::lock_guard lock(mutex_);
  on_message_ = std::move(on_message);
}
void ScriptedGuard::stop() {
  std::lock_guard lock(mutex_);
  on_message_ = nullptr;
}
void ScriptedGuard::deliver(InstanceMessage message) {
  OnMessage cb;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and called outside it, so the callback may itself call serve() or
    // stop() without a deadlock.
    cb = on_message_;
  }
  if (cb) cb(std::move(message));
}

}  // namespace quorvel::studio::shell
