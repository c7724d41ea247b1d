#pragma once
// The program's command line as UTF-8 texts, the program itself first; and one argument quoted
// for the command line of a Windows program.
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::base {

// On Windows the wide command line of the process, split by the system's rules and converted to
// UTF-8 (the narrow `argv` is in the ANSI code page and loses what it cannot hold); elsewhere
// `argv` as given.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// One argument as it must appear on a Windows command line so that the program's parser
// (CommandLineToArgvW, the C runtime's) gives it back unchanged: in double quotes, with each quote
// and the backslashes before it escaped, and the backslashes before the closing quote doubled.
// Text rules only, the same on every platform; wide text as the Windows API takes it.
std::string quote_windows_argument(std::string_view argument);
std::wstring quote_windows_argument(std::wstring_view argument);

}  // namespace quorvel::base
