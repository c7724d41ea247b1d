#pragma once
// The scanner child process: a child started with its standard output on a pipe, standard input
// and standard error on the null device, in a process group (Linux) or job object (Windows) of
// its own, so that ending it also ends whatever it started.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::rack {

// The text of an operating-system error: the system's message, " (os error ", the code, ")".
std::string os_error_text(std::int64_t code);

// A plug-in path as the scanner child's argument: UTF-8 text on Windows (the child is started
// with the wide form of its arguments), the path's own bytes elsewhere.
std::string child_path_argument(const std::filesystem::path& path);

// The scanner child's report stream writes its bytes as they are: no carriage return is added to
// a line feed (Windows' text mode would).
void use_binary_output(std::FILE* out);

// The reading end of the child's output pipe.
class PipeReader {
 public:
  enum class Read { data, end, error, idle };
  struct Result {
    Read what;
    std::size_t bytes;
  };
  PipeReader() = default;
  PipeReader(PipeReader&&) noexcept;
  PipeReader& operator=(PipeReader&&) noexcept;
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Waits up to `wait` for output; `idle` when none came, `end` once every writer has closed.
  Result read(std::span<char> buffer, std::chrono::milliseconds wait);
  void close();
  bool open() const;

 private:
  friend class ChildProcess;
  std::intptr_t handle_ = -1;  // fd, or HANDLE on Windows
};

class ChildProcess {
 public:
  enum class State { running, exited, unknown };
  struct Poll {
    State state;
    std::uint32_t exit_code = 0;
  };

  // Starts `program` with `args`; the error is the system's text (os_error_text).
  static std::expected<ChildProcess, std::string> spawn(const std::filesystem::path& program,
                                                        std::span<const std::string> args);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  // A child still running is ended (its whole tree) and waited for.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The output pipe; taken once (by the reader thread).
  PipeReader take_output();

  // Asks without waiting whether the child has ended. Once `exited` was answered the exit code
  // stays available; the child itself is reaped by wait().
  Poll poll();
  // Ends the child and every process of its group or job (exit code 1 on Windows).
  void terminate_tree();
  // Waits without limit for the child to end; its exit code, none when it cannot be told.
  std::optional<std::uint32_t> wait();

 private:
  ChildProcess() = default;
  void release();
  std::intptr_t process_ = -1;  // pid, or process HANDLE
  std::intptr_t job_ = -1;      // job HANDLE (Windows)
  PipeReader output_;
  bool reaped_ = true;
  std::optional<std::uint32_t> exit_code_;
};

// The Windows command line that standard argument parsing splits back into `program` and `args`
// unchanged: the program in double quotes, each argument quoted when it is empty or holds a
// space, tab, line feed, vertical tab or double quote, with backslashes and quotes escaped.
std::string windows_command_line(std::string_view program, std::span<const std::string> args);

}  // namespace quorvel::rack
