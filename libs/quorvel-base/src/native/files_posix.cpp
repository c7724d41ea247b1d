#include "quorvel/base/files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "quorvel/base/path_text.hpp"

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
  int release() { return std::exchange(fd_, -1); }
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

namespace {

// A folder of the system that everyone may write to but where nobody can rename or remove the
// entries of another (the sticky bit), as /tmp.
bool sticky_system_folder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

std::filesystem::path temp_folder() {
  // As the C library and most programs do: TMPDIR when set, else /tmp; but never a folder that
  // another user could change under us.
  const char* v = std::getenv("TMPDIR");
  if (v != nullptr && v[0] == '/') {
    const std::filesystem::path dir(v);
    struct stat st;
    const bool shared_ok = ::lstat(v, &st) == 0 && sticky_system_folder(st);
    if ((shared_ok || (is_folder(dir) && !unsafe_own_folder(dir))) && !unsafe_parent_folders(dir))
      return dir;
  }
  return "/tmp";
}

std::expected<std::filesystem::path, OsError> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(OsError::from(ec));
  if (p.empty()) return std::unexpected(OsError::from_errno(ENOENT));
  return p;
}

unsigned long process_id() {
  return static_cast<unsigned long>(::getpid());
}

namespace {

std::optional<std::filesystem::path> passwd_home() {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      pw.pw_dir != nullptr && pw.pw_dir[0] == '/')
    return std::filesystem::path(pw.pw_dir);
  return std::nullopt;
}

std::atomic<detail::UserRecordHome> user_record_home{nullptr};

}  // namespace

std::optional<std::filesystem::path> home_folder() {
  const char* v = std::getenv("HOME");
  if (v != nullptr && v[0] == '/') return std::filesystem::path(v);
  if (auto lookup = user_record_home.load()) return lookup();
  return passwd_home();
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
  auto source = open_regular_file(from);
  if (!source) return std::unexpected(std::move(source.error()));
  const int in = static_cast<int>(source->native());
  struct stat st;
  if (::fstat(in, &st) != 0) return fail();
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return fail();
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(in, buf, sizeof buf);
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

void RegularFile::close() noexcept {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

std::expected<void, OsError> RegularFile::seek(std::uint64_t offset) {
  if (::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) < 0)
    return std::unexpected(OsError::from_errno(errno));
  return {};
}

std::expected<std::size_t, OsError> RegularFile::read(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(handle_), buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(OsError::from_errno(errno));
  }
}

OsError not_regular_file_error(std::string_view kind) {
  return OsError{EINVAL, "not a regular file: it is " + std::string(kind)};
}

bool is_not_regular_file(const OsError& error) {
  return error.code == EINVAL;
}

bool is_missing(const OsError& error) {
  return error.code == ENOENT || error.code == ENOTDIR;
}

namespace {

std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISLNK(mode)) return "a link";
  return "no file";
}

}  // namespace

std::expected<RegularFile, OsError> open_regular_file(const std::filesystem::path& path,
                                                      bool follow_links) {
  // O_NONBLOCK: a pipe or a device in the file's place is not waited on; it is refused below.
  // (A socket cannot be opened at all: ENXIO.) O_NOCTTY: a terminal there never becomes the
  // process's own.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW);
  const int raw = ::open(path.c_str(), flags);
  if (raw < 0) {
    const int e = errno;
    struct stat st;
    if (e == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
      return std::unexpected(not_regular_file_error("a socket"));
    if (e == ELOOP && !follow_links) return std::unexpected(not_regular_file_error("a link"));
    return std::unexpected(OsError::from_errno(e));
  }
  Fd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(OsError::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(OsError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file_error(kind_of(st.st_mode)));
  // A regular file: reads block as usual from here on.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
    return std::unexpected(OsError::from_errno(errno));
  RegularFile file(fd.get(), static_cast<std::uint64_t>(st.st_size));
  (void)fd.release();
  return file;
}

namespace {

// One step of the walk of unsafe_parent_folders: every ancestor of `path`, from the root down.
// The path is walked as written, never normalised as text: the system resolves ".." from where
// the walk stands (after a link, from the link's target), so "a/link/.." is looked at as the
// system will use it: "a/link" is met, and refused, on the way.
std::optional<std::string> check_parents(const std::filesystem::path& path, int depth) {
  if (depth > 16) return path_to_utf8_lossy(path) + " is a link";  // links in a circle
  const uid_t me = ::geteuid();
  std::filesystem::path so_far;
  bool parent_only_root = true;  // no one but root can change the folder that holds `so_far`
  std::vector<std::filesystem::path> parts(path.begin(), path.end());
  if (!parts.empty() && parts.back().empty()) parts.pop_back();  // a trailing separator
  if (!parts.empty()) parts.pop_back();                          // `path` itself
  for (const auto& part : parts) {
    so_far /= part;
    struct stat st;
    if (::lstat(so_far.c_str(), &st) != 0) return std::nullopt;  // made by us from here on
    if (S_ISLNK(st.st_mode)) {
      // The system's own links (/home to /usr/home) are followed; any other is not.
      if (st.st_uid != 0 || !parent_only_root) return path_to_utf8_lossy(so_far) + " is a link";
      char buf[PATH_MAX];
      const ssize_t n = ::readlink(so_far.c_str(), buf, sizeof buf);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf)
        return path_to_utf8_lossy(so_far) + " is a link";
      std::filesystem::path target(std::string(buf, static_cast<std::size_t>(n)));
      if (target.is_relative()) target = so_far.parent_path() / target;
      // The target's own folders, and the target itself as a parent of what follows.
      if (auto why = check_parents(target / "x", depth + 1)) return why;
      if (::stat(so_far.c_str(), &st) != 0) return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) return path_to_utf8_lossy(so_far) + " is not a folder";
    if (st.st_uid != me && st.st_uid != 0)
      return path_to_utf8_lossy(so_far) + " belongs to another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_system_folder(st))
      return path_to_utf8_lossy(so_far) + " can be changed by other users";
    parent_only_root = st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unsafe_parent_folders(const std::filesystem::path& path) {
  return check_parents(path, 0);
}

std::optional<std::string> unsafe_own_folder(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return path_to_utf8_lossy(path) + " is a link";
  if (!S_ISDIR(st.st_mode)) return path_to_utf8_lossy(path) + " is not a folder";
  if (st.st_uid != ::geteuid()) return path_to_utf8_lossy(path) + " belongs to another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return path_to_utf8_lossy(path) + " can be changed by other users";
  return std::nullopt;
}

std::optional<std::string> foreign_entry(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return path_to_utf8_lossy(path) + " is a link";
  if (st.st_uid != ::geteuid()) return path_to_utf8_lossy(path) + " belongs to another user";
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
                                          bool /*wait_for_sharing*/, bool flush) {
  if (!flush) {
    // A rename over an existing file makes some file systems (ext4) write the new file's data out
    // at once and wait on the disk's queue, milliseconds for a few hundred KiB. Exchanging the two
    // names and removing the old file, now under the temporary name, gives readers the same
    // change without that. A target that is no regular file is put back: a rename would refuse
    // it too.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
      struct stat st;
      if (::lstat(from.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(from.c_str()) == 0)
        return {};
      (void)::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
      return std::unexpected(OsError::from_errno(EISDIR));
    }
    // No target yet, or a file system without the exchange: the plain rename.
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(OsError::from_errno(errno));
  if (!flush) return {};
  // Make the new folder entry durable too; a failure here does not undo the rename.
  auto parent = to.parent_path();
  if (parent.empty()) parent = ".";
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

std::expected<void, AppendError> append_to_file(const std::filesystem::path& path,
                                                std::string_view bytes) {
  // O_NONBLOCK: a pipe in the file's place is not waited on (and refused below).
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
               0600));
  if (fd.get() < 0) {
    const int e = errno;
    // What stands at that name cannot take the line: no permission to write it, a link, a
    // folder, a socket, a program that runs. Anything else (no space, no folder, too many open
    // files) is no fault of the entry.
    const bool entry =
        e == EACCES || e == EPERM || e == ELOOP || e == EISDIR || e == ENXIO || e == ETXTBSY;
    if (e == ELOOP) return std::unexpected(AppendError{not_regular_file_error("a link"), true});
    return std::unexpected(AppendError{OsError::from_errno(e), entry});
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(AppendError{OsError::from_errno(errno)});
  if (!S_ISREG(st.st_mode))
    return std::unexpected(AppendError{not_regular_file_error(kind_of(st.st_mode)), true});
  // One write call: with O_APPEND the kernel places it at the end as a whole.
  const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
  if (n < 0) return std::unexpected(AppendError{OsError::from_errno(errno)});
  if (n != static_cast<ssize_t>(bytes.size()))
    return std::unexpected(AppendError{OsError::from_errno(ENOSPC)});
  return {};
}

std::string system_message(int code, bool /*windows_code*/) {
  char buf[256];
  // The GNU strerror_r returns the text (which may or may not live in buf).
  const char* text = ::strerror_r(code, buf, sizeof buf);
  return text != nullptr ? std::string(text) : std::string("Unknown error");
}

}  // namespace quorvel::base::os

namespace quorvel::base::detail {

void set_user_record_home(UserRecordHome lookup) {
  os::user_record_home.store(lookup);
}

}  // namespace quorvel::base::detail
