#pragma once
// An X server of the test's own (Xvfb) on a free display: it picks the number and writes it to a
// pipe. It does not reset when its last client goes (a reset refuses the clients that connect
// meanwhile). Stopped when the object goes. Linux only.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace quorvel::base::testing {

class Xvfb {
 public:
  // `screen` is the size and depth of its one screen; `display` the display to serve (":N"), or
  // empty for the first free one.
  explicit Xvfb(const std::string& screen = "1400x1000x24", const std::string& display = {}) {
    start(screen, display);
  }
  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  // ":N", or empty when the server did not start.
  const std::string& display() const { return display_; }

 private:
  void start(const std::string& screen, const std::string& display) {
    int p[2];
    if (::pipe(p) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      std::string fd = std::to_string(p[1]);
      if (display.empty()) {
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
                 "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      } else {
        ::execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-screen", "0",
                 screen.c_str(), "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    ::close(p[1]);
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
