/*
 * Holds the file operations that are the same on every platform: errors with the system's text,
 * size-limited reading, folder creation and replacing a file through a temporary one. A
 * replacement writes its bytes to a new file beside the target and then moves it over the target,
 * so a failed write leaves the old contents in place. Temporary names carry the process id, which
 * the clean-up reads back to find files whose process has ended.
 */
#include "quorvel/base/files.hpp"

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "quorvel/base/path_text.hpp"

namespace quorvel::base {

namespace {

OsError make(int code, bool windows_code) {
  return OsError{code,
                 fmt::format("{} (os error {})", os::system_message(code, windows_code), code)};
}

// Whether the standard library's system category holds the Windows API's error codes: it does on
// Windows (C library failures come in the generic category there); elsewhere it holds errno values.
#ifdef _WIN32
constexpr bool system_category_holds_windows_codes = true;
#else
constexpr bool system_category_holds_windows_codes = false;
#endif

}  // namespace

OsError OsError::from_errno(int code) {
  return make(code, false);
}

#ifdef _WIN32
OsError OsError::from_windows(unsigned long code) {
  return make(static_cast<int>(code), true);
}
#endif

// The number alone is ambiguous: 5 is "access denied" as a Windows code but an I/O error as an
// errno value, so the category selects the text.
OsError OsError::from(const std::error_code& ec) {
  return make(ec.value(),
              system_category_holds_windows_codes && ec.category() == std::system_category());
}

namespace os {

// The source is left with -1, so that one object alone holds the handle.
RegularFile::RegularFile(RegularFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), size_(other.size_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  // Without this test a self-move would close the handle it is about to keep.
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    size_ = other.size_;
  }
  return *this;
}

RegularFile::~RegularFile() {
  close();
}

// The limit is tested first against the known size, which saves a pointless read, and then against
// the bytes that arrive, because the file may grow meanwhile. With a limit of 10, ten bytes pass
// and an eleventh fails.
std::expected<std::string, OsError> RegularFile::read_all(std::size_t max_bytes) {
#ifdef _WIN32
  const auto too_large = [] { return OsError::from_windows(223); };  // ERROR_FILE_TOO_LARGE
#else
  const auto too_large = [] { return OsError::from_errno(EFBIG); };
#endif
  if (size_ > max_bytes) return std::unexpected(too_large());
  std::string out;
  out.reserve(static_cast<std::size_t>(size_));
  char buf[65536];
  for (;;) {
    auto n = read(buf, sizeof buf);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    if (out.size() + *n > max_bytes) return std::unexpected(too_large());
    out.append(buf, *n);
  }
  return out;
}

// A missing file is a success without a value; an empty file is a success with an empty string.
// Other failures come back as errors.
std::expected<std::optional<std::string>, OsError> read_regular_file(
    const std::filesystem::path& path, std::size_t max_bytes) {
  auto file = open_regular_file(path, /*follow_links=*/false);
  if (!file) {
    if (is_missing(file.error())) return std::optional<std::string>{};
    return std::unexpected(std::move(file.error()));
  }
  auto bytes = file->read_all(max_bytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace os

std::expected<void, OsError> create_folders(const std::filesystem::path& folder) {
  // Top down from the first missing ancestor, with the system's own error for the step that
  // fails. A folder that exists (also one made meanwhile by another writer) is no error.
  if (folder.empty() || os::is_folder(folder)) return {};
  // Trying the folder itself first keeps the climb short: for a/b/c where only a exists, c fails,
  // b is made by the recursive call, and c is tried again below.
  auto made = os::make_folder(folder);
  if (made || os::is_folder(folder)) return {};
  const auto parent = folder.parent_path();
  // The climb ends at a single relative name or at a root, which is its own parent; the error of
  // the first try is then returned.
  if (parent.empty() || parent == folder) return made;
  if (auto up = create_folders(parent); !up) return up;
  made = os::make_folder(folder);
  if (made || os::is_folder(folder)) return {};
  return made;
}

namespace {

// Both are atomic, so threads replacing files at the same time need no lock here.
std::atomic<detail::BeforeRenameHook> before_rename_hook{nullptr};
std::atomic<unsigned long long> temp_sequence{0};

}  // namespace

void detail::set_before_rename_hook(BeforeRenameHook hook) {
  before_rename_hook.store(hook);
}

// For "state.json" in process 4711 the first name is "state.4711-1.json.tmp". It lies in the
// target's folder, so the later rename stays within one directory. temp_file_pid parses this
// pattern, so the two must change together.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
  // The process id keeps writers of different processes apart, the sequence those of one process.
  const auto n = temp_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
  auto name = target.stem();
  name += fmt::format(".{}-{}.json.tmp", os::process_id(), n);
  return target.parent_path() / name;
}

std::expected<void, WriteError> replace_file_contents(const std::filesystem::path& target,
                                                      std::string_view bytes, bool wait_for_sharing,
                                                      bool flush) {
  // A name that is taken (left by a crashed writer whose process id came round again) is never
  // reused: the next name is tried.
  std::filesystem::path temp;
  // Each pass draws a new sequence number and therefore a new name; after 17 taken names the call
  // gives up with EEXIST.
  for (int attempt = 0;; ++attempt) {
    temp = atomic_temp_path(target);
    // An error means the write failed; a false value means the name was taken.
    auto w = os::write_new_file(temp, bytes, flush);
    if (w && *w) break;
    if (!w) {
      std::error_code ec;
      // The removal's own error is ignored, so that the caller sees why the write failed.
      std::filesystem::remove(temp, ec);
      return std::unexpected(WriteError{std::move(w.error().message)});
    }
    if (attempt == 16) return std::unexpected(WriteError{OsError::from_errno(EEXIST).message});
  }
  // At this point the temporary file is complete and the target still has its old contents.
  if (auto hook = before_rename_hook.load()) hook(temp);
  if (auto r = os::replace_file(temp, target, wait_for_sharing, flush); !r) {
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    return std::unexpected(WriteError{std::move(r.error().message)});
  }
  return {};
}

namespace {

// The process id in a name that atomic_temp_path made: "<stem>.<pid>-<n>.json.tmp".
std::optional<unsigned long> temp_file_pid(std::string_view name) {
  constexpr std::string_view ending = ".json.tmp";
  if (!name.ends_with(ending)) return std::nullopt;
  name.remove_suffix(ending.size());
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // The last dot is used because the stem may contain dots itself: "a.b.4711-3" yields "4711-3",
  // process 4711 and sequence 3.
  const std::string_view piece = name.substr(dot + 1);
  const auto dash = piece.find('-');
  auto digits = [](std::string_view d) {
    return !d.empty() && d.size() <= 10 &&
           d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (dash == std::string_view::npos || !digits(piece.substr(0, dash)) ||
      !digits(piece.substr(dash + 1)))
    return std::nullopt;
  return std::stoul(std::string(piece.substr(0, dash)));
}

}  // namespace

// Returns how many files were deleted, 0 if the folder cannot be listed. Files of this process are
// kept because another thread may be writing them, and those of a living process because it may
// still rename them.
std::size_t remove_stale_temp_files(const std::filesystem::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return 0;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto name = path_to_utf8_lossy(it->path().filename());
    const auto pid = temp_file_pid(name);
    if (!pid || *pid == os::process_id() || os::process_alive(*pid)) continue;
    std::error_code st_ec;
    // is_regular_file follows links, so a link to a regular file has to be excluded separately.
    if (!it->is_regular_file(st_ec) || it->is_symlink(st_ec)) continue;
    if (os::foreign_entry(it->path())) continue;
    std::error_code rm_ec;
    if (std::filesystem::remove(it->path(), rm_ec)) ++removed;
  }
  return removed;
}

}  // namespace quorvel::base
