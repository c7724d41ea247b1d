// Linux stand-in for Explorer: the desktop's opener, "xdg-open", found on PATH and started without
// a shell; a background thread reaps it so that no zombie is left behind.
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "quorvel/base/files.hpp"
#include "quorvel/os/explorer.hpp"

extern char** environ;

namespace quorvel::os {

std::expected<void, std::string> show_folder(const std::filesystem::path& folder) {
  std::string program = "xdg-open";
  std::string argument = folder.native();
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return std::unexpected(base::OsError::from_errno(rc).message);
  std::thread([pid] {
    int status = 0;
    (void)waitpid(pid, &status, 0);
  }).detach();
  return {};
}

}  // namespace quorvel::os
