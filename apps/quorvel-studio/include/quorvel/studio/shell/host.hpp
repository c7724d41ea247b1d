#pragma once
// The platform seam of the shell: a host makes the windows with their web views, the tray icon and
// the native dialogs, runs the event loop on the main thread and reports what happens to a sink.
#include "quorvel/studio/shell/context.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::studio::shell {

enum class WindowEventKind : std::uint8_t { Resized, Moved, CloseRequested, Focused, Unfocused };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Resized;
  // A close-request handler calls this to keep the window.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

enum class MouseButton : std::uint8_t { Left, Right, Middle };
enum class ButtonState : std::uint8_t { Up, Down };

struct TrayIconEvent {
  enum class Kind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

enum class RunEvent : std::uint8_t { Ready, Exit };

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::optional<std::vector<std::uint8_t>> icon_png;  // none: no icon is set
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = true;
};

enum class DialogKind : std::uint8_t { Info, Warning, Error };
enum class DialogButtons : std::uint8_t { Ok, OkCancel, YesNo };

struct MessageDialog {
  std::string title;
  std::string text;
  DialogKind kind = DialogKind::Info;
  DialogButtons buttons = DialogButtons::Ok;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialog {
  bool save = false;
  bool directory = false;
  bool multiple = false;
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
};

// Who made a page call, as the host saw it: the window, the address of the calling document,
// whether that document is the window's top frame, and whether the call carried the token that
// only the shell's own injected script holds.
struct Caller {
  std::string window_label;
  std::string url;
  bool main_frame = false;
  bool token_ok = false;
};

struct InvokeRequest {
  std::string cmd;
  std::string args_json = "{}";
  Caller caller;
  // A raw byte body (an ArrayBuffer or typed array from the page) instead of JSON arguments.
  std::optional<std::vector<std::uint8_t>> bytes;
};

// A command's answer: JSON text, or the failure text the page's promise rejects with.
using InvokeResult = std::expected<std::string, std::string>;
using Responder = std::function<void(InvokeResult)>;

class HostWindow {
 public:
  virtual ~HostWindow() = default;
  virtual std::optional<bool> is_minimized() = 0;
  virtual std::optional<bool> is_maximized() = 0;
  virtual std::optional<bool> is_visible() = 0;
  virtual bool show() = 0;
  virtual bool hide() = 0;
  virtual bool minimize() = 0;
  virtual bool unminimize() = 0;
  virtual bool maximize() = 0;
  virtual bool unmaximize() = 0;
  virtual bool set_focus() = 0;
  virtual bool start_dragging() = 0;
  virtual bool set_zoom(double factor) = 0;
  virtual bool destroy() = 0;
  // The native window handle (HWND on Windows); none where there is no such thing.
  virtual std::optional<std::uintptr_t> native_handle() = 0;
  // Runs a script in the window's page and hands back its result as JSON text.
  virtual void evaluate(std::string script,
                        std::function<void(std::expected<std::string, std::string>)> done) = 0;
};

// What the host reports; every call comes on the main thread.
class HostSink {
 public:
  virtual void on_ready() = 0;
  virtual void on_window_event(std::string_view label, WindowEvent& event) = 0;
  virtual void on_tray_icon_event(const TrayIconEvent& event) = 0;
  virtual void on_tray_menu_event(std::string_view item_id) = 0;
  virtual void on_invoke(InvokeRequest request, Responder respond) = 0;

 protected:
  ~HostSink() = default;
};

class Host {
 public:
  virtual ~Host() = default;
  // Starts the toolkit and creates the context's windows, hidden unless a window says visible.
  virtual std::expected<void, std::string> start(const AppContext& context, HostSink& sink) = 0;
  virtual HostWindow* window(std::string_view label) = 0;
  virtual std::expected<void, std::string> create_tray(const TraySpec& spec) = 0;
  // Runs the loop: first on_ready, then events until an exit request. Returns the requested
  // code, or nullopt when the loop ended without one.
  virtual std::optional<int> run() = 0;
  // Main thread. False when the request cannot be delivered (no loop running).
  virtual bool request_exit(int code) = 0;
  // Any thread: runs the task on the main thread, in order.
  virtual void post(std::function<void()> task) = 0;
  virtual void message_dialog(const MessageDialog& dialog, std::function<void(bool)> done) = 0;
  virtual void file_dialog(const FileDialog& dialog,
                           std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  // Tears down the windows and the tray icon after the loop ended.
  virtual void teardown() = 0;
};

}  // namespace quorvel::studio::shell
