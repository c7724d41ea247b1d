#pragma once
// An X server of the test's own (Xvfb) on a free display: it picks the number and writes it to a
// pipe. It does not reset when its last client goes (a reset refuses the clients that connect
// meanwhile). Stopped when the object goes. Linux only.
//
// The server also ends when the thread that started it ends, however it ends (a crash or SIGKILL
// of the test process included): the kernel sends it SIGKILL then. It holds none of the test's
// descriptors: its input and output go to /dev/null, so a test runner that reads the test's
// output to its end is not kept waiting by a server left behind. Start it from a thread that
// lives as long as the object (the test's main thread).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace quorvel::base::testing {

class Xvfb {
 public:
  // `screen` is the size and depth of its one screen; `display` the display to serve (":N"), or
  // empty for the first free one; `more` further arguments ("-maxclients", "64").
  explicit Xvfb(const std::string& screen = "1400x1000x24", const std::string& display = {},
                const std::vector<std::string>& more = {}) {
    start(screen, display, more);
  }
  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  // ":N", or empty when the server did not start.
  const std::string& display() const { return display_; }
  // The server's process, -1 when it did not start.
  pid_t pid() const { return display_.empty() ? -1 : pid_; }

 private:
  // The descriptor the server writes its display number to.
  static constexpr int display_fd = 3;

  void start(const std::string& screen, const std::string& display,
             const std::vector<std::string>& more) {
    // Everything the child needs is made before the fork: between fork and exec a child of a
    // process with threads may only make plain system calls.
    std::vector<std::string> args{"Xvfb"};
    if (!display.empty()) args.push_back(display);
    args.insert(args.end(), {"-displayfd", std::to_string(display_fd), "-screen", "0", screen,
                             "-nolisten", "tcp", "-noreset"});
    args.insert(args.end(), more.begin(), more.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Killed with the starting thread; a parent already gone by now would send nothing.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
      // The pipe's end out of the way of the descriptors set below, then /dev/null for input
      // and output, the pipe as descriptor 3 and nothing else inherited.
      const int out = ::fcntl(p[1], F_DUPFD, 10);
      const int null = ::open("/dev/null", O_RDWR);
      if (out < 0 || null < 0) ::_exit(127);
      for (int fd = 0; fd < 3; ++fd)
        if (::dup2(null, fd) != fd) ::_exit(127);
      if (::dup2(out, display_fd) != display_fd) ::_exit(127);
      if (::close_range(display_fd + 1, ~0U, 0) != 0) ::_exit(127);
      ::execvp("Xvfb", argv.data());
      ::_exit(127);
    }
    ::close(p[1]);
    if (pid_ < 0) {
      ::close(p[0]);
      return;
    }
    std::string number;
    char c;
    while (::read(p[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(p[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    display_.clear();
  }

  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace quorvel::base::testing
