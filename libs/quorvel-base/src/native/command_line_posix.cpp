/*
 * Copies the argc entries of argv, unchanged, into owned strings.
 */
#include "quorvel/base/command_line.hpp"

namespace quorvel::base {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace quorvel::base
