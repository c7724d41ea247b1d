/*
 * Builds Explorer's command line, quoting program and folder separately so that spaces split
 * neither.
 */
#include "quorvel/os/explorer.hpp"

namespace quorvel::os {

std::string explorer_command_line(std::string_view explorer_path, std::string_view folder) {
  return quoted_argument(explorer_path) + " " + quoted_argument(folder);
}

}  // namespace quorvel::os
