/*
 * Makes folders, new files, copies and renames through the Win32 API, returning failures as an
 * OsError built from GetLastError. Handle owns the file that write_new_file opens and closes it on
 * early returns; the other functions work by path and keep no handle.
 */
#include <windows.h>

#include "../backup_files.hpp"

namespace quorvel::studio::backup::files {
namespace {

// Call this straight after the failed call, since a later API call can replace the thread's error
// code.
std::unexpected<OsError> last_error() {
  return std::unexpected(OsError::from_windows(::GetLastError()));
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null; the destructor skips both.
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  bool close() {
    const BOOL ok = ::CloseHandle(h_);
    // Reset even on failure, so the destructor does not close the handle a second time.
    h_ = INVALID_HANDLE_VALUE;
    return ok != 0;
  }

 private:
  HANDLE h_;
};

}  // namespace

std::expected<void, OsError> make_private_folder(const std::filesystem::path& path) {
  // The new folder inherits the parent's access list, which on a user's own drive or profile
  // already admits only that user and the system.
  if (!::CreateDirectoryW(path.c_str(), nullptr)) return last_error();
  return {};
}

std::expected<void, OsError> create_private_folders(const std::filesystem::path& path) {
  const DWORD attrs = path.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(path.c_str());
  if (path.empty() || (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)))
    return {};
  const auto parent = path.parent_path();
  // A drive root is its own parent, which ends the recursion. If only C:\a exists, C:\a\b\c makes
  // b first, then c.
  if (!parent.empty() && parent != path) {
    if (auto up = create_private_folders(parent); !up) return up;
  }
  if (!::CreateDirectoryW(path.c_str(), nullptr)) {
    // Kept before the attribute query can replace it. A folder that appeared since the first check
    // counts as success.
    const DWORD e = ::GetLastError();
    const DWORD now = ::GetFileAttributesW(path.c_str());
    if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return std::unexpected(OsError::from_windows(e));
  }
  return {};
}

std::expected<void, OsError> write_new_file(const std::filesystem::path& path,
                                            std::string_view bytes) {
  // CREATE_NEW fails on any existing entry of that name, a link included.
  Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr));
  if (!h.valid()) return last_error();
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // WriteFile takes a 32-bit count, so large data goes in pieces of at most 1 GiB: 2.5 GiB is
    // asked for as 1, 1 and 0.5.
    const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(h.get(), p, chunk, &written, nullptr)) return last_error();
    p += written;
    left -= written;
  }
  if (!::FlushFileBuffers(h.get())) return last_error();
  if (!h.close()) return last_error();
  return {};
}

std::expected<void, OsError> copy_new_file(const std::filesystem::path& from,
                                           const std::filesystem::path& to) {
  // The system's copy keeps the last-write time; it refuses a target name that is taken.
  if (!::CopyFileExW(from.c_str(), to.c_str(), nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS))
    return last_error();
  return {};
}

std::expected<void, OsError> rename_entry(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
  // Replaces an existing file at `to`, but not a folder; without MOVEFILE_COPY_ALLOWED, moving a
  // file to another volume fails.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return last_error();
  return {};
}

}  // namespace quorvel::studio::backup::files
