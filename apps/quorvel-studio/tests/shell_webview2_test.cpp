// The Windows host's whole logic under wine, on our stand-in for WebView2's loader: what it asks
// of the web view and in which order, what it serves under our scheme, how page calls travel and
// which are refused, and the window's own behaviour (frame, window operations, tray).
#ifdef _WIN32
#include "quorvel/base/path_text.hpp"
#include "quorvel/base/testing/temp_folder.hpp"
#include "quorvel/studio/shell/lifecycle.hpp"
#include "quorvel/studio/shell/shell.hpp"
#include "quorvel/studio/shell/webview2_host.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::studio::shell {
namespace {

struct DoubleApi {
  HMODULE module = nullptr;
  template <class F>
  F fn(const char* name) const {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  }
  std::string calls() const { return fn<const char* (*)()>("qvw_calls")(); }
  void clear() const { fn<void (*)()>("qvw_clear")(); }
  std::string script() const { return fn<const char* (*)()>("qvw_script")(); }
  // A frame of 1 raises the event for a sub-frame and 0 the one for the top-level page. The result
  // is 1 when the host cancelled the navigation.
  int navigate(const char* uri, int frame) const {
    return fn<int (*)(const char*, int)>("qvw_navigate")(uri, frame);
  }
  int new_window(const char* uri) const { return fn<int (*)(const char*)>("qvw_new_window")(uri); }
  int permission(const char* uri) const { return fn<int (*)(const char*)>("qvw_permission")(uri); }
  std::string request(const char* uri, std::size_t* body) const {
    std::string head = fn<const char* (*)(const char*)>("qvw_request")(uri);
    fn<const char* (*)(std::size_t*)>("qvw_body")(body);
    return head;
  }
  void message(const std::string& source, const std::string& json) const {
    fn<int (*)(const char*, const char*)>("qvw_message")(source.c_str(), json.c_str());
  }
};

// Runs the thread's messages until `done` holds (or a generous number of rounds passed).
template <class F>
bool pump_until(F done) {
  // Each round empties the queue, tests done and waits at most 10 ms, so an idle wait gives up
  // after about 5 seconds. Waiting with a limit also catches conditions that change without a
  // message.
  for (int round = 0; round < 500; ++round) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (done()) return true;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  // Covers a change during the last round's wait.
  return done();
}

std::size_t at(const std::string& calls, const std::string& line) {
  return calls.find(line);
}

class WebView2HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NativeHostOptions o;
    o.data_dir = data_;
    o.loader_dir = WEBVIEW2_DOUBLE_DIR;
    auto host = make_native_host(o);
    ASSERT_TRUE(host) << host.error();
    // A borrowed pointer: the owner moves into the App below, so host_ may be used only until
    // TearDown drops app_.
    host_ = static_cast<WebView2Host*>(host->get());
    // Finds the module without loading it, which works only because make_native_host has already
    // done so. The test therefore talks to the very copy the host uses.
    dbl_.module = GetModuleHandleW(L"WebView2Loader.dll");
    ASSERT_NE(dbl_.module, nullptr);
    // Cleared before the build, so that the log holds the whole creation of the web view from its
    // first line.
    dbl_.clear();
    Builder b;
    b.plugin(DialogPlugin{});
    // The program's own handler, not one made for the test: closing and minimising to the tray are
    // tested through it.
    b.on_window_event([](Window& w, WindowEvent& e) { on_window_event(w, e); });
    // Answers echo with its own arguments. False passes the other commands on, which is how an
    // unknown one comes to its "not found" answer.
    b.invoke_handler([](App&, const InvokeRequest& r, Responder respond) {
      if (r.cmd != "echo") return false;
      respond(r.args_json);
      return true;
    });
    auto context = build_app_context(embedded_assets());
    ASSERT_TRUE(context);
    context_ = *context;
    auto app = b.build(*context, std::move(*host));
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    // The web view is created step by step through messages. Navigation comes after the script is
    // added, so once it is in the log the script can be read.
    ASSERT_TRUE(pump_until([this] { return dbl_.calls().find("navigate ") != std::string::npos; }))
        << dbl_.calls();
    const std::string s = dbl_.script();
    const auto p = s.find("const token = \"");
    ASSERT_NE(p, std::string::npos);
    // Skips the 15 characters of the text searched for, up to and including the opening quote, and
    // takes the 32 characters of the token.
    token_ = s.substr(p + 15, 32);
  }
  void TearDown() override { app_.reset(); }

  // Posts a page call and returns the answer the host posted back.
  std::string call(const std::string& source, const std::string& json, int id) {
    // Without this, an earlier answer with the same id would be found at once.
    dbl_.clear();
    dbl_.message(source, json);
    // The comma closes the number, so that waiting for call 1 does not match the answer to call
    // 10.
    const std::string want = "post {\"call\":" + std::to_string(id) + ",";
    pump_until([&] { return dbl_.calls().find(want) != std::string::npos; });
    const std::string calls = dbl_.calls();
    const auto p = calls.find(want);
    // Returned as text rather than failing here, so the caller's comparison fails and prints the
    // log with it.
    if (p == std::string::npos) return "(no answer) " + calls;
    // Leaves out the 5 characters of "post " and stops before the line break, so the JSON alone
    // remains.
    return calls.substr(p + 5, calls.find('\n', p) - p - 5);
  }
  // A call as the real page makes it, with its address and its token. cmd and args go in
  // unescaped, so args must already be valid JSON.
  std::string own_call(int id, const std::string& cmd, const std::string& args) {
    return call("quorvel://localhost/index.html",
                "{\"call\":" + std::to_string(id) + ",\"token\":\"" + token_ + "\",\"cmd\":\"" +
                    cmd + "\",\"args\":" + args + "}",
                id);
  }
  HWND hwnd() { return reinterpret_cast<HWND>(*app_->get_window("main")->native_handle()); }

  quorvel::base::testing::TempFolder folder_{"quorvel-wv2"};
  // Not created here: the host has to make this folder itself, which the first fixture test
  // checks. It is built from folder_ and so stays declared after it.
  std::filesystem::path data_ = folder_ / "webview";
  WebView2Host* host_ = nullptr;
  DoubleApi dbl_;
  AppContext context_;
  std::unique_ptr<App> app_;
  std::string token_;
};

TEST(WebView2Loader, IsTakenOnlyFromItsFolderAndMissingPiecesHaveClearTexts) {
  const quorvel::base::testing::TempFolder folder("quorvel-wv2-empty");
  const std::filesystem::path& empty = folder.path();
  // The folder exists but is empty, so the call must fail rather than take a loader from another
  // place.
  auto none = load_webview2_loader(empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), webview2_loader_missing_text);
  NativeHostOptions o;
  o.loader_dir = empty;
  auto host = make_native_host(o);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error(), webview2_loader_missing_text);
  // This code has a text of its own. The one after it gets the general text, which shows the code
  // as eight hexadecimal digits.
  EXPECT_EQ(webview2_failure_text(static_cast<std::int32_t>(0x80070002u)),
            webview2_runtime_missing_text);
  EXPECT_EQ(webview2_failure_text(static_cast<std::int32_t>(0x80004005u)),
            "cannot open the window: the web view could not be created (0x80004005)");
}

TEST(WebView2Frame, EdgesResizeAndTheRestIsThePage) {
  // A window of 1000 by 600 with an edge of 5 has pixels 0 to 999 and 0 to 599. The edge covers 0
  // to 4, so (5, 5) is the first point of the page. At (0, 0) two edges meet and the corner wins.
  struct Case {
    int x, y;
    int hit;
  } cases[] = {{0, 0, HTTOPLEFT},    {500, 0, HTTOP},           {999, 0, HTTOPRIGHT},
               {0, 300, HTLEFT},     {999, 300, HTRIGHT},       {0, 599, HTBOTTOMLEFT},
               {500, 599, HTBOTTOM}, {999, 599, HTBOTTOMRIGHT}, {5, 5, HTCLIENT},
               {500, 300, HTCLIENT}};
  for (const Case& c : cases)
    EXPECT_EQ(window_hit_test(c.x, c.y, 1000, 600, 5), c.hit) << c.x << "," << c.y;
}

TEST_F(WebView2HostTest, CreatesTheWebViewInOrderWithTheBridgeBeforeThePage) {
  // The whole log since the build (SetUp cleared it before building).
  const std::string calls = dbl_.calls();
  const std::string env =
      "create-environment browser=default user-data=" + base::path_to_utf8_lossy(data_) +
      " scheme=quorvel secure=1 authority=1 origins=quorvel://localhost";
  ASSERT_NE(at(calls, env), std::string::npos) << calls;
  const std::string order[] = {env,
                               "create-controller window",
                               // The window is not shown yet: its page starts unseen.
                               "controller.IsVisible 0",
                               "get CoreWebView2",
                               "get Settings",
                               "add NavigationStarting",
                               "add FrameNavigationStarting",
                               "add NewWindowRequested",
                               "add PermissionRequested",
                               "add WebResourceRequested",
                               "filter quorvel://localhost/* 0",
                               "add WebMessageReceived",
                               "add-script",
                               "add-script done",
                               "navigate quorvel://localhost/index.html"};
  // Each search begins where the previous line was found, so a line that comes too early is
  // reported as missing. The line break in the search text keeps "add-script" from matching
  // "add-script done".
  std::size_t last = 0;
  for (const std::string& line : order) {
    const std::size_t p = calls.find(line + "\n", last);
    ASSERT_NE(p, std::string::npos) << line << " missing after position " << last << "\n" << calls;
    last = p;
  }
  // The browser's own furniture is off; so is remembering what is typed into the page.
  for (const char* s :
       {"AreDevToolsEnabled 0", "AreDefaultContextMenusEnabled 0", "IsStatusBarEnabled 0",
        "AreDefaultScriptDialogsEnabled 0", "IsZoomControlEnabled 0", "AreHostObjectsAllowed 0",
        "IsPasswordAutosaveEnabled 0", "IsGeneralAutofillEnabled 0"})
    EXPECT_NE(at(calls, std::string("settings.put_") + s + "\n"), std::string::npos) << s;
  // The user data folder is this user's own, inside the data folder, and exists.
  EXPECT_TRUE(std::filesystem::is_directory(data_));
  const std::string script = dbl_.script();
  EXPECT_NE(script.find("window.chrome.webview"), std::string::npos);
  EXPECT_NE(script.find("__QUORVEL__"), std::string::npos);
}

TEST_F(WebView2HostTest, ServesThePageUnderOurSchemeWithItsPolicy) {
  std::size_t body = 0;
  // The whole head is compared, so an extra or missing header fails as well. The checks below thus
  // also show that the style sheet and the script carry no policy header.
  const std::string html = dbl_.request("quorvel://localhost/index.html", &body);
  EXPECT_EQ(html, "200 OK\r\nContent-Type: text/html\r\nContent-Security-Policy: " +
                      served_csp(context_, "/index.html"));
  EXPECT_EQ(body, context_.assets.find("/index.html")->size);
  // The query is not part of the file's name: the asset found is /style.css.
  const std::string css = dbl_.request("quorvel://localhost/style.css?v=1", &body);
  EXPECT_EQ(css, "200 OK\r\nContent-Type: text/css");
  EXPECT_EQ(body, context_.assets.find("/style.css")->size);
  // The page's scripts are modules, which a web view runs only when served as JavaScript.
  const std::string js = dbl_.request("quorvel://localhost/shared.js", &body);
  EXPECT_EQ(js, "200 OK\r\nContent-Type: text/javascript");
  EXPECT_EQ(body, context_.assets.find("/shared.js")->size);
  // body still holds the size of shared.js here, so the 0 expected next shows that it was set anew
  // for the missing file.
  EXPECT_EQ(dbl_.request("quorvel://localhost/nothing.js", &body), "404 Not Found\r\n");
  EXPECT_EQ(body, 0u);
}

TEST_F(WebView2HostTest, ACommandTravelsThereAndBackOnlyFromOurOwnTopFrame) {
  EXPECT_EQ(own_call(7, "echo", "{\"x\":1}"), "{\"call\":7,\"ok\":true,\"value\":{\"x\":1}}");
  // This caller is accepted, but no handler takes the command, so the answer differs from the
  // refusals below.
  EXPECT_EQ(own_call(8, "nope", "{}"),
            "{\"call\":8,\"ok\":false,\"error\":\"Command nope not found\"}");
  // Both refusals end the same way: the caller gets the same text whether its address or its token
  // was wrong.
  const std::string refused =
      ",\"ok\":false,\"error\":\"" + std::string(refused_caller_text) + "\"}";
  // A foreign document, even holding the token.
  EXPECT_EQ(call("https://evil.example/",
                 "{\"call\":9,\"token\":\"" + token_ + "\",\"cmd\":\"echo\",\"args\":{}}", 9),
            "{\"call\":9" + refused);
  // A sub-frame of our own origin: the bridge does not run there, so it has no token.
  EXPECT_EQ(
      call("quorvel://localhost/index.html", "{\"call\":10,\"token\":\"\",\"cmd\":\"echo\"}", 10),
      "{\"call\":10" + refused);
}

TEST_F(WebView2HostTest, NavigationNewWindowsAndPermissionsAreRefused) {
  EXPECT_EQ(dbl_.navigate("https://evil.example/", 0), 1);
  // The page's own address passes, which shows that the refusals around it depend on the address.
  EXPECT_EQ(dbl_.navigate("quorvel://localhost/index.html", 0), 0);
  EXPECT_EQ(dbl_.navigate("https://evil.example/frame", 1), 1);
  EXPECT_EQ(dbl_.new_window("https://evil.example/"), 1);
  EXPECT_EQ(dbl_.permission("quorvel://localhost/index.html"), 2);  // denied
}

TEST_F(WebView2HostTest, WindowOperationsOfThePage) {
  ASSERT_TRUE(IsWindow(hwnd()));
  EXPECT_FALSE(IsWindowVisible(hwnd()));  // created hidden
  app_->get_window("main")->show();
  EXPECT_EQ(own_call(1, "shell:window.toggle_maximize", "{}"),
            "{\"call\":1,\"ok\":true,\"value\":null}");
  // call() returns after the answer was posted, and the window has changed by then, so its state
  // is read without more pumping.
  EXPECT_TRUE(IsZoomed(hwnd()));
  EXPECT_EQ(own_call(2, "shell:window.is_maximized", "{}"),
            "{\"call\":2,\"ok\":true,\"value\":true}");
  EXPECT_EQ(own_call(3, "shell:window.toggle_maximize", "{}"),
            "{\"call\":3,\"ok\":true,\"value\":null}");
  EXPECT_FALSE(IsZoomed(hwnd()));
  EXPECT_EQ(own_call(4, "shell:webview.set_zoom", "{\"factor\":1.25}"),
            "{\"call\":4,\"ok\":true,\"value\":null}");
  // own_call cleared the log before sending, so this line can only stem from the zoom call.
  EXPECT_NE(dbl_.calls().find("controller.ZoomFactor 1.25"), std::string::npos);
  // The frameless window keeps the minimum size of the context.
  MINMAXINFO mm{};
  // SendMessageW returns once the window has handled the message, so mm is filled in when the next
  // lines read it.
  SendMessageW(hwnd(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mm));
  // A result of 0 means that the DPI is not known, and 96 stands in, at which sizes are unscaled.
  // At 144 the minimum of 820 by 540 becomes 1230 by 810.
  const int dpi = static_cast<int>(GetDpiForWindow(hwnd()) ? GetDpiForWindow(hwnd()) : 96);
  EXPECT_EQ(mm.ptMinTrackSize.x, MulDiv(820, dpi, 96));
  EXPECT_EQ(mm.ptMinTrackSize.y, MulDiv(540, dpi, 96));
  // Closing from the page takes the same road as the system's close button: to the tray.
  EXPECT_EQ(own_call(5, "shell:window.close", "{}"), "{\"call\":5,\"ok\":true,\"value\":null}");
  // The window still exists and is merely hidden, so the tray can bring it back.
  EXPECT_TRUE(IsWindow(hwnd()));
  EXPECT_FALSE(IsWindowVisible(hwnd()));
}

TEST_F(WebView2HostTest, CloseAndMinimiseSendTheWindowToTheTray) {
  HWND w = hwnd();
  app_->get_window("main")->show();
  ASSERT_TRUE(IsWindowVisible(w));
  SendMessageW(w, WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindow(w));
  EXPECT_FALSE(IsWindowVisible(w));
  app_->get_window("main")->show();
  ShowWindow(w, SW_MINIMIZE);
  // Hiding after a minimise may take further messages, so they are run first. The check below
  // reports it if the wait was in vain.
  pump_until([w] { return !IsWindowVisible(w); });
  EXPECT_FALSE(IsWindowVisible(w));
}

// The page is told when no one can see it (its timers keep their cadence meanwhile), and when
// it is seen again.
TEST_F(WebView2HostTest, APageNoOneSeesIsToldSoAndKeepsItsTimers) {
  // Read before the log is cleared below, since this line was written while the web view was being
  // created.
  EXPECT_NE(at(dbl_.calls(), "browser-arguments --disable-background-timer-throttling "
                             "--disable-renderer-backgrounding\n"),
            std::string::npos)
      << dbl_.calls();
  HWND w = hwnd();
  Window* win = app_->get_window("main");
  win->show();
  // Gives only the values of the visibility lines, in order, by cutting off the 21 characters of
  // the prefix.
  const auto seen_lines = [this] {
    std::vector<std::string> out;
    std::istringstream in(dbl_.calls());
    for (std::string l; std::getline(in, l);)
      if (l.starts_with("controller.IsVisible ")) out.push_back(l.substr(21));
    return out;
  };
  // Drops the line from the first show(), so that counting starts with the window visible.
  dbl_.clear();
  SendMessageW(w, WM_CLOSE, 0, 0);  // to the tray
  win->show();
  win->minimize();
  pump_until([w] { return !IsWindowVisible(w); });
  win->unminimize();
  win->show();
  pump_until([&] { return seen_lines().size() >= 4; });
  // Closing gives 0, show 1, minimise 0, and unminimise with the show after it a single 1. An
  // exact comparison also fails if a state is reported twice.
  EXPECT_EQ(seen_lines(), (std::vector<std::string>{"0", "1", "0", "1"})) << dbl_.calls();
}

TEST_F(WebView2HostTest, TrayClicksAndMenuChoicesReachTheShell) {
  std::vector<std::string> seen;
  TraySpec spec;
  spec.id = "main";
  spec.tooltip = "VESKO DUO";
  spec.menu = {{"open", "Open", true}, {"quit", "Quit", true}};
  // With this off, a left click goes to the icon handler instead of opening the menu, so the
  // clicks below can be seen.
  spec.menu_on_left_click = false;
  auto tray = app_->build_tray(
      spec, [&seen](App&, std::string_view id) { seen.push_back("menu " + std::string(id)); },
      [&seen](App&, const TrayIconEvent& e) {
        seen.push_back(fmt::format("icon {} {} {}", static_cast<int>(e.kind),
                                   static_cast<int>(e.button), static_cast<int>(e.state)));
      });
  if (!tray) GTEST_SKIP() << "no notification area here: " << tray.error();
  const auto messages = reinterpret_cast<HWND>(host_->message_window());
  // Sent straight to the host's message window in the form the notification area uses: the icon's
  // number, then the mouse message. No real click is needed.
  SendMessageW(messages, WM_APP + 1, 1, WM_LBUTTONUP);
  SendMessageW(messages, WM_APP + 1, 1, WM_LBUTTONDBLCLK);
  EXPECT_TRUE(host_->activate_tray_item("open"));
  // An id that is not in the menu is turned down and must add nothing to seen.
  EXPECT_FALSE(host_->activate_tray_item("other"));
  // The first number is the kind of event: 0 for the click and 1 for the double click. The button
  // and its state are 0 in both.
  const std::vector<std::string> want = {"icon 0 0 0", "icon 1 0 0", "menu open"};
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace quorvel::studio::shell
#endif
