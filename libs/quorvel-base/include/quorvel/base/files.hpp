#pragma once
// Files: the error of a failed file operation with the system's message, folder creation, the
// few operating-system file calls the program makes (os::), and the writer of every JSON file:
// the record is written as pretty JSON to a temporary file beside the target (its name unique to
// this writer and ending in ".json.tmp"), flushed to the disk, and then renamed over the target.
// A reader, or a crash at any point, sees the old file or the new one, whole; two writers of one
// target never share a temporary file.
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

// The system's temporary folder (never fails: falls back to the platform's usual place).
std::filesystem::path temp_folder();

// The full path of the running executable; nullopt when the system cannot tell.
std::optional<std::filesystem::path> executable_path();

// The process id, for names that must be unique to one writer.
unsigned long process_id();

// The user's home folder ($HOME when absolute, else the system's record of the user); nullopt
// when neither tells. Windows: nullopt (the program's folders come from LOCALAPPDATA there).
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

// The whole content of the regular file `path`. A link is not followed, and a pipe or a device is
// never opened for reading, so that no such entry can hold the caller. nullopt when nothing of that
// name exists (also when a folder on the way is missing); an error for anything else: a folder, a
// link, a pipe, a file that cannot be read, one larger than `max_bytes`.
std::expected<std::optional<std::string>, OsError> read_regular_file(
    const std::filesystem::path& path, std::size_t max_bytes = std::size_t{256} << 20);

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
// flushed where the system can. On Windows a target that someone holds open for a moment (a
// reader, another rename) makes the rename fail with a sharing error; with `wait_for_sharing` it
// is tried again for a short while before the error is returned.
std::expected<void, OsError> replace_file(const std::filesystem::path& from,
                                          const std::filesystem::path& to,
                                          bool wait_for_sharing = true);

// Opens `path` for appending (creating it, sharing read, write and delete; never through a link)
// and writes `bytes` at the end in one call. Returns false when the file could not be opened or
// the write failed.
bool append_to_file(const std::filesystem::path& path, std::string_view bytes);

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
// the temporary file is removed. `wait_for_sharing` as for os::replace_file.
std::expected<void, WriteError> replace_file_contents(const std::filesystem::path& target,
                                                      std::string_view bytes,
                                                      bool wait_for_sharing = true);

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
// Called after the temporary file is written and flushed, before the rename; lets a test end the
// process at that point. Null (the default) calls nothing.
using BeforeRenameHook = void (*)(const std::filesystem::path& temp);
void set_before_rename_hook(BeforeRenameHook hook);
}  // namespace detail

}  // namespace quorvel::base
