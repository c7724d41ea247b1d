// The real window: GTK + WebKitGTK on an X server of the test's own (Xvfb), the page served under
// our scheme, a command called from the page, and a screenshot into the build folder.
#include "quorvel/studio/shell/gtk_host.hpp"
#include "quorvel/studio/shell/shell.hpp"

#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

  int handled = 0;
  std::string last_args;
  Builder builder;
  builder.plugin(DialogPlugin{});
  builder.invoke_handler([&](App&, const InvokeRequest& req, Responder respond) {
    if (req.cmd == "echo" || req.cmd == "other") ++handled;
    if (req.cmd == "echo") {
      last_args = req.args_json;
      respond(std::string(R"({"got":)") + req.args_json + "}");
    } else {
      respond(std::unexpected(std::string("plain native text")));
    }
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
            w.evaluate("String(typeof window.__inline)",
                       [&](auto r4) { seen["inline"] = r4 ? *r4 : r4.error(); });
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
    return {};
  });
  auto built = builder.build(*build_app_context(embedded_assets()), std::move(host));
  ASSERT_TRUE(built) << built.error();
  auto code = (*built)->run([](App&, RunEvent) {});
  built->reset();
  std::filesystem::remove_all(data);

  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen["page"], "\"VESKO DUO|quorvel://localhost/index.html|object|rgb(10, 12, 16)\"");
  EXPECT_TRUE(seen["echo"] == R"("{\"got\":{\"n\":42,\"s\":\"hé\"}}")" ||
              seen["echo"] == R"("{\"got\":{\"s\":\"hé\",\"n\":42}}")")
      << seen["echo"];
  // The page's object reaches the handler as JSON (its key order is the web view's).
  EXPECT_NE(last_args.find(R"("n":42)"), std::string::npos) << last_args;
  EXPECT_NE(last_args.find(R"("s":"hé")"), std::string::npos) << last_args;
  EXPECT_EQ(seen["fail"], "\"string plain native text\"");
  EXPECT_EQ(seen["forged"], "\"ERR " + std::string(refused_caller_text) + "\"");
  EXPECT_EQ(handled, 2) << "the forged call must not reach the command handler";
  EXPECT_EQ(seen["inline"], "\"undefined\"") << "an inline script ran despite the policy";
  EXPECT_EQ(seen["after_nav"], "\"quorvel://localhost/index.html\"");
  ASSERT_EQ(seen["shot"].rfind("ERR", 0), std::string::npos) << seen["shot"];
  EXPECT_GT(std::filesystem::file_size(seen["shot"]), 1000u);
}

}  // namespace
}  // namespace quorvel::studio::shell
