#pragma once
// Ends the process after a fatal start-up error: the text and a line feed on standard error, then
// exit code 101. Safe from any thread: no static destructors or atexit handlers run.
#include <string_view>

namespace quorvel::base {

inline constexpr int fatal_exit_code = 101;

[[noreturn]] void fatal(std::string_view text);

}  // namespace quorvel::base
