// This system has no Windows Installer and cannot run Windows programs: the stand-in builds the
// same command and starts it as it is, so a package fails as a missing msiexec does and a program
// as a file of a foreign format does, with the system's texts.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "quorvel/base/files.hpp"
#include "quorvel/studio/shell/shell.hpp"
#include "quorvel/studio/shell/updater.hpp"

extern char** environ;

namespace quorvel::studio::shell {
namespace {

class StandInInstallerLauncher final : public InstallerLauncher {
 public:
  std::expected<void, std::string> start(const InstallerCommand& command) override {
    std::vector<std::string> args{command.program.native()};
    for (const auto& a : command.arguments) args.push_back(a.native());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // By its full path, never through a search or a shell.
    const int rc = ::posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return std::unexpected(base::OsError::from_errno(rc).text());
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return {};
  }
};

}  // namespace

std::unique_ptr<InstallerLauncher> make_system_installer_launcher() {
  return std::make_unique<StandInInstallerLauncher>();
}

std::filesystem::path system_msiexec_path() {
  return "/usr/lib/quorvel/msiexec";
}

void restart_application() {
  if (auto self = base::os::executable_path()) {
    std::string program = self->native();
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    (void)::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  }
  exit_process_now(0);
}

}  // namespace quorvel::studio::shell
