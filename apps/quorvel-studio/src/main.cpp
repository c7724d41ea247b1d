// VESKO DUO: the scanner child when called as "<program> rack scan-one <file>", else the
// application with its window, tray and worker threads.
#include "quorvel/base/command_line.hpp"
#include "quorvel/studio/commands/dispatcher.hpp"
#include "quorvel/studio/shell/lifecycle.hpp"

#include <string>
#include <vector>

#ifndef _WIN32
#include "quorvel/engine/sim_devices.hpp"
#include "quorvel/goxlr/driver_loader.hpp"
#include "quorvel/studio/shell/gtk_host.hpp"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args = quorvel::base::command_line_arguments(argc, argv);
#ifndef _WIN32
  // The window host and its toolkit are loaded only for the window, never in the scanner child.
  // The web view's drawing is chosen through its environment, which only a process with no other
  // thread yet may change. A host that cannot be loaded is reported when the window is made.
  if (!quorvel::studio::shell::is_scanner_mode(args)) {
    if (auto host = quorvel::studio::shell::open_gtk_host_library()) (*host)->choose_web_drawing();
  }
  // This build has no vendor driver: the console it drives is the simulated one, registered where
  // the vendor's installer would put the driver.
  quorvel::goxlr::install_simulated_driver();
  // The simulated devices are set up before the session looks for the console's ASIO driver,
  // which their file may bring.
  quorvel::engine::sim::open_device_set();
#endif
  const int code = quorvel::studio::shell::run_main(std::move(args),
                                                    quorvel::studio::commands::program_services());
  // Workers that missed their deadline may still run: end without running static destructors.
  quorvel::studio::shell::exit_process_now(code < 0 ? 0 : code);
}
