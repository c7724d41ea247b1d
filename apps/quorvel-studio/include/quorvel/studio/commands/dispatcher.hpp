#pragma once
// The page's command handler: one table of the 72 commands (name, kind, managed state, arguments
// in reading order from the body's argument struct, wait and timeout text, body), the dispatcher
// that matches a call against it, and the services the command bodies reach the rest of the program
// through.
//
// Inline and sync commands run and answer on the calling (main) thread before `invoke` returns.
// Async commands move the call into a task on the command pool and answer from there. Every
// command obtains its managed state before it reads any argument; the first missing or ill-typed
// argument rejects the call and nothing is sent, stored or started.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/clock.hpp"
#include "quorvel/base/task_pool.hpp"
#include "quorvel/engine/endpoints.hpp"
#include "quorvel/rack/scan.hpp"
#include "quorvel/studio/cloud/client.hpp"
#include "quorvel/studio/commands/app_audio.hpp"
#include "quorvel/studio/commands/args.hpp"
#include "quorvel/studio/commands/driver_installer.hpp"
#include "quorvel/studio/commands/goxlr_commands.hpp"
#include "quorvel/studio/commands/launcher.hpp"
#include "quorvel/studio/crypto/random.hpp"
#include "quorvel/studio/goxlr/goxlr.hpp"
#include "quorvel/studio/plugins/downloads.hpp"
#include "quorvel/studio/plugins/plugins.hpp"
#include "quorvel/studio/sampler/sampler.hpp"
#include "quorvel/studio/session/session.hpp"
#include "quorvel/studio/shell/autostart.hpp"
#include "quorvel/studio/shell/shell.hpp"

namespace quorvel::studio::commands {

enum class Kind : std::uint8_t { Inline, Sync, Async };
enum class StateParam : std::uint8_t { None, Session, Sampler, GoXlr };

// The parameter name under which a command asks for its state: "s" (session, sampler) or "g".
std::string_view state_param_name(StateParam state);

struct UpdateServices;  // update_commands.hpp

// Everything the command bodies reach outside the commands module.
struct CommandServices {
  const base::Clock* clock = &base::real_clock();
  // Runs a command task; false when it was refused (the task is then destroyed).
  std::function<bool(base::TaskPool::Task)> post_task;
  // Runs a blocking job on the pool's blocking threads; false when it was refused.
  std::function<bool(base::TaskPool::Task)> post_blocking;
  std::shared_ptr<Launcher> launcher;
  ResourceResolver resolve_resource;
  std::function<std::expected<std::vector<engine::EndpointInfo>, engine::EngineError>()>
      list_endpoints;
  // Whether the console's ASIO driver loads and answers (blocks).
  std::function<bool()> goxlr_asio_ready;
  std::function<std::expected<rack::ScanSummary, std::string>(bool rescan)> scan_plugins;
  std::function<std::vector<InstalledPlugin>()> installed_plugins;
  // The per-user Run key; `create` makes it when it does not exist.
  std::function<std::expected<std::unique_ptr<shell::RunKey>, std::int32_t>(bool create)>
      open_run_key;
  std::function<std::optional<std::string>()> executable_path;
  std::function<void(std::string_view)> append_event_log;
  std::shared_ptr<AppAudioCommands> app_audio;
  // A yes/no question in a native dialog, from a command task (blocks until answered).
  ConfirmDialog confirm;
  // A fresh client of the cloud service for each call (CloudClient::make).
  std::function<cloud::CloudClient()> cloud_client;
  // Where and how the service's plug-in files are installed (PluginDownloads::standard).
  std::function<PluginDownloads()> plugin_downloads;
  // The user's documents folder, for the EQ preset (documents_folder).
  std::function<std::optional<std::filesystem::path>()> documents_folder;
  // The system's random source (the support nonce).
  crypto::RandomSource random;
  // The console driver's package and its installer.
  DriverServices driver;
  // The update commands' view of the application (set from the application at the first call).
  std::shared_ptr<UpdateServices> update;
};

// The services of the program, over the given pool.
CommandServices default_command_services(std::shared_ptr<base::TaskPool> pool);

// One call as a command body sees it.
struct CommandCall {
  std::string_view command;
  std::shared_ptr<Session> session;
  std::shared_ptr<Sampler> sampler;
  std::shared_ptr<GoXlr> goxlr;
  CommandServices* services = nullptr;
  std::chrono::seconds wait{0};
  std::string_view timeout_text;

  // A body that answers later (from a blocking job) takes the responder; its return value is then
  // not used.
  shell::Responder take_responder() {
    deferred = true;
    return std::move(respond);
  }
  shell::Responder respond;
  bool deferred = false;
};

// Reads the call's arguments from the body (in the order of the row's `args`) and runs the
// command; the first missing or ill-typed argument answers with its rejection.
using CommandBody = CommandAnswer (*)(CommandCall& call, const ArgBody& body);

struct CommandSpec {
  std::string_view name;
  Kind kind = Kind::Sync;
  StateParam state = StateParam::None;
  std::span<const ArgSpec> args;
  std::chrono::seconds wait{0};  // session requests with a reply
  std::string_view timeout_text;
  CommandBody body = nullptr;
};

// The 72 commands.
std::span<const CommandSpec> command_table();
// The command of that name, compared byte for byte; null for any other name.
const CommandSpec* find_command(std::string_view name);

class Dispatcher {
 public:
  explicit Dispatcher(CommandServices services);
  // Matches the call's name; false (the responder untouched) for a name that is not a command.
  bool invoke(const shell::StateRegistry& states, const shell::InvokeRequest& request,
              shell::Responder respond);
  CommandServices& services() { return services_; }

 private:
  CommandServices services_;
};

// The program's handler, installed into the shell at start-up: the process's dispatcher with its
// own command pool.
bool invoke_handler(shell::App& app, const shell::InvokeRequest& request, shell::Responder respond);

// The services of that dispatcher. A tool that runs the real program for tests may replace one
// (another cloud service) before start-up, while no command has run.
CommandServices& process_command_services();

// The updater's hook before it ends the process for the installer: stops the worker threads as at
// application exit.
void updater_before_exit(shell::App& app);
// The updater's hook when the installer did not start after that: the worker threads run again.
void updater_start_failed(shell::App& app);

}  // namespace quorvel::studio::commands
