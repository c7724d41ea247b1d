#pragma once
// The system's requests that the program end: SIGTERM, SIGINT and SIGHUP on Linux (a log-out, a
// service manager, Ctrl+C in a terminal). The program answers them as it answers the tray's Quit,
// through the ordered shutdown, instead of dying with unsaved work. Windows has none of these;
// there the end of the session arrives as a window message.
#include <functional>
#include <memory>

namespace quorvel::studio::shell {

class ExitSignalWatch {
 public:
  virtual ~ExitSignalWatch() = default;
};

// Until the returned object goes, each of those signals calls `on_signal` with its number on a
// thread of the watch's own (never inside the signal handler); the earlier handlers come back when
// the watch ends. One watch at a time per process; null when it cannot be set up (or on Windows).
std::unique_ptr<ExitSignalWatch> watch_exit_signals(std::function<void(int)> on_signal);

}  // namespace quorvel::studio::shell
