// Test tool (never shipped): the real program's start-up on the headless host, driven over its
// standard streams instead of a window, with no port of any kind.
//
// Each line on standard input is one JSON object:
//   {"id": N, "call": "<command>", "args": {...}}   a page call from the main window's own page;
//                                                   answered {"id": N, "ok": <answer>} or
//                                                   {"id": N, "err": "<text>"}
//   {"id": N, "control": "unplug", "endpoint": "<id>"}   removes a simulated audio endpoint
//   {"id": N, "control": "replug", "endpoint": "<id>"}   puts it back as it was
//   {"id": N, "control": "console", "plugged": bool}     unplugs or replugs the simulated console
//   {"id": N, "control": "console-faders"}               its four fader positions, A to D
//   {"id": N, "control": "dialog", "yes": bool}          the answer of the next native message box
//   {"id": N, "control": "cloud-catalog", "filters": [...]}   the cloud service's filter list
//   {"id": N, "control": "cloud-signed", "route": "GET /v1/filters/f1", "payload": {...}}
//                                                   a signed answer of the cloud service
//   {"id": N, "control": "plugin-throw", "bundle": "<.vst3 folder>", "at": "<entry point>"}
//                                                   makes our throwing test plug-in, loaded in this
//                                                   process, throw from that entry point ("" none)
//   {"id": N, "control": "quit"}                          ends the program's loop with 0
// The program's cloud service is a stand-in on loopback, hosted here.
// One line {"ready": true} goes out once the program has run its setup. The end of input quits.
#include "line_io.hpp"
#include "quorvel/base/json_writer.hpp"
#include "quorvel/engine/sim_devices.hpp"
#include "quorvel/goxlr/driver_loader.hpp"
#include "quorvel/goxlr/sim_console.hpp"
#include "quorvel/rack/module.hpp"
#include "quorvel/studio/commands/dispatcher.hpp"
#include "quorvel/studio/shell/lifecycle.hpp"
#include "quorvel/studio/testing/cloud_client.hpp"
#include "quorvel/studio/testing/headless_host.hpp"
#include "quorvel/tools/cloud_stand_in.hpp"

#include <dlfcn.h>

#include <chrono>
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

void answer(std::string_view id, const InvokeResult& r) {
  print_line(r ? "{\"id\":" + std::string(id) + ",\"ok\":" + *r + "}"
               : "{\"id\":" + std::string(id) + ",\"err\":" + quote(r.error()) + "}");
}

// Waits on the loop's own thread for an answer that may come later, without blocking the loop.
void await_answer(HeadlessHost& host, std::string id,
                  std::shared_ptr<std::optional<InvokeResult>> slot) {
  if (slot->has_value()) return answer(id, **slot);
  host.post([&host, id = std::move(id), slot] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    await_answer(host, id, slot);
  });
}

using Unplugged = std::map<std::string, engine::sim::SimEndpoint, std::less<>>;

// Answers, and tells the caller the line was handled.
bool answered(std::string_view id, const InvokeResult& r) {
  answer(id, r);
  return true;
}

// The controls of the simulated audio endpoints and console; false for any other control.
bool device_control(Unplugged& unplugged, const base::json::Value& v, const std::string& what,
                    const std::string& id) {
  const base::json::Value* ep = v.find("endpoint");
  const std::string endpoint = ep && ep->is_string() ? ep->as_string() : "";
  if (what == "unplug") {
    for (const auto& e : engine::sim::default_device_set().endpoints) {
      if (e.id != endpoint && e.name != endpoint) continue;
      unplugged.emplace(endpoint, e);
      engine::sim::remove_endpoint(e.id);
      return answered(id, std::string("null"));
    }
    return answered(id, std::unexpected("no simulated endpoint " + endpoint));
  }
  if (what == "replug") {
    auto it = unplugged.find(endpoint);
    if (it == unplugged.end())
      return answered(id, std::unexpected("endpoint " + endpoint + " is not unplugged"));
    engine::sim::add_endpoint(it->second);
    unplugged.erase(it);
    return answered(id, std::string("null"));
  }
  if (what == "console") {
    const base::json::Value* plugged = v.find("plugged");
    if (!plugged || !plugged->is_bool())
      return answered(id, std::unexpected(std::string("plugged must be true or false")));
    if (plugged->as_bool())
      goxlr::sim::replug(0);
    else
      goxlr::sim::unplug(0);
    return answered(id, std::string("null"));
  }
  if (what == "console-faders") {
    std::string list = "[";
    for (const auto p : goxlr::sim::fader_positions(0))
      list += (list.size() > 1 ? "," : "") + std::to_string(p);
    return answered(id, list + "]");
  }
  return false;
}

// A control line: the simulated devices, the cloud stand-in, the throwing plug-in, the next
// message box's answer, or the end of the loop.
void handle_control(HeadlessHost& host, Unplugged& unplugged, App& a, tools::CloudStandIn& cloud,
                    const base::json::Value& v, const std::string& id) {
  const base::json::Value* control = v.find("control");
  const std::string what = control && control->is_string() ? control->as_string() : "";
  if (what == "quit") {
    answer(id, std::string("null"));
    return a.exit(0);
  }
  if (device_control(unplugged, v, what, id)) return;
  if (what == "cloud-catalog" || what == "cloud-signed") {
    const base::json::Value* body = v.find(what == "cloud-catalog" ? "filters" : "payload");
    const base::json::Value* route = v.find("route");
    if (body == nullptr || (what == "cloud-signed" && !(route && route->is_string())))
      return answer(id, std::unexpected(std::string("missing the answer or its route")));
    if (what == "cloud-catalog")
      cloud.set_catalog(base::json::write(*body));
    else
      cloud.set_signed_payload(route->as_string(), base::json::write(*body));
    return answer(id, std::string("null"));
  }
  if (what == "plugin-throw") {
    const base::json::Value* bundle = v.find("bundle");
    const base::json::Value* at = v.find("at");
    if (!bundle || !bundle->is_string() || !at || !at->is_string())
      return answer(id, std::unexpected(std::string("bundle and at must be texts")));
    // The program's own load of the library is the same one (kept open here).
    void* library =
        dlopen(rack::module_binary_path(bundle->as_string()).c_str(), RTLD_NOW | RTLD_LOCAL);
    auto* throw_at =
        library ? reinterpret_cast<int (*)(const char*)>(dlsym(library, "qvt_throw_at")) : nullptr;
    if (!throw_at || throw_at(at->as_string().c_str()) != 1)
      return answer(id, std::unexpected("no throwing plug-in at " + bundle->as_string()));
    return answer(id, std::string("null"));
  }
  if (what == "dialog") {
    const base::json::Value* yes = v.find("yes");
    host.message_answers.push_back(yes && yes->is_bool() && yes->as_bool());
    return answer(id, std::string("null"));
  }
  answer(id, std::unexpected("unknown control " + what));
}

// One input line, handled on the loop's own thread.
void handle_line(HeadlessHost& host, Unplugged& unplugged, App& a, tools::CloudStandIn& cloud,
                 const std::string& line) {
  auto parsed = base::json::parse(line);
  if (!parsed || !parsed->is_object()) return print_line("{\"err\":\"not a JSON object\"}");
  const base::json::Value& v = *parsed;
  const base::json::Value* idv = v.find("id");
  const std::string id = idv ? base::json::write(*idv) : "null";
  if (const base::json::Value* call = v.find("call"); call && call->is_string()) {
    const base::json::Value* cargs = v.find("args");
    auto slot = host.own_page_call(call->as_string(),
                                   cargs ? base::json::write(*cargs) : std::string("{}"));
    return await_answer(host, id, slot);
  }
  handle_control(host, unplugged, a, cloud, v, id);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // The program's own command line: no flags, except when the plug-in scan starts this program
  // as its child for one file.
  if (!(args.size() == 4 && args[1] == "rack" && args[2] == "scan-one")) args.resize(1);
  // The console it drives is the simulated one, registered where the vendor's installer would
  // put the driver, as the program itself does on this system.
  goxlr::install_simulated_driver();
  // The simulated devices are set up before the session looks for the console's ASIO driver,
  // which their file may bring, as the program does.
  engine::sim::open_device_set();
  HeadlessHost* host = nullptr;
  // Never destroyed: the process ends through its exit path while command tasks may still call it.
  // Its folder (the authority's certificate) is removed on every way out of the process.
  auto* cloud = new tools::CloudStandIn();
  static std::filesystem::path cloud_folder;
  cloud_folder = cloud->ca_file().parent_path();
  static const auto end_process = [](int code) {
    std::error_code ec;
    std::filesystem::remove_all(cloud_folder, ec);
    exit_process_now(code);
  };
  studio::commands::process_command_services().cloud_client = [cloud] {
    return studio::testing::make_cloud_client(
        {cloud->base_url(), cloud->public_key_text(), cloud->ca_file()});
  };
  Unplugged unplugged;

  StartupServices s = studio::commands::program_services();
  auto guard = std::make_shared<ScriptedGuard>();
  s.acquire_instance = [guard](const InstanceMessage&) { return FirstInstance{guard}; };
  s.make_host = [&host]() -> std::expected<std::unique_ptr<Host>, std::string> {
    auto h = std::make_unique<HeadlessHost>();
    h->wait_for_tasks = true;
    host = h.get();
    return h;
  };
  s.exit_process = [](int code) { end_process(code); };
  s.on_built = [&host, &unplugged, cloud](App& app) {
    App* a = &app;
    host->post([] { print_line("{\"ready\":true}"); });
    std::thread([&host, &unplugged, a, cloud] {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        host->post([&host, &unplugged, a, cloud, line] {
          handle_line(*host, unplugged, *a, *cloud, line);
        });
      }
      // The end of input quits.
      host->post([a] { a->exit(0); });
    }).detach();
  };
  const int code = run_main(std::move(args), std::move(s));
  end_process(code < 0 ? 0 : code);
}
