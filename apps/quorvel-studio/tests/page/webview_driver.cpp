// Test tool (never shipped): the real window (GTK 3 + WebKitGTK) showing the embedded page under
// the program's context, driven over its standard streams, so that the page tests can run the same
// checks in the Linux web view as in Chromium. The window runs on the X server named by DISPLAY.
//
// Every page command goes out as one line {"call": K, "cmd": "<command>", "args": {...}} and is
// answered by a line {"reply": K, "ok": <answer>} or {"reply": K, "err": "<text>"}. Other lines:
//   {"id": N, "eval": "<script>"}        the script's result as JSON: {"id": N, "ok": <result>}
//   {"id": N, "size": [width, height]}  resizes the window (logical pixels)
//   {"id": N, "shot": "<file.png>"}      a PNG of the window's visible page
//   {"id": N, "quit": true}              ends the loop with 0
// One line {"ready": true, "drawing": "<how the window draws>"} goes out once the page has loaded
// (WebDrawing::text(): "CPU drawing, compositing off (no GPU render node)"). The end of input
// quits.
// Usage: quorvel-webview-driver DATA_DIR
#include "line_io.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/base/json_writer.hpp"
#include "quorvel/studio/shell/gtk_host.hpp"
#include "quorvel/studio/shell/shell.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

using namespace quorvel;
using namespace quorvel::studio::shell;

namespace {

using test_drivers::print_line;
using test_drivers::quote;

void answer(const std::string& id, const std::expected<std::string, std::string>& r) {
  print_line(r ? "{\"id\":" + id + ",\"ok\":" + (r->empty() ? std::string("null") : *r) + "}"
               : "{\"id\":" + id + ",\"err\":" + quote(r.error()) + "}");
}

GtkWidget* main_window() {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t != nullptr && std::string_view(t) == "VESKO DUO") found = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  return found;
}

struct Driver {
  GtkHost* gtk = nullptr;
  App* app = nullptr;
  int next_call = 0;
  std::map<int, Responder> calls;

  void handle(const std::string& line) {
    auto v = base::json::parse(line);
    if (!v || !v->is_object()) return print_line("{\"err\":\"not a JSON object\"}");
    if (const base::json::Value* k = v->find("reply"); k && k->is_number()) {
      auto it = calls.find(static_cast<int>(k->as_f64()));
      if (it == calls.end()) return;
      Responder respond = std::move(it->second);
      calls.erase(it);
      const base::json::Value* ok = v->find("ok");
      const base::json::Value* err = v->find("err");
      if (err != nullptr && err->is_string()) return respond(std::unexpected(err->as_string()));
      return respond(ok ? base::json::write(*ok) : std::string("null"));
    }
    const base::json::Value* idv = v->find("id");
    const std::string id = idv ? base::json::write(*idv) : "null";
    HostWindow* w = gtk->window("main");
    if (const base::json::Value* js = v->find("eval"); js && js->is_string()) {
      return w->evaluate(js->as_string(), [id](auto r) { answer(id, r); });
    }
    if (const base::json::Value* size = v->find("size"); size && size->is_array()) {
      const auto& a = size->as_array();
      if (a.size() != 2 || !a[0].is_number() || !a[1].is_number())
        return answer(id, std::unexpected(std::string("size is [width, height]")));
      gtk_window_resize(GTK_WINDOW(main_window()), static_cast<int>(a[0].as_f64()),
                        static_cast<int>(a[1].as_f64()));
      return answer(id, std::string("null"));
    }
    if (const base::json::Value* shot = v->find("shot"); shot && shot->is_string()) {
      return gtk->snapshot_png("main", shot->as_string(), [id](std::string error) {
        answer(id, error.empty() ? std::expected<std::string, std::string>("null")
                                 : std::unexpected(error));
      });
    }
    if (v->find("quit") != nullptr) {
      answer(id, std::string("null"));
      return app->exit(0);
    }
    answer(id, std::unexpected(std::string("unknown request")));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quorvel-webview-driver DATA_DIR\n");
    return 2;
  }
  // The window draws as the program's window draws on this machine: the program's own choice,
  // made the program's way, before any thread starts.
  const WebDrawing drawing = quorvel_gtk_host_library()->choose_web_drawing();
  Driver driver;
  Builder builder;
  builder.plugin(DialogPlugin{});
  builder.invoke_handler([&driver](App&, const InvokeRequest& req, Responder respond) {
    const int k = ++driver.next_call;
    driver.calls.emplace(k, std::move(respond));
    print_line("{\"call\":" + std::to_string(k) + ",\"cmd\":" + quote(req.cmd) +
               ",\"args\":" + (req.args_json.empty() ? std::string("{}") : req.args_json) + "}");
    return true;
  });
  auto* gtk = new GtkHost(NativeHostOptions{argv[1]});
  driver.gtk = gtk;
  std::unique_ptr<Host> host(gtk);
  builder.setup([&driver, gtk, &drawing](App& app) -> std::expected<void, std::string> {
    driver.app = &app;
    app.get_window("main")->show();
    gtk->when_loaded("main", [&driver, gtk, &drawing] {
      print_line("{\"ready\":true,\"drawing\":" + quote(drawing.text()) + "}");
      std::thread([&driver, gtk] {
        std::string line;
        while (std::getline(std::cin, line)) {
          if (!line.empty()) gtk->post([&driver, line] { driver.handle(line); });
        }
        gtk->post([&driver] { driver.app->exit(0); });
      }).detach();
    });
    return {};
  });
  auto built = builder.build(*build_app_context(embedded_assets()), std::move(host));
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 1;
  }
  const int code = (*built)->run([](App&, RunEvent) {}).value_or(0);
  std::fflush(stdout);
  // Command answers still owed to the page are dropped with the process.
  std::_Exit(code);
}
