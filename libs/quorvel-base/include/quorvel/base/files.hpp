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

// Creates one folder (its parent must exist). An existing entry of that name fails.
std::expected<void, OsError> make_folder(const std::filesystem::path& path);

// Whether `path` names an existing folder.
bool is_folder(const std::filesystem::path& path);

// Creates or truncates `path`, writes all of `bytes`, flushes them to the disk and closes the file.
std::expected<void, OsError> write_file_flushed(const std::filesystem::path& path,
                                                std::string_view bytes);

// Creates `path` only when no entry of that name exists (never through a link) and writes all of
// `bytes`. False when the name is taken; an error for any other failure.
std::expected<bool, OsError> write_new_file(const std::filesystem::path& path,
                                            std::string_view bytes);

// Renames `from` over `to`, replacing an existing `to`. After the rename the folder entry is
// flushed where the system can. On Windows a target that someone holds open for a moment (a
// reader, another rename) makes the rename fail with a sharing error; with `wait_for_sharing` it
// is tried again for a short while before the error is returned.
std::expected<void, OsError> replace_file(const std::filesystem::path& from,
                                          const std::filesystem::path& to,
                                          bool wait_for_sharing = true);

// Opens `path` for appending (creating it, sharing read, write and delete) and writes `bytes` at
// the end in one call. Returns false when the file could not be opened or the write failed.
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
// folder; every call gives a new name.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// Writes `bytes` to a fresh temporary file, flushes it and renames it over `target`. The target's
// folder must exist. On failure the target is unchanged and the temporary file is removed.
std::expected<void, WriteError> replace_file_contents(const std::filesystem::path& target,
                                                      std::string_view bytes);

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
