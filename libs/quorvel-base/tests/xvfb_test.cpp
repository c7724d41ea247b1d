// The tests' own X server ends with the process that started it, whatever ends that process, and
// holds none of its output: a test runner that reads a crashed test's output to its end is not
// kept waiting by the server.
#include <gtest/gtest.h>

#ifdef __linux__
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "quorvel/base/testing/xvfb.hpp"

namespace {

// Generous: the events waited for come within milliseconds; this bounds only a failure.
constexpr int limit_ms = 20'000;

// Reads `fd` to its end; false when it is still open after the limit.
bool read_to_end(int fd, std::string& text) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) != 1) return false;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return n == 0;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(Xvfb, EndsWhenTheProcessThatStartedItIsKilledAndHoldsNoneOfItsOutput) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A test process whose output is a runner's pipe: it starts a server, says which, and waits
    // to be killed.
    if (::dup2(out[1], 1) != 1 || ::dup2(out[1], 2) != 2) ::_exit(1);
    quorvel::base::testing::Xvfb x("320x200x24");
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%d\n", static_cast<int>(x.pid()));
    if (::write(1, line, static_cast<std::size_t>(n)) != n) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(out[1]);

  std::string said;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') said.push_back(c);
  const pid_t server = static_cast<pid_t>(std::atoi(said.c_str()));
  if (server <= 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(out[0]);
    FAIL() << "Xvfb did not start";
  }
  const int server_fd = static_cast<int>(::syscall(SYS_pidfd_open, server, 0));
  ASSERT_GE(server_fd, 0) << "pidfd_open";

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  std::string rest;
  const bool pipe_ended = read_to_end(out[0], rest);
  pollfd p{server_fd, POLLIN, 0};
  const bool server_ended = ::poll(&p, 1, pipe_ended ? limit_ms : 0) == 1;
  if (!server_ended) ::syscall(SYS_pidfd_send_signal, server_fd, SIGKILL, nullptr, 0);
  ::close(server_fd);
  ::close(out[0]);
  EXPECT_TRUE(pipe_ended) << "the X server holds the killed process's output open";
  EXPECT_TRUE(server_ended) << "the X server outlived the process that started it";
}

}  // namespace
#endif
