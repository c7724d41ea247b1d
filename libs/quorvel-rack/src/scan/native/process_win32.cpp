// The scanner child on Windows: CreateProcessW in a job object, output on an anonymous pipe.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <mutex>
#include <vector>

#include "quorvel/base/path_text.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/rack/scan_process.hpp"

namespace quorvel::rack {

// Runs a child program inside a job object and reads its output through a pipe that can be polled.
// spawn creates the job and the pipe, starts the process suspended, puts it in the job and only
// then lets it run. The resulting ChildProcess owns the process and job handles, and take_output
// hands the pipe to a reader. poll and wait share exit_code_, so the code is fetched once and then
// kept. release ends a child not yet waited for, then closes the pipe, the process and the job, in
// that order.
std::string child_path_argument(const std::filesystem::path& path) {
  return base::path_to_utf8_lossy(path);
}

// In text mode the C runtime would write each line feed as a carriage return and a line feed.
void use_binary_output(std::FILE* out) {
  _setmode(_fileno(out), _O_BINARY);
}

namespace {

HANDLE as_handle(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}
std::intptr_t from_handle(HANDLE h) {
  return reinterpret_cast<std::intptr_t>(h);
}
constexpr std::intptr_t no_handle = -1;

// Resets the caller's variable, so that a second call does nothing. Both 0 and -1 count as no
// handle.
void close_handle(std::intptr_t& h) {
  if (h != no_handle && h != 0) CloseHandle(as_handle(h));
  h = no_handle;
}

// Inheritable handles exist only inside this lock, so that a child started at the same time on
// another worker never inherits the write end of a pipe that is not its own.
std::mutex& spawn_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string os_error_text(std::int64_t code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the function stores the address of its own buffer through the pointer
  // argument, hence the cast and the LocalFree below. Inserts are ignored because no arguments are
  // passed for them.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (n && buffer) {
    message = base::wide_to_utf8_lossy(std::wstring_view(buffer, n));
    LocalFree(buffer);
  }
  // Strips the line break and spaces that end system messages, and stops at a period, which stays:
  // "Access is denied.\r\n" becomes "Access is denied. (os error 5)".
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    if (message.back() == '.') {
      break;
    }
    message.pop_back();
  }
  if (message.empty()) message = "Unknown error";
  return message + " (os error " + std::to_string(code) + ")";
}

PipeReader::PipeReader(PipeReader&& o) noexcept : handle_(o.handle_) {
  o.handle_ = no_handle;
}
PipeReader& PipeReader::operator=(PipeReader&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = o.handle_;
    o.handle_ = no_handle;
  }
  return *this;
}
PipeReader::~PipeReader() {
  close();
}
bool PipeReader::open() const {
  return handle_ != no_handle;
}
void PipeReader::close() {
  close_handle(handle_);
}

PipeReader::Result PipeReader::read(std::span<char> buffer, std::chrono::milliseconds wait) {
  if (handle_ == no_handle) return {Read::error, 0};
  // Anonymous pipes cannot wait with a time-out: look at what is there, and sleep in short
  // steps while nothing is, so that the reader can always be told to stop.
  auto deadline = GetTickCount64() + static_cast<ULONGLONG>(wait.count());
  for (;;) {
    DWORD available = 0;
    // Peeking takes nothing out of the pipe. A broken pipe means that no write end is open any
    // more, which is the normal end of the output.
    if (!PeekNamedPipe(as_handle(handle_), nullptr, 0, nullptr, &available, nullptr)) {
      DWORD e = GetLastError();
      return e == ERROR_BROKEN_PIPE ? Result{Read::end, 0} : Result{Read::error, 0};
    }
    if (available > 0) {
      DWORD got = 0;
      // Asks for no more than is already there, so that ReadFile has no reason to wait. With 10000
      // bytes available and a buffer of 4096, this call returns 4096 and the rest stays for the
      // next one.
      DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), available));
      if (!ReadFile(as_handle(handle_), buffer.data(), want, &got, nullptr)) {
        DWORD e = GetLastError();
        return e == ERROR_BROKEN_PIPE ? Result{Read::end, 0} : Result{Read::error, 0};
      }
      return {Read::data, got};
    }
    // Tested after the look at the pipe, so even a wait of zero checks once for data.
    if (GetTickCount64() >= deadline) return {Read::idle, 0};
    Sleep(5);
  }
}

std::expected<ChildProcess, std::string> ChildProcess::spawn(const std::filesystem::path& program,
                                                             std::span<const std::string> args) {
  // Windows passes one command line instead of an argument list. The program's name in it may be
  // lossy text, but CreateProcessW also gets the exact path as its first argument and starts that.
  std::string line = windows_command_line(base::path_to_utf8_lossy(program), args);
  std::wstring wide = base::utf8_to_wide_lossy(line);
  // CreateProcessW may write into the command line, so it needs a modifiable, null-terminated
  // copy.
  std::vector<wchar_t> command(wide.begin(), wide.end());
  command.push_back(L'\0');

  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return std::unexpected(os_error_text(GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // Closing the last handle to the job ends every process in it, also when this process dies and
  // the system closes the handle.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  // Held until the function returns, and so past the point where the inheritable handles are
  // closed.
  std::lock_guard lock(spawn_mutex());
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 1 << 16)) {
    // Saved first, since CloseHandle may change the last error.
    DWORD e = GetLastError();
    CloseHandle(job);
    return std::unexpected(os_error_text(e));
  }
  // Both ends were created inheritable; only the write end is meant for the child.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
  HANDLE null_err = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // Without this flag the three standard handles below would be ignored.
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null_in;
  si.hStdOutput = write_end;
  si.hStdError = null_err;
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so that nothing it starts can escape the job.
  BOOL ok = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                           CREATE_SUSPENDED, nullptr, nullptr, &si, &pi);
  DWORD e = ok ? 0 : GetLastError();
  // The child has its own copy by now. If this one stayed open, the reader would never see the
  // pipe break.
  CloseHandle(write_end);
  if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
  if (null_err != INVALID_HANDLE_VALUE) CloseHandle(null_err);
  if (!ok) {
    CloseHandle(read_end);
    CloseHandle(job);
    return std::unexpected(os_error_text(e));
  }
  AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);

  ChildProcess c;
  // The open process handle keeps the exit code available after the process has ended.
  c.process_ = from_handle(pi.hProcess);
  c.job_ = from_handle(job);
  c.output_.handle_ = from_handle(read_end);
  c.reaped_ = false;
  return c;
}

// The source is left with no handles and marked as reaped, so its destructor has nothing to end or
// close.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : process_(o.process_),
      job_(o.job_),
      output_(std::move(o.output_)),
      reaped_(o.reaped_),
      exit_code_(o.exit_code_) {
  o.process_ = no_handle;
  o.job_ = no_handle;
  o.reaped_ = true;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // Must come first: the handles overwritten below would otherwise leak and their child run on.
    release();
    process_ = o.process_;
    job_ = o.job_;
    output_ = std::move(o.output_);
    reaped_ = o.reaped_;
    exit_code_ = o.exit_code_;
    o.process_ = no_handle;
    o.job_ = no_handle;
    o.reaped_ = true;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  release();
}

void ChildProcess::release() {
  if (process_ != no_handle && !reaped_) {
    terminate_tree();
    wait();
  }
  output_.close();
  close_handle(process_);
  close_handle(job_);  // kills whatever is left in the job
}

PipeReader ChildProcess::take_output() {
  return std::move(output_);
}

// Waits for zero milliseconds on the handle instead of judging by the exit code, since a running
// process reports 259, a value a finished one may also return.
ChildProcess::Poll ChildProcess::poll() {
  if (exit_code_) return {State::exited, *exit_code_};
  if (process_ == no_handle) return {State::unknown, 0};
  DWORD r = WaitForSingleObject(as_handle(process_), 0);
  if (r == WAIT_TIMEOUT) return {State::running, 0};
  if (r != WAIT_OBJECT_0) return {State::unknown, 0};
  DWORD code = 0;
  if (!GetExitCodeProcess(as_handle(process_), &code)) return {State::unknown, 0};
  exit_code_ = code;
  return {State::exited, code};
}

// Ends the job even when the first process has already exited, because processes it started may
// live on there. Those killed here get exit code 1.
void ChildProcess::terminate_tree() {
  if (job_ != no_handle) TerminateJobObject(as_handle(job_), 1);
  if (process_ != no_handle && !exit_code_) TerminateProcess(as_handle(process_), 1);
}

// Waits without a limit, so a child that may hang has to be terminated first. The handle stays
// open until release, and a code that poll stored is not overwritten.
std::optional<std::uint32_t> ChildProcess::wait() {
  if (process_ == no_handle) return exit_code_;
  if (!reaped_) {
    WaitForSingleObject(as_handle(process_), INFINITE);
    reaped_ = true;
    if (!exit_code_) {
      DWORD code = 0;
      if (GetExitCodeProcess(as_handle(process_), &code)) exit_code_ = code;
    }
  }
  return exit_code_;
}

}  // namespace quorvel::rack
