/*
 * Lets one process per user and folder run as the first instance on Linux, with later starts
 * passing it their command line over a Unix socket. A file lock decides the role:
 * acquire_instance() either takes it, binds the socket and returns a PosixGuard, or finds it held
 * and goes to hand_over(). The guard keeps lock and listener for its whole life and, once serve()
 * is called, answers clients one at a time on its own thread until stop() wakes it through a pipe.
 * Both sides check the other's user id before any message bytes are read or sent.
 */
#include "quorvel/studio/shell/single_instance.hpp"

#include "quorvel/base/log.hpp"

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
#include <optional>
#include <thread>

namespace quorvel::studio::shell {
namespace {

constexpr std::string_view log_target = "quorvel_studio::shell";
constexpr char magic[4] = {'Q', 'S', 'I', '1'};
constexpr std::uint32_t max_items = 4096;
constexpr std::uint32_t max_item = 64 * 1024;
constexpr std::size_t max_total = 1024 * 1024;
constexpr char ack = 'K';

// Owns one descriptor. Empty is -1, not 0, since 0 is a valid descriptor; a moved-from Fd is set
// to -1 so that only the new owner closes it.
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

// Waits until fd is readable/writable or the deadline passes.
bool wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, events, 0};
    // The count is cut to whole milliseconds, so one is added: with 0.4 ms left it is 0, and poll
    // would return at once and spin until the deadline.
    int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool read_all(int fd, void* buf, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    if (!wait_fd(fd, POLLIN, deadline)) return false;
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the peer closed early; what was read so far is then useless.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const void* buf, std::size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, which by
    // default ends the process.
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string encode(const InstanceMessage& m) {
  std::string out(magic, sizeof magic);
  put_u32(out, static_cast<std::uint32_t>(m.args.size()));
  for (const std::string& a : m.args) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  put_u32(out, static_cast<std::uint32_t>(m.cwd.size()));
  out += m.cwd;
  return out;
}

std::optional<InstanceMessage> decode(int fd, std::chrono::steady_clock::time_point deadline) {
  char head[4];
  if (!read_all(fd, head, 4, deadline) || std::memcmp(head, magic, 4) != 0) return std::nullopt;
  auto u32 = [&]() -> std::optional<std::uint32_t> {
    unsigned char b[4];
    if (!read_all(fd, b, 4, deadline)) return std::nullopt;
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
  };
  std::size_t total = 0;
  auto text = [&]() -> std::optional<std::string> {
    auto n = u32();
    // The sum cannot overflow: total stays at or below 1 MiB and the length at or below 64 KiB
    // when they are added.
    if (!n || *n > max_item || total + *n > max_total) return std::nullopt;
    total += *n;
    std::string s(*n, '\0');
    if (*n > 0 && !read_all(fd, s.data(), *n, deadline)) return std::nullopt;
    return s;
  };
  auto count = u32();
  if (!count || *count > max_items) return std::nullopt;
  InstanceMessage m;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto a = text();
    if (!a) return std::nullopt;
    m.args.push_back(std::move(*a));
  }
  auto cwd = text();
  if (!cwd) return std::nullopt;
  m.cwd = std::move(*cwd);
  return m;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

// Makes sure the folder exists, is a real folder of this user and nobody else can enter it.
std::optional<std::string> secure_folder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sys_text(dir.string(), errno);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link planted under this name fails the folder test
  // even when it points to a real folder.
  if (::lstat(dir.c_str(), &st) != 0) return sys_text(dir.string(), errno);
  if (!S_ISDIR(st.st_mode)) return dir.string() + " is not a folder";
  if (st.st_uid != ::geteuid()) return dir.string() + " belongs to another user";
  // Any group or other bit counts: 0755 & 077 is 055, so the mode is reset to 0700. The owner is
  // checked first, as only a folder of this user may be kept.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return sys_text(dir.string(), errno);
  return std::nullopt;
}

// The first instance's side. Holding lock_ is what keeps other starts from becoming first; stop()
// ends only the thread, and the lock goes when the guard is destroyed.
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
    thread_ = std::thread([this, cb = std::move(on_message)] {
      // Linux allows 15 characters plus the terminator, which this name fills exactly.
      pthread_setname_np(pthread_self(), "quorvel-instanc");
      loop(cb);
    });
  }

  // The byte is never read back, so the pipe stays readable and stopping is final. The join also
  // waits for a client or callback in progress, so on_message must not call stop() from the
  // serving thread.
  void stop() override {
    if (wake_write_) {
      char c = 0;
      [[maybe_unused]] ssize_t r = ::write(wake_write_.fd, &c, 1);
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop(const OnMessage& on_message) {
    for (;;) {
      pollfd p[2] = {{listener_.fd, POLLIN, 0}, {wake_read_.fd, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the listener, so a stop wins over a client that is already waiting.
      if (p[1].revents != 0) return;
      if ((p[0].revents & POLLIN) == 0) continue;
      Fd client(::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      auto uid = peer_uid(client.fd);
      if (!uid || *uid != ::geteuid()) {
        base::log::warn(log_target, "second start from another user refused (uid {})",
                        uid ? static_cast<long>(*uid) : -1L);
        continue;
      }
      // One deadline for the whole message, not for each read: a client sending a byte now and
      // then cannot stretch it.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      auto message = decode(client.fd, deadline);
      if (!message) {
        base::log::warn(log_target, "malformed message from a second start dropped");
        continue;
      }
      // Answered before the callback runs, so the later start does not wait for whatever the
      // callback does.
      write_all(client.fd, &ack, 1);
      on_message(std::move(*message));
    }
  }

  Fd lock_;
  Fd listener_;
  Fd wake_read_, wake_write_;
  std::thread thread_;
};

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  // Leaves room for the terminator: with Linux's 108-byte sun_path, 107 bytes fit and 108 are
  // refused.
  if (s.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

InstanceRole hand_over(const std::filesystem::path& sock, const InstanceMessage& mine,
                       const InstanceOptions& options) {
  auto addr = socket_address(sock);
  if (!addr) return HandOverFailed{"socket path too long: " + sock.string()};
  const auto deadline = std::chrono::steady_clock::now() + options.hand_over_timeout;
  // The running instance may hold the lock but not listen yet: try again for a while.
  for (;;) {
    // A fresh socket for each attempt; the previous one is closed at the end of its round.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return HandOverFailed{sys_text("socket", errno)};
    if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      auto uid = peer_uid(fd.fd);
      if (!uid || *uid != ::geteuid())
        return HandOverFailed{"the running instance belongs to another user"};
      std::string bytes = encode(mine);
      char answer = 0;
      if (!write_all(fd.fd, bytes.data(), bytes.size()) || !read_all(fd.fd, &answer, 1, deadline) ||
          answer != ack)
        return HandOverFailed{"the running instance did not take the command line"};
      return HandedOver{};
    }
    int err = errno;
    // Tested after the attempt, so even a zero timeout tries once. The same deadline also limits
    // the wait for the answer.
    if (std::chrono::steady_clock::now() >= deadline)
      return HandOverFailed{sys_text("cannot reach the running instance", err)};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

// An explicit base wins, then XDG_RUNTIME_DIR if absolute, then the temporary folder, whose lookup
// may throw. The user id keeps users apart in a shared base: "app" for user 1000 under
// /run/user/1000 gives /run/user/1000/app-1000.
std::filesystem::path instance_folder(std::string_view identifier, const InstanceOptions& options) {
  std::filesystem::path base = options.runtime_base;
  if (base.empty()) {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    base = (xdg != nullptr && xdg[0] == '/') ? std::filesystem::path(xdg)
                                             : std::filesystem::temp_directory_path();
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
  // Close-on-exec matters for the lock: it belongs to the open file, so a launched program that
  // inherited the descriptor could keep it held after this process ends.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return GuardUnavailable{sys_text(lock_path.string(), errno)};
  // The kernel drops the lock when its last descriptor closes, even after a crash, so a leftover
  // lock file blocks nobody.
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return hand_over(sock_path, mine, options);
    return GuardUnavailable{sys_text(lock_path.string(), errno)};
  }
  // First instance: a socket left by an instance that died is replaced.
  auto addr = socket_address(sock_path);
  // From here the lock is held, so no running instance can be using the socket file removed next;
  // bind would fail if it still existed.
  if (!addr) return GuardUnavailable{"socket path too long: " + sock_path.string()};
  ::unlink(sock_path.c_str());
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return GuardUnavailable{sys_text("socket", errno)};
  if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return GuardUnavailable{sys_text(sock_path.string(), errno)};
  ::chmod(sock_path.c_str(), 0600);
  // From now on clients can connect and queue, even before serve() is called; they wait for their
  // answer until their own deadline.
  if (::listen(listener.fd, 8) != 0) return GuardUnavailable{sys_text("listen", errno)};
  return FirstInstance{std::make_shared<PosixGuard>(std::move(lock), std::move(listener))};
}

}  // namespace quorvel::studio::shell
