// The real window: GTK + WebKitGTK on an X server of the test's own (Xvfb), the page served under
// our scheme, a command called from the page, and a screenshot into the build folder.
#include "quorvel/base/json.hpp"
#include "quorvel/studio/commands/dispatcher.hpp"
#include "quorvel/studio/shell/gtk_host.hpp"
#include "quorvel/studio/shell/shell.hpp"

#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace quorvel::studio::shell {
namespace {

// Starts Xvfb on a free display (it picks the number and writes it to a pipe).
class Xvfb {
 public:
  Xvfb() {
    int p[2];
    if (::pipe(p) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      std::string fd = std::to_string(p[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1400x1000x24",
               "-nolisten", "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(p[1]);
    std::string number;
    char c;
    while (::read(p[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(p[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Runs `js` every 50 ms until its JSON result is not null, then hands it on.
void poll(HostWindow& w, std::string js, std::function<void(std::string)> then, int tries = 200) {
  w.evaluate(js, [&w, js, then, tries](std::expected<std::string, std::string> r) {
    if (r && *r != "null") return then(*r);
    if (tries <= 0) return then("timeout: " + (r ? *r : r.error()));
    g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
          (*f)();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>([&w, js, then, tries] { poll(w, js, then, tries - 1); }));
  });
}

TEST(ShellGui, PageCallsACommandAndTheShellGuardsItsOrigin) {
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  const auto data =
      std::filesystem::temp_directory_path() / ("quorvel-gui-" + std::to_string(::getpid()));

  ::setenv("LOCALAPPDATA", data.c_str(), 1);

  int handled = 0;
  std::string last_args;
  Builder builder;
  builder.plugin(DialogPlugin{});
  // The page's commands go to the real dispatcher; "echo" and "other" test the bridge itself.
  auto [session_tx, session_rx] = base::channel<SessionCommand>();
  builder.manage<Session>(
      std::make_shared<Session>(std::make_shared<Session::Shared>(), std::move(session_tx)));
  auto services = commands::default_command_services(std::make_shared<base::TaskPool>());
  services.launcher = std::make_shared<commands::RecordingLauncher>();
  commands::Dispatcher dispatcher(std::move(services));
  builder.invoke_handler([&](App& app, const InvokeRequest& req, Responder respond) {
    ++handled;
    if (req.cmd == "echo") {
      last_args = req.args_json;
      respond(std::string(R"({"got":)") + req.args_json + "}");
      return true;
    }
    if (req.cmd == "other") {
      respond(std::unexpected(std::string("plain native text")));
      return true;
    }
    return dispatcher.invoke(app.states(), req, std::move(respond));
  });
  auto* gtk = new GtkHost(NativeHostOptions{data});
  std::unique_ptr<Host> host(gtk);
  std::map<std::string, std::string> seen;
  App* app_ptr = nullptr;
  builder.setup([&](App& app) -> std::expected<void, std::string> {
    app_ptr = &app;
    app.get_window("main")->show();
    g_timeout_add_seconds(
        90,
        [](gpointer a) -> gboolean {
          ADD_FAILURE() << "the window test took too long";
          static_cast<App*>(a)->exit(1);
          return G_SOURCE_REMOVE;
        },
        &app);
    gtk->when_loaded("main", [&] {
      HostWindow& w = *gtk->window("main");
      w.evaluate(
          "document.title + '|' + location.href + '|' + typeof window.__QUORVEL__ + '|' + "
          "getComputedStyle(document.body).backgroundColor",
          [&](auto r) { seen["page"] = r ? *r : "ERR " + r.error(); });
      w.evaluate(
          "window.__QUORVEL__.invoke('echo', {n: 42, s: 'h\\u00e9'}).then("
          "r => { window.__echo = JSON.stringify(r); }, e => { window.__echo = 'ERR ' + e; });"
          "window.__QUORVEL__.invoke('other').then(r => { window.__fail = 'OK'; },"
          "e => { window.__fail = typeof e + ' ' + e; });"
          "window.webkit.messageHandlers.quorvel.postMessage({cmd: 'echo', args: {}, token: 'x'})"
          ".then(r => { window.__forged = 'OK'; }, e => { window.__forged = 'ERR ' + e.message; });"
          "const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
          "document.body.appendChild(s); 0",
          [](auto) {});
      poll(w, "window.__echo === undefined ? null : window.__echo", [&](std::string r) {
        seen["echo"] = r;
        poll(w, "window.__fail === undefined ? null : window.__fail", [&](std::string r2) {
          seen["fail"] = r2;
          poll(w, "window.__forged === undefined ? null : window.__forged", [&](std::string r3) {
            seen["forged"] = r3;
            seen["handled"] = std::to_string(handled);
            w.evaluate("String(typeof window.__inline)",
                       [&](auto r4) { seen["inline"] = r4 ? *r4 : r4.error(); });
            w.evaluate(
                "const q = window.__QUORVEL__;"
                "const r = (p) => p.then(v => ({ok: v}), e => ({err: String(e)}));"
                "Promise.all([r(q.invoke('status')), r(q.invoke('devices')),"
                " r(q.invoke('app_info')), r(q.invoke('set_gain', {})), r(q.invoke('Stop')),"
                " r(q.invoke('set_gain', new Uint8Array([1, 2, 3])))])"
                ".then(a => { window.__cmds = JSON.stringify(a); }); 0",
                [](auto) {});
            poll(w, "window.__cmds === undefined ? null : window.__cmds", [&](std::string r6) {
              seen["cmds"] = r6;
              w.evaluate("location.href = 'https://example.com/'; 0", [&](auto) {
                poll(w, "document.readyState === 'complete' ? location.href : null",
                     [&](std::string r5) {
                       seen["after_nav"] = r5;
                       const std::string shot = std::string(QUORVEL_GUI_SHOT_DIR) + "/gui-main.png";
                       std::filesystem::remove(shot);
                       gtk->snapshot_png("main", shot, [&, shot](std::string err) {
                         seen["shot"] = err.empty() ? shot : "ERR " + err;
                         app_ptr->exit(0);
                       });
                     });
              });
            });
          });
        });
      });
    });
    return {};
  });
  auto built = builder.build(*build_app_context(embedded_assets()), std::move(host));
  ASSERT_TRUE(built) << built.error();
  auto code = (*built)->run([](App&, RunEvent) {});
  built->reset();
  std::filesystem::remove_all(data);

  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen["page"], "\"VESKO DUO|quorvel://localhost/index.html|object|rgb(13, 15, 20)\"");
  EXPECT_EQ(seen["echo"], R"("{\"got\":{\"n\":42,\"s\":\"hé\"}}")");
  // The page's object reaches the handler as JSON (its key order is the web view's).
  EXPECT_NE(last_args.find(R"("n":42)"), std::string::npos) << last_args;
  EXPECT_NE(last_args.find(R"("s":"hé")"), std::string::npos) << last_args;
  EXPECT_EQ(seen["fail"], "\"string plain native text\"");
  EXPECT_EQ(seen["forged"], "\"ERR " + std::string(refused_caller_text) + "\"");
  EXPECT_EQ(seen["handled"], "2") << "the forged call must not reach the command handler";

  // The dispatcher's answers as the page received them.
  auto outer = base::json::parse(seen["cmds"]);
  ASSERT_TRUE(outer && outer->is_string()) << seen["cmds"];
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
  EXPECT_EQ(seen["inline"], "\"undefined\"") << "an inline script ran despite the policy";
  EXPECT_EQ(seen["after_nav"], "\"quorvel://localhost/index.html\"");
  ASSERT_EQ(seen["shot"].rfind("ERR", 0), std::string::npos) << seen["shot"];
  EXPECT_GT(std::filesystem::file_size(seen["shot"]), 1000u);
}

}  // namespace
}  // namespace quorvel::studio::shell
