/*
 * Turns exit signals into ordinary callbacks. The handler writes the signal number to a pipe, and
 * a thread owned by PosixWatch reads it and calls the callback, which may therefore do work a
 * signal handler must not. A zero byte ends the thread, and signal_pipe links the handler to the
 * one active watch.
 */
#include "quorvel/studio/shell/exit_signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <thread>

namespace quorvel::studio::shell {
namespace {

constexpr std::array<int, 3> watched{SIGTERM, SIGINT, SIGHUP};

// The write end of the watch's pipe, for the handler: writing one byte is all it does.
std::atomic<int> signal_pipe{-1};

extern "C" void on_exit_signal(int sig) {
  // The handler can interrupt code that is about to read errno, so the value is put back.
  const int saved = errno;
  const int fd = signal_pipe.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t r = ::write(fd, &b, 1);
  }
  errno = saved;
}

class PosixWatch final : public ExitSignalWatch {
 public:
  PosixWatch(int read_fd, int write_fd, std::function<void(int)> on_signal)
      : read_fd_(read_fd), write_fd_(write_fd) {
    thread_ = std::thread([this, cb = std::move(on_signal)] {
      pthread_setname_np(pthread_self(), "quorvel-signals");
      for (;;) {
        unsigned char b = 0;
        const ssize_t n = ::read(read_fd_, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || b == 0) return;  // 0: the watch ends
        cb(static_cast<int>(b));
      }
    });
    // The handlers only once the reader runs.
    signal_pipe.store(write_fd_);
    struct sigaction sa {};
    sa.sa_handler = on_exit_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // The previous actions are kept for the destructor to restore.
    for (std::size_t i = 0; i < watched.size(); ++i) ::sigaction(watched[i], &sa, &old_[i]);
  }
  ~PosixWatch() override {
    // Handlers go back first, then the thread is stopped and joined; only after that may its
    // descriptors close.
    for (std::size_t i = 0; i < watched.size(); ++i) ::sigaction(watched[i], &old_[i], nullptr);
    signal_pipe.store(-1);
    const unsigned char stop = 0;
    [[maybe_unused]] ssize_t r = ::write(write_fd_, &stop, 1);
    thread_.join();
    ::close(read_fd_);
    ::close(write_fd_);
  }

 private:
  int read_fd_;
  int write_fd_;
  std::array<struct sigaction, watched.size()> old_{};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<ExitSignalWatch> watch_exit_signals(std::function<void(int)> on_signal) {
  // Only one watch at a time: the handler knows a single pipe.
  if (signal_pipe.load() >= 0) return nullptr;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return nullptr;
  // The handler never blocks, even when nobody reads for a while.
  ::fcntl(p[1], F_SETFL, ::fcntl(p[1], F_GETFL) | O_NONBLOCK);
  try {
    return std::make_unique<PosixWatch>(p[0], p[1], std::move(on_signal));
  } catch (...) {
    ::close(p[0]);
    ::close(p[1]);
    return nullptr;
  }
}

}  // namespace quorvel::studio::shell
