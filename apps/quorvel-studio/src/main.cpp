// VESKO DUO: the scanner child when called as "<program> rack scan-one <file>", else the
// application with its window, tray and worker threads.
#include "quorvel/base/command_line.hpp"
#include "quorvel/studio/shell/lifecycle.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args = quorvel::base::command_line_arguments(argc, argv);
  const int code =
      quorvel::studio::shell::run_main(std::move(args), quorvel::studio::shell::default_services());
  // Workers that missed their deadline may still run: end without running static destructors.
  quorvel::studio::shell::exit_process_now(code < 0 ? 0 : code);
}
