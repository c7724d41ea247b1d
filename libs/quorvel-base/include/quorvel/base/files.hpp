#pragma once
// Files: the error of a failed file operation with the system's message, folder creation, the
// few operating-system file calls the program makes (os::), and the writer of every JSON file:
// the record is written as pretty JSON to a temporary file beside the target (its name unique to
// this writer and ending in ".json.tmp"), flushed to the disk, and then renamed over the target.
// A reader, or a crash at any point, sees the old file or the new one, whole; two writers of one
// target never share a temporary file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "quorvel/base/json.hpp"

namespace quorvel::base {
struct OsError {
  int code = 0;
  std::string message;  // "Access is denied. (os error 5)"

  const std::string& text() const noexcept { return message; }

  // From an error code of the C library (errno) or, on Windows, of the Windows API.
  static OsError from_errno(int code);
#ifdef _WIN32
  static OsError from_windows(unsigned long code);
#endif
  // From a std::error_code of the standard library (std::filesystem).
  static OsError from(const std::error_code& ec);
};

// Creates `folder` and every missing ancestor; an existing folder is no error.
std::expected<void, OsError> create_folders(const std::filesystem::path& folder);

// The operating-system calls under the data folder, the event log and the atomic file writer.
// Windows: src/native/files_win32.cpp; elsewhere src/native/files_posix.cpp. Every decision
// (fallbacks, file names, trimming, message texts) lives above these calls.
namespace os {
// The environment variable as an operating-system string; nullopt when it is not set.
std::optional<std::filesystem::path> environment_path(const char* name);

// The system's temporary folder (never fails: falls back to the platform's usual place). POSIX:
// TMPDIR only when it names a folder that passes unsafe_own_folder or is a sticky folder of the
// system, and whose parents pass unsafe_parent_folders; else /tmp.
std::filesystem::path temp_folder();

// The full path of the running executable, or the system's error when it cannot tell. The one
// place the program asks for it.
std::expected<std::filesystem::path, OsError> executable_path();

// The process id, for names that must be unique to one writer.
unsigned long process_id();

// The user's home folder ($HOME when absolute, else the system's record of the user, the passwd
// entry); nullopt when neither tells. Windows: nullopt (the program's folders come from
// LOCALAPPDATA there).
std::optional<std::filesystem::path> home_folder();

// The effective user id (0 on Windows).
unsigned long user_id();

// Creates one folder (its parent must exist), open to its owner only (0700 where the system has
// such modes). An existing entry of that name fails.
std::expected<void, OsError> make_folder(const std::filesystem::path& path);

// Whether `path` names an existing folder.
bool is_folder(const std::filesystem::path& path);

// Creates `path` only when no entry of that name exists (never through a link), open to its owner
// only, and writes all of `bytes`; with `flush` they are flushed to the disk before the file is
// closed. False when the name is taken; an error for any other failure.
std::expected<bool, OsError> write_new_file(const std::filesystem::path& path,
                                            std::string_view bytes, bool flush = false);

// Copies the regular file `from` (a link there is followed) into a new file `to`, created as
// write_new_file creates one, and gives the copy the source's last-write time. A taken name fails.
std::expected<void, OsError> copy_new_file(const std::filesystem::path& from,
                                           const std::filesystem::path& to);

// A regular file open for reading; closed with the object.
class RegularFile {
 public:
  RegularFile() = default;
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  // The size when the file was opened.
  std::uint64_t size() const { return size_; }
  // Moves the place of the next read to `offset` bytes from the start.
  std::expected<void, OsError> seek(std::uint64_t offset);
  // Reads up to `n` bytes at the current place; 0 at the end of the file.
  std::expected<std::size_t, OsError> read(char* buf, std::size_t n);
  // The rest of the file; a file that is (or grows) larger than `max_bytes` fails (EFBIG).
  std::expected<std::string, OsError> read_all(std::size_t max_bytes);
  // The file descriptor (Windows: the HANDLE), owned by this object.
  std::intptr_t native() const { return handle_; }

 private:
  friend std::expected<RegularFile, OsError> open_regular_file(const std::filesystem::path&, bool);
  RegularFile(std::intptr_t handle, std::uint64_t size) : handle_(handle), size_(size) {}
  void close() noexcept;
  std::intptr_t handle_ = -1;
  std::uint64_t size_ = 0;
};

// Opens `path` for reading when it is a regular file, and only then. The open never waits: a pipe,
// a device or a socket in its place is refused with not_regular_file_error() before anything is
// read (Linux: opened with O_NONBLOCK, checked with fstat, O_NONBLOCK cleared; Windows: any handle
// whose type is no disk file is closed again). With `follow_links` false a link in the file's
// place is refused too (O_NOFOLLOW; Windows: links are always followed). Every file that the user
// or a stored file names is opened through here.
std::expected<RegularFile, OsError> open_regular_file(const std::filesystem::path& path,
                                                      bool follow_links = true);

// Whether a failed open means that nothing of that name exists (also a folder on the way missing).
bool is_missing(const OsError& error);

// The error of an entry that is no regular file; `kind` says what it is ("a pipe", "a device",
// "a socket", "a folder"): "not a regular file: it is a pipe".
OsError not_regular_file_error(std::string_view kind);
// Whether the error is one of not_regular_file_error.
bool is_not_regular_file(const OsError& error);

// The whole content of the regular file `path`, opened as open_regular_file opens it with links
// refused. nullopt when nothing of that name exists; an error for anything else: a folder, a link,
// a pipe, a device, a file that cannot be read, one larger than `max_bytes`.
std::expected<std::optional<std::string>, OsError> read_regular_file(
    const std::filesystem::path& path, std::size_t max_bytes = std::size_t{256} << 20);

// Why the folder `path` cannot hold files of this user's own: it is a link ("<path> is a link"),
// no folder ("<path> is not a folder"), belongs to another user ("<path> belongs to another
// user") or can be changed by other users, being writable by its group or by everyone ("<path>
// can be changed by other users"). nullopt when it is safe or does not exist. Windows: nullopt
// (the program's folders lie in the user's own profile there).
std::optional<std::string> unsafe_own_folder(const std::filesystem::path& path);

// Why the folders above `path` (each of its ancestors, from the root down; `path` itself is not
// looked at) let another user replace what lies below them: a folder that belongs neither to this
// user nor to the system (root), or that others can write to unless it is a system folder with the
// sticky bit (as /tmp is), or a link that is not the system's own (a link of root in a folder only
// root can change is followed and its target's folders are looked at in turn). Ancestors that do
// not exist yet end the walk. The texts are those of unsafe_own_folder. Windows: nullopt.
std::optional<std::string> unsafe_parent_folders(const std::filesystem::path& path);

// Why the existing entry `path` must not be used as one of the program's own files or folders: it
// is a link ("<path> is a link") or belongs to another user ("<path> belongs to another user").
// nullopt when it is the user's own or does not exist. On Windows, where the program's folders lie
// in the user's own profile, always nullopt.
std::optional<std::string> foreign_entry(const std::filesystem::path& path);

// Renames `from` to `to` only when no entry named `to` exists. False when the name is taken.
std::expected<bool, OsError> rename_new(const std::filesystem::path& from,
                                        const std::filesystem::path& to);

// Whether a process with this id runs now (a process of another user counts).
bool process_alive(unsigned long pid);

// Renames `from` over `to`, replacing an existing `to`. After the rename the folder entry is
// flushed where the system can (with `flush`; without it, Linux exchanges the two names and
// removes the old file, so that the file system does not write the new data out at once). On
// Windows a target that someone holds open for a moment (a reader, another rename) makes the rename
// fail with a sharing error; with `wait_for_sharing` it is tried again for a short while before the
// error is returned.
std::expected<void, OsError> replace_file(const std::filesystem::path& from,
                                          const std::filesystem::path& to,
                                          bool wait_for_sharing = true, bool flush = true);

// Why an append failed: the system's error, and whether the entry of that name is what cannot
// take the line (a file the user may not write, a link, a folder, a pipe, a device), as opposed to
// the system (no space, a missing folder, too many open files).
struct AppendError {
  OsError error;
  bool bad_entry = false;
};

// Opens `path` for appending (creating it, sharing read, write and delete; never through a link,
// never waiting on a pipe) and writes `bytes` at the end in one call. Fails when the file could
// not be opened, is no regular file ("not a regular file: it is a link"), or the write failed.
std::expected<void, AppendError> append_to_file(const std::filesystem::path& path,
                                                std::string_view bytes);

// The system's message for an error code of the C library or the Windows API.
std::string system_message(int code, bool windows_code);
}  // namespace os

// The failure of a step, with the system's or the JSON writer's message and nothing added.
struct WriteError {
  std::string message;
  const std::string& text() const noexcept { return message; }
};

// The temporary file of one write: "rack.json" becomes "rack.<pid>-<n>.json.tmp" in the same
// folder (and "events.log" "events.<pid>-<n>.json.tmp"); every call gives a new name.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// Writes `bytes` to a fresh temporary file (created new, never through a link), flushes it and
// renames it over `target`. The target's folder must exist. On failure the target is unchanged and
// the temporary file is removed. `wait_for_sharing` as for os::replace_file. Without `flush` the
// file and the folder are not flushed to the disk: a process that ends at any point still leaves
// the old file or the new one whole, but after a power loss the file may be empty on file systems
// that do not order a rename after the data it names (for files that can be lost, as a log).
std::expected<void, WriteError> replace_file_contents(const std::filesystem::path& target,
                                                      std::string_view bytes,
                                                      bool wait_for_sharing = true,
                                                      bool flush = true);

// Removes the temporary files of writers that ended before their rename (a crash, a kill): the
// files of `folder` named as atomic_temp_path names them whose process no longer runs. Entries of
// another user and links are left alone. Returns how many were removed.
std::size_t remove_stale_temp_files(const std::filesystem::path& folder);

// Creates the target's folder with its missing ancestors, serialises `record` pretty (two-space
// indentation, no line feed at the end) and replaces the target with it. Takes no lock.
template <class T>
std::expected<void, WriteError> write_json_atomic(const std::filesystem::path& target,
                                                  const T& record) {
  if (target.has_parent_path()) {
    if (auto made = create_folders(target.parent_path()); !made) {
      return std::unexpected(WriteError{std::move(made.error().message)});
    }
  }
  auto text = base::json::to_pretty(record);
  if (!text) return std::unexpected(WriteError{text.error().text()});
  return replace_file_contents(target, *text);
}

namespace detail {
// The home folder in the system's record of the user (POSIX: the passwd entry of the effective
// user); tests put a lookup of their own in its place. Null restores the system's.
using UserRecordHome = std::optional<std::filesystem::path> (*)();
void set_user_record_home(UserRecordHome lookup);

// Called after the temporary file is written and flushed, before the rename; lets a test end the
// process at that point. Null (the default) calls nothing.
using BeforeRenameHook = void (*)(const std::filesystem::path& temp);
void set_before_rename_hook(BeforeRenameHook hook);
}  // namespace detail

}  // namespace quorvel::base
