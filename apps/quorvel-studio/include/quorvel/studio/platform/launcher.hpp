#pragma once
// Starting other programs: the system's file manager and text editor on one file or folder, and
// finding files among the application's resources.
//
// A program is started by its full path with exactly one argument, quoted by the rules that
// Windows programs use to split their command line; no command line is ever built from the
// page's text. The process is not waited for.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/base/command_line.hpp"

namespace quorvel::studio::platform {

enum class SystemProgram : std::uint8_t { Explorer, Notepad };

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts the program with `argument` as its one argument and lets it run on its own. The
  // system's text of the error when it cannot be started.
  virtual std::expected<void, std::string> start(SystemProgram program,
                                                 const std::filesystem::path& argument) = 0;
};

// One argument as it must appear on a Windows command line (base/command_line.hpp).
using base::quote_windows_argument;

#ifdef _WIN32
// Starts `program` (a full path) with that whole command line and lets it run on its own; the
// system's text of the error when it cannot be started.
std::expected<void, std::string> start_detached(const std::wstring& program,
                                                std::wstring command_line);
// The same, giving the Windows error code when it cannot be started.
std::expected<void, std::uint32_t> create_detached(const std::wstring& program,
                                                   std::wstring command_line);
#endif

// Windows: CreateProcessW on the program in the Windows folder ("explorer.exe") or the system
// folder ("notepad.exe"). Elsewhere: the configured stand-in (by default "/usr/bin/xdg-open")
// started with the argument, its end reaped in the background.
std::unique_ptr<Launcher> make_system_launcher();

// The stand-in of other systems: each program maps to an executable file of this system.
struct StandInPrograms {
  std::map<SystemProgram, std::filesystem::path> programs;
};
std::unique_ptr<Launcher> make_stand_in_launcher(StandInPrograms programs);

// A launcher that starts nothing and keeps every request (tests).
class RecordingLauncher final : public Launcher {
 public:
  std::expected<void, std::string> start(SystemProgram program,
                                         const std::filesystem::path& argument) override {
    std::lock_guard lock(mutex);
    started.emplace_back(program, argument);
    if (!fail_with.empty()) return std::unexpected(fail_with);
    return {};
  }
  std::vector<std::pair<SystemProgram, std::filesystem::path>> taken() {
    std::lock_guard lock(mutex);
    return started;
  }
  std::mutex mutex;
  std::vector<std::pair<SystemProgram, std::filesystem::path>> started;
  std::string fail_with;  // non-empty: every start fails with this text
};

// Finds a file among the application's resources by its relative path ("licenses/licenses.txt");
// the resolver's error text when it cannot.
using ResourceResolver =
    std::function<std::expected<std::filesystem::path, std::string>(std::string_view relative)>;

// Resources lie in the folder of the running executable. A path that is absolute or climbs out of
// that folder is refused.
ResourceResolver folder_resource_resolver(std::filesystem::path folder);
ResourceResolver default_resource_resolver();

}  // namespace quorvel::studio::platform
