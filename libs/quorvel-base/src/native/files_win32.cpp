/*
 * Implements the file, folder and process helpers on Win32 calls. Failures come back as OsError
 * values built from GetLastError, and callers tell cases apart through is_missing and
 * is_not_regular_file. Handles stay in a scope guard until they are closed, or until
 * open_regular_file passes one to a RegularFile, which then serves seek, read and close. New files
 * are created only under free names, while replace_file moves a finished file over an existing
 * one. Queries about users, home folders and foreign ownership give fixed answers here.
 */
#include "quorvel/base/files.hpp"

#include <windows.h>

#include <cstring>
#include <utility>
#include <vector>

#include "quorvel/base/text.hpp"

namespace quorvel::base::os {

namespace {

// Closes a Win32 file handle at the end of its scope.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  // Gives up ownership: the destructor then finds the invalid value and closes nothing.
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE h_;
};

// WriteFile takes a 32-bit length, so large data goes out in pieces of at most 1 GiB: 2.5 GiB
// takes writes of 1, 1 and 0.5 GiB if each is written in full. On false, the reason is still in
// GetLastError.
bool write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> environment_path(const char* name) {
  // Widens byte by byte, so the name must be plain ASCII.
  std::wstring wname(name, name + std::strlen(name));
  ::SetLastError(ERROR_SUCCESS);
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    // A result of 0 can mean missing or empty; clearing the last error beforehand lets this test
    // tell them apart.
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::filesystem::path();  // set but empty
  }
  // The variable can change between the two calls; a longer value answers its new size and
  // writes nothing, so ask again with that size.
  std::wstring value;
  for (;;) {
    value.assign(n, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    if (got == 0) return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND
                             ? std::nullopt
                             : std::optional<std::filesystem::path>(std::filesystem::path());
    // On success the count leaves out the terminator, while a size request includes it. A value of
    // five characters gives n = 6 and then got = 5; a got above n is the new size to retry with.
    if (got < n) {
      value.resize(got);
      return std::filesystem::path(value);
    }
    n = got;
  }
}

std::filesystem::path temp_folder() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  // 0 is a failure, and a count beyond MAX_PATH + 1 would mean the path did not fit in buf; both
  // fall back to a fixed folder.
  if (n == 0 || n > MAX_PATH + 1) return L"C:\\Windows\\Temp\\";
  return std::filesystem::path(std::wstring(buf, n));
}

std::expected<std::filesystem::path, OsError> executable_path() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(OsError::from_windows(::GetLastError()));
    // A truncated path fills the buffer and returns its full size, so only a smaller count proves
    // the path complete. The buffer doubles from 260 up to 33280 characters, and a path that does
    // not fit even then is an error.
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    if (buf.size() >= 32768)
      return std::unexpected(OsError::from_windows(ERROR_INSUFFICIENT_BUFFER));
    buf.resize(buf.size() * 2);
  }
}

unsigned long process_id() {
  return ::GetCurrentProcessId();
}

std::optional<std::filesystem::path> home_folder() {
  return std::nullopt;
}

// The same 0 for everyone, so the result cannot tell users apart.
unsigned long user_id() {
  return 0;
}

std::expected<void, OsError> make_folder(const std::filesystem::path& path) {
  if (!::CreateDirectoryW(path.c_str(), nullptr)) {
    return std::unexpected(OsError::from_windows(::GetLastError()));
  }
  return {};
}

bool is_folder(const std::filesystem::path& path) {
  const DWORD a = ::GetFileAttributesW(path.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would pass
  // as a folder.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Returns false, with nothing written, when the name is taken. If writing or flushing fails, the
// new file stays on disk and its removal is left to the caller.
std::expected<bool, OsError> write_new_file(const std::filesystem::path& path,
                                            std::string_view bytes, bool flush) {
  // While the file is open, others may read, rename or delete it but not open it for writing.
  Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) return false;
    return std::unexpected(OsError::from_windows(e));
  }
  // The error code is fetched before h goes out of scope, as closing the handle could change it.
  if (!write_all(h.get(), bytes)) return std::unexpected(OsError::from_windows(::GetLastError()));
  if (flush && !::FlushFileBuffers(h.get()))
    return std::unexpected(OsError::from_windows(::GetLastError()));
  return true;
}

std::expected<void, OsError> copy_new_file(const std::filesystem::path& from,
                                           const std::filesystem::path& to) {
  // The system's copy keeps the last-write time; it refuses a target name that is taken.
  if (!::CopyFileExW(from.c_str(), to.c_str(), nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS))
    return std::unexpected(OsError::from_windows(::GetLastError()));
  return {};
}

// Resetting to -1, the value of INVALID_HANDLE_VALUE, makes a second close do nothing.
void RegularFile::close() noexcept {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

std::expected<void, OsError> RegularFile::seek(std::uint64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(reinterpret_cast<HANDLE>(handle_), to, nullptr, FILE_BEGIN))
    return std::unexpected(OsError::from_windows(::GetLastError()));
  return {};
}

// May return less than n, as one call reads at most 1 GiB; 0 for a nonzero n means the end of the
// file.
std::expected<std::size_t, OsError> RegularFile::read(char* buf, std::size_t n) {
  const DWORD chunk = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
  DWORD got = 0;
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buf, chunk, &got, nullptr))
    return std::unexpected(OsError::from_windows(::GetLastError()));
  return static_cast<std::size_t>(got);
}

OsError not_regular_file_error(std::string_view kind) {
  // This code is the mark that is_not_regular_file looks for, so the two must change together.
  return OsError{static_cast<int>(ERROR_INVALID_FUNCTION),
                 "not a regular file: it is " + std::string(kind)};
}

bool is_not_regular_file(const OsError& error) {
  return error.code == static_cast<int>(ERROR_INVALID_FUNCTION);
}

bool is_missing(const OsError& error) {
  return error.code == static_cast<int>(ERROR_FILE_NOT_FOUND) ||
         error.code == static_cast<int>(ERROR_PATH_NOT_FOUND);
}

// The second parameter has no effect: CreateFileW follows links with these flags.
std::expected<RegularFile, OsError> open_regular_file(const std::filesystem::path& path, bool) {
  // The open of a named pipe or a device does not wait for the other end; the handle's type
  // tells what it is, and anything but a disk file is closed again unread.
  Handle h(::CreateFileW(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    const DWORD e = ::GetLastError();
    // Without the backup-semantics flag, opening a folder fails with access denied, the same code
    // as a real permission error, so the path is looked at again.
    if (e == ERROR_ACCESS_DENIED && is_folder(path))
      return std::unexpected(not_regular_file_error("a folder"));
    return std::unexpected(OsError::from_windows(e));
  }
  switch (::GetFileType(h.get())) {
    case FILE_TYPE_DISK:
      break;
    case FILE_TYPE_PIPE:
      return std::unexpected(not_regular_file_error("a pipe"));
    case FILE_TYPE_CHAR:
      return std::unexpected(not_regular_file_error("a device"));
    default:
      return std::unexpected(not_regular_file_error("no file"));
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h.get(), &size))
    return std::unexpected(OsError::from_windows(::GetLastError()));
  // From here the RegularFile owns the handle; release keeps h from closing it on return.
  RegularFile file(reinterpret_cast<std::intptr_t>(h.release()),
                   static_cast<std::uint64_t>(size.QuadPart));
  return file;
}

// No path is examined here and no reason is returned. The next two functions do the same.
std::optional<std::string> unsafe_own_folder(const std::filesystem::path&) {
  return std::nullopt;
}

std::optional<std::string> unsafe_parent_folders(const std::filesystem::path&) {
  return std::nullopt;
}

std::optional<std::string> foreign_entry(const std::filesystem::path&) {
  return std::nullopt;
}

std::expected<bool, OsError> rename_new(const std::filesystem::path& from,
                                        const std::filesystem::path& to) {
  // Without the replace flag the move fails if the target exists, which gives false below. Without
  // the copy flag a move to another volume is an error.
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  const DWORD e = ::GetLastError();
  if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) return false;
  return std::unexpected(OsError::from_windows(e));
}

bool process_alive(unsigned long pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  // Access denied still proves that a process with this id exists.
  if (h == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  // A process handle becomes signalled at exit, so a timeout on a zero wait means it still runs.
  // The open alone is not enough: an ended process can be opened while another handle to it
  // remains.
  const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return running;
}

std::expected<void, OsError> replace_file(const std::filesystem::path& from,
                                          const std::filesystem::path& to, bool wait_for_sharing,
                                          bool flush) {
  // About a quarter of a second in all before a sharing error is final.
  constexpr int attempts = 50;
  const DWORD how = MOVEFILE_REPLACE_EXISTING | (flush ? MOVEFILE_WRITE_THROUGH : 0);
  // Fifty attempts have 49 pauses of 5 ms between them, 245 ms in all.
  for (int i = 1;; ++i) {
    if (::MoveFileExW(from.c_str(), to.c_str(), how)) {
      return {};
    }
    const DWORD e = ::GetLastError();
    // Another program that briefly holds one of the files open can cause either code, so a retry
    // may succeed.
    const bool transient = e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION;
    // A folder in the target's place is no passing state.
    if (!transient || !wait_for_sharing || i == attempts || is_folder(to)) {
      return std::unexpected(OsError::from_windows(e));
    }
    ::Sleep(5);
  }
}

std::expected<void, AppendError> append_to_file(const std::filesystem::path& path,
                                                std::string_view bytes) {
  // FILE_APPEND_DATA alone: every write goes to the end of the file, whoever else writes to it.
  Handle h(::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    // The flag in AppendError says whether the entry at that name is itself the obstacle; access
    // denied counts as such, other open errors do not.
    const DWORD e = ::GetLastError();
    // A folder, or a file the user may not write, at that name.
    return std::unexpected(AppendError{OsError::from_windows(e), e == ERROR_ACCESS_DENIED});
  }
  if (::GetFileType(h.get()) != FILE_TYPE_DISK)
    return std::unexpected(AppendError{not_regular_file_error("no file"), true});
  DWORD written = 0;
  // One call for all the bytes: split up, another writer's text could land between the parts.
  if (!::WriteFile(h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
    return std::unexpected(AppendError{OsError::from_windows(::GetLastError())});
  if (written != bytes.size())
    return std::unexpected(AppendError{OsError::from_windows(112)});  // ERROR_DISK_FULL
  return {};
}

// The same number means different things in the two code sets, so windows_code must say where the
// code came from.
std::string system_message(int code, bool windows_code) {
  if (!windows_code) {
    // C library codes: the CRT's own text.
    const char* text = std::strerror(code);
    return text != nullptr ? std::string(text) : std::string("Unknown error");
  }
  wchar_t* buf = nullptr;
  // The system allocates buf, which is why it is freed with LocalFree once copied. Inserts are
  // ignored because no arguments are supplied for placeholders such as %1.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 || buf == nullptr) return "Unknown error";
  std::wstring w(buf, n);
  ::LocalFree(buf);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r')) w.pop_back();
  return wide_to_utf8_lossy(w);
}

}  // namespace quorvel::base::os

namespace quorvel::base::detail {

// Windows has no passwd record: the program's folders come from LOCALAPPDATA there.
void set_user_record_home(UserRecordHome) {}

}  // namespace quorvel::base::detail
