/*
 * Makes folders, new files, copies and renames through POSIX calls, returning failures as an
 * OsError built from errno. Fd closes its descriptor on early returns, while the two functions
 * that write files close explicitly at the end so that a close error is reported.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "../backup_files.hpp"

namespace quorvel::studio::backup::files {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Clears fd_ even when close fails, so the destructor cannot close a number that may since have
  // been reused.
  int close() {
    const int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

std::unexpected<OsError> last_error() {
  return std::unexpected(OsError::from_errno(errno));
}

// A write may take fewer bytes than asked: if 4 of 10 are written, the next round sends the other
// 6. On false, errno is still set for last_error.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int open_new(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

std::expected<void, OsError> make_private_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return last_error();
  return {};
}

std::expected<void, OsError> create_private_folders(const std::filesystem::path& path) {
  struct stat st;
  if (path.empty() || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return {};
  const auto parent = path.parent_path();
  // A root is its own parent, which ends the recursion. With only /a present, /a/b/c makes b
  // first, then c.
  if (!parent.empty() && parent != path) {
    if (auto up = create_private_folders(parent); !up) return up;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    // Saved because stat may overwrite errno. A folder already there counts as success: for /a/b/
    // the recursion has just made /a/b.
    const int e = errno;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(OsError::from_errno(e));
  }
  return {};
}

std::expected<void, OsError> write_new_file(const std::filesystem::path& path,
                                            std::string_view bytes) {
  Fd fd(open_new(path));
  if (fd.get() < 0) return last_error();
  if (!write_all(fd.get(), bytes.data(), bytes.size())) return last_error();
  if (::fsync(fd.get()) != 0) return last_error();
  if (fd.close() != 0) return last_error();
  return {};
}

std::expected<void, OsError> copy_new_file(const std::filesystem::path& from,
                                           const std::filesystem::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return last_error();
  struct stat st;
  // Taken from the open descriptor before any read, so the type and times belong to the very file
  // being copied.
  if (::fstat(in.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return std::unexpected(OsError::from_errno(EINVAL));
  Fd out(open_new(to));
  if (out.get() < 0) return last_error();
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    if (!write_all(out.get(), buf, static_cast<std::size_t>(n))) return last_error();
  }
  // The copy keeps the source's times, so that the next backup sees it as unchanged.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Must follow the last write, which would move the modification time again.
  if (::futimens(out.get(), times) != 0) return last_error();
  if (out.close() != 0) return last_error();
  return {};
}

std::expected<void, OsError> rename_entry(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
  // An existing file at `to` is replaced; a move to another file system fails.
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

}  // namespace quorvel::studio::backup::files
