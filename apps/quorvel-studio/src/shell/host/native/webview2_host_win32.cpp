// The Windows host: one frameless Win32 window per context window, each holding a WebView2
// controller that shows the embedded page under our own scheme; the notification-area icon with
// its menu; the system's message and file dialogs. The runtime's loader is found at run time,
// beside the program only.
#include "quorvel/studio/shell/webview2_host.hpp"

#include "quorvel/base/fatal.hpp"
#include "quorvel/base/files.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/base/json_writer.hpp"
#include "quorvel/base/log.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/crypto/random.hpp"
#include "quorvel/studio/shell/frame.hpp"
#include "shell/host/loop_exit.hpp"
#include "webview2_com.hpp"

#include <dwmapi.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <shobjidl.h>

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

namespace quorvel::studio::shell {
namespace {

using wv2::co_copy;
using wv2::Com;
using wv2::Object;

// Log target shared by the refusal warnings and the asset errors below.
constexpr std::string_view log_target = "quorvel_studio::shell";
// Private message numbers for the hidden window start at WM_APP, clear of the system's own.
// message_proc tells tray input from queued tasks by these two values.
constexpr UINT tray_message = WM_APP + 1;
constexpr UINT task_message = WM_APP + 2;
// The notification area hands this id back in wParam with each tray message, and message_proc
// checks it before it treats lParam as mouse input.
constexpr UINT tray_icon_id = 1;
constexpr int resize_border = 5;  // logical pixels of the edge that resizes the frameless window
constexpr wchar_t window_class[] = L"QuorvelStudioWindow";
constexpr wchar_t message_class[] = L"QuorvelStudioMessages";

// A null pointer gives an empty string, so a getter that failed and left its out pointer null can
// be passed straight in.
std::string narrow(const wchar_t* s) {
  return s == nullptr ? std::string() : base::wide_to_utf8_lossy(s);
}

// Takes a text the web view allocated with CoTaskMemAlloc.
std::string take(LPWSTR s) {
  // The text is copied before the memory goes back to COM. Null is fine here: narrow gives an
  // empty string and CoTaskMemFree ignores it. The pointer must not be used after this call.
  std::string out = narrow(s);
  CoTaskMemFree(s);
  return out;
}

// The page's token: 32 hexadecimal digits from the system's random source. Without one the
// page's calls could not be told from another's, so the program does not go on.
std::string page_token() {
  auto token = crypto::random_hex_token(16);
  if (!token) base::fatal("no random source for the page token");
  return std::move(*token);
}

// A completion or event handler whose Invoke runs a function.
template <class I, class... A>
class Callback final : public Object<Callback<I, A...>, I> {
 public:
  // Whatever the function captures lives as long as the web view keeps a reference to this
  // handler, which can be long after the registering call has returned.
  explicit Callback(std::function<HRESULT(A...)> f) : f_(std::move(f)) {}
  HRESULT STDMETHODCALLTYPE Invoke(A... a) override { return f_(a...); }

 private:
  std::function<HRESULT(A...)> f_;
};

// type_identity_t keeps the argument types from being deduced out of the function. Callers
// therefore spell out the interface and its argument types, and a plain lambda converts to the
// matching std::function.
template <class I, class... A>
Com<I> callback(std::type_identity_t<std::function<HRESULT(A...)>> f) {
  return Com<I>(new Callback<I, A...>(std::move(f)));
}

// Our own scheme, registered with the environment: secure, with a host part, reachable only from
// pages of our own origin.
class SchemeRegistration final
    : public Object<SchemeRegistration, wv2::ICoreWebView2CustomSchemeRegistration> {
 public:
  // The caller frees the returned name with CoTaskMemFree, so it has to be a COM allocation and
  // not a pointer into our own string.
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override {
    *name = co_copy(base::utf8_to_wide_lossy(own_scheme));
    return *name ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* v) override {
    *v = TRUE;
    return S_OK;
  }
  // The setters of this object accept a value and drop it: the getters answer with fixed values,
  // so a write changes nothing.
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return S_OK; }
  // Both the array and the string in it become the caller's to free, hence the separate COM
  // allocations. One origin is listed, our own.
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    *origins = static_cast<LPWSTR*>(CoTaskMemAlloc(sizeof(LPWSTR)));
    if (*origins == nullptr) return E_OUTOFMEMORY;
    (*origins)[0] = co_copy(base::utf8_to_wide_lossy(own_origin));
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* v) override {
    *v = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return S_OK; }
};

// The environment's options: the defaults, plus our scheme.
class EnvironmentOptions final
    : public Object<EnvironmentOptions, wv2::ICoreWebView2EnvironmentOptions,
                    wv2::ICoreWebView2EnvironmentOptions4> {
 public:
  // A page that no one sees keeps its timers' cadence: its checks (keep running, a lost device)
  // run on them, and the browser would otherwise slow a hidden page's timers to one a second,
  // later to one a minute.
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* v) override {
    return text(v, L"--disable-background-timer-throttling --disable-renderer-backgrounding");
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* v) override { return text(v, L""); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* v) override {
    return text(v, L"86.0.616.0");
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* v) override {
    *v = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
    return S_OK;
  }
  // The array comes from the COM allocator and the caller takes it over, together with the
  // reference that the new registration object starts with. Nothing here keeps a pointer to
  // either.
  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
      UINT32* count, wv2::ICoreWebView2CustomSchemeRegistration*** out) override {
    *out = static_cast<wv2::ICoreWebView2CustomSchemeRegistration**>(CoTaskMemAlloc(sizeof(void*)));
    if (*out == nullptr) return E_OUTOFMEMORY;
    (*out)[0] = new SchemeRegistration();
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  SetCustomSchemeRegistrations(UINT32, wv2::ICoreWebView2CustomSchemeRegistration**) override {
    return S_OK;
  }

 private:
  // Shared by the text getters: a fresh COM copy per call, because the caller frees what it
  // receives.
  static HRESULT text(LPWSTR* v, const wchar_t* s) {
    *v = co_copy(s);
    return *v ? S_OK : E_OUTOFMEMORY;
  }
};

// The cast to unsigned matters because failure codes are negative as signed numbers. E_FAIL prints
// as 0x80004005, not with a minus sign.
std::string hresult_text(HRESULT hr) {
  return fmt::format("0x{:08x}", static_cast<std::uint32_t>(hr));
}

// Without a window the system's DPI stands in. A result of 0 means the call failed, and 96, the
// value for 100 % scaling, keeps the MulDiv scaling from collapsing sizes to nothing.
UINT dpi_of(HWND hwnd) {
  const UINT dpi = hwnd ? GetDpiForWindow(hwnd) : GetDpiForSystem();
  return dpi == 0 ? 96 : dpi;
}

}  // namespace

// An empty path means the program's own location is unknown. load_webview2_loader treats that as a
// missing loader.
std::filesystem::path program_folder() {
  auto program = base::os::executable_path();
  return program ? program->parent_path() : std::filesystem::path();
}

// Checks the file, loads it, then looks up its one export. The failures share the same leading
// text, with a suffix that says which step went wrong.
std::expected<WebView2Loader, std::string> load_webview2_loader(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / wv2::loader_file_name;
  std::error_code ec;
  // The test for an empty folder comes first: joined to an empty path, the bare file name would be
  // looked up in the current folder.
  if (dir.empty() || !std::filesystem::is_regular_file(file, ec))
    return std::unexpected(std::string(webview2_loader_missing_text));
  // Only this one file: the loader's own dependencies come from its folder and the system's,
  // never from the current folder or PATH.
  HMODULE module = LoadLibraryExW(file.c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr)
    return std::unexpected(std::string(webview2_loader_missing_text) + " (it could not be loaded)");
  // On success the module stays loaded, because the function pointer kept in the result points
  // into it. It is freed just when the export is absent.
  auto* proc = GetProcAddress(module, wv2::create_environment_export);
  if (proc == nullptr) {
    FreeLibrary(module);
    return std::unexpected(std::string(webview2_loader_missing_text) +
                           " (it has no CreateCoreWebView2EnvironmentWithOptions)");
  }
  WebView2Loader loader;
  loader.module = reinterpret_cast<std::uintptr_t>(module);
  loader.create_environment = reinterpret_cast<void*>(proc);
  return loader;
}

std::string webview2_failure_text(std::int32_t hr) {
  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND): the loader found no installed runtime.
  if (static_cast<std::uint32_t>(hr) == 0x80070002u)
    return std::string(webview2_runtime_missing_text);
  return "cannot open the window: the web view could not be created (" + hresult_text(hr) + ")";
}

class WinWindow;

// State shared by the host, its windows and the two window procedures. Apart from the task queue,
// which has a mutex, it has no lock and belongs to the thread that runs the message loop.
struct WebView2Host::Impl {
  NativeHostOptions options;
  WebView2Loader loader;
  // Borrowed from the caller of start, like the sink below, so both must outlive their use here.
  // The sink is cleared in teardown, and code that reports to it tests for null first.
  const AppContext* context = nullptr;
  HostSink* sink = nullptr;
  // Made once per host and shared by its windows: it is written into the bridge script and
  // compared with the token of incoming page messages.
  std::string token = page_token();
  // Owns the windows by label. A window that was destroyed on its own stays in the map, with a
  // null handle, until teardown.
  std::map<std::string, std::unique_ptr<WinWindow>, std::less<>> windows;
  // The hidden window that receives tray input and task wake-ups. It outlives teardown and goes
  // with the host.
  HWND messages = nullptr;
  // Empty until the runtime reports the environment, some time after start has returned. serve
  // needs it to build responses.
  Com<wv2::ICoreWebView2Environment> environment;
  bool com_started = false;
  LoopExit exit;
  // Guards the queue below, which post may fill from another thread.
  std::mutex tasks_mutex;
  std::deque<std::function<void()>> tasks;
  // Tray
  bool tray_added = false;
  NOTIFYICONDATAW tray{};
  HICON tray_icon = nullptr;
  HMENU tray_menu = nullptr;
  // Menu item ids in menu order. The command number of an item is its index here plus one.
  std::vector<std::string> tray_ids;
  bool menu_on_left_click = true;

  void run_tasks();
  void on_tray(LPARAM what);
  void show_tray_menu();
  void serve(wv2::ICoreWebView2WebResourceRequestedEventArgs* args);
  static LRESULT CALLBACK message_proc(HWND, UINT, WPARAM, LPARAM);
};

// One Win32 window and the web view inside it. The handle exists from the constructor on, while
// controller and view arrive later through callbacks, so methods check for whichever of these they
// need. Once the handle is gone the state queries return nullopt and the commands return false.
class WinWindow final : public HostWindow {
 public:
  // Sizes in the configuration are logical pixels and are scaled by the system DPI: a width of
  // 1000 at 144 DPI gives MulDiv(1000, 144, 96) = 1500. On failure the handle stays null, which
  // created() tells the caller.
  WinWindow(WebView2Host::Impl& host, const WindowConfig& config) : host_(host), config_(config) {
    const UINT dpi = GetDpiForSystem() == 0 ? 96 : GetDpiForSystem();
    DWORD style = WS_OVERLAPPEDWINDOW;
    if (!config.resizable) style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    // The last argument carries this object to window_proc, which stores it with the window. Since
    // hwnd_ is assigned after the call returns, messages sent during creation do not reach
    // handle().
    hwnd_ = CreateWindowExW(0, window_class, base::utf8_to_wide_lossy(config.title).c_str(), style, CW_USEDEFAULT,
                            CW_USEDEFAULT, MulDiv(config.width, static_cast<int>(dpi), 96),
                            MulDiv(config.height, static_cast<int>(dpi), 96), nullptr, nullptr,
                            GetModuleHandleW(nullptr), this);
    if (hwnd_ == nullptr) return;
    if (!config.decorations) {
      // The page draws the title bar; a one-pixel glass edge keeps the system's shadow.
      MARGINS m{0, 0, 1, 0};
      DwmExtendFrameIntoClientArea(hwnd_, &m);
      // Position and size stay as they are; SWP_FRAMECHANGED makes the system send WM_NCCALCSIZE
      // again. The one sent during creation got default handling, so without this the window would
      // keep its standard frame until some later change.
      SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0,
                   SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    // Shown last, after the frame has been recalculated, so the standard title bar does not flash
    // up first.
    if (config.visible) show();
  }
  ~WinWindow() override { destroy(); }

  bool created() const { return hwnd_ != nullptr; }
  HWND hwnd() const { return hwnd_; }
  const WindowConfig& config() const { return config_; }

  std::optional<bool> is_minimized() override {
    if (!alive()) return std::nullopt;
    return IsIconic(hwnd_) != FALSE;
  }
  std::optional<bool> is_maximized() override {
    if (!alive()) return std::nullopt;
    return IsZoomed(hwnd_) != FALSE;
  }
  std::optional<bool> is_visible() override {
    if (!alive()) return std::nullopt;
    return IsWindowVisible(hwnd_) != FALSE;
  }
  // ShowWindow returns whether the window was visible before, not whether the call worked. The
  // comma expression drops that and reports true for a live window.
  bool show() override { return alive() && (ShowWindow(hwnd_, SW_SHOW), true); }
  bool hide() override { return alive() && (ShowWindow(hwnd_, SW_HIDE), true); }
  bool minimize() override { return alive() && (ShowWindow(hwnd_, SW_MINIMIZE), true); }
  // SW_RESTORE on a maximised window would also undo the maximising, so it is sent just when the
  // window really is minimised. A window that is not minimised counts as success.
  bool unminimize() override {
    return alive() && (IsIconic(hwnd_) ? (ShowWindow(hwnd_, SW_RESTORE), true) : true);
  }
  bool maximize() override { return alive() && (ShowWindow(hwnd_, SW_MAXIMIZE), true); }
  bool unmaximize() override { return alive() && (ShowWindow(hwnd_, SW_RESTORE), true); }
  bool set_focus() override {
    if (!alive()) return false;
    SetForegroundWindow(hwnd_);
    SetFocus(hwnd_);
    // Focus on the outer window alone would not let the user type into the page; the controller
    // has to pass it on to the web content.
    if (controller_) controller_->MoveFocus(0);  // programmatic
    return true;
  }
  // A hidden window has nothing to drag and is refused. The press is posted, not sent, so this
  // returns before the system's modal move loop begins.
  bool start_dragging() override {
    if (!alive() || !IsWindowVisible(hwnd_)) return false;
    // The system's own move loop, as a press on a title bar would start it.
    ReleaseCapture();
    POINT p{};
    GetCursorPos(&p);
    PostMessageW(hwnd_, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(p.x, p.y));
    return true;
  }
  bool set_zoom(double factor) override {
    if (!controller_) return false;
    return SUCCEEDED(controller_->put_ZoomFactor(factor));
  }
  // Returns false if the window was already gone, so a second call, such as the one from the
  // destructor, does nothing.
  bool destroy() override {
    if (!alive()) return false;
    close_web_view();
    HWND h = hwnd_;
    // Cleared before DestroyWindow because that call sends messages synchronously. With the handle
    // null, window_proc gives them default handling, and no focus or size event reaches the sink
    // from a dying window.
    hwnd_ = nullptr;
    DestroyWindow(h);
    return true;
  }
  std::optional<std::uintptr_t> native_handle() override {
    if (!alive()) return std::nullopt;
    return reinterpret_cast<std::uintptr_t>(hwnd_);
  }
  // Runs a script in the page and hands back its result as JSON text, or an error. Without a view
  // done is called at once; otherwise it runs later, from the completion handler on the message
  // loop.
  void evaluate(std::string script,
                std::function<void(std::expected<std::string, std::string>)> done) override {
    if (!view_) return done(std::unexpected(std::string("the page is not ready")));
    using Done = std::function<void(std::expected<std::string, std::string>)>;
    // The completion handler and the immediate failure path below both need the one callback, so
    // they share it.
    auto shared = std::make_shared<Done>(std::move(done));
    auto handler = callback<wv2::ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>(
        [shared](HRESULT hr, LPCWSTR json) -> HRESULT {
          if (FAILED(hr))
            (*shared)(std::unexpected("script failed (" + hresult_text(hr) + ")"));
          else
            (*shared)(narrow(json));
          return S_OK;
        });
    if (FAILED(view_->ExecuteScript(base::utf8_to_wide_lossy(script).c_str(), handler.get())))
      (*shared)(std::unexpected(std::string("script failed")));
  }

  // The environment is there: make this window's web view.
  void create_web_view(wv2::ICoreWebView2Environment* env) {
    if (!alive()) return;
    auto handler = callback<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                            wv2::ICoreWebView2Controller*>(
        [this](HRESULT hr, wv2::ICoreWebView2Controller* c) -> HRESULT {
          if (FAILED(hr) || c == nullptr)
            base::fatal(webview2_failure_text(FAILED(hr) ? hr : E_FAIL));
          // The controller is lent for the length of the callback. The added reference is the one
          // that Com then owns and releases.
          c->AddRef();
          on_controller(Com<wv2::ICoreWebView2Controller>(c));
          return S_OK;
        });
    const HRESULT hr = env->CreateCoreWebView2Controller(hwnd_, handler.get());
    if (FAILED(hr)) base::fatal(webview2_failure_text(hr));
  }

  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);

 private:
  // IsWindow catches a handle whose window was destroyed by something other than destroy().
  bool alive() const { return hwnd_ != nullptr && IsWindow(hwnd_); }

  // Close shuts the browser side down, which dropping the references alone would not do reliably.
  // With no controller this has no effect, so it may run more than once.
  void close_web_view() {
    if (controller_) controller_->Close();
    view_ = Com<wv2::ICoreWebView2>();
    controller_ = Com<wv2::ICoreWebView2Controller>();
  }

  // Events go out under the window's label. They are dropped before the sink is set, after
  // teardown, and once the handle is cleared.
  void report(WindowEventKind kind) {
    if (host_.sink == nullptr || hwnd_ == nullptr) return;
    WindowEvent ev{kind};
    host_.sink->on_window_event(config_.label, ev);
  }

  // The web view fills the window but leaves the resize edges to the window itself.
  void fit_web_view() {
    if (!controller_ || !alive()) return;
    RECT r{};
    GetClientRect(hwnd_, &r);
    // The web view would take the mouse input over the edges, so a strip is left free on the left,
    // right and bottom. At 144 DPI the strip is MulDiv(5, 144, 96) = 8 pixels: a 1200 by 800
    // client area gives a view from x 8 to 1192 and down to 792. A maximised window has no resize
    // edges and is filled completely.
    if (config_.resizable && !IsZoomed(hwnd_)) {
      const int b = MulDiv(resize_border, static_cast<int>(dpi_of(hwnd_)), 96);
      r.left += b;
      // The lower limit keeps the rectangle from turning inside out when the client area is
      // narrower than two strips, as it is when minimised.
      r.right = std::max(r.left, r.right - b);
      r.bottom = std::max(r.top, r.bottom - b);
    }
    controller_->put_Bounds(r);
  }

  // The page learns that no one sees it (document.hidden) only from the controller: a hidden or
  // minimised window says so, and the page stops drawing what no one sees.
  void show_page(bool seen) {
    // Returning before page_seen_ is set matters when there is no controller: the state is not
    // recorded as delivered, and on_controller sends it later. Repeats of the same state are not
    // passed on.
    if (!controller_ || page_seen_ == seen) return;
    page_seen_ = seen;
    controller_->put_IsVisible(seen ? TRUE : FALSE);
  }

  // A maximised frameless window would overhang the screen by the frame it no longer draws, so
  // its client area is pulled in by that much.
  void pull_in_frame(NCCALCSIZE_PARAMS* p) {
    const UINT dpi = dpi_of(hwnd_);
    const int f =
        GetSystemMetricsForDpi(SM_CXFRAME, dpi) + GetSystemMetricsForDpi(SM_CXPADDEDBORDER, dpi);
    // The padded border has a single metric, used for both directions, so SM_CXPADDEDBORDER is
    // right for the height too.
    const int g =
        GetSystemMetricsForDpi(SM_CYFRAME, dpi) + GetSystemMetricsForDpi(SM_CXPADDEDBORDER, dpi);
    p->rgrc[0].left += f;
    p->rgrc[0].right -= f;
    p->rgrc[0].top += g;
    p->rgrc[0].bottom -= g;
  }

  // Which part of the frameless window's edge the screen point in lp is on.
  LRESULT frame_hit_test(LPARAM lp) {
    // The casts to short keep the sign. On a screen left of the main one x may be -100, which
    // LOWORD alone would read as 65436.
    POINT p{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
    RECT r{};
    GetWindowRect(hwnd_, &r);
    const int b = MulDiv(resize_border, static_cast<int>(dpi_of(hwnd_)), 96);
    return window_hit_test(p.x - r.left, p.y - r.top, r.right - r.left, r.bottom - r.top, b);
  }

  // Refits the view first, then updates what the page knows of its visibility. Other values of wp,
  // which concern other windows being maximised, leave the visibility as it was. A window can be
  // resized while hidden, hence the question to IsWindowVisible.
  void on_resized(WPARAM wp) {
    fit_web_view();
    if (wp == SIZE_MINIMIZED)
      show_page(false);
    else if (wp == SIZE_RESTORED || wp == SIZE_MAXIMIZED)
      show_page(IsWindowVisible(hwnd_) != 0);
    // Minimising is a resize too: the shell's hook sends the window to the tray on it.
    report(WindowEventKind::Resized);
  }

  // This colour shows until the web view has drawn, and afterwards in the strips that fit_web_view
  // leaves free. The brush is a GDI object made per call, so it must be deleted here or handles
  // would pile up.
  void paint_background(HDC dc) {
    RECT r{};
    GetClientRect(hwnd_, &r);
    HBRUSH brush =
        CreateSolidBrush(RGB(config_.background.r, config_.background.g, config_.background.b));
    FillRect(dc, &r, brush);
    DeleteObject(brush);
  }

  // Finishes the window's web view. Settings and event handlers have to be in place before the
  // first navigation, so loading the page comes last.
  void on_controller(Com<wv2::ICoreWebView2Controller> controller) {
    // The window may have been destroyed while the controller was being made. The controller is
    // then closed at once, since close_web_view had none to close.
    if (!alive()) {
      controller->Close();
      return;
    }
    controller_ = std::move(controller);
    fit_web_view();
    // Size and show messages that came before the controller had no effect on it, so bounds and
    // visibility are brought up to date here.
    show_page(IsWindowVisible(hwnd_) && !IsIconic(hwnd_));
    Com<wv2::ICoreWebView2> view;
    if (FAILED(controller_->get_CoreWebView2(view.put())) || !view)
      base::fatal(webview2_failure_text(E_NOINTERFACE));
    view_ = view;
    configure_settings();
    wv2::EventRegistrationToken token{};
    keep_navigation_home(token);
    refuse_new_windows(token);
    deny_permissions(token);
    answer_page_requests(token);
    load_page_after_bridge();
  }

  // Navigation stays on our own origin, in the top frame and in every sub-frame.
  void keep_navigation_home(wv2::EventRegistrationToken& token) {
    auto navigation = callback<wv2::ICoreWebView2NavigationStartingEventHandler,
                               wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventArgs*>(
        [](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
          LPWSTR uri = nullptr;
          args->get_Uri(&uri);
          const std::string u = take(uri);
          if (!is_own_origin(u)) {
            base::log::warn(log_target, "navigation to {} refused", u.empty() ? "(none)" : u);
            args->put_Cancel(TRUE);
          }
          return S_OK;
        });
    view_->add_NavigationStarting(navigation.get(), &token);
    view_->add_FrameNavigationStarting(navigation.get(), &token);
  }

  // New windows are never opened: handled, with no window given.
  void refuse_new_windows(wv2::EventRegistrationToken& token) {
    view_->add_NewWindowRequested(
        callback<wv2::ICoreWebView2NewWindowRequestedEventHandler, wv2::ICoreWebView2*,
                 wv2::ICoreWebView2NewWindowRequestedEventArgs*>(
            [](wv2::ICoreWebView2*, wv2::ICoreWebView2NewWindowRequestedEventArgs* args) {
              LPWSTR uri = nullptr;
              args->get_Uri(&uri);
              base::log::warn(log_target, "new window for {} refused", take(uri));
              args->put_Handled(TRUE);
              return S_OK;
            })
            .get(),
        &token);
  }

  // The page asks for no permission; every request is denied.
  void deny_permissions(wv2::EventRegistrationToken& token) {
    view_->add_PermissionRequested(
        callback<wv2::ICoreWebView2PermissionRequestedEventHandler, wv2::ICoreWebView2*,
                 wv2::ICoreWebView2PermissionRequestedEventArgs*>(
            [](wv2::ICoreWebView2*, wv2::ICoreWebView2PermissionRequestedEventArgs* args) {
              args->put_State(wv2::permission_state_deny);
              return S_OK;
            })
            .get(),
        &token);
  }

  // Requests for our own origin are answered by the host; the page's messages are its commands.
  void answer_page_requests(wv2::EventRegistrationToken& token) {
    view_->add_WebResourceRequested(
        callback<wv2::ICoreWebView2WebResourceRequestedEventHandler, wv2::ICoreWebView2*,
                 wv2::ICoreWebView2WebResourceRequestedEventArgs*>(
            [this](wv2::ICoreWebView2*, wv2::ICoreWebView2WebResourceRequestedEventArgs* args) {
              host_.serve(args);
              return S_OK;
            })
            .get(),
        &token);
    // The event is raised just for addresses that match a filter, so without this line the handler
    // above would not run. The pattern covers every path below our origin, for all kinds of
    // resource.
    view_->AddWebResourceRequestedFilter(base::utf8_to_wide_lossy(std::string(own_origin) + "/*").c_str(),
                                         wv2::resource_context_all);
    view_->add_WebMessageReceived(
        callback<wv2::ICoreWebView2WebMessageReceivedEventHandler, wv2::ICoreWebView2*,
                 wv2::ICoreWebView2WebMessageReceivedEventArgs*>(
            [this](wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
              on_message(args);
              return S_OK;
            })
            .get(),
        &token);
  }

  // The bridge first; the page is loaded only once the web view has taken it, so that it runs
  // before any script of the page.
  void load_page_after_bridge() {
    const std::string bridge =
        page_bridge_script(host_.token, true, own_origin, BridgeTransport::WebView2);
    // Registering the script is asynchronous, so the navigation sits in its completion handler.
    // The window may have closed by then, which is why view_ is tested again.
    auto added = callback<wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                          HRESULT, LPCWSTR>([this](HRESULT hr, LPCWSTR) -> HRESULT {
      if (FAILED(hr)) base::fatal(webview2_failure_text(hr));
      if (view_) view_->Navigate(base::utf8_to_wide_lossy(std::string(own_origin) + "/" + config_.url).c_str());
      return S_OK;
    });
    const HRESULT hr =
        view_->AddScriptToExecuteOnDocumentCreated(base::utf8_to_wide_lossy(bridge).c_str(), added.get());
    if (FAILED(hr)) base::fatal(webview2_failure_text(hr));
  }

  // Settings are applied before the page is loaded, because the web view takes most of them up at
  // the next navigation.
  void configure_settings() {
    Com<wv2::ICoreWebView2Settings> s;
    if (FAILED(view_->get_Settings(s.put())) || !s) return;
    // Nothing of the browser's own furniture: no developer tools, no context menu, no status
    // bar, no built-in script dialogs (alert and confirm go to our dialogs), no zoom keys (the
    // page sets its own zoom), no host objects.
    s->put_AreDevToolsEnabled(FALSE);
    s->put_AreDefaultContextMenusEnabled(FALSE);
    s->put_IsStatusBarEnabled(FALSE);
    s->put_AreDefaultScriptDialogsEnabled(FALSE);
    s->put_IsZoomControlEnabled(config_.zoom_hotkeys ? TRUE : FALSE);
    s->put_AreHostObjectsAllowed(FALSE);
    // Web messages carry the page's calls to on_message, and the bridge is itself a script. With
    // either of these two switched off the page could not reach the host.
    s->put_IsWebMessageEnabled(TRUE);
    s->put_IsScriptEnabled(TRUE);
    // Nothing typed into the page is remembered by the web view.
    if (auto s4 = s.as<wv2::ICoreWebView2Settings4>()) {
      s4->put_IsPasswordAutosaveEnabled(FALSE);
      s4->put_IsGeneralAutofillEnabled(FALSE);
    }
  }

  // Turns a page message into a request for the sink and gives it a way to answer. The source
  // address comes from the web view, not from the message body, so the page cannot choose it.
  void on_message(wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR source = nullptr, json = nullptr;
    args->get_Source(&source);
    args->get_WebMessageAsJson(&json);
    InvokeRequest req;
    req.caller.window_label = config_.label;
    req.caller.url = take(source);
    auto message = read_page_message(take(json));
    // Without a call number the page could not match an answer to its call, so such a message is
    // dropped along with unreadable ones.
    if (!message || !message->call) return;  // nothing to answer
    const double call_id = *message->call;
    req.cmd = std::move(message->cmd);
    // The token lives only in the injected script of the top frame of our own page.
    req.caller.token_ok = message->token == host_.token;
    req.caller.main_frame = req.caller.token_ok;
    req.args_json = std::move(message->args_json);
    req.bytes = std::move(message->bytes);
    // The responder holds its own reference to the view, so an answer that comes after this window
    // let go of its view still has a valid object to call.
    Com<wv2::ICoreWebView2> view = view_;
    // Copies of the responder share this flag, so the first answer through whichever copy is sent
    // and later ones are ignored. The flag has no lock and web view objects belong to their own
    // thread, so answers must be given on the loop's thread; post brings work there.
    auto answered = std::make_shared<bool>(false);
    Responder respond = [view, call_id, answered](InvokeResult result) {
      if (*answered) return;
      *answered = true;
      std::string m = fmt::format("{{\"call\":{},", call_id);
      if (result) {
        // The value goes in as it is and must already be JSON text; an empty one becomes null, so
        // the message ends in "ok":true,"value":null}. An error is plain text and is escaped
        // below.
        m += "\"ok\":true,\"value\":" + (result->empty() ? std::string("null") : *result) + "}";
      } else {
        m += "\"ok\":false,\"error\":";
        base::json::append_escaped(m, result.error());
        m += "}";
      }
      view->PostWebMessageAsJson(base::utf8_to_wide_lossy(m).c_str());
    };
    // The sink can be null after teardown. Answering with an error keeps the page's call from
    // waiting for ever.
    if (host_.sink == nullptr)
      return respond(std::unexpected(std::string("the shell is not ready")));
    host_.sink->on_invoke(std::move(req), std::move(respond));
  }

  WebView2Host::Impl& host_;
  WindowConfig config_;
  // Null before creation, after a failed creation and after destruction. window_proc also compares
  // it with the incoming handle to decide whether this object handles a message.
  HWND hwnd_ = nullptr;
  Com<wv2::ICoreWebView2Controller> controller_;
  Com<wv2::ICoreWebView2> view_;
  // The visibility last sent to the controller. It starts empty, which equals neither true nor
  // false, so the first report goes through.
  std::optional<bool> page_seen_;
};

// Handles messages for a live window. Cases that return have dealt with the message completely;
// those that break still get the system's default handling.
LRESULT WinWindow::handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_NCCALCSIZE:
      // Returning 0 with the rectangle untouched makes the client area as large as the window,
      // which removes title bar and frame while the style bits, and with them snapping and
      // resizing, remain.
      if (wp == TRUE && !config_.decorations) {
        // The whole window is client area.
        if (IsZoomed(hwnd_)) pull_in_frame(reinterpret_cast<NCCALCSIZE_PARAMS*>(lp));
        return 0;
      }
      break;
    case WM_NCHITTEST: {
      if (config_.decorations) break;
      // No edge can be dragged in these states, so the whole surface counts as client area. Moving
      // the window goes through start_dragging instead.
      if (!config_.resizable || IsZoomed(hwnd_)) return HTCLIENT;
      return frame_hit_test(lp);
    }
    // The limits are logical pixels and are scaled by the window's current DPI: a minimum width of
    // 400 at 120 DPI becomes 500.
    case WM_GETMINMAXINFO: {
      auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
      const int dpi = static_cast<int>(dpi_of(hwnd_));
      mm->ptMinTrackSize.x = MulDiv(config_.min_width, dpi, 96);
      mm->ptMinTrackSize.y = MulDiv(config_.min_height, dpi, 96);
      return 0;
    }
    // lp holds the rectangle the system suggests for the new DPI. Taking it leads to WM_SIZE,
    // which recomputes the resize strips at the new scale.
    case WM_DPICHANGED: {
      const auto* r = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(hwnd_, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      on_resized(wp);
      return 0;
    case WM_SHOWWINDOW:
      // This message comes before the window's visible state changes, so wp is used;
      // IsWindowVisible would still give the old answer.
      show_page(wp != 0 && !IsIconic(hwnd_));
      break;
    case WM_MOVE:
      // The web view cannot see its parent move. Without this notice its own pop-ups, such as
      // drop-down lists, could open at the old place.
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      report(WindowEventKind::Moved);
      return 0;
    case WM_ACTIVATE:
      report(LOWORD(wp) == WA_INACTIVE ? WindowEventKind::Unfocused : WindowEventKind::Focused);
      break;
    case WM_CLOSE:
      // The shell decides: the hook may keep the window, else the shell destroys it.
      report(WindowEventKind::CloseRequested);
      // Returning here keeps the default handling from destroying the window at once.
      return 0;
    case WM_ERASEBKGND:
      paint_background(reinterpret_cast<HDC>(wp));
      // Nonzero says the background is done, so the system does not erase it again.
      return 1;
    // Reached when the window goes by another way than destroy(), which clears the handle
    // beforehand. The web view is closed and the handle forgotten, so later calls find the window
    // gone.
    case WM_NCDESTROY:
      close_web_view();
      hwnd_ = nullptr;
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd_, msg, wp, lp);
}

namespace {

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // The object pointer passed to CreateWindowExW is stored at the first chance. Messages that come
  // even earlier, such as WM_GETMINMAXINFO, find a null pointer below.
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* w = reinterpret_cast<WinWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Messages sent while CreateWindowExW runs (and after destroy) get the system's handling.
  if (w == nullptr || w->hwnd() != hwnd) return DefWindowProcW(hwnd, msg, wp, lp);
  return w->handle(msg, wp, lp);
}

}  // namespace

// Translates an edge into the system's hit code, on which Windows bases the resize cursor and the
// resizing itself. The point is relative to the window's top left corner, and the border is in the
// same physical pixels.
int window_hit_test(int x, int y, int width, int height, int border) {
  switch (frame_edge_at(x, y, width, height, border)) {
    case FrameEdge::NorthWest:
      return HTTOPLEFT;
    case FrameEdge::NorthEast:
      return HTTOPRIGHT;
    case FrameEdge::SouthWest:
      return HTBOTTOMLEFT;
    case FrameEdge::SouthEast:
      return HTBOTTOMRIGHT;
    case FrameEdge::North:
      return HTTOP;
    case FrameEdge::South:
      return HTBOTTOM;
    case FrameEdge::West:
      return HTLEFT;
    case FrameEdge::East:
      return HTRIGHT;
    case FrameEdge::None:
      break;
  }
  return HTCLIENT;
}

// Answers one request from the embedded assets: address to path, path to asset, asset to bytes. If
// a step yields nothing the reply is a 404. When the request itself cannot be read no response is
// set.
void WebView2Host::Impl::serve(wv2::ICoreWebView2WebResourceRequestedEventArgs* args) {
  Com<wv2::ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return;
  LPWSTR uri_w = nullptr;
  request->get_Uri(&uri_w);
  const std::string uri = take(uri_w);
  auto path = asset_path_of(uri);
  const Asset* asset = (path && context) ? context->assets.find(*path) : nullptr;
  auto bytes = asset ? served_bytes(*asset)
                     : std::expected<std::vector<std::uint8_t>, std::string>(
                           std::unexpected(std::string("not found")));
  Com<wv2::ICoreWebView2WebResourceResponse> response;
  if (!bytes) {
    // An unknown path is an ordinary 404 and is not logged. A known asset whose bytes cannot be
    // produced is an error, and the log says why.
    if (asset != nullptr) base::log::error(log_target, "{}", bytes.error());
    environment->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", response.put());
  } else {
    const std::string type(content_type_of(*path));
    std::string headers = "Content-Type: " + type;
    // The policy is sent with documents alone, and the comparison is exact: a content type for
    // pages with a charset added would leave the header out.
    if (type == "text/html")
      headers += "\r\nContent-Security-Policy: " + served_csp(*context, *path);
    // The stream makes its own copy of the bytes, so it stays valid after the local buffer is
    // gone.
    Com<IStream> stream(SHCreateMemStream(bytes->data(), static_cast<UINT>(bytes->size())));
    environment->CreateWebResourceResponse(stream.get(), 200, L"OK", base::utf8_to_wide_lossy(headers).c_str(),
                                           response.put());
  }
  if (response) args->put_Response(response.get());
}

// Runs tasks in the order they were posted until the queue is empty. A task posted by a running
// task is run in the same pass, so one that reposts itself every time would keep the loop from
// handling input.
void WebView2Host::Impl::run_tasks() {
  for (;;) {
    std::function<void()> task;
    {
      // The lock is released before the task runs. Held any longer, a task that calls post would
      // lock the same mutex twice.
      std::lock_guard lock(tasks_mutex);
      if (tasks.empty()) return;
      task = std::move(tasks.front());
      tasks.pop_front();
    }
    task();
  }
}

// The low word of lParam is the mouse message over the icon. Messages not listed are ignored. The
// sink hears of the event first, and the menu opens after that, on button release.
void WebView2Host::Impl::on_tray(LPARAM what) {
  if (sink == nullptr) return;
  TrayIconEvent ev;
  switch (LOWORD(what)) {
    case WM_LBUTTONDOWN:
      ev = {TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Down};
      break;
    case WM_LBUTTONUP:
      ev = {TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Up};
      break;
    case WM_RBUTTONDOWN:
      ev = {TrayIconEvent::Kind::Click, MouseButton::Right, ButtonState::Down};
      break;
    case WM_RBUTTONUP:
      ev = {TrayIconEvent::Kind::Click, MouseButton::Right, ButtonState::Up};
      break;
    case WM_MBUTTONUP:
      ev = {TrayIconEvent::Kind::Click, MouseButton::Middle, ButtonState::Up};
      break;
    case WM_LBUTTONDBLCLK:
      ev = {TrayIconEvent::Kind::DoubleClick, MouseButton::Left, ButtonState::Up};
      break;
    case WM_MOUSEMOVE:
      ev = {TrayIconEvent::Kind::Move, MouseButton::Left, ButtonState::Up};
      break;
    default:
      return;
  }
  sink->on_tray_icon_event(ev);
  const bool right_up = LOWORD(what) == WM_RBUTTONUP;
  const bool left_up = LOWORD(what) == WM_LBUTTONUP;
  if (right_up || (left_up && menu_on_left_click)) show_tray_menu();
}

void WebView2Host::Impl::show_tray_menu() {
  if (tray_menu == nullptr) return;
  POINT p{};
  GetCursorPos(&p);
  // The owner has to be in the foreground, or the menu would stay open when the user clicks
  // elsewhere. The empty message posted after the call belongs to the same arrangement and lets
  // the menu close properly the next time.
  SetForegroundWindow(messages);
  // Blocks until the menu closes and returns the chosen command directly, with no WM_COMMAND sent.
  const UINT cmd = static_cast<UINT>(TrackPopupMenu(
      tray_menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, p.x, p.y, 0, messages, nullptr));
  PostMessageW(messages, WM_NULL, 0, 0);
  // 0 means the menu was dismissed. Command numbers start at 1, so choosing the third item gives 3
  // and reads tray_ids[2].
  if (cmd >= 1 && cmd <= tray_ids.size() && sink) sink->on_tray_menu_event(tray_ids[cmd - 1]);
}

LRESULT CALLBACK WebView2Host::Impl::message_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* impl = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (impl != nullptr) {
    if (msg == task_message) {
      impl->run_tasks();
      return 0;
    }
    if (msg == tray_message && wp == tray_icon_id) {
      impl->on_tray(lp);
      return 0;
    }
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

WebView2Host::WebView2Host(NativeHostOptions options, WebView2Loader loader)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->loader = loader;
}

WebView2Host::~WebView2Host() {
  // Teardown comes before the message window is destroyed, because the tray icon is removed by
  // that window's handle and its id.
  teardown();
  if (impl_->messages != nullptr) DestroyWindow(impl_->messages);
}

// Sets up the thread and window classes once, creates the windows, then asks for the web view
// environment. Success means that the request was accepted: the web views appear later, while the
// message loop runs.
std::expected<void, std::string> WebView2Host::start(const AppContext& context, HostSink& sink) {
  if (!impl_->com_started) {
    // The web view lives in the main thread's single-threaded apartment.
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // RPC_E_CHANGED_MODE says that COM is already running on this thread in another mode; that is
    // not treated as a failure here.
    if (FAILED(hr) && hr != RPC_E_CHANGED_MODE)
      return std::unexpected("cannot open the window: COM could not start (" + hresult_text(hr) +
                             ")");
    impl_->com_started = true;
    // Must come before the first window is created. Otherwise Windows would report 96 DPI and
    // stretch the windows as bitmaps.
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = window_proc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hIcon = LoadIconW(inst, MAKEINTRESOURCEW(1));
    wc.lpszClassName = window_class;
    RegisterClassExW(&wc);
    WNDCLASSEXW mc{};
    mc.cbSize = sizeof(mc);
    mc.lpfnWndProc = &Impl::message_proc;
    mc.hInstance = inst;
    mc.lpszClassName = message_class;
    RegisterClassExW(&mc);
    // A hidden top-level window (not message-only: the notification area talks to it).
    impl_->messages =
        CreateWindowExW(0, message_class, L"", 0, 0, 0, 0, 0, nullptr, nullptr, inst, impl_.get());
    if (impl_->messages == nullptr)
      return std::unexpected(std::string("cannot open the window: no message window"));
  }
  impl_->context = &context;
  impl_->sink = &sink;
  for (const WindowConfig& w : context.windows) {
    // The windows exist before their web views, so a visible one shows its background colour at
    // first. If a label occurs twice the map keeps the first window, and the second is destroyed
    // again at the end of its round.
    auto win = std::make_unique<WinWindow>(*impl_, w);
    if (!win->created())
      return std::unexpected("cannot open the window " + w.label + " (" +
                             hresult_text(HRESULT_FROM_WIN32(GetLastError())) + ")");
    impl_->windows.emplace(w.label, std::move(win));
  }
  // The web view's storage is this user's, inside the data folder.
  std::filesystem::path data =
      impl_->options.data_dir.empty() ? app_data_dir() / "webview" : impl_->options.data_dir;
  // An error here is not reported by itself; a folder that cannot be used makes the creation of
  // the environment fail instead.
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  Com<EnvironmentOptions> options(new EnvironmentOptions());
  auto created = callback<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                          wv2::ICoreWebView2Environment*>(
      [impl = impl_.get()](HRESULT hr, wv2::ICoreWebView2Environment* env) -> HRESULT {
        if (FAILED(hr) || env == nullptr)
          base::fatal(webview2_failure_text(FAILED(hr) ? hr : E_FAIL));
        // As with the controller, the environment is lent for the callback, so a reference is
        // added for Com to own.
        env->AddRef();
        impl->environment = Com<wv2::ICoreWebView2Environment>(env);
        for (auto& [label, w] : impl->windows) w->create_web_view(env);
        return S_OK;
      });
  auto create =
      reinterpret_cast<wv2::CreateEnvironmentWithOptions>(impl_->loader.create_environment);
  // The null first argument selects the installed runtime instead of one in a fixed folder. An
  // error returned here is reported to the caller, while one that comes later, in the callback,
  // ends the program.
  const HRESULT hr = create(nullptr, data.c_str(), options.get(), created.get());
  if (FAILED(hr)) return std::unexpected(webview2_failure_text(hr));
  return {};
}

// The host keeps ownership, and the pointer is valid until teardown. It can refer to a window
// already destroyed, whose queries then return nullopt.
HostWindow* WebView2Host::window(std::string_view label) {
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second.get();
}

// Builds the menu, then the icon, then adds the icon to the notification area. It needs the
// message window, so start has to come first.
std::expected<void, std::string> WebView2Host::create_tray(const TraySpec& spec) {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return std::unexpected(std::string("tray menu could not be created"));
  impl_->tray_ids.clear();
  for (const TrayMenuItem& item : spec.menu) {
    impl_->tray_ids.push_back(item.id);
    const UINT flags = MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED);
    // The id is pushed before this call, so the size is the item's number counted from 1. Starting
    // at 1 leaves 0 free for a dismissed menu.
    if (!AppendMenuW(menu, flags, impl_->tray_ids.size(), base::utf8_to_wide_lossy(item.text).c_str())) {
      DestroyMenu(menu);
      return std::unexpected("menu item " + item.id + " could not be created");
    }
  }
  // The menu is handed over when it is complete; until then a failure destroys it here, and from
  // now on teardown does.
  impl_->tray_menu = menu;
  impl_->menu_on_left_click = spec.menu_on_left_click;
  if (spec.icon_png && !spec.icon_png->empty())
    impl_->tray_icon = CreateIconFromResourceEx(
        const_cast<PBYTE>(spec.icon_png->data()), static_cast<DWORD>(spec.icon_png->size()), TRUE,
        0x00030000, GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR);
  NOTIFYICONDATAW& nid = impl_->tray;
  nid = {};
  nid.cbSize = sizeof(nid);
  nid.hWnd = impl_->messages;
  nid.uID = tray_icon_id;
  // Without icon data, or if the icon could not be made, the flag is left out and the entry is
  // added without a picture.
  nid.uFlags = NIF_MESSAGE | NIF_TIP | (impl_->tray_icon ? NIF_ICON : 0);
  nid.uCallbackMessage = tray_message;
  nid.hIcon = impl_->tray_icon;
  // Cut to one character less than the fixed buffer. The structure was zeroed above, so the
  // terminating zero is already there.
  const std::wstring tip = base::utf8_to_wide_lossy(spec.tooltip).substr(0, std::size(nid.szTip) - 1);
  std::copy(tip.begin(), tip.end(), nid.szTip);
  if (!Shell_NotifyIconW(NIM_ADD, &nid))
    return std::unexpected(std::string("tray icon could not be created"));
  impl_->tray_added = true;
  return {};
}

// Takes the same path as a choice in the menu. The result says whether an item has this id, even
// when there is no sink to tell.
bool WebView2Host::activate_tray_item(std::string_view id) {
  for (const std::string& t : impl_->tray_ids) {
    if (t != id) continue;
    if (impl_->sink) impl_->sink->on_tray_menu_event(t);
    return true;
  }
  return false;
}

std::uintptr_t WebView2Host::message_window() const {
  return reinterpret_cast<std::uintptr_t>(impl_->messages);
}

std::optional<int> WebView2Host::run() {
  return impl_->exit.run([this] {
    // Posted instead of called, so that on_ready runs inside the message loop, where its own posts
    // and exit requests work as usual.
    post([impl = impl_.get()] {
      if (impl->sink) impl->sink->on_ready();
    });
    MSG msg;
    // The exit request is tested before each wait, since the message that wakes the loop carries
    // no meaning of its own. The comparison with 0 also ends the loop on WM_QUIT, which gives 0,
    // and on an error, which gives -1.
    while (!impl_->exit.requested() && GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  });
}

bool WebView2Host::request_exit(int code) {
  // Wakes the loop, which then ends.
  return impl_->exit.request(code, [this] { PostMessageW(impl_->messages, WM_NULL, 0, 0); });
}

// May be called from another thread; the task runs later on the loop's thread. It is queued before
// the wake-up is posted, so that message finds it. A wake-up whose task was already run in an
// earlier pass finds the queue empty and does no harm.
void WebView2Host::post(std::function<void()> task) {
  {
    std::lock_guard lock(impl_->tasks_mutex);
    impl_->tasks.push_back(std::move(task));
  }
  PostMessageW(impl_->messages, task_message, 0, 0);
}

namespace {
// Null when there is no main window or it has been destroyed. The dialogs then open without an
// owner.
HWND main_hwnd(const std::map<std::string, std::unique_ptr<WinWindow>, std::less<>>& windows) {
  auto it = windows.find(main_window_label);
  return it == windows.end() ? nullptr : it->second->hwnd();
}
}  // namespace

// Blocks until the box is closed, so done runs before this returns. Messages are still dispatched
// meanwhile, and tasks or page calls can run while the box is open.
void WebView2Host::message_dialog(const MessageDialog& d, std::function<void(bool)> done) {
  UINT flags = d.buttons == DialogButtons::Ok         ? MB_OK
               : d.buttons == DialogButtons::OkCancel ? MB_OKCANCEL
                                                      : MB_YESNO;
  flags |= d.kind == DialogKind::Error      ? MB_ICONERROR
           : d.kind == DialogKind::Warning  ? MB_ICONWARNING
           : d.buttons == DialogButtons::Ok ? MB_ICONINFORMATION
                                            : MB_ICONQUESTION;
  const int r =
      MessageBoxW(main_hwnd(impl_->windows), base::utf8_to_wide_lossy(d.text).c_str(), base::utf8_to_wide_lossy(d.title).c_str(), flags);
  // Cancel, No and a failed call count as false. A box with just an OK button yields IDOK even
  // when closed with Escape, so it gives true.
  done(r == IDOK || r == IDYES);
}

// Shows the system's open or save dialog and waits for it. done gets the chosen paths, or nullopt
// if the user cancels or a step fails; it is not given an empty list.
void WebView2Host::file_dialog(const FileDialog& d,
                               std::function<void(std::optional<std::vector<std::string>>)> done) {
  Com<IFileDialog> dialog;
  const CLSID clsid = d.save ? CLSID_FileSaveDialog : CLSID_FileOpenDialog;
  const IID iid = d.save ? IID_IFileSaveDialog : IID_IFileOpenDialog;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid,
                              reinterpret_cast<void**>(dialog.put()))))
    return done(std::nullopt);
  FILEOPENDIALOGOPTIONS opts = 0;
  dialog->GetOptions(&opts);
  // Choices are limited to items with a file system path, which path_of needs. The dialog also
  // leaves the program's current folder alone.
  opts |= FOS_FORCEFILESYSTEM | FOS_NOCHANGEDIR;
  // Picking folders and picking several files apply to the open dialog; for saving, both wishes
  // are ignored.
  if (d.directory && !d.save) opts |= FOS_PICKFOLDERS;
  if (d.multiple && !d.save) opts |= FOS_ALLOWMULTISELECT;
  if (d.save) opts |= FOS_OVERWRITEPROMPT;
  dialog->SetOptions(opts);
  if (!d.title.empty()) dialog->SetTitle(base::utf8_to_wide_lossy(d.title).c_str());
  std::vector<std::wstring> names, specs;
  for (const FileFilter& f : d.filters) {
    std::wstring spec;
    // The extensions png and jpg become "*.png;*.jpg". A filter without extensions matches
    // everything.
    for (const std::string& e : f.extensions) spec += (spec.empty() ? L"*." : L";*.") + base::utf8_to_wide_lossy(e);
    names.push_back(base::utf8_to_wide_lossy(f.name));
    specs.push_back(spec.empty() ? L"*.*" : spec);
  }
  // These entries hold bare pointers into names and specs, so they are built after both lists are
  // complete. A list that grew afterwards could move its strings and leave the pointers dangling.
  std::vector<COMDLG_FILTERSPEC> filter;
  for (std::size_t i = 0; i < names.size(); ++i)
    filter.push_back({names[i].c_str(), specs[i].c_str()});
  if (!filter.empty()) dialog->SetFileTypes(static_cast<UINT>(filter.size()), filter.data());
  if (!d.default_path.empty()) {
    std::filesystem::path p(base::utf8_to_path_lossy(d.default_path));
    std::error_code ec;
    // A default that is an existing folder is opened itself; otherwise its parent is. Saving to
    // C:/out/take.json opens C:/out and, further down, fills in take.json as the name.
    const std::filesystem::path folder = std::filesystem::is_directory(p, ec) ? p : p.parent_path();
    Com<IShellItem> item;
    if (!folder.empty() &&
        SUCCEEDED(SHCreateItemFromParsingName(folder.c_str(), nullptr, IID_IShellItem,
                                              reinterpret_cast<void**>(item.put()))))
      dialog->SetFolder(item.get());
    if (d.save && !std::filesystem::is_directory(p, ec)) dialog->SetFileName(p.filename().c_str());
  }
  // Cancelling is reported as a failure code too, so it takes this same way out.
  if (FAILED(dialog->Show(main_hwnd(impl_->windows)))) return done(std::nullopt);
  std::vector<std::string> picked;
  auto path_of = [](IShellItem* item) {
    LPWSTR name = nullptr;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &name))) return std::string();
    return take(name);
  };
  Com<IFileOpenDialog> open;
  // The list of results belongs to the open dialog's interface. For saving the pointer stays
  // empty, and the single result is read in the else branch.
  if (!d.save) dialog->QueryInterface(IID_IFileOpenDialog, reinterpret_cast<void**>(open.put()));
  if (open) {
    Com<IShellItemArray> items;
    if (SUCCEEDED(open->GetResults(items.put())) && items) {
      DWORD n = 0;
      items->GetCount(&n);
      for (DWORD i = 0; i < n; ++i) {
        Com<IShellItem> item;
        // An item that cannot be read, or has no path, is left out and the others are kept.
        if (SUCCEEDED(items->GetItemAt(i, item.put())))
          if (auto p = path_of(item.get()); !p.empty()) picked.push_back(std::move(p));
      }
    }
  } else {
    Com<IShellItem> item;
    if (SUCCEEDED(dialog->GetResult(item.put())))
      if (auto p = path_of(item.get()); !p.empty()) picked.push_back(std::move(p));
  }
  if (picked.empty()) return done(std::nullopt);
  done(std::move(picked));
}

// Puts the host back to a state without windows, tray or sink. Released handles are cleared, so a
// second run, such as the one from the destructor, finds nothing left to free.
void WebView2Host::teardown() {
  // The windows go first, so that their web views are closed while the environment still exists.
  impl_->windows.clear();
  // The icon is taken out of the notification area before its image and menu are destroyed, so no
  // entry is left behind that points to them.
  if (impl_->tray_added) {
    Shell_NotifyIconW(NIM_DELETE, &impl_->tray);
    impl_->tray_added = false;
  }
  if (impl_->tray_icon) DestroyIcon(impl_->tray_icon);
  impl_->tray_icon = nullptr;
  if (impl_->tray_menu) DestroyMenu(impl_->tray_menu);
  impl_->tray_menu = nullptr;
  impl_->tray_ids.clear();
  impl_->environment = Com<wv2::ICoreWebView2Environment>();
  impl_->sink = nullptr;
}

// Looks for the loader in the given folder or, if none is given, beside the program. A missing
// loader is reported here, before a window is made; a missing runtime shows up later, through
// start.
std::expected<std::unique_ptr<Host>, std::string> make_native_host(NativeHostOptions options) {
  const std::filesystem::path dir =
      options.loader_dir.empty() ? program_folder() : options.loader_dir;
  auto loader = load_webview2_loader(dir);
  if (!loader) return std::unexpected(loader.error());
  return std::make_unique<WebView2Host>(std::move(options), *loader);
}

}  // namespace quorvel::studio::shell
