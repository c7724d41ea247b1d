#pragma once
// The page's command handler: the dispatcher that matches a call against the command table and
// runs it with the program's services.
#include <memory>

#include "quorvel/studio/commands/command_services.hpp"
#include "quorvel/studio/commands/command_table.hpp"

namespace quorvel::studio::shell {
class App;
class StateRegistry;
struct StartupServices;
}  // namespace quorvel::studio::shell

namespace quorvel::studio::commands {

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

// The services the real program starts with: the shell's own, with this handler answering the
// page's calls.
shell::StartupServices program_services();

// The services of that dispatcher. A tool that runs the real program for tests may replace one
// (another cloud service) before start-up, while no command has run.
CommandServices& process_command_services();

// The updater's hook before it ends the process for the installer: stops the worker threads as at
// application exit.
void updater_before_exit(shell::App& app);
// The updater's hook when the installer did not start after that: the worker threads run again.
void updater_start_failed(shell::App& app);

}  // namespace quorvel::studio::commands
