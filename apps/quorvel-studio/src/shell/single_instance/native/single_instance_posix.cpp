#include "quorvel/studio/shell/single_instance.hpp"

#include "shell/single_instance/single_instance_protocol.hpp"

#include "quorvel/base/files.hpp"
#include "quorvel/base/log.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/studio/core/data_folder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quorvel::studio::shell {
namespace {

constexpr std::string_view log_target = "quorvel_studio::shell";

using instance_protocol::Deadline;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  explicit operator bool() const { return fd >= 0; }
};

std::string sys_text(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

using Deadline = std::chrono::steady_clock::time_point;

// Waits until fd is readable/writable; false when the deadline passes first or `wake` (when
// given) becomes readable.
bool wait_fd(int fd, short events, Deadline deadline, int wake = -1) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, wake >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
    if (r > 0) return p[1].revents == 0 || wake < 0;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Both ends are non-blocking: every read and write waits through poll, up to the deadline.
bool read_all(int fd, void* buf, std::size_t n, Deadline deadline, int wake = -1) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    if (!wait_fd(fd, POLLIN, deadline, wake)) return false;
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const void* buf, std::size_t n, Deadline deadline, int wake = -1) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    if (!wait_fd(fd, POLLOUT, deadline, wake)) return false;
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A socket with, on the instance's side, the guard's wake pipe: its byte ends every wait.
class FdStream final : public instance_protocol::Stream {
 public:
  explicit FdStream(int fd, int wake = -1) : fd_(fd), wake_(wake) {}
  bool read(void* buf, std::size_t n, Deadline deadline) override {
    return read_all(fd_, buf, n, deadline, wake_);
  }
  bool write(const void* buf, std::size_t n, Deadline deadline) override {
    return write_all(fd_, buf, n, deadline, wake_);
  }

 private:
  int fd_;
  int wake_;
};

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

// Makes sure the folder exists, is a real folder of this user and nobody else can enter it.
std::optional<std::string> secure_folder(const std::filesystem::path& dir) {
  // Nothing is made below a folder that another user could change.
  if (auto why = base::os::unsafe_parent_folders(dir)) return why;
  if (dir.has_parent_path()) {
    // The data home may not exist yet on a fresh account.
    if (auto made = base::create_folders(dir.parent_path()); !made)
      return base::path_to_utf8_lossy(dir.parent_path()) + ": " + made.error().text();
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return sys_text(base::path_to_utf8_lossy(dir), errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return sys_text(base::path_to_utf8_lossy(dir), errno);
  if (!S_ISDIR(st.st_mode)) return base::path_to_utf8_lossy(dir) + " is not a folder";
  if (st.st_uid != ::geteuid()) return base::path_to_utf8_lossy(dir) + " belongs to another user";
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return sys_text(base::path_to_utf8_lossy(dir), errno);
  return std::nullopt;
}

// Serves every later start on a connection thread of its own (instance_protocol::Connections),
// each with its own short deadline.
class PosixGuard final : public InstanceGuard {
 public:
  PosixGuard(Fd lock, Fd listener) : lock_(std::move(lock)), listener_(std::move(listener)) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      wake_read_ = Fd(p[0]);
      wake_write_ = Fd(p[1]);
    }
  }
  ~PosixGuard() override { stop(); }

  void serve(OnMessage on_message) override {
    if (thread_.joinable()) return;
    on_message_ = std::move(on_message);
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "quorvel-instanc");
      loop();
    });
  }

  void stop() override {
    if (wake_write_) {
      char c = 0;
      [[maybe_unused]] ssize_t r = ::write(wake_write_.fd, &c, 1);
    }
    if (thread_.joinable()) thread_.join();
    // The wake byte stays in the pipe: every connection's wait sees it and ends.
    connections_.join_all();
  }

 private:
  void loop() {
    for (;;) {
      pollfd p[2] = {{listener_.fd, POLLIN, 0}, {wake_read_.fd, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      if ((p[0].revents & POLLIN) == 0) continue;
      Fd client(::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!client) continue;
      auto uid = peer_uid(client.fd);
      if (!uid || *uid != ::geteuid()) {
        base::log::warn(log_target, "second start from another user refused (uid {})",
                        uid ? static_cast<long>(*uid) : -1L);
        continue;
      }
      connections_.start([this, c = std::move(client)]() mutable {
        FdStream stream(c.fd, wake_read_.fd);
        auto message = instance_protocol::receive(
            stream, std::chrono::steady_clock::now() + instance_protocol::connection_deadline);
        if (message) on_message_(std::move(*message));
      });
    }
  }

  Fd lock_;
  Fd listener_;
  Fd wake_read_, wake_write_;
  OnMessage on_message_;
  std::thread thread_;
  instance_protocol::Connections connections_;
};

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

InstanceRole hand_over(const std::filesystem::path& sock, const InstanceMessage& mine,
                       const InstanceOptions& options) {
  auto addr = socket_address(sock);
  if (!addr) return HandOverFailed{"socket path too long: " + base::path_to_utf8_lossy(sock)};
  const auto deadline = std::chrono::steady_clock::now() + options.hand_over_timeout;
  // The running instance may hold the lock but not listen yet, or have its queue of connections
  // full: try again for a while. The socket is non-blocking, so a full queue never holds this
  // start past its deadline.
  for (;;) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return HandOverFailed{sys_text("socket", errno)};
    int err = 0;
    if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
      err = errno;
      if (err == EINPROGRESS && wait_fd(fd.fd, POLLOUT, deadline)) {
        socklen_t len = sizeof err;
        if (::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err == 0) {
      auto uid = peer_uid(fd.fd);
      if (!uid || *uid != ::geteuid())
        return HandOverFailed{"the running instance belongs to another user"};
      FdStream stream(fd.fd);
      if (!instance_protocol::send(stream, mine, deadline))
        return HandOverFailed{"the running instance did not take the command line"};
      return HandedOver{};
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return HandOverFailed{sys_text("cannot reach the running instance", err)};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

std::filesystem::path instance_folder(std::string_view identifier, const InstanceOptions& options) {
  std::filesystem::path base = options.runtime_base;
  if (base.empty()) {
    // The user's runtime folder, else the user's own data home; never the shared temporary
    // folder, where another user could make the guard's folder first.
    // A runtime folder that others can change (a shared folder named there) is not used.
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    const bool own_runtime = xdg != nullptr && xdg[0] == '/' && base::os::is_folder(xdg) &&
                             !base::os::unsafe_own_folder(xdg) &&
                             !base::os::unsafe_parent_folders(xdg);
    base = own_runtime ? std::filesystem::path(xdg) : data_home();
  }
  return base / (std::string(identifier) + "-" + std::to_string(::geteuid()));
}

InstanceRole acquire_instance(std::string_view identifier, const InstanceMessage& mine,
                              const InstanceOptions& options) {
  std::filesystem::path dir;
  try {
    dir = instance_folder(identifier, options);
  } catch (const std::exception& e) {
    return GuardUnavailable{e.what()};
  }
  if (auto err = secure_folder(dir)) return GuardUnavailable{*err};
  const auto lock_path = dir / "lock";
  const auto sock_path = dir / "socket";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return GuardUnavailable{sys_text(base::path_to_utf8_lossy(lock_path), errno)};
  struct stat lock_st {};
  if (::fstat(lock.fd, &lock_st) != 0 || !S_ISREG(lock_st.st_mode) || lock_st.st_uid != ::geteuid())
    return GuardUnavailable{base::path_to_utf8_lossy(lock_path) + " belongs to another user"};
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return hand_over(sock_path, mine, options);
    return GuardUnavailable{sys_text(base::path_to_utf8_lossy(lock_path), errno)};
  }
  // First instance: a socket left by an instance that died is replaced.
  auto addr = socket_address(sock_path);
  if (!addr)
    return GuardUnavailable{"socket path too long: " + base::path_to_utf8_lossy(sock_path)};
  ::unlink(sock_path.c_str());
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return GuardUnavailable{sys_text("socket", errno)};
  if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return GuardUnavailable{sys_text(base::path_to_utf8_lossy(sock_path), errno)};
  ::chmod(sock_path.c_str(), 0600);
  if (::listen(listener.fd, 8) != 0) return GuardUnavailable{sys_text("listen", errno)};
  return FirstInstance{std::make_shared<PosixGuard>(std::move(lock), std::move(listener))};
}

}  // namespace quorvel::studio::shell
