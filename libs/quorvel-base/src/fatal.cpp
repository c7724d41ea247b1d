/*
 * Writes one line to stderr and ends the process at once, without destructors or exit handlers.
 */
#include "quorvel/base/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvel::base {

void fatal(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(fatal_exit_code);
}

}  // namespace quorvel::base
