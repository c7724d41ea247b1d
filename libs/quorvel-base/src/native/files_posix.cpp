#include "quorvel/base/files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace quorvel::base::os {

namespace {

// Closes a file descriptor at the end of its scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result (a delayed write error shows here).
  int close() {
    const int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> environment_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::filesystem::path(v);
}

std::filesystem::path temp_folder() {
  // As the C library and most programs do: TMPDIR when set, else /tmp.
  const char* v = std::getenv("TMPDIR");
  if (v != nullptr && *v != '\0') return std::filesystem::path(v);
  return "/tmp";
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

unsigned long process_id() {
  return static_cast<unsigned long>(::getpid());
}

std::optional<std::filesystem::path> home_folder() {
  const char* v = std::getenv("HOME");
  if (v != nullptr && v[0] == '/') return std::filesystem::path(v);
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      pw.pw_dir != nullptr && pw.pw_dir[0] == '/')
    return std::filesystem::path(pw.pw_dir);
  return std::nullopt;
}

unsigned long user_id() {
  return static_cast<unsigned long>(::geteuid());
}

std::expected<void, OsError> make_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(OsError::from_errno(errno));
  return {};
}

bool is_folder(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<bool, OsError> write_new_file(const std::filesystem::path& path,
                                            std::string_view bytes, bool flush) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(OsError::from_errno(errno));
  }
  if (!write_all(fd.get(), bytes)) return std::unexpected(OsError::from_errno(errno));
  if (flush && ::fsync(fd.get()) != 0) return std::unexpected(OsError::from_errno(errno));
  if (fd.close() != 0) return std::unexpected(OsError::from_errno(errno));
  return true;
}

std::expected<void, OsError> copy_new_file(const std::filesystem::path& from,
                                           const std::filesystem::path& to) {
  const auto fail = [] { return std::unexpected(OsError::from_errno(errno)); };
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail();
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return fail();
  if (!S_ISREG(st.st_mode)) return std::unexpected(OsError::from_errno(EINVAL));
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return fail();
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (n == 0) break;
    if (!write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n)))) return fail();
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0) return fail();
  if (out.close() != 0) return fail();
  return {};
}

std::expected<std::optional<std::string>, OsError> read_regular_file(
    const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: a pipe or a device in the file's place is not waited on; it is refused below.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
    return std::unexpected(OsError::from_errno(errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(OsError::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(OsError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(OsError::from_errno(EINVAL));
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(OsError::from_errno(EFBIG));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::from_errno(errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes)
      return std::unexpected(OsError::from_errno(EFBIG));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

std::optional<std::string> foreign_entry(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return path.string() + " is a link";
  if (st.st_uid != ::geteuid()) return path.string() + " belongs to another user";
  return std::nullopt;
}

std::expected<bool, OsError> rename_new(const std::filesystem::path& from,
                                        const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(OsError::from_errno(errno));
  // A file system without the no-replace rename: look first (the folder is the user's own).
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(OsError::from_errno(errno));
  return true;
}

bool process_alive(unsigned long pid) {
  if (pid == 0 || pid > static_cast<unsigned long>(INT_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::expected<void, OsError> replace_file(const std::filesystem::path& from,
                                          const std::filesystem::path& to,
                                          bool /*wait_for_sharing*/) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(OsError::from_errno(errno));
  // Make the new folder entry durable too; a failure here does not undo the rename.
  auto parent = to.parent_path();
  if (parent.empty()) parent = ".";
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

bool append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return false;
  // One write call: with O_APPEND the kernel places it at the end as a whole.
  const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
  return n == static_cast<ssize_t>(bytes.size());
}

std::string system_message(int code, bool /*windows_code*/) {
  char buf[256];
  // The GNU strerror_r returns the text (which may or may not live in buf).
  const char* text = ::strerror_r(code, buf, sizeof buf);
  return text != nullptr ? std::string(text) : std::string("Unknown error");
}

}  // namespace quorvel::base::os
