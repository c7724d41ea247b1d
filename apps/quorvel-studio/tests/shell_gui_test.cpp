// The real window: GTK + WebKitGTK on an X server of the test's own (Xvfb), the page served under
// our scheme, a command called from the page, and a screenshot into the build folder.
#include "fixtures/loader_log.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/base/testing/temp_folder.hpp"
#include "quorvel/base/testing/xvfb.hpp"
#include "quorvel/engine/endpoints.hpp"
#include "quorvel/rack/scan_process.hpp"
#include "quorvel/studio/commands/dispatcher.hpp"
#include "quorvel/studio/session/session.hpp"
#include "quorvel/studio/shell/gtk_host.hpp"
#include "quorvel/studio/shell/shell.hpp"

#include <gtest/gtest.h>

#include <glib.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quorvel::studio::shell {
namespace {

using quorvel::base::testing::Xvfb;

void after_ms(int ms, std::function<void()> f) {
  g_timeout_add(
      static_cast<guint>(ms),
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
        (*fn)();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(f)));
}

// Ends the loop with a failure when a window test hangs; the caller removes the source after
// the loop ended.
guint give_up_after_90s(App& app) {
  return g_timeout_add_seconds(
      90,
      [](gpointer a) -> gboolean {
        ADD_FAILURE() << "the window test took too long";
        static_cast<App*>(a)->exit(1);
        return G_SOURCE_REMOVE;
      },
      &app);
}

// Runs `js` every 50 ms until its JSON result is not null, then hands it on.
void poll(HostWindow& w, std::string js, std::function<void(std::string)> then, int tries = 200) {
  w.evaluate(js, [&w, js, then, tries](std::expected<std::string, std::string> r) {
    if (r && *r != "null") return then(*r);
    if (tries <= 0) return then("timeout: " + (r ? *r : r.error()));
    after_ms(50, [&w, js, then, tries] { poll(w, js, then, tries - 1); });
  });
}

// The web view draws on the CPU, with compositing off, only on a machine without a GPU render
// node, and never against the user's own setting.
TEST(ShellGui, WebDrawingOnTheCpuOnlyWithoutAGpu) {
  const auto dri =
      std::filesystem::temp_directory_path() / ("quorvel-gui-dri-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dri);
  struct Case {
    std::vector<std::string> nodes;  // empty and absent folder alike: no render node
    bool folder;
    bool cpu;
  };
  const Case cases[] = {{{}, false, true},
                        {{}, true, true},
                        {{"card0"}, true, true},
                        {{"card0", "renderD128"}, true, false},
                        {{"renderD129"}, true, false}};
  for (const Case& c : cases) {
    std::filesystem::remove_all(dri);
    if (c.folder) std::filesystem::create_directories(dri);
    for (const std::string& n : c.nodes) std::ofstream(dri / n).put('x');
    EXPECT_EQ(no_gpu_render_node(dri), c.cpu) << c.nodes.size() << " nodes";
    ::unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
    ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    const WebDrawing drawing = choose_web_drawing(dri);
    EXPECT_EQ(drawing.text(), c.cpu ? "CPU drawing, compositing off (no GPU render node)"
                                    : "GPU drawing, compositing on (a GPU render node)");
    for (const char* name : {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
      const char* set = std::getenv(name);
      EXPECT_EQ(set != nullptr, c.cpu) << name;
      if (set != nullptr) {
        EXPECT_STREQ(set, "1") << name;
      }
    }
  }
  // The user's own settings stay: CPU drawing declined, or compositing asked for.
  ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0", 1);
  ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  std::filesystem::remove_all(dri);
  EXPECT_EQ(choose_web_drawing(dri).text(),
            "GPU drawing, compositing on (no GPU render node; WEBKIT_SKIA_ENABLE_CPU_RENDERING is "
            "the user's)");
  EXPECT_STREQ(std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "0");
  EXPECT_EQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), nullptr);
  ::unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "0", 1);
  EXPECT_EQ(choose_web_drawing(dri).text(),
            "CPU drawing, compositing on (no GPU render node; WEBKIT_DISABLE_COMPOSITING_MODE is "
            "the user's)");
  EXPECT_STREQ(std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "1");
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), "0");
  ::unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
}

// Members in no sorted order, nested, the way status answers come.
constexpr const char* ordered_answer =
    R"({"zeta":1,"alpha":{"yak":2,"bee":[{"quail":1,"cat":2}],"emu":null},"mid":"x","kilo":true,)"
    R"("delta":-1.5,"golf":[],"echo":{},"bravo":"y"})";

// "echo" and "other" test the bridge itself, "ordered" answers members in no sorted order; the
// commands the test calls go to the dispatcher.
auto bridge_test_handler(int& handled, std::string& last_args, commands::Dispatcher& dispatcher) {
  return [&handled, &last_args, &dispatcher](App& app, const InvokeRequest& req,
                                             Responder respond) {
    if (req.cmd == "echo" || req.cmd == "other") ++handled;
    if (req.cmd == "echo") {
      last_args = req.args_json;
      respond(std::string(R"({"got":)") + req.args_json + "}");
      return true;
    }
    if (req.cmd == "other") {
      respond(std::unexpected(std::string("plain native text")));
      return true;
    }
    if (req.cmd == "ordered") {
      respond(std::string(ordered_answer));
      return true;
    }
    // The commands this test calls go to the dispatcher; the page's own loops get null, so that
    // nothing starts audio work that would outlive the test.
    static const std::set<std::string> tested = {"status", "devices", "app_info", "set_gain",
                                                 "Stop"};
    if (!tested.contains(req.cmd)) {
      respond(std::string("null"));
      return true;
    }
    return dispatcher.invoke(app.states(), req, std::move(respond));
  };
}

// The page's own look and address, then its calls of the bridge: an echo, three ordered answers,
// a native failure, a forged call without the page's token, and an inline script.
void start_bridge_calls(HostWindow& w, std::map<std::string, std::string>& seen) {
  w.evaluate(
      "document.title + '|' + location.href + '|' + typeof window.__QUORVEL__ + '|' + "
      "getComputedStyle(document.body).backgroundColor",
      [&](auto r) { seen["page"] = r ? *r : "ERR " + r.error(); });
  w.evaluate(
      "window.__QUORVEL__.invoke('echo', {n: 42, s: 'h\\u00e9'}).then("
      "r => { window.__echo = JSON.stringify(r); }, e => { window.__echo = 'ERR ' + e; });"
      "Promise.all([1, 2, 3].map(() => window.__QUORVEL__.invoke('ordered')))"
      ".then(a => { window.__ordered = a.map((r) => JSON.stringify(r)); });"
      "window.__QUORVEL__.invoke('other').then(r => { window.__fail = 'OK'; },"
      "e => { window.__fail = typeof e + ' ' + e; });"
      "window.webkit.messageHandlers.quorvel.postMessage({cmd: 'echo', args: {}, token: 'x'})"
      ".then(r => { window.__forged = 'OK'; }, e => { window.__forged = 'ERR ' + e.message; });"
      "const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
      "document.body.appendChild(s); 0",
      [](auto) {});
}

// The page calls the dispatcher's commands, then leaves for another site; a picture of the
// window is taken, and the app ends.
void call_commands_and_leave(HostWindow& w, GtkHost& gtk, std::map<std::string, std::string>& seen,
                             App& app) {
  w.evaluate(
      "const q = window.__QUORVEL__;"
      "const r = (p) => p.then(v => ({ok: v}), e => ({err: String(e)}));"
      "Promise.all([r(q.invoke('status')), r(q.invoke('devices')),"
      " r(q.invoke('app_info')), r(q.invoke('set_gain', {})), "
      "r(q.invoke('Stop')),"
      " r(q.invoke('set_gain', new Uint8Array([1, 2, 3])))])"
      ".then(a => { window.__cmds = JSON.stringify(a); }); 0",
      [](auto) {});
  poll(w, "window.__cmds === undefined ? null : window.__cmds", [&](std::string r6) {
    seen["cmds"] = r6;
    w.evaluate("location.href = 'https://example.com/'; 0", [&](auto) {
      poll(w, "document.readyState === 'complete' ? location.href : null", [&](std::string r5) {
        seen["after_nav"] = r5;
        const std::string shot = std::string(QUORVEL_GUI_SHOT_DIR) + "/gui-main.png";
        std::filesystem::remove(shot);
        gtk.snapshot_png("main", shot, [&, shot](std::string err) {
          seen["shot"] = err.empty() ? shot : "ERR " + err;
          app.exit(0);
        });
      });
    });
  });
}

// The bridge's own answers as the page received them, and the forged call refused.
void expect_the_bridge_answers(std::map<std::string, std::string>& seen,
                               const std::string& last_args) {
  EXPECT_EQ(seen["page"], "\"VESKO DUO|quorvel://localhost/index.html|object|rgb(10, 12, 16)\"");
  EXPECT_TRUE(seen["echo"] == R"("{\"got\":{\"n\":42,\"s\":\"hé\"}}")" ||
              seen["echo"] == R"("{\"got\":{\"s\":\"hé\",\"n\":42}}")")
      << seen["echo"];
  // The page's object reaches the handler as JSON (its key order is the web view's).
  EXPECT_NE(last_args.find(R"("n":42)"), std::string::npos) << last_args;
  EXPECT_NE(last_args.find(R"("s":"hé")"), std::string::npos) << last_args;
  EXPECT_EQ(seen["fail"], "\"string plain native text\"");
  // An answer reaches the page with its members in the order the program wrote them, every time.
  auto ordered = base::json::parse(seen["ordered"]);
  ASSERT_TRUE(ordered && ordered->is_string()) << seen["ordered"];
  auto copies = base::json::parse(ordered->as_string());
  ASSERT_TRUE(copies && copies->is_array() && copies->as_array().size() == 3) << seen["ordered"];
  for (const auto& c : copies->as_array()) {
    ASSERT_TRUE(c.is_string());
    EXPECT_EQ(c.as_string(), ordered_answer);
  }
  EXPECT_EQ(seen["forged"], "\"ERR " + std::string(refused_caller_text) + "\"");
  EXPECT_EQ(seen["handled"], "2") << "the forged call must not reach the command handler";
}

// The dispatcher's answers to the page's calls (`cmds_seen`, as the page wrote them down).
void expect_the_dispatcher_answers(const std::string& cmds_seen) {
  auto outer = base::json::parse(cmds_seen);
  ASSERT_TRUE(outer && outer->is_string()) << cmds_seen;
  auto cmds = base::json::parse(outer->as_string());
  ASSERT_TRUE(cmds && cmds->is_array() && cmds->as_array().size() == 6) << outer->as_string();
  const auto& a = cmds->as_array();
  auto ok = [&](std::size_t i) -> const base::json::Value& {
    static const base::json::Value none;
    const auto* v = a[i].find("ok");
    return v != nullptr ? *v : none;
  };
  auto err = [&](std::size_t i) {
    const auto* v = a[i].find("err");
    return v != nullptr && v->is_string() ? v->as_string() : std::string("(no error)");
  };
  ASSERT_TRUE(ok(0).is_object()) << outer->as_string();
  EXPECT_EQ(*ok(0).find("running"), base::json::Value(false));
  ASSERT_TRUE(ok(1).is_object()) << outer->as_string();
  // The simulated devices, each direction in byte order.
  auto listed = engine::list_endpoints(false);
  ASSERT_TRUE(listed);
  base::json::Array inputs, outputs;
  for (const auto& e : *listed)
    (e.direction == engine::Direction::Capture ? inputs : outputs).emplace_back(e.name);
  auto by_bytes = [](const base::json::Value& x, const base::json::Value& y) {
    return x.as_string() < y.as_string();
  };
  std::stable_sort(inputs.begin(), inputs.end(), by_bytes);
  std::stable_sort(outputs.begin(), outputs.end(), by_bytes);
  ASSERT_FALSE(inputs.empty() || outputs.empty());
  EXPECT_EQ(*ok(1).find("inputs"), base::json::Value(inputs));
  EXPECT_EQ(*ok(1).find("outputs"), base::json::Value(outputs));
  ASSERT_TRUE(ok(2).is_object()) << outer->as_string();
  EXPECT_EQ(*ok(2).find("name"), base::json::Value("VESKO DUO"));
  EXPECT_EQ(*ok(2).find("version"), base::json::Value("1.0.4"));
  EXPECT_EQ(err(3),
            "invalid args `db` for command `set_gain`: command set_gain missing required key db");
  EXPECT_EQ(err(4), "Command Stop not found");
  EXPECT_EQ(
      err(5),
      "invalid args `db` for command `set_gain`: command set_gain expected a value for key db "
      "but the IPC call used a bytes payload");
}

TEST(ShellGui, PageCallsACommandAndTheShellGuardsItsOrigin) {
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  const auto data =
      std::filesystem::temp_directory_path() / ("quorvel-gui-" + std::to_string(::getpid()));

  ::setenv("XDG_DATA_HOME", data.c_str(), 1);

  int handled = 0;
  std::string last_args;
  Builder builder;
  builder.plugin(DialogPlugin{});
  // The page's commands go to the real dispatcher; "echo" and "other" test the bridge itself.
  auto [session_tx, session_rx] = base::channel<SessionCommand>();
  builder.manage<Session>(
      std::make_shared<Session>(std::make_shared<Session::Shared>(), std::move(session_tx)));
  auto services = commands::default_command_services(std::make_shared<base::TaskPool>());
  services.launcher = std::make_shared<platform::RecordingLauncher>();
  commands::Dispatcher dispatcher(std::move(services));
  builder.invoke_handler(bridge_test_handler(handled, last_args, dispatcher));
  auto* gtk = new GtkHost(NativeHostOptions{data});
  std::unique_ptr<Host> host(gtk);
  std::map<std::string, std::string> seen;
  App* app_ptr = nullptr;
  guint watchdog = 0;
  builder.setup([&](App& app) -> std::expected<void, std::string> {
    app_ptr = &app;
    app.get_window("main")->show();
    watchdog = give_up_after_90s(app);
    gtk->when_loaded("main", [&] {
      HostWindow& w = *gtk->window("main");
      start_bridge_calls(w, seen);
      poll(w, "window.__echo === undefined || !window.__ordered ? null : window.__echo",
           [&](std::string r) {
             seen["echo"] = r;
             poll(w, "window.__fail === undefined ? null : window.__fail", [&](std::string r2) {
               seen["fail"] = r2;
               poll(w, "window.__forged === undefined ? null : window.__forged",
                    [&](std::string r3) {
                      seen["forged"] = r3;
                      seen["handled"] = std::to_string(handled);
                      w.evaluate("JSON.stringify(window.__ordered || null)",
                                 [&](auto r7) { seen["ordered"] = r7 ? *r7 : r7.error(); });
                      w.evaluate("String(typeof window.__inline)",
                                 [&](auto r4) { seen["inline"] = r4 ? *r4 : r4.error(); });
                      call_commands_and_leave(w, *gtk, seen, *app_ptr);
                    });
             });
           });
    });
    return {};
  });
  auto built = builder.build(*build_app_context(embedded_assets()), std::move(host));
  ASSERT_TRUE(built) << built.error();
  auto code = (*built)->run([](App&, RunEvent) {});
  if (watchdog) g_source_remove(watchdog);
  built->reset();
  std::filesystem::remove_all(data);

  EXPECT_EQ(code, 0);
  ASSERT_NO_FATAL_FAILURE(expect_the_bridge_answers(seen, last_args));
  ASSERT_NO_FATAL_FAILURE(expect_the_dispatcher_answers(seen["cmds"]));
  EXPECT_EQ(seen["inline"], "\"undefined\"") << "an inline script ran despite the policy";
  EXPECT_EQ(seen["after_nav"], "\"quorvel://localhost/index.html\"");
  ASSERT_EQ(seen["shot"].rfind("ERR", 0), std::string::npos) << seen["shot"];
  EXPECT_GT(std::filesystem::file_size(seen["shot"]), 1000u);
}

// The top-level GTK window with this title, and the web view inside it.
GtkWidget* toplevel(const char* title) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t != nullptr && std::string_view(t) == title) found = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  return found;
}

// A left press at (x, y) of the web view, as the user would make it.
void press_at(GtkWidget* view, double x, double y) {
  GdkWindow* gdk = gtk_widget_get_window(view);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* ev = gdk_event_new(type);
    ev->button.window = GDK_WINDOW(g_object_ref(gdk));
    ev->button.button = 1;
    ev->button.x = x;
    ev->button.y = y;
    gdk_event_set_device(ev, gdk_seat_get_pointer(seat));
    gtk_widget_event(view, ev);
    gdk_event_free(ev);
  }
}

// Sends a key press with Ctrl, and a Ctrl + wheel turn, to the web view, as the user would.
void ctrl_zoom_gestures(GtkWidget* view) {
  GdkWindow* gdk = gtk_widget_get_window(view);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
  for (guint key : {GDK_KEY_plus, GDK_KEY_equal, GDK_KEY_minus}) {
    GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
    ev->key.window = GDK_WINDOW(g_object_ref(gdk));
    ev->key.state = GDK_CONTROL_MASK;
    ev->key.keyval = key;
    gdk_event_set_device(ev, gdk_seat_get_keyboard(seat));
    gtk_widget_event(view, ev);
    gdk_event_free(ev);
  }
  GdkEvent* ev = gdk_event_new(GDK_SCROLL);
  ev->scroll.window = GDK_WINDOW(g_object_ref(gdk));
  ev->scroll.state = GDK_CONTROL_MASK;
  ev->scroll.direction = GDK_SCROLL_UP;
  ev->scroll.x = 200;
  ev->scroll.y = 200;
  gdk_event_set_device(ev, gdk_seat_get_pointer(seat));
  gtk_widget_event(view, ev);
  gdk_event_free(ev);
}

struct Launch {
  std::map<std::string, std::string> seen;
  int code = -1;
};

// One start of the real page in the real window, with the program's context. `steps` runs once
// the page has loaded; it ends the loop by calling done(). `prepare` may manage states and set
// the command handler; without it every command answers null.
Launch launch_page(const std::filesystem::path& data,
                   std::function<void(GtkHost&, App&, Launch&, std::function<void()> done)> steps,
                   std::function<void(Builder&)> prepare = {}) {
  Launch out;
  Builder builder;
  builder.plugin(DialogPlugin{});
  builder.invoke_handler([](App&, const InvokeRequest&, Responder respond) {
    respond(std::string("null"));
    return true;
  });
  if (prepare) prepare(builder);
  auto* gtk = new GtkHost(NativeHostOptions{data});
  std::unique_ptr<Host> host(gtk);
  guint watchdog = 0;
  builder.setup([&](App& app) -> std::expected<void, std::string> {
    GtkWidget* win = toplevel("VESKO DUO");
    out.seen["visible_at_start"] = win && gtk_widget_get_visible(win) ? "yes" : "no";
    out.seen["decorated"] = win && gtk_window_get_decorated(GTK_WINDOW(win)) ? "yes" : "no";
    watchdog = give_up_after_90s(app);
    app.get_window("main")->show();
    gtk->when_loaded("main", [&, gtk] { steps(*gtk, app, out, [&app] { app.exit(0); }); });
    return {};
  });
  auto built = builder.build(*build_app_context(embedded_assets()), std::move(host));
  if (!built) {
    ADD_FAILURE() << built.error();
    return out;
  }
  out.code = (*built)->run([](App&, RunEvent) {}).value_or(-1);
  if (watchdog) g_source_remove(watchdog);
  built->reset();
  return out;
}

// The window's width, and the web view's developer tools, drop targets and the toolkit's theme.
GtkWidget* note_the_window(GtkWidget* win, Launch& out) {
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(win), &width, &height);
  out.seen["window_width"] = std::to_string(width);
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(win));
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  out.seen["devtools"] = webkit_settings_get_enable_developer_extras(settings) ? "on" : "off";
  out.seen["drop_targets"] = gtk_drag_dest_get_target_list(view) ? "yes" : "no";
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  out.seen["dark_theme"] = dark ? "yes" : "no";
  return view;
}

// Hidden-page timers: turns of an 80 ms re-arming timer in 1.6 s, shown then hidden.
void count_timer_turns_shown_and_hidden(HostWindow& w, GtkWidget* win, Launch& out,
                                        std::function<void()> done) {
  const std::string count =
      "window.__turns = 0; (function t() { window.__turns++; setTimeout(t, 80); "
      "})(); 0";
  w.evaluate(count, [&, done, win](auto) {
    after_ms(1600, [&, done, win] {
      w.evaluate("window.__turns", [&, done, win](auto shown) {
        out.seen["shown"] = shown ? *shown : "0";
        gtk_widget_hide(win);
        w.evaluate("window.__turns = 0", [&, done](auto) {
          after_ms(1600, [&, done] {
            w.evaluate("window.__turns", [&, done](auto hidden) {
              out.seen["hidden"] = hidden ? *hidden : "0";
              done();
            });
          });
        });
      });
    });
  });
}

// What the first start saw: the frameless hidden window, the policy, the zoom fit to the window,
// the presses at its edges, the refused navigation and the hidden page's timers.
void expect_the_first_start(Launch& first, const std::string& policy) {
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(first.seen["visible_at_start"], "no");
  EXPECT_EQ(first.seen["decorated"], "no");
#ifdef NDEBUG
  EXPECT_EQ(first.seen["devtools"], "off");
#endif
  EXPECT_EQ(first.seen["drop_targets"], "no");
  // The lists a select opens are the toolkit's own: they follow the dark page.
  EXPECT_EQ(first.seen["dark_theme"], "yes");
  // Only the press inside the page reached it (at x 300, in CSS pixels times the zoom).
  EXPECT_EQ(first.seen["downs"], "\"[300]\"") << "presses at the window's edges must resize";
  EXPECT_EQ(first.seen["csp"], "\"" + policy + "\"");
  EXPECT_EQ(first.seen["after_nav"], "\"quorvel://localhost/index.html\"");
  // [innerWidth, factor, inline script, stored]: innerWidth × factor is the window's width.
  double inner = 0, factor = 0;
  char inline_kind[32] = {0}, stored[32] = {0};
  ASSERT_EQ(std::sscanf(first.seen["fit"].c_str(), "[%lf,%lf,\"%31[^\"]\",\"%31[^\"]\"]", &inner,
                        &factor, inline_kind, stored),
            4)
      << first.seen["fit"];
  EXPECT_STREQ(inline_kind, "undefined") << "an inline script ran despite the policy";
  EXPECT_STREQ(stored, "null");
  EXPECT_NEAR(inner * factor, std::stod(first.seen["window_width"]), factor + 0.5)
      << first.seen["fit"] << " window " << first.seen["window_width"];
  EXPECT_EQ(first.seen["after_gestures"].substr(0, first.seen["after_gestures"].find(',')),
            "[" + std::to_string(static_cast<int>(inner)))
      << "Ctrl with plus, minus or the wheel changed the zoom: " << first.seen["after_gestures"];
  const double shown = std::stod(first.seen["shown"]), hidden = std::stod(first.seen["hidden"]);
  std::printf("80 ms timer: %g turns shown, %g hidden, ratio %.2f\n", shown, hidden,
              shown > 0 ? hidden / shown : 0.0);
  EXPECT_GT(shown, 5);
  EXPECT_GT(hidden / shown, 0.5) << "timers of the hidden window are throttled";
}

void expect_the_second_start_finds_what_the_first_stored(const std::filesystem::path& data) {
  // The second start finds what the first stored. Its font tokens are the page's own without
  // the faces only Windows has: [the page's token, those faces taken out, the token in use].
  const std::string fonts =
      "JSON.stringify((() => {"
      "  const windows = ['\"Segoe UI Variable\"', '\"Segoe UI\"', '\"Cascadia Mono\"', "
      "'Consolas'];"
      "  const root = [...document.styleSheets].flatMap(s => [...s.cssRules])"
      "    .find(r => r.selectorText === ':root').style;"
      "  const used = getComputedStyle(document.documentElement);"
      "  return ['--f-body', '--f-head', '--f-mono'].map(k => {"
      "    const own = root.getPropertyValue(k).trim();"
      "    return [own, own.split(',').map(f => f.trim()).filter(f => !windows.includes(f))"
      "      .join(', '), used.getPropertyValue(k).trim()];"
      "  });"
      "})())";
  Launch second =
      launch_page(data, [&fonts](GtkHost& gtk, App&, Launch& out, std::function<void()> done) {
        HostWindow& w = *gtk.window("main");
        w.evaluate(fonts, [&out](auto r) { out.seen["fonts"] = r ? *r : r.error(); });
        w.evaluate("String(localStorage.getItem('quorvel.gui'))", [&out, done](auto r) {
          out.seen["stored"] = r ? *r : r.error();
          done();
        });
      });
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.seen["stored"], "\"kept\"");
  auto outer = base::json::parse(second.seen["fonts"]);
  ASSERT_TRUE(outer && outer->is_string()) << second.seen["fonts"];
  auto tokens = base::json::parse(outer->as_string());
  ASSERT_TRUE(tokens && tokens->is_array() && tokens->as_array().size() == 3) << outer->as_string();
  for (const auto& t : tokens->as_array()) {
    const auto& row = t.as_array();
    EXPECT_NE(row[0].as_string(), row[1].as_string()) << "the page's token names no Windows face";
    EXPECT_EQ(row[2].as_string(), row[1].as_string())
        << "the page's token is " << row[0].as_string();
  }
}

TEST(ShellGui, TheRealPageInTheFramelessWindow) {
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  const auto data =
      std::filesystem::temp_directory_path() / ("quorvel-gui-page-" + std::to_string(::getpid()));
  std::filesystem::remove_all(data);
  const std::string policy = served_csp(*build_app_context(embedded_assets()), "/index.html");

  Launch first = launch_page(data, [&](GtkHost& gtk, App&, Launch& out,
                                       std::function<void()> done) {
    HostWindow& w = *gtk.window("main");
    w.evaluate(
        "document.addEventListener('securitypolicyviolation', e => { window.__csp = "
        "e.originalPolicy; });"
        "const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
        "document.body.appendChild(s);"
        "window.__stored = String(localStorage.getItem('quorvel.gui'));"
        "localStorage.setItem('quorvel.gui', 'kept'); 0",
        [](auto) {});
    poll(w, "window.__csp === undefined ? null : window.__csp", [&, done](std::string csp) {
      out.seen["csp"] = csp;
      // The page fits its zoom to the window: wait until it has.
      poll(w,
           "document.documentElement.style.getPropertyValue('--wz') ? "
           "[innerWidth, Number(document.documentElement.style.getPropertyValue('--wz')), "
           "typeof window.__inline, window.__stored] : null",
           [&, done](std::string r) {
             out.seen["fit"] = r;
             GtkWidget* win = toplevel("VESKO DUO");
             GtkWidget* view = note_the_window(win, out);
             ctrl_zoom_gestures(view);
             // A press at the window's edge resizes the frameless window; inside, the page has it.
             w.evaluate(
                 "window.__downs = []; document.addEventListener('mousedown', e => "
                 "window.__downs.push(Math.round(e.clientX * (Number(document."
                 "documentElement.style.getPropertyValue('--wz')) || 1)))); 0",
                 [view](auto) {
                   press_at(view, 2, 400);
                   press_at(view, 300, 400);
                   press_at(view, gtk_widget_get_allocated_width(view) - 2, 400);
                 });
             after_ms(300, [&, done, win] {
               w.evaluate("[innerWidth, document.documentElement.style.getPropertyValue('--wz')]",
                          [&](auto r2) { out.seen["after_gestures"] = r2 ? *r2 : r2.error(); });
               w.evaluate("JSON.stringify(window.__downs)",
                          [&](auto r3) { out.seen["downs"] = r3 ? *r3 : r3.error(); });
               w.evaluate("location.href = 'file:///etc/hostname'; 0", [&, done, win](auto) {
                 after_ms(400, [&, done, win] {
                   w.evaluate("location.href", [&, done, win](auto href) {
                     out.seen["after_nav"] = href ? *href : href.error();
                     count_timer_turns_shown_and_hidden(w, win, out, done);
                   });
                 });
               });
             });
           });
    });
  });
  ASSERT_NO_FATAL_FAILURE(expect_the_first_start(first, policy));

  ASSERT_NO_FATAL_FAILURE(expect_the_second_start_finds_what_the_first_stored(data));
  std::filesystem::remove_all(data);
}

// The page's own status loop, counted where its calls reach the dispatcher, keeps its cadence
// while the window is hidden in the tray.
TEST(ShellGui, TheStatusLoopKeepsItsCadenceWhileTheWindowIsHidden) {
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  const auto data =
      std::filesystem::temp_directory_path() / ("quorvel-gui-status-" + std::to_string(::getpid()));
  std::filesystem::remove_all(data);
  ::setenv("LOCALAPPDATA", data.c_str(), 1);

  auto [session_tx, session_rx] = base::channel<SessionCommand>();
  auto session =
      std::make_shared<Session>(std::make_shared<Session::Shared>(), std::move(session_tx));
  auto services = commands::default_command_services(std::make_shared<base::TaskPool>());
  services.launcher = std::make_shared<platform::RecordingLauncher>();
  commands::Dispatcher dispatcher(std::move(services));
  int turns = 0;
  auto prepare = [&](Builder& builder) {
    builder.manage<Session>(session);
    // Only the status reaches the real dispatcher: nothing else may start audio work here.
    builder.invoke_handler([&](App& app, const InvokeRequest& req, Responder respond) {
      if (req.cmd != "status") {
        respond(std::string("null"));
        return true;
      }
      ++turns;
      return dispatcher.invoke(app.states(), req, std::move(respond));
    });
  };
  Launch run = launch_page(
      data,
      [&](GtkHost&, App&, Launch& out, std::function<void()> done) {
        after_ms(1000, [&, done] {
          const int start = turns;
          after_ms(2000, [&, done, start] {
            out.seen["shown"] = std::to_string(turns - start);
            gtk_widget_hide(toplevel("VESKO DUO"));
            const int hidden_start = turns;
            after_ms(2000, [&, done, hidden_start] {
              out.seen["hidden"] = std::to_string(turns - hidden_start);
              done();
            });
          });
        });
      },
      prepare);
  std::filesystem::remove_all(data);
  EXPECT_EQ(run.code, 0);
  const double shown = std::stod(run.seen["shown"]) / 2.0;
  const double hidden = std::stod(run.seen["hidden"]) / 2.0;
  std::printf("status turns per second: %g shown, %g hidden, hidden / shown %.2f\n", shown, hidden,
              shown > 0 ? hidden / shown : 0.0);
  EXPECT_GT(shown, 5) << "the loop re-arms 80 ms after each answer";
  EXPECT_GT(hidden / shown, 0.5) << "the hidden window's status loop is throttled";
}

// The program itself in window mode: it opens its window host library from its own folder (the
// library brings GTK and WebKit, which the program does not link) and runs its window until the
// setup hook ends it for "--quit".
TEST(ShellGui, TheProgramOpensItsWindowHostBesideIt) {
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  // Short names: the single-instance socket's path must fit a socket address.
  base::testing::TempFolder folder("qv");
  const std::filesystem::path runtime = folder.path() / "r";
  const std::filesystem::path data = folder.path() / "d";
  const std::filesystem::path loader = folder.path() / "l";
  for (const auto& dir : {runtime, data, loader}) {
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  }
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);  // a single-instance guard of its own
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  const std::filesystem::path program = QUORVEL_STUDIO_EXE;

  testing::LoaderLog log(loader);
  const std::vector<std::string> args{"--minimized", "--quit"};
  auto child = rack::ChildProcess::spawn(program, args);
  ASSERT_TRUE(child) << child.error();
  rack::PipeReader out = child->take_output();
  char buffer[4096];
  for (;;) {
    auto r = out.read(buffer, std::chrono::milliseconds(200));
    if (r.what == rack::PipeReader::Read::end || r.what == rack::PipeReader::Read::error) break;
  }
  EXPECT_EQ(child->wait(), 0u) << "the window did not come up, or did not end for --quit";
  EXPECT_TRUE(log.loaded(base::path_to_utf8_lossy(program.parent_path() / gtk_host_library_file)));
  EXPECT_TRUE(log.loaded("libwebkit2gtk-4.1"));
}

}  // namespace
}  // namespace quorvel::studio::shell
