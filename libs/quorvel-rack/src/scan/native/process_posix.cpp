// The scanner child on Linux: posix_spawn in a process group of its own, output on a pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "quorvel/rack/scan_process.hpp"

// Starts a child program, hands its standard output to a reader and reports how it ended. spawn
// fills a ChildProcess with the process id and the read end of a pipe, and take_output passes that
// pipe to whoever reads it. poll looks at the child without collecting it, terminate_tree kills
// its group, and wait collects it and sets reaped_. The order matters: the id may be signalled
// only until wait has run, because the system may then give it to another process. release runs
// these steps for a child still owned at destruction or assignment.
extern char** environ;

namespace quorvel::rack {

std::string child_path_argument(const std::filesystem::path& path) {
  return path.native();
}

void use_binary_output(std::FILE*) {}  // a stream here never changes its line feeds

std::string os_error_text(std::int64_t code) {
  return std::string(std::strerror(static_cast<int>(code))) + " (os error " + std::to_string(code) +
         ")";
}

// The source gives up the descriptor, so that just one reader closes it.
PipeReader::PipeReader(PipeReader&& o) noexcept : handle_(o.handle_) {
  o.handle_ = -1;
}
PipeReader& PipeReader::operator=(PipeReader&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = o.handle_;
    o.handle_ = -1;
  }
  return *this;
}
PipeReader::~PipeReader() {
  close();
}
bool PipeReader::open() const {
  return handle_ >= 0;
}
void PipeReader::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

// Waits at most the given time for output. idle means try again, while end and error are final. A
// negative wait would make poll block without limit.
PipeReader::Result PipeReader::read(std::span<char> buffer, std::chrono::milliseconds wait) {
  if (handle_ < 0) return {Read::error, 0};
  pollfd p{static_cast<int>(handle_), POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(wait.count()));
  // A signal that cuts the wait short counts as idle, not as a broken pipe.
  if (r < 0) return errno == EINTR ? Result{Read::idle, 0} : Result{Read::error, 0};
  if (r == 0) return {Read::idle, 0};
  // poll also wakes when the writers hang up, so this read returns either bytes or the 0 that
  // marks the end.
  ssize_t n = ::read(static_cast<int>(handle_), buffer.data(), buffer.size());
  if (n > 0) return {Read::data, static_cast<std::size_t>(n)};
  if (n == 0) return {Read::end, 0};
  if (errno == EINTR || errno == EAGAIN) return {Read::idle, 0};
  return {Read::error, 0};
}

std::expected<ChildProcess, std::string> ChildProcess::spawn(const std::filesystem::path& program,
                                                             std::span<const std::string> args) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of other programs started meanwhile; the dup2 below gives the
  // child its copy as descriptor 1, without that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A group of its own, so that the child's own children are ended with it.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without these flags the group and the signal mask set above would be ignored. The empty mask
  // keeps the child from inheriting signals blocked in the calling thread.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> owned;
  owned.push_back(program.native());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in owned, which must not grow or change from here until the
  // spawn is done.
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, owned[0].c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  // posix_spawn returns its error instead of setting errno. The write end is already closed here
  // in either case: a copy left open in the parent would keep the reader from ever seeing the end.
  if (rc != 0) {
    ::close(fds[0]);
    return std::unexpected(os_error_text(rc));
  }
  ChildProcess c;
  c.process_ = pid;
  c.output_.handle_ = fds[0];
  c.reaped_ = false;
  return c;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : process_(o.process_),
      job_(o.job_),
      output_(std::move(o.output_)),
      reaped_(o.reaped_),
      exit_code_(o.exit_code_) {
  o.process_ = -1;
  o.reaped_ = true;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // Ends and collects the child held so far before its id is overwritten.
    release();
    process_ = o.process_;
    output_ = std::move(o.output_);
    reaped_ = o.reaped_;
    exit_code_ = o.exit_code_;
    o.process_ = -1;
    o.reaped_ = true;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  release();
}

// Kills before waiting, since wait blocks until the child is gone. A child already reaped is left
// alone.
void ChildProcess::release() {
  if (process_ > 0 && !reaped_) {
    terminate_tree();
    wait();
  }
  output_.close();
  process_ = -1;
}

PipeReader ChildProcess::take_output() {
  return std::move(output_);
}

namespace {
// A 32-bit exit code: the exit status, or 128 + the signal that ended the child.
std::uint32_t code_of(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  // For example, a child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 1;
}
}  // namespace

// The first exit code seen is kept, so later calls answer from it even after wait has collected
// the child.
ChildProcess::Poll ChildProcess::poll() {
  if (exit_code_) return {State::exited, *exit_code_};
  if (process_ <= 0 || reaped_) return {State::unknown, 0};
  // Looks without reaping: the group keeps its id while the leader is a zombie, so that ending
  // the group afterwards cannot reach an unrelated process.
  siginfo_t info{};
  int r = ::waitid(P_PID, static_cast<id_t>(process_), &info, WEXITED | WNOHANG | WNOWAIT);
  if (r != 0) return {State::unknown, 0};
  // With WNOHANG, a child that has not ended leaves si_pid at 0.
  if (info.si_pid == 0) return {State::running, 0};
  std::uint32_t code = info.si_code == CLD_EXITED
                           ? static_cast<std::uint32_t>(info.si_status)
                           : 128u + static_cast<std::uint32_t>(info.si_status);
  exit_code_ = code;
  return {State::exited, code};
}

void ChildProcess::terminate_tree() {
  if (process_ <= 0 || reaped_) return;
  ::kill(-static_cast<pid_t>(process_), SIGKILL);
  ::kill(static_cast<pid_t>(process_), SIGKILL);
}

std::optional<std::uint32_t> ChildProcess::wait() {
  if (process_ <= 0) return exit_code_;
  if (!reaped_) {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(static_cast<pid_t>(process_), &status, 0);
    } while (r < 0 && errno == EINTR);
    // Set even when waitpid failed, so that the id is not signalled or waited for again; the
    // result is then whatever poll had stored.
    reaped_ = true;
    if (r < 0) return exit_code_;
    if (!exit_code_) exit_code_ = code_of(status);
  }
  return exit_code_;
}

}  // namespace quorvel::rack
