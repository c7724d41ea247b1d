#pragma once
// The web-view shell: a builder with its plug-ins, managed states keyed by type, the page's command
// gate, windows and their events, the tray icon with its menu, run events and the exit request.
//
// Everything here is platform-neutral. The platform part (window, web view, tray, dialogs, event
// loop) sits behind `Host` (host.hpp): GTK + WebKitGTK on Linux, an in-memory event queue for
// tests (quorvel/studio/testing/headless_host.hpp).
#include "quorvel/studio/shell/context.hpp"
#include "quorvel/studio/shell/host.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace quorvel::studio::shell {

class App;
class InstanceGuard;

// A window of the application as the hooks see it: its label and the operations on it. Every
// operation can fail (for example while the window is being torn down); failures are reported as
// false / nullopt and the callers here ignore them.
class Window {
 public:
  Window(std::string label, HostWindow* impl) : label_(std::move(label)), impl_(impl) {}
  const std::string& label() const { return label_; }
  std::optional<bool> is_minimized() const { return impl_->is_minimized(); }
  std::optional<bool> is_maximized() const { return impl_->is_maximized(); }
  std::optional<bool> is_visible() const { return impl_->is_visible(); }
  bool show() { return impl_->show(); }
  bool hide() { return impl_->hide(); }
  bool minimize() { return impl_->minimize(); }
  bool unminimize() { return impl_->unminimize(); }
  bool maximize() { return impl_->maximize(); }
  bool unmaximize() { return impl_->unmaximize(); }
  bool set_focus() { return impl_->set_focus(); }
  std::optional<std::uintptr_t> native_handle() const { return impl_->native_handle(); }
  HostWindow& host_window() { return *impl_; }

 private:
  std::string label_;
  HostWindow* impl_;
};

// Managed states: one shared object per type, registered once, found again by type.
class StateRegistry {
 public:
  // False when a state of this type is already registered (the first one stays).
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state)))
        .second;
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // Types in registration order are not kept; this is the count (tests).
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return states_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using WindowEventHook = std::function<void(Window&, WindowEvent&)>;
// The single handler of the page's own commands. It answers through the responder, at once or
// later from any thread, and returns whether it knows the command: for a name it does not handle
// it leaves the responder alone and the shell answers "Command {} not found" itself.
using InvokeHandler = std::function<bool(App&, const InvokeRequest&, Responder)>;
using RunEventHook = std::function<void(App&, RunEvent)>;
using TrayMenuHook = std::function<void(App&, std::string_view item_id)>;
using TrayIconHook = std::function<void(App&, const TrayIconEvent&)>;
using SecondInstanceHook =
    std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
// Ends the process with a code (the default flushes standard streams and calls _Exit).
using ExitProcess = std::function<void(int code)>;

// Plug-ins of the builder.
struct SingleInstancePlugin {
  // The guard, already taken by this process as the first instance; the plug-in serves it.
  std::shared_ptr<InstanceGuard> guard;
  SecondInstanceHook on_second_instance;
};
// The page's native dialogs; also turns the page's alert and confirm into native message boxes.
struct DialogPlugin {};
// The updater: its feed and key come from the application context.
struct UpdaterPlugin {};

// The text with which a page call from anywhere but the main window's own page is refused.
inline constexpr std::string_view refused_caller_text =
    "command refused: not called by the application's own page";

// The answer to a command that no handler knows.
std::string command_not_found_text(std::string_view command);

class Builder {
 public:
  Builder();
  Builder& plugin(SingleInstancePlugin p);
  Builder& plugin(DialogPlugin p);
  Builder& plugin(UpdaterPlugin p);
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    states_->manage<T>(std::move(state));
    return *this;
  }
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& exit_process(ExitProcess exit);

  // Order of the plug-ins as added: "single-instance", "dialog", "updater" (tests).
  const std::vector<std::string>& plugin_order() const { return plugin_order_; }
  StateRegistry& states() { return *states_; }

  // Starts the host with the context: creates the windows (hidden unless the context says
  // otherwise) and starts serving the single-instance guard.
  std::expected<std::unique_ptr<App>, std::string> build(AppContext context,
                                                         std::unique_ptr<Host> host);

 private:
  std::vector<std::string> plugin_order_;
  std::optional<SingleInstancePlugin> single_instance_;
  bool dialog_ = false;
  bool updater_ = false;
  std::shared_ptr<StateRegistry> states_;
  SetupHook setup_;
  WindowEventHook window_event_;
  InvokeHandler invoke_;
  ExitProcess exit_process_;
};

class App final : private HostSink {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  template <class T>
  std::shared_ptr<T> state() const {
    return states_->get<T>();
  }
  StateRegistry& states() { return *states_; }
  const AppContext& context() const { return context_; }
  Host& host() { return *host_; }

  // The window with this label, or null.
  Window* get_window(std::string_view label);
  // Asks the event loop to end with this code; when the request cannot be delivered the process
  // ends at once with the code.
  void exit(int code);
  // Builds the tray icon with its menu and handlers.
  std::expected<void, std::string> build_tray(const TraySpec& spec, TrayMenuHook on_menu,
                                              TrayIconHook on_icon);
  // Sends an event with a JSON payload to the page of every window.
  void emit(std::string_view event, std::string_view payload_json);

  // Runs the event loop on the calling thread. The setup hook runs when the loop is ready; the
  // Exit run event is delivered after an exit request went through. Returns the exit code, or
  // nullopt when the host stopped without an exit request (the headless host running dry).
  std::optional<int> run(RunEventHook on_run_event);

 private:
  friend class Builder;
  App() = default;

  // HostSink
  void on_ready() override;
  void on_window_event(std::string_view label, WindowEvent& event) override;
  void on_tray_icon_event(const TrayIconEvent& event) override;
  void on_tray_menu_event(std::string_view item_id) override;
  void on_invoke(InvokeRequest request, Responder respond) override;

  void run_shell_operation(const InvokeRequest& request, Responder respond);
  void on_second_instance(std::vector<std::string> args, std::string cwd);

  AppContext context_;
  std::unique_ptr<Host> host_;
  std::shared_ptr<StateRegistry> states_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::optional<SingleInstancePlugin> single_instance_;
  bool dialog_ = false;
  bool updater_ = false;
  SetupHook setup_;
  WindowEventHook window_event_;
  InvokeHandler invoke_;
  ExitProcess exit_process_;
  RunEventHook run_event_;
  TrayMenuHook tray_menu_;
  TrayIconHook tray_icon_;
  bool tray_built_ = false;
};

// Ends the process at once with the code, after flushing standard output and error.
[[noreturn]] void exit_process_now(int code);

}  // namespace quorvel::studio::shell
