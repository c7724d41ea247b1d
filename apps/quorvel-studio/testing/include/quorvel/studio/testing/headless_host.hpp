#pragma once
// A host without a screen, for tests: windows and the tray are kept in memory, events are queued
// by the test and delivered on the thread that runs the loop, dialogs answer from a script. The
// loop ends on an exit request, or when the queue has run dry.
#include "quorvel/studio/shell/host.hpp"
#include "quorvel/studio/shell/single_instance.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace quorvel::studio::shell {

class HeadlessWindow final : public HostWindow {
 public:
  explicit HeadlessWindow(WindowConfig config);

  std::optional<bool> is_minimized() override;
  std::optional<bool> is_maximized() override;
  std::optional<bool> is_visible() override;
  bool show() override;
  bool hide() override;
  bool minimize() override;
  bool unminimize() override;
  bool maximize() override;
  bool unmaximize() override;
  bool set_focus() override;
  bool start_dragging() override;
  bool set_zoom(double factor) override;
  bool destroy() override;
  std::optional<std::uintptr_t> native_handle() override { return handle; }
  void evaluate(std::string script,
                std::function<void(std::expected<std::string, std::string>)> done) override;

  const WindowConfig config;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  bool destroyed = false;
  double zoom = 1.0;
  int width = 0, height = 0;
  std::optional<std::uintptr_t> handle;  // the native handle it reports (none by default)
  // Every operation in call order ("show", "hide", "maximize", ...).
  std::vector<std::string> ops;
  std::vector<std::string> scripts;
};

class HeadlessHost final : public Host {
 public:
  // Host
  std::expected<void, std::string> start(const AppContext& context, HostSink& sink) override;
  HostWindow* window(std::string_view label) override;
  std::expected<void, std::string> create_tray(const TraySpec& spec) override;
  std::optional<int> run() override;
  bool request_exit(int code) override;
  void post(std::function<void()> task) override;
  void message_dialog(const MessageDialog& dialog, std::function<void(bool)> done) override;
  void file_dialog(const FileDialog& dialog,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void teardown() override;

  // Scripted events, delivered in order by run().
  void user_minimize(std::string_view label);  // minimises, then a resize event
  void user_close(std::string_view label);     // a close request
  void user_resize(std::string_view label, int width, int height);
  void tray_event(TrayIconEvent event);
  void tray_menu(std::string_view item_id);
  // A page call; the answer lands in the returned slot.
  std::shared_ptr<std::optional<InvokeResult>> page_call(std::string cmd, std::string args_json,
                                                         Caller caller);
  // A page call from the main window's own page through the shell's script.
  std::shared_ptr<std::optional<InvokeResult>> own_page_call(std::string cmd,
                                                             std::string args_json = "{}");

  HeadlessWindow* headless_window(std::string_view label);
  // When set, the loop waits for posted tasks instead of ending once the queue ran dry (a loop
  // fed from another thread); it then ends only on an exit request.
  bool wait_for_tasks = false;
  bool fail_start = false;
  bool fail_tray = false;
  // The native handle every window made by start() reports (none by default).
  std::optional<std::uintptr_t> window_handle;
  std::optional<TraySpec> tray;
  bool tray_removed = false;
  std::deque<bool> message_answers;
  std::deque<std::optional<std::vector<std::string>>> file_answers;
  std::vector<MessageDialog> messages_shown;
  std::vector<FileDialog> files_shown;
  bool running() const { return running_; }

 private:
  HostSink* sink_ = nullptr;
  std::map<std::string, std::unique_ptr<HeadlessWindow>, std::less<>> windows_;
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
  bool ready_ = false;
  std::optional<int> exit_code_;
};

// A single-instance guard for tests: `deliver` plays a later start's hand-over.
class ScriptedGuard final : public InstanceGuard {
 public:
  void serve(OnMessage on_message) override;
  void stop() override;
  void deliver(InstanceMessage message);

 private:
  mutable std::mutex mutex_;
  OnMessage on_message_;
};

}  // namespace quorvel::studio::shell
