#include "quorvel/studio/platform/launcher.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "quorvel/base/files.hpp"

extern char** environ;

namespace quorvel::studio::platform {
namespace {

class StandInLauncher final : public Launcher {
 public:
  explicit StandInLauncher(StandInPrograms programs) : programs_(std::move(programs)) {}

  std::expected<void, std::string> start(SystemProgram program,
                                         const std::filesystem::path& argument) override {
    auto it = programs_.programs.find(program);
    if (it == programs_.programs.end())
      return std::unexpected(base::OsError::from_errno(ENOENT).text());
    std::string exe = it->second.native();
    std::string arg = argument.native();
    char* argv[] = {exe.data(), arg.data(), nullptr};
    pid_t pid = 0;
    // The program by its full path, never through a search or a shell.
    const int rc = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) return std::unexpected(base::OsError::from_errno(rc).text());
    // Nobody waits for the program; a detached reaper only keeps it from lingering as a zombie.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return {};
  }

 private:
  StandInPrograms programs_;
};

}  // namespace

std::unique_ptr<Launcher> make_stand_in_launcher(StandInPrograms programs) {
  return std::make_unique<StandInLauncher>(std::move(programs));
}

std::unique_ptr<Launcher> make_system_launcher() {
  return make_stand_in_launcher(StandInPrograms{{{SystemProgram::Explorer, "/usr/bin/xdg-open"},
                                                 {SystemProgram::Notepad, "/usr/bin/xdg-open"}}});
}

}  // namespace quorvel::studio::platform
