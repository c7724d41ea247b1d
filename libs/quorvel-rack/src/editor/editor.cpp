// Editor windows: opening and closing in their fixed order, the window procedure, the frame's
// resize and bringing a window to the front. Window calls go through the window seam.
#include "quorvel/rack/editor.hpp"
#include "quorvel/base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "quorvel/rack/plugin_guard.hpp"
#include "quorvel/rack/text.hpp"

namespace quorvel::rack {

namespace {

using namespace vst3;

struct TitleRow {
  std::string_view class_name;
  std::string_view shown;
};
constexpr std::array<TitleRow, 7> title_rows = {{
    {"LALA", "VESKO LALA"},
    {"DeeGate", "VESKO Gate"},
    {"TDR Nova", "VESKO Nova"},
    {"Vedare EQ", "VESKO EQ"},
    {"T-De-Esser 2", "VESKO De-Esser"},
    {"Balance SP Teufelsberg Reverb", "VESKO Reverb"},
    {"BalanceSPTeufelsbergReverb", "VESKO Reverb"},
}};

EditorWindowState* state_of(window::Handle window) {
  return reinterpret_cast<EditorWindowState*>(window::user_data(window));
}

void set_content_scale(IPlugView* view, float factor) {
  auto scale = ComPtr<IPlugView>::share(view).query<IPlugViewContentScaleSupport>(
      IPlugViewContentScaleSupport_iid);
  if (scale)
    guarded_call(nullptr, PluginCall::editor, [&] { scale->setContentScaleFactor(factor); });
}

// A call into the plug-in's view, through the guard: one that throws counts as failed (the
// fallback is its result) and is kept as the plug-in's fault when the instance is known.
template <class R, class F>
R view_call(PluginFault* fault, R fallback, F&& f) {
  return guarded_call_or(fault, PluginCall::editor, fallback, std::forward<F>(f));
}
template <class F>
void view_call(PluginFault* fault, F&& f) {
  guarded_call(fault, PluginCall::editor, std::forward<F>(f));
}

std::uint32_t low_word(std::uintptr_t v) {
  return static_cast<std::uint32_t>(v & 0xFFFF);
}

std::intptr_t on_size(window::Handle window, EditorWindowState& state, std::uintptr_t wparam,
                      std::intptr_t lparam) {
  if (!state.resizable || wparam == window::size_minimized || state.in_resize) return 0;
  const auto w = static_cast<std::int32_t>(low_word(static_cast<std::uintptr_t>(lparam)));
  const auto h = static_cast<std::int32_t>(low_word(static_cast<std::uintptr_t>(lparam) >> 16));
  // The view may hold on to itself only through the state: keep it for the call.
  ComPtr<IPlugView> view = state.view;
  if (!view) return 0;
  ViewRect rect{0, 0, w, h};
  // A view that fails the call may have written anything: the size stays the one asked for.
  if (view_call(nullptr, kInternalError, [&] { return view->checkSizeConstraint(&rect); }) !=
      kResultOk)
    rect = ViewRect{0, 0, w, h};
  const std::int32_t cw = rect.right - rect.left;
  const std::int32_t ch = rect.bottom - rect.top;
  if (cw > 0 && ch > 0 && (cw != w || ch != h)) {
    state.in_resize = true;
    const auto [ow, oh] = outer_window_size(cw, ch, state.style, editor_dpi(window));
    (void)set_window_size(window, ow, oh);
    state.in_resize = false;
  }
  ViewRect size{0, 0, std::max(cw, 1), std::max(ch, 1)};
  view_call(nullptr, [&] { view->onSize(&size); });
  return 0;
}

std::intptr_t on_dpi_changed(window::Handle window, EditorWindowState& state, std::uintptr_t wparam,
                             std::intptr_t lparam) {
  ComPtr<IPlugView> view = state.view;
  if (view) set_content_scale(view.get(), static_cast<float>(low_word(wparam)) / 96.0f);
  if (const auto* r = reinterpret_cast<const window::Rect*>(lparam)) {
    (void)window::set_window_pos(window, nullptr, r->left, r->top, r->width(), r->height(),
                                 window::swp_nozorder | window::swp_noactivate);
  }
  return 0;
}

}  // namespace

std::string editor_title(std::string_view class_name, std::string_view rack_name) {
  std::string_view shown = class_name;
  for (const TitleRow& row : title_rows)
    if (row.class_name == class_name) shown = row.shown;
  return fmt::format("{}: {}", shown, rack_name);
}

std::uint32_t editor_dpi(window::Handle window) {
  const std::uint32_t dpi = window::dpi_for_window(window);
  return dpi < 97 ? 96 : dpi;
}

std::pair<std::int32_t, std::int32_t> outer_window_size(std::int32_t width, std::int32_t height,
                                                        std::uint32_t style, std::uint32_t dpi) {
  window::Rect r{0, 0, width, height};
  (void)window::adjust_window_rect_for_dpi(r, style, dpi);  // unadjusted when it fails
  return {r.width(), r.height()};
}

std::expected<void, std::string> set_window_size(window::Handle window, std::int32_t width,
                                                 std::int32_t height) {
  return window::set_window_pos(window, nullptr, 0, 0, width, height, size_only_flags);
}

void resize_window_to_view(std::uint32_t style, std::uint32_t dpi, window::Handle window,
                           const ViewRect& rect) {
  const auto [w, h] = outer_window_size(rect.right - rect.left, rect.bottom - rect.top, style, dpi);
  (void)set_window_size(window, w, h);
}

void resize_view(const PlugFrame& frame, IPlugView* view, const ViewRect& rect) {
  window::Handle window = frame.window();
  if (!window) return;
  EditorWindowState* state = state_of(window);
  // A request made while the host itself sizes the window (during the opening) leaves the mark
  // as it found it.
  const bool was_in_resize = state && state->in_resize;
  if (state) state->in_resize = true;
  resize_window_to_view(frame.style(), editor_dpi(window), window, rect);
  if (view) {
    ViewRect size = rect;
    view_call(nullptr, [&] { view->onSize(&size); });
  }
  if (state) state->in_resize = was_in_resize;
}

void bring_to_front(window::Handle window) {
  if (window::is_iconic(window)) window::show_window(window, window::sw_restore);
  constexpr std::uint32_t flags = window::swp_showwindow | window::swp_nomove | window::swp_nosize;
  (void)window::set_window_pos(window, window::hwnd_topmost, 0, 0, 0, 0, flags);
  (void)window::set_window_pos(window, window::hwnd_notopmost, 0, 0, 0, 0, flags);
  window::set_foreground_window(window);
}

void register_editor_class() {
  (void)window::set_process_dpi_awareness_per_monitor_v2();  // fails when already set
  (void)window::register_class(editor_class_name, editor_class_style, &editor_wnd_proc);
}

void register_editor_class_once() {
  static std::once_flag once;
  std::call_once(once, register_editor_class);
}

std::intptr_t editor_wnd_proc(window::Handle window, std::uint32_t message, std::uintptr_t wparam,
                              std::intptr_t lparam) noexcept {
  EditorWindowState* state = state_of(window);
  if (state) {
    switch (message) {
      case window::wm_size:
        return on_size(window, *state, wparam, lparam);
      case window::wm_close:
        state->closed = true;
        window::show_window(window, window::sw_hide);
        return 0;
      case window::wm_dpichanged:
        return on_dpi_changed(window, *state, wparam, lparam);
      default:
        break;
    }
  }
  return window::def_window_proc(window, message, wparam, lparam);
}

// ---- EditorWindow ---------------------------------------------------------------------------

namespace {

// Why a view that does not take this layer's windows gets no editor. Where "HWND" windows mean
// there is no X display, the user is told what is missing, not the name of a Windows handle.
std::string platform_refusal(std::string_view platform) {
  if (hwnd_means_no_display && platform == "HWND") return std::string(no_display_text);
  return fmt::format("editor does not support {}", platform);
}

// Controller, view, platform type: the controller's view, when it takes a handle of the kind
// `platform` names.
std::expected<ComPtr<IPlugView>, RackError> open_view(const std::shared_ptr<InstanceCore>& core,
                                                      const std::string& platform) {
  if (!core || !core->controller)
    return std::unexpected(RackError::unsupported("no edit controller"));
  PluginFault* fault = core->fault.get();
  auto view = ComPtr<IPlugView>::adopt(view_call(fault, static_cast<IPlugView*>(nullptr), [&] {
    return core->controller->createView("editor");
  }));
  if (fault->first() == PluginCall::editor)
    return std::unexpected(RackError::plugin("the editor threw an exception"));
  if (!view) return std::unexpected(RackError::unsupported("plugin has no editor"));
  // A view gets only a handle of the kind it says it takes: anything else would be taken for a
  // window of its own kind.
  if (view_call(fault, kInternalError,
                [&] { return view->isPlatformTypeSupported(platform.c_str()); }) != kResultOk)
    return std::unexpected(RackError::unsupported(platform_refusal(platform)));
  return view;
}

// The view of a window of this layer, asked for only once an editor can be made on the display: a
// plug-in's first editor call may open a connection to it of its own and use it unchecked. A VST2
// effect's view is the adapter's own object, whose making calls nothing in the effect: it is
// asked for first, so that an effect without an editor is told so whatever the display.
std::expected<ComPtr<IPlugView>, RackError> editor_view(const std::shared_ptr<InstanceCore>& core,
                                                        const std::string& platform) {
  const bool adapted = core && core->module && core->module->adapts_vst2();
  std::expected<ComPtr<IPlugView>, RackError> view;
  if (adapted && !(view = open_view(core, platform))) return view;
  if (auto usable = window::check_editor_display(); !usable)
    return std::unexpected(RackError::plugin(fmt::format("CreateWindow: {}", usable.error())));
  return adapted ? std::move(view) : open_view(core, platform);
}

// The frame handed to the view: it resizes the editor's window, and its run loop's registrations
// belong to the plug-in's library.
ComPtr<PlugFrame> make_frame(window::Handle handle, std::uint32_t style, const InstanceCore& core) {
  auto frame = ComPtr<PlugFrame>::adopt(PlugFrame::make());
  PlugFrame* frame_ptr = frame.get();  // the frame outlives its own callback
  frame->set_window(handle, style, FrameWindow{[frame_ptr](IPlugView* v, const ViewRect& r) {
                      resize_view(*frame_ptr, v, r);
                    }});
  frame->set_library(core.module ? core.module->library_handle() : nullptr);
  return frame;
}

// The per-window record, kept as the window's user data.
std::unique_ptr<EditorWindowState> keep_state(window::Handle handle, const ComPtr<IPlugView>& view,
                                              std::uint32_t style, bool resizable) {
  auto state = std::make_unique<EditorWindowState>();
  state->view = view;
  state->style = style;
  state->resizable = resizable;
  window::set_user_data(handle, reinterpret_cast<std::intptr_t>(state.get()));
  return state;
}

// The size the view asks for before it is attached. A view that does not write it gets 640 by
// 400, and nor is a window made of a size no window can have (a view that failed and wrote
// nonsense).
ViewRect first_size(IPlugView* view, PluginFault* fault) {
  ViewRect rect = default_view_rect;
  view_call(fault, [&] { view->getSize(&rect); });
  return window_can_have(rect) ? rect : default_view_rect;
}

}  // namespace

std::expected<EditorWindow, RackError> EditorWindow::open(const PluginInstance& instance,
                                                          std::string_view rack_name) {
  // The platform type first: asking it looks again for a display that was missing.
  const std::string platform(window::platform_type());
  // 1–3. Controller, view, platform type, once a window can be made on the display.
  const std::shared_ptr<InstanceCore>& core = instance.core();
  auto opened = editor_view(core, platform);
  if (!opened) return std::unexpected(std::move(opened.error()));
  ComPtr<IPlugView> view = std::move(*opened);
  PluginFault* fault = core->fault.get();

  // 4–5, 7. Class, style, title.
  register_editor_class_once();
  const bool resizable =
      view_call(fault, kInternalError, [&] { return view->canResize(); }) == kResultTrue;
  const std::uint32_t style = resizable ? resizable_editor_style : fixed_editor_style;
  const std::u16string title =
      base::utf8_to_utf16_lossy(editor_title(instance.class_info().name, rack_name));

  // 8. The window, before the view is asked its size: a plug-in's editor may set itself up there
  // (some connect to the display), and then has a window of its host's that exists.
  auto created = window::create_window_ex(editor_class_name, title, style, window::cw_usedefault,
                                          window::cw_usedefault, 640, 400);
  if (!created)
    return std::unexpected(RackError::plugin(fmt::format("CreateWindow: {}", created.error())));
  const window::Handle handle = *created;

  // 9–10. The state as the window's user data, and the frame.
  std::unique_ptr<EditorWindowState> state = keep_state(handle, view, style, resizable);
  ComPtr<PlugFrame> frame = make_frame(handle, style, *core);
  // What the plug-in's own display connections meet from here on is this editor's.
  const window::EditorScope scope(handle);

  // 6. The view's size.
  const ViewRect rect = first_size(view.get(), fault);

  // 11–13. Size at the window's DPI, frame, content scale.
  const std::uint32_t dpi = editor_dpi(handle);
  state->in_resize = true;
  resize_window_to_view(style, dpi, handle, rect);
  view_call(fault, [&] { view->setFrame(frame.get()); });
  view_call(fault, [&] { set_content_scale(view.get(), static_cast<float>(dpi) / 96.0f); });

  // 14. Attach.
  const tresult attached =
      view_call(fault, kInternalError, [&] { return view->attached(handle, platform.c_str()); });
  if (attached != kResultOk) {
    view_call(fault, [&] { view->setFrame(nullptr); });
    window::set_user_data(handle, 0);
    window::destroy_window(handle);
    state.reset();
    frame->set_window(nullptr, 0, {});
    return std::unexpected(RackError::plugin(fmt::format("editor attach failed ({})", attached)));
  }

  // 15–16. The view's size now, then show. A size no window can have (a view without its layout
  // answers 0 by 0) leaves the window as it was sized before; the view can still ask for its
  // size through the frame.
  ViewRect attached_rect = rect;
  if (view_call(fault, kInternalError, [&] { return view->getSize(&attached_rect); }) ==
          kResultOk &&
      window_can_have(attached_rect))
    resize_window_to_view(style, dpi, handle, attached_rect);
  state->in_resize = false;
  window::show_window(handle, window::sw_show);
  bring_to_front(handle);

  // 17.
  EditorWindow editor;
  editor.class_name_ = instance.class_info().name;
  editor.frame_ = std::move(frame);
  editor.core_ = core;
  editor.window_ = handle;
  editor.state_ = std::move(state);
  return editor;
}

EditorWindow::EditorWindow(EditorWindow&& other) noexcept
    : class_name_(std::move(other.class_name_)),
      frame_(std::move(other.frame_)),
      core_(std::move(other.core_)),
      window_(std::exchange(other.window_, nullptr)),
      state_(std::move(other.state_)) {}

EditorWindow& EditorWindow::operator=(EditorWindow&& other) noexcept {
  if (this != &other) {
    release();
    class_name_ = std::move(other.class_name_);
    frame_ = std::move(other.frame_);
    core_ = std::move(other.core_);
    window_ = std::exchange(other.window_, nullptr);
    state_ = std::move(other.state_);
  }
  return *this;
}

EditorWindow::~EditorWindow() {
  release();
}

void EditorWindow::release() {
  close();
  frame_.reset();
  core_.reset();
  class_name_.clear();
}

void EditorWindow::close() {
  if (!window_ || !state_) return;
  if (IPlugView* view = state_->view.get()) {
    PluginFault* fault = core_ ? core_->fault.get() : nullptr;
    const window::EditorScope scope(window_);
    view_call(fault, [&] { view->removed(); });
    view_call(fault, [&] { view->setFrame(nullptr); });
  }
  window::set_user_data(window_, 0);
  window::destroy_window(window_);
  window_ = nullptr;
  state_->view.reset();
  state_.reset();
  // A plug-in that kept the frame can no longer resize a window that is gone.
  if (frame_) frame_->set_window(nullptr, 0, {});
}

}  // namespace quorvel::rack
