#pragma once
// The program's command line as UTF-8 texts, the program itself first.
#include <string>
#include <vector>

namespace quorvel::base {

// On Windows the wide command line of the process, split by the system's rules and converted to
// UTF-8 (the narrow `argv` is in the ANSI code page and loses what it cannot hold); elsewhere
// `argv` as given.
std::vector<std::string> command_line_arguments(int argc, char** argv);

}  // namespace quorvel::base
