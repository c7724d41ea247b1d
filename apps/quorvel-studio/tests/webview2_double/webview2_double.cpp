// A stand-in for WebView2Loader.dll, built on our own declarations: it creates an environment,
// controllers and web views that record every call the host makes, answers completions
// asynchronously through the thread's message queue (as the real runtime does), and lets a test
// play the page's side: resource requests, navigations, new windows, permissions and web
// messages. The test reaches it through the qvw_* exports.
#include "shell/host/native/webview2_com.hpp"

#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace {

using namespace quorvel::studio::shell::wv2;

// Plays both ends of a web view for one host window. The loader export queues an Environment,
// which queues a Controller, whose WebView keeps the handlers the host registers; the qvw_* calls
// then build event arguments, invoke those handlers directly and read back what the host set on
// them. The log, the pending completions and the current view are plain globals without a lock, so
// host and test share one thread. That thread has to pump messages, or no completion arrives. Page
// events go the other way: they run inside the qvw_* call and are decided when it returns.
std::vector<std::string> calls;
std::string joined, script_text, answer_head, answer_body;
HRESULT environment_result = S_OK;

// Passing -1 as the length makes Windows count the terminator too, so "abc" gives n = 4 and a
// string of 3; the second call writes its terminator over the string's own. A failed conversion
// gives n = 0 and an empty string, as does a null pointer.
std::string narrow(const wchar_t* s) {
  if (s == nullptr) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide(const char* s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s, -1, out.data(), n);
  return out;
}

void record(std::string line) {
  calls.push_back(std::move(line));
}

// Completions run later, from the thread's message loop.
std::deque<std::function<void()>> later;
// Created by the first run_later call. Windows delivers a window's messages to the thread that
// created it, so that thread runs the completions.
HWND queue_window = nullptr;

LRESULT CALLBACK queue_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_APP) {
    // One message drains the whole queue, including work that a completion adds while it runs.
    // Messages posted for work already done then find the queue empty and do nothing.
    while (!later.empty()) {
      // Taken off the queue before it runs: a completion may queue more work or pump messages and
      // re-enter here, and must not be run twice.
      auto f = std::move(later.front());
      later.pop_front();
      f();
    }
    return 0;
  }
  return DefWindowProcW(h, m, w, l);
}

void run_later(std::function<void()> f) {
  if (queue_window == nullptr) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = queue_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QvwDoubleQueue";
    RegisterClassW(&wc);
    // A message-only window: it is never shown and gets no broadcasts, but a normal message loop
    // still dispatches to it.
    queue_window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   wc.hInstance, nullptr);
  }
  // Queued before the message is posted, so the message finds its work.
  later.push_back(std::move(f));
  PostMessageW(queue_window, WM_APP, 0, 0);
}

#define QVW_NOTIMPL(name, params)                  \
  HRESULT STDMETHODCALLTYPE name params override { \
    return E_NOTIMPL;                              \
  }

// Settings: every put is recorded with its value, every get answers false or empty.
void setting(const char* name, BOOL v) {
  record(std::string("settings.") + name + " " + (v ? "1" : "0"));
}
void setting(const char* name, LPCWSTR v) {
  record(std::string("settings.") + name + " " + narrow(v));
}
// The pointer overloads serve the getters. The type of the slot's `value` parameter alone picks
// between recording a put and filling in an answer, and reads leave no line in the log.
void setting(const char*, BOOL* v) {
  *v = FALSE;
}
void setting(const char*, LPWSTR* v) {
  *v = co_copy(L"");
}
// Generates one settings method from the interface's method list. The full method name goes into
// the log, so a put of TRUE is logged as "settings.", the method name and " 1". The list must call
// the parameter `value`.
#define QVW_SETTING(name, params)                  \
  HRESULT STDMETHODCALLTYPE name params override { \
    setting(#name, value);                         \
    return S_OK;                                   \
  }

class Settings final : public Object<Settings, ICoreWebView2Settings4> {
 public:
  // One object answers for every version of the settings interface.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    // The older interface versions are asked for by their own ids. Their methods come first in the
    // newest one, so the same pointer answers for each.
    if (IsEqualIID(riid, ICoreWebView2Settings::iid) ||
        IsEqualIID(riid, ICoreWebView2Settings2::iid) ||
        IsEqualIID(riid, ICoreWebView2Settings3::iid)) {
      *out = static_cast<ICoreWebView2Settings4*>(this);
      // A pointer handed out by QueryInterface carries a reference that the caller releases.
      AddRef();
      return S_OK;
    }
    return Object::QueryInterface(riid, out);
  }
  QWV2_SETTINGS_METHODS(QVW_SETTING)
  QWV2_SETTINGS2_METHODS(QVW_SETTING)
  QWV2_SETTINGS3_METHODS(QVW_SETTING)
  QWV2_SETTINGS4_METHODS(QVW_SETTING)
};

// Every slot of an interface, answering E_NOTIMPL; the classes below override what the host uses.
#define QVW_BASE(name, iface, methods) \
  class name : public iface {          \
   public:                             \
    methods(QVW_NOTIMPL)               \
  }
QVW_BASE(ResponseBase, ICoreWebView2WebResourceResponse, QWV2_RESPONSE_METHODS);
QVW_BASE(NavArgsBase, ICoreWebView2NavigationStartingEventArgs, QWV2_NAV_ARGS_METHODS);
QVW_BASE(NewWindowArgsBase, ICoreWebView2NewWindowRequestedEventArgs, QWV2_NEW_WINDOW_ARGS_METHODS);
QVW_BASE(PermissionArgsBase, ICoreWebView2PermissionRequestedEventArgs,
         QWV2_PERMISSION_ARGS_METHODS);
QVW_BASE(WebViewBase, ICoreWebView2, QWV2_WEBVIEW_METHODS);
QVW_BASE(ControllerBase, ICoreWebView2Controller, QWV2_CONTROLLER_METHODS);
QVW_BASE(EnvironmentBase, ICoreWebView2Environment, QWV2_ENVIRONMENT_METHODS);

// Carries an answer from CreateWebResourceResponse to qvw_request, which reads the fields
// directly. Its interface methods stay at E_NOTIMPL, so the host cannot read a response back.
class Response final : public Object<Response, ResponseBase> {
 public:
  int status = 0;
  std::string reason, headers, body;
};

class Request final : public Object<Request, ICoreWebView2WebResourceRequest> {
 public:
  std::wstring uri;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* u) override {
    *u = co_copy(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* m) override {
    *m = co_copy(L"GET");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) override { return E_NOTIMPL; }
  // A GET without a body: success with a null stream, which the host must tell apart from a
  // failure.
  HRESULT STDMETHODCALLTYPE get_Content(IStream** c) override {
    *c = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Headers(void**) override { return E_NOTIMPL; }
};

class ResourceArgs final : public Object<ResourceArgs, ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  Com<Request> request{new Request()};
  Com<Response> response;
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** r) override {
    // The caller gets its own reference; without this its release would take the one held by
    // `request`.
    request->AddRef();
    *r = request.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* r) override {
    // Com takes over a reference instead of adding one, so one is added for it first. The host may
    // then release its own as soon as this returns.
    r->AddRef();
    // The downcast holds only for objects made by CreateWebResourceResponse here; another
    // implementation of the interface must not be passed in.
    response = Com<Response>(static_cast<Response*>(r));
    return S_OK;
  }
  // With no deferral to be had, the host must put its response before its handler returns;
  // qvw_request looks for it straight afterwards.
  HRESULT STDMETHODCALLTYPE GetDeferral(void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(std::int32_t* c) override {
    *c = resource_context_all;
    return S_OK;
  }
};

class NavArgs final : public Object<NavArgs, NavArgsBase> {
 public:
  std::wstring uri;
  // Stays FALSE when the handler does not touch it, so an ignored navigation counts as allowed.
  BOOL cancel = FALSE;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* u) override {
    *u = co_copy(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL c) override {
    cancel = c;
    return S_OK;
  }
};

class NewWindowArgs final : public Object<NewWindowArgs, NewWindowArgsBase> {
 public:
  std::wstring uri;
  BOOL handled = FALSE;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* u) override {
    *u = co_copy(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL h) override {
    handled = h;
    return S_OK;
  }
};

class PermissionArgs final : public Object<PermissionArgs, PermissionArgsBase> {
 public:
  std::wstring uri;
  std::int32_t state = 0;  // the runtime's default
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* u) override {
    *u = co_copy(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_State(std::int32_t s) override {
    state = s;
    return S_OK;
  }
};

class MessageArgs final : public Object<MessageArgs, ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  std::wstring source, json;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* s) override {
    *s = co_copy(source);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* j) override {
    *j = co_copy(json);
    return S_OK;
  }
  // The real runtime gives this error for a message that is not a string. Here it is the answer
  // for any message, so the host has to read the JSON form.
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR*) override { return E_INVALIDARG; }
};

// Defines add_<event> and stores the handler in the member of the same name, so member names must
// match the interface's events. There is one slot for each event: a second add replaces the first
// handler, and the token is 1 each time.
#define QVW_ADD(handler_type, member)                                                           \
  HRESULT STDMETHODCALLTYPE add_##member(handler_type* h, EventRegistrationToken* t) override { \
    record("add " #member);                                                                     \
    h->AddRef();                                                                                \
    member = Com<handler_type>(h);                                                              \
    t->value = 1;                                                                               \
    return S_OK;                                                                                \
  }

class WebView final : public Object<WebView, WebViewBase> {
 public:
  Com<ICoreWebView2NavigationStartingEventHandler> NavigationStarting, FrameNavigationStarting;
  Com<ICoreWebView2NewWindowRequestedEventHandler> NewWindowRequested;
  Com<ICoreWebView2PermissionRequestedEventHandler> PermissionRequested;
  Com<ICoreWebView2WebResourceRequestedEventHandler> WebResourceRequested;
  Com<ICoreWebView2WebMessageReceivedEventHandler> WebMessageReceived;
  Com<Settings> settings{new Settings()};

  QVW_ADD(ICoreWebView2NavigationStartingEventHandler, NavigationStarting)
  QVW_ADD(ICoreWebView2NavigationStartingEventHandler, FrameNavigationStarting)
  QVW_ADD(ICoreWebView2NewWindowRequestedEventHandler, NewWindowRequested)
  QVW_ADD(ICoreWebView2PermissionRequestedEventHandler, PermissionRequested)
  QVW_ADD(ICoreWebView2WebResourceRequestedEventHandler, WebResourceRequested)
  QVW_ADD(ICoreWebView2WebMessageReceivedEventHandler, WebMessageReceived)

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** s) override {
    record("get Settings");
    // The same Settings object is handed out each time, with a reference for the caller.
    settings->AddRef();
    *s = settings.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    // Only logged: no page loads and NavigationStarting is not raised. A test raises it with
    // qvw_navigate.
    record("navigate " + narrow(uri));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) override {
    record("add-script");
    // Each call overwrites the text, so qvw_script gives the script added last.
    script_text = narrow(script);
    // The host may drop its handler once this call returns; this reference keeps it alive until
    // the queued completion has run and released it.
    h->AddRef();
    run_later([h] {
      // Logged before the handler runs, so whatever the host does in answer, such as navigating,
      // appears after "add-script done".
      record("add-script done");
      h->Invoke(S_OK, L"1");
      h->Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                          ICoreWebView2ExecuteScriptCompletedHandler* h) override {
    record("execute " + narrow(script));
    h->AddRef();
    run_later([h] {
      // The script is not run. "null" is the JSON text of a script without a result.
      h->Invoke(S_OK, L"null");
      h->Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    record("post " + narrow(json));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                          std::int32_t context) override {
    // The filter is logged but not applied: qvw_request reaches the handler for any address,
    // whether or not a filter covers it.
    record("filter " + narrow(uri) + " " + std::to_string(context));
    return S_OK;
  }
};

// The view of the controller created last, held without a reference. The page-side exports
// therefore need a host that still keeps that controller or view.
WebView* current_view = nullptr;

class Controller final : public Object<Controller, ControllerBase> {
 public:
  Com<WebView> view{new WebView()};
  // `view` is initialised before this body runs. From here on the page-side exports speak to the
  // new view, even if an older controller still exists.
  Controller() { current_view = view.get(); }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    record(std::string("controller.IsVisible ") + (v ? "1" : "0"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    record("controller.Bounds " + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
           std::to_string(r.right) + "," + std::to_string(r.bottom));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double f) override {
    char buf[32];
    // Two fixed decimals keep the log text predictable: a factor of 1.5 is logged as "1.50".
    std::snprintf(buf, sizeof buf, "%.2f", f);
    record(std::string("controller.ZoomFactor ") + buf);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(std::int32_t) override {
    record("controller.MoveFocus");
    return S_OK;
  }
  // Succeeds without a log line, so window moves do not disturb a test's expected calls.
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  // Only logged: the view and its handlers stay in place, and closing raises no event.
  HRESULT STDMETHODCALLTYPE Close() override {
    record("controller.Close");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** v) override {
    record("get CoreWebView2");
    view->AddRef();
    *v = view.get();
    return S_OK;
  }
};

class Environment final : public Object<Environment, EnvironmentBase> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) override {
    // The window is checked at the time of the call, not when the completion runs.
    record(std::string("create-controller ") + (IsWindow(parent) ? "window" : "no-window"));
    h->AddRef();
    run_later([h] {
      // This reference ends with the completion, so the host must add its own inside Invoke to
      // keep the controller.
      Com<Controller> c(new Controller());
      h->Invoke(S_OK, c.get());
      h->Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** out) override {
    // No extra AddRef: the reference the object is born with passes to the caller through `out`.
    auto* r = new Response();
    r->status = status;
    r->reason = narrow(reason);
    r->headers = narrow(headers);
    if (content != nullptr) {
      char buf[4096];
      ULONG n = 0;
      LARGE_INTEGER zero{};
      // A stream the host has just written stands at its end, and reading from there would give an
      // empty body.
      content->Seek(zero, STREAM_SEEK_SET, nullptr);
      while (SUCCEEDED(content->Read(buf, sizeof buf, &n)) && n > 0) r->body.append(buf, n);
    }
    *out = r;
    return S_OK;
  }
};

// Describes the custom schemes in the options as text for the log, for instance "app secure=1
// authority=1 origins=a,b". Gives "none" without options or when they lack the version 4
// interface, "failed" when the list cannot be read, and an empty text for an empty list.
std::string scheme_text(ICoreWebView2EnvironmentOptions* options) {
  Com<ICoreWebView2EnvironmentOptions4> o4;
  if (options == nullptr || FAILED(options->QueryInterface(ICoreWebView2EnvironmentOptions4::iid,
                                                           reinterpret_cast<void**>(o4.put()))))
    return "none";
  UINT32 n = 0;
  ICoreWebView2CustomSchemeRegistration** list = nullptr;
  if (FAILED(o4->GetCustomSchemeRegistrations(&n, &list))) return "failed";
  std::string out;
  for (UINT32 i = 0; i < n; ++i) {
    LPWSTR name = nullptr;
    BOOL secure = FALSE, authority = FALSE;
    UINT32 count = 0;
    LPWSTR* origins = nullptr;
    list[i]->get_SchemeName(&name);
    list[i]->get_TreatAsSecure(&secure);
    list[i]->get_HasAuthorityComponent(&authority);
    // The strings, both arrays and a reference on each registration now belong to this function,
    // which gives them back as it goes.
    list[i]->GetAllowedOrigins(&count, &origins);
    out += narrow(name) + " secure=" + (secure ? "1" : "0") +
           " authority=" + (authority ? "1" : "0") + " origins=";
    for (UINT32 k = 0; k < count; ++k) {
      out += narrow(origins[k]) + (k + 1 < count ? "," : "");
      CoTaskMemFree(origins[k]);
    }
    CoTaskMemFree(origins);
    CoTaskMemFree(name);
    list[i]->Release();
  }
  CoTaskMemFree(list);
  return out;
}

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  record("create-environment browser=" + (browser_folder ? narrow(browser_folder) : "default") +
         " user-data=" + narrow(user_data_folder) + " scheme=" + scheme_text(options));
  LPWSTR arguments = nullptr;
  if (options != nullptr && SUCCEEDED(options->get_AdditionalBrowserArguments(&arguments))) {
    record("browser-arguments " + (arguments ? narrow(arguments) : std::string()));
    CoTaskMemFree(arguments);
  }
  // Copied now, so a later qvw_fail_environment affects only environments requested after it.
  const HRESULT result = environment_result;
  handler->AddRef();
  run_later([handler, result] {
    // A failure is reported through the handler alone; the export itself still returns S_OK, so
    // the host has to check the result in its completion.
    if (FAILED(result)) {
      handler->Invoke(result, nullptr);
    } else {
      Com<Environment> env(new Environment());
      handler->Invoke(S_OK, env.get());
    }
    handler->Release();
  });
  return S_OK;
}

// The calls so far, one a line.
__declspec(dllexport) const char* qvw_calls() {
  // The text lives in a global so that the returned pointer outlasts the call; it is good until
  // the next qvw_calls.
  joined.clear();
  for (const std::string& c : calls) joined += c + "\n";
  return joined.c_str();
}
__declspec(dllexport) void qvw_clear() {
  // Empties the log only: the handlers, the last script, queued completions and a chosen
  // environment failure remain.
  calls.clear();
}
// The result the next environment creation reports to its handler.
__declspec(dllexport) void qvw_fail_environment(HRESULT hr) {
  environment_result = hr;
}
// The first script added to run on document creation.
__declspec(dllexport) const char* qvw_script() {
  return script_text.c_str();
}

// A navigation of the top frame (frame 0) or of a sub-frame; 1 when the host cancelled it.
__declspec(dllexport) int qvw_navigate(const char* uri, int frame) {
  // -1 means there was nobody to ask, no view or no handler yet, which differs from 0, a handler
  // that let the navigation go on.
  if (current_view == nullptr) return -1;
  auto& h = frame ? current_view->FrameNavigationStarting : current_view->NavigationStarting;
  if (!h) return -1;
  Com<NavArgs> args(new NavArgs());
  args->uri = wide(uri);
  h->Invoke(current_view, args.get());
  return args->cancel ? 1 : 0;
}
// A page asks for a new window; 1 when the host handled it (and so no window opens).
__declspec(dllexport) int qvw_new_window(const char* uri) {
  if (current_view == nullptr || !current_view->NewWindowRequested) return -1;
  Com<NewWindowArgs> args(new NewWindowArgs());
  args->uri = wide(uri);
  current_view->NewWindowRequested->Invoke(current_view, args.get());
  return args->handled ? 1 : 0;
}
// A page asks for a permission; the state the host set.
__declspec(dllexport) int qvw_permission(const char* uri) {
  if (current_view == nullptr || !current_view->PermissionRequested) return -1;
  Com<PermissionArgs> args(new PermissionArgs());
  args->uri = wide(uri);
  current_view->PermissionRequested->Invoke(current_view, args.get());
  return args->state;
}
// The page requests a resource: the answer's "status reason" and headers (its body through
// qvw_body); empty when the host answered nothing.
__declspec(dllexport) const char* qvw_request(const char* uri) {
  // Cleared first, so a request without an answer does not show the previous one. Pointers from
  // earlier calls end here.
  answer_head.clear();
  answer_body.clear();
  if (current_view == nullptr || !current_view->WebResourceRequested) return answer_head.c_str();
  Com<ResourceArgs> args(new ResourceArgs());
  args->request->uri = wide(uri);
  current_view->WebResourceRequested->Invoke(current_view, args.get());
  if (args->response) {
    answer_head = std::to_string(args->response->status) + " " + args->response->reason + "\r\n" +
                  args->response->headers;
    // Copied out because the response may go away with `args` at the end of this call.
    answer_body = args->response->body;
  }
  return answer_head.c_str();
}
__declspec(dllexport) const char* qvw_body(std::size_t* size) {
  *size = answer_body.size();
  // The body may hold zero bytes, so the caller goes by `size` and not by a terminator.
  return answer_body.data();
}
// A document of `source` posts a web message (its JSON text).
__declspec(dllexport) int qvw_message(const char* source, const char* json) {
  if (current_view == nullptr || !current_view->WebMessageReceived) return -1;
  Com<MessageArgs> args(new MessageArgs());
  args->source = wide(source);
  args->json = wide(json);
  current_view->WebMessageReceived->Invoke(current_view, args.get());
  return 0;
}

}  // extern "C"
