// The shell on the headless host: managed states, the page's command gate, the built-in window
// and dialog operations, window close, tray events and the exit request.
#include "quorvel/studio/shell/shell.hpp"
#include "quorvel/studio/testing/headless_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace quorvel::studio::shell {
namespace {

// Builds the shell's App over a headless host and checks what comes of page calls, dialogs, window
// closes, tray picks and exit requests. build() gives the host to the App and keeps a raw pointer,
// through which a test prepares answers and queues input before run() starts. The gate tests queue
// exit_after() behind their calls, so the answers arrive before the loop ends. What the host
// recorded is read after run() returns, while the App that owns it is still alive.
struct Built {
  HeadlessHost* host = nullptr;
  std::unique_ptr<App> app;
  std::vector<std::string> handled;
};

// Asks for the exit only after `rounds` further turns of the queue, so that answers posted on the
// way are delivered first.
void exit_after(HeadlessHost* host, App* app, int rounds = 5) {
  // The closure copies host, app and the count, because the enclosing call has returned by the
  // time it runs. With rounds = 5 the closures see 5, 4, 3, 2, 1, 0, and the sixth one exits. Both
  // pointers must stay valid until then.
  host->post([=] {
    if (rounds == 0) {
      app->exit(0);
    } else {
      exit_after(host, app, rounds - 1);
    }
  });
}

// The raw pointer is taken before the host is moved into the App, so it is valid only as long as
// the App is. Callers that need the App after a failure here must check out.app, which then stays
// null.
Built build(Builder& b) {
  Built out;
  auto host = std::make_unique<HeadlessHost>();
  out.host = host.get();
  auto app = b.build(*build_app_context(embedded_assets()), std::move(host));
  // EXPECT rather than ASSERT, since a gtest ASSERT can only be used in a function that returns
  // void.
  EXPECT_TRUE(app) << (app ? "" : app.error());
  if (app) out.app = std::move(*app);
  return out;
}

TEST(ShellStates, EachTypeIsRegisteredOnceAndFoundAgain) {
  // A and B have the same layout, so finding each with its own value shows that the type is the
  // key.
  struct A {
    int v;
  };
  struct B {
    int v;
  };
  StateRegistry r;
  EXPECT_TRUE(r.manage(std::make_shared<A>(A{1})));
  EXPECT_FALSE(r.manage(std::make_shared<A>(A{2})));  // the first one stays
  EXPECT_TRUE(r.manage(std::make_shared<B>(B{3})));
  ASSERT_NE(r.get<A>(), nullptr);
  EXPECT_EQ(r.get<A>()->v, 1);
  EXPECT_EQ(r.get<B>()->v, 3);
  // A type that was not registered gives a null pointer, not a failure.
  EXPECT_EQ(r.get<int>(), nullptr);
}

TEST(ShellBuilder, PluginsKeepTheirOrderAndWindowsAreCreatedHidden) {
  Builder b;
  b.plugin(SingleInstancePlugin{}).plugin(DialogPlugin{}).plugin(UpdaterPlugin{});
  EXPECT_EQ(b.plugin_order(), (std::vector<std::string>{"single-instance", "dialog", "updater"}));
  Built x = build(b);
  ASSERT_TRUE(x.app);
  HeadlessWindow* w = x.host->headless_window("main");
  ASSERT_NE(w, nullptr);
  // No show() was called, so this is the state the context asked for.
  EXPECT_FALSE(w->visible);
  EXPECT_EQ(w->width, 1320);
  EXPECT_EQ(w->height, 920);
  EXPECT_FALSE(w->config.decorations);
}

TEST(ShellBuilder, AHostThatCannotStartFailsTheBuild) {
  Builder b;
  auto host = std::make_unique<HeadlessHost>();
  // Must be set before the move below, which gives the host away. The host's own text then comes
  // back as the build error.
  host->fail_start = true;
  auto app = b.build(*build_app_context(embedded_assets()), std::move(host));
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error(), "headless host refused to start");
}

// Fixture whose handler records every command that passes the gate. It answers at once, except for
// "late", whose responder it keeps so that a test can answer later.
class ShellGate : public ::testing::Test {
 protected:
  void SetUp() override {
    b.plugin(DialogPlugin{});
    b.invoke_handler([this](App&, const InvokeRequest& r, Responder respond) {
      handled.push_back(r.cmd);
      // Returning true here without having called the responder leaves the page's answer open
      // until pending is used.
      if (r.cmd == "late") {
        pending = std::move(respond);
        return true;
      }
      respond(std::string("{\"ok\":true}"));
      return true;
    });
    x = build(b);
  }
  Builder b;
  Built x;
  std::vector<std::string> handled;
  Responder pending;
};

TEST_F(ShellGate, OnlyTheMainWindowsOwnTopFramePageReachesTheHandler) {
  const std::string own = std::string(own_origin) + "/index.html";
  // The caller is given as window label, page address, whether it is the top frame, and whether it
  // holds the token.
  struct Case {
    const char* what;
    Caller caller;
    bool allowed;
  };
  const Case cases[] = {
      {"own page", {"main", own, true, true}, true},
      {"own page with query", {"main", std::string(own_origin) + "/?x=1", true, true}, true},
      {"no token", {"main", own, true, false}, false},
      {"sub frame", {"main", own, false, true}, false},
      {"other window", {"other", own, true, true}, false},
      {"other origin", {"main", "https://example.com/", true, true}, false},
      {"look-alike host", {"main", "quorvel://localhost.evil.example/", true, true}, false},
      {"user info trick", {"main", "quorvel://localhost@evil.example/", true, true}, false},
      {"other port", {"main", "quorvel://localhost:8080/", true, true}, false},
      {"file page", {"main", "file:///tmp/index.html", true, true}, false},
  };
  // Each slot is an optional that stays empty until the call is answered, which keeps "no answer"
  // apart from "answered with an error".
  std::vector<std::shared_ptr<std::optional<InvokeResult>>> answers;
  for (const Case& c : cases) answers.push_back(x.host->page_call("status", "{}", c.caller));
  exit_after(x.host, x.app.get());
  EXPECT_EQ(x.app->run([](App&, RunEvent) {}), 0);
  std::size_t allowed = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Has to be an ASSERT, because the lines below read through the optional. The first star opens
    // the shared pointer, the second the optional, and what is left tells success from error.
    ASSERT_TRUE(answers[i]->has_value()) << cases[i].what;
    if (cases[i].allowed) {
      ++allowed;
      EXPECT_TRUE(**answers[i]) << cases[i].what;
    } else {
      ASSERT_FALSE(**answers[i]) << cases[i].what;
      EXPECT_EQ((*answers[i])->error(), refused_caller_text) << cases[i].what;
    }
  }
  EXPECT_EQ(handled.size(), allowed);  // refused calls never reach the handler
}

TEST_F(ShellGate, AnAnswerGivenLaterFromAnotherThreadReachesThePage) {
  auto answer = x.host->own_page_call("late");
  // Queued behind the call, so the handler has stored the responder by the time this moves it out.
  // The thread is joined within the same turn, and the turns that exit_after() adds leave room for
  // the answer to be delivered.
  x.host->post([this] { std::thread([r = std::move(pending)] { r(std::string("7")); }).join(); });
  exit_after(x.host, x.app.get());
  x.app->run([](App&, RunEvent) {});
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ(**answer, "7");
}

TEST_F(ShellGate, WindowOperationsAndDialogsOfThePage) {
  // The answers are used up in call order: ask gets true and confirm gets false. Of the file
  // answers, open gets the path and save gets the empty one, which stands for a cancelled dialog.
  // Reordering the calls below changes the expected results.
  x.host->message_answers = {true, false};
  // The space and the quotes in the path check that it is escaped when it goes back to the page as
  // JSON.
  x.host->file_answers = {std::vector<std::string>{"/a b/\"x\".vst3"}, std::nullopt};
  auto zoom = x.host->own_page_call("shell:webview.set_zoom", R"({"factor":0.63})");
  auto bad_zoom = x.host->own_page_call("shell:webview.set_zoom", R"({"factor":-1})");
  // Has to come before is_maximized, which reports the state this toggle leaves behind.
  auto maxed = x.host->own_page_call("shell:window.toggle_maximize");
  auto is_max = x.host->own_page_call("shell:window.is_maximized");
  auto ask = x.host->own_page_call("shell:dialog.ask", R"({"message":"Sure?","title":"T"})");
  auto confirm = x.host->own_page_call("shell:dialog.confirm", R"({"message":"OK?"})");
  // A filter is written as its name, a bar and the extensions separated by commas, so this text
  // makes one filter with two extensions.
  auto open = x.host->own_page_call("shell:dialog.open", R"({"filters":"Plug-ins|vst3,dll"})");
  auto cancelled = x.host->own_page_call("shell:dialog.save", R"({"defaultPath":"/tmp/b.json"})");
  auto unknown = x.host->own_page_call("shell:updater.install");
  exit_after(x.host, x.app.get());
  x.app->run([](App&, RunEvent) {});
  HeadlessWindow* w = x.host->headless_window("main");
  // The refused factor of -1 came after 0.63 and has left it in place.
  EXPECT_DOUBLE_EQ(w->zoom, 0.63);
  ASSERT_FALSE(**bad_zoom);
  EXPECT_EQ((*bad_zoom)->error(), "invalid zoom factor");
  // An operation with nothing to report still succeeds, with the JSON text null.
  EXPECT_EQ(**maxed, "null");
  EXPECT_EQ(**is_max, "true");
  EXPECT_EQ(**ask, "true");
  EXPECT_EQ(**confirm, "false");
  EXPECT_EQ(**open, R"("/a b/\"x\".vst3")");
  EXPECT_EQ(**cancelled, "null");
  // The error names the operation without its "shell:" prefix.
  EXPECT_EQ((*unknown)->error(), "shell operation updater.install not allowed");
  ASSERT_EQ(x.host->messages_shown.size(), 2u);
  EXPECT_EQ(x.host->messages_shown[0].buttons, DialogButtons::YesNo);
  EXPECT_EQ(x.host->messages_shown[0].title, "T");
  EXPECT_EQ(x.host->messages_shown[1].buttons, DialogButtons::OkCancel);
  ASSERT_EQ(x.host->files_shown.size(), 2u);
  ASSERT_EQ(x.host->files_shown[0].filters.size(), 1u);
  EXPECT_EQ(x.host->files_shown[0].filters[0].extensions,
            (std::vector<std::string>{"vst3", "dll"}));
  EXPECT_TRUE(x.host->files_shown[1].save);
  EXPECT_TRUE(handled.empty());  // shell operations never reach the program's handler
}

TEST(ShellWindow, AClosedWindowIsDestroyedUnlessTheHookKeepsIt) {
  // Without the hook's veto "destroy" must be among the window's recorded operations; with it, the
  // word must be missing.
  for (bool keep : {false, true}) {
    Builder b;
    b.on_window_event([keep](Window&, WindowEvent& e) {
      if (keep && e.kind == WindowEventKind::CloseRequested) e.prevent_close();
    });
    Built x = build(b);
    x.host->user_close("main");
    x.app->run([](App&, RunEvent) {});
    const auto& ops = x.host->headless_window("main")->ops;
    EXPECT_EQ(std::find(ops.begin(), ops.end(), "destroy") != ops.end(), !keep) << keep;
  }
}

TEST(ShellRun, ExitDeliversTheExitEventAndTearsDown) {
  Builder b;
  std::vector<RunEvent> events;
  b.setup([](App& app) -> std::expected<void, std::string> {
    return app.build_tray(
        TraySpec{"main", "t", std::nullopt, {{"quit", "Quit", true}}, false},
        [](App& a, std::string_view id) {
          if (id == "quit") a.exit(3);
        },
        nullptr);
  });
  Built x = build(b);
  // Both picks wait in the host before run() starts. The first calls exit(3), which becomes the
  // result of run(), and the second must leave no trace: only Ready and Exit are seen.
  x.host->tray_menu("quit");
  x.host->tray_menu("quit");  // after the exit request nothing more is delivered
  auto code = x.app->run([&](App&, RunEvent e) { events.push_back(e); });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(events, (std::vector<RunEvent>{RunEvent::Ready, RunEvent::Exit}));
  EXPECT_TRUE(x.host->tray_removed);
  EXPECT_TRUE(x.host->headless_window("main")->destroyed);
}

TEST(ShellRun, AnExitRequestThatCannotBeDeliveredEndsTheProcessAtOnce) {
  Builder b;
  // Starts at -1 so that the expected 0 can only come from the callback.
  int ended_with = -1;
  // Takes the place of really ending the process, which would take the test program down with it.
  b.exit_process([&](int code) { ended_with = code; });
  Built x = build(b);
  x.app->exit(0);  // no loop runs yet
  EXPECT_EQ(ended_with, 0);
}

TEST(ShellEvents, EmitSendsTheEventToThePage) {
  Builder b;
  Built x = build(b);
  // The event name is put in quotes, while the payload is inserted as the JSON it already is. The
  // script tests for the bridge object first, so it does nothing on a page without one.
  x.app->emit("update-progress", "[10,null]");
  ASSERT_EQ(x.host->headless_window("main")->scripts.size(), 1u);
  EXPECT_EQ(x.host->headless_window("main")->scripts[0],
            R"(window.__QUORVEL__&&window.__QUORVEL__.event._emit("update-progress",[10,null]))");
}

}  // namespace
}  // namespace quorvel::studio::shell
