#pragma once
// A plug-in's own editor in a top-level window of the class "QuorvelRackEditor", one window per
// open editor, owned by the thread that opened it (its messages are dispatched by that thread's
// pump). The window procedure keeps the view and the window sizes in step; closing the window
// only hides it and marks it closed, and the owner destroys the editor. VST2 plug-ins' views (of
// the adapter) take exactly the same way.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "quorvel/rack/com.hpp"
#include "quorvel/rack/instance.hpp"
#include "quorvel/rack/rack_error.hpp"
#include "quorvel/rack/vst3.hpp"
#include "quorvel/rack/window.hpp"

namespace quorvel::rack {

inline constexpr std::u16string_view editor_class_name = u"QuorvelRackEditor";
// CS_HREDRAW | CS_VREDRAW.
inline constexpr std::uint32_t editor_class_style = 3;
// WS_CLIPCHILDREN with WS_OVERLAPPEDWINDOW.
inline constexpr std::uint32_t resizable_editor_style = 0x02CF0000;
// WS_CLIPCHILDREN, WS_CAPTION, WS_SYSMENU, WS_MINIMIZEBOX.
inline constexpr std::uint32_t fixed_editor_style = 0x02CA0000;
// The view rectangle used when the view does not write its size.
inline constexpr vst3::ViewRect default_view_rect{0, 0, 640, 400};
// SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOMOVE.
inline constexpr std::uint32_t size_only_flags = 0x16;
// The refusal of an editor on Linux when the process has no X display (its windows would exist
// in memory only): the message of an `Unsupported` error. Windows keeps "editor does not support
// HWND" for a view that refuses its windows.
inline constexpr std::string_view no_display_text = "no X display for plug-in editors";
// Whether windows of the "HWND" kind mean the process has no X display: on Linux the window layer
// hands them out only then (they are kept in memory, and no plug-in there takes them).
#ifdef _WIN32
inline constexpr bool hwnd_means_no_display = false;
#else
inline constexpr bool hwnd_means_no_display = true;
#endif

// One per editor window, kept as the window's user data so that the window procedure and the
// frame find it. The flags are plain: everything runs on the window's thread.
struct EditorWindowState {
  ComPtr<vst3::IPlugView> view;
  std::uint32_t style = 0;
  bool in_resize = false;  // the host itself resizes the window: WM_SIZE is not passed on
  bool closed = false;     // the user closed the window
  bool resizable = false;  // the view answered canResize with kResultTrue
};

class EditorWindow {
 public:
  // Opens the instance's editor on the calling thread, which must then pump its messages.
  // `rack_name` is the text after ": " in the title.
  static std::expected<EditorWindow, RackError> open(const PluginInstance& instance,
                                                     std::string_view rack_name);

  EditorWindow(EditorWindow&& other) noexcept;
  EditorWindow& operator=(EditorWindow&& other) noexcept;
  EditorWindow(const EditorWindow&) = delete;
  EditorWindow& operator=(const EditorWindow&) = delete;
  // Closes the editor, then releases the frame and the core.
  ~EditorWindow();

  // Detaches the view (removed, then a null frame), destroys the window and releases the view.
  // Nothing happens on an editor already closed this way.
  void close();

  window::Handle window() const { return window_; }
  bool closed() const { return state_ && state_->closed; }
  const EditorWindowState* state() const { return state_.get(); }
  const std::string& class_name() const { return class_name_; }

 private:
  EditorWindow() = default;
  void release();

  std::string class_name_;
  ComPtr<PlugFrame> frame_;
  std::shared_ptr<InstanceCore> core_;
  window::Handle window_ = nullptr;
  std::unique_ptr<EditorWindowState> state_;
};

// The window title of a class: the branded name of our own plug-ins (the whole name compared
// byte for byte), else the name itself, then ": " and the rack's name.
std::string editor_title(std::string_view class_name, std::string_view rack_name);

// The DPI the editors work at: the window's, with anything below 97 taken as 96.
std::uint32_t editor_dpi(window::Handle window);

// Restores a minimised window, makes it topmost and then not topmost without moving or sizing it
// (showing it when hidden), and gives it the foreground.
void bring_to_front(window::Handle window);

// Dispatches the calling thread's window messages until `duration` has passed.
inline void pump_messages_for(std::chrono::milliseconds duration,
                              const base::Clock& clock = base::real_clock()) {
  window::pump_messages_for(duration, clock);
}

// Registers "QuorvelRackEditor" once per process (the first opening does it).
void register_editor_class_once();
void register_editor_class();

// The class's window procedure.
std::intptr_t editor_wnd_proc(window::Handle window, std::uint32_t message, std::uintptr_t wparam,
                              std::intptr_t lparam) noexcept;

// The outer size of a client area of width by height for a style at a DPI (the unadjusted size
// when the adjustment fails).
std::pair<std::int32_t, std::int32_t> outer_window_size(std::int32_t width, std::int32_t height,
                                                        std::uint32_t style, std::uint32_t dpi);
// SetWindowPos to width by height, no move, no z-order change, no activation.
std::expected<void, std::string> set_window_size(window::Handle window, std::int32_t width,
                                                 std::int32_t height);
// Sizes the window so that its client area takes the view rectangle's width and height.
void resize_window_to_view(std::uint32_t style, std::uint32_t dpi, window::Handle window,
                           const vst3::ViewRect& rect);

// A plug-in's resize request through its frame: the window is sized to the rectangle and the view
// told its new size once (the WM_SIZE this causes is not passed on).
void resize_view(const PlugFrame& frame, vst3::IPlugView* view, const vst3::ViewRect& rect);

}  // namespace quorvel::rack
