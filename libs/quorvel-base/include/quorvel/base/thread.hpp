#pragma once
// The one way this program makes threads: named, optionally with a stack size, and with creation
// failure returned as a value.
//
// The operating system's copy of the name may be shortened to the platform's limit (15 bytes on
// Linux); the full name stays available through `Thread::name` and `current_thread_name` for logs.
// An exception that escapes a thread body is caught and logged under "quorvel_base::thread"; the
// thread then ends and `join` reports it.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::base {

struct ThreadOptions {
  std::string name;            // empty: an unnamed thread
  std::size_t stack_size = 0;  // bytes; 0: the platform's default
};

// Why a thread could not be created: an errno value (EAGAIN, EINVAL, ...).
struct ThreadError {
  int code = 0;
  // "Resource temporarily unavailable (os error 11)".
  std::string text() const;
};

namespace detail {
struct ThreadState;
}

// Handle of a running thread. Destroying a handle that was neither joined nor detached joins it.
class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();

  // The full name given at creation.
  const std::string& name() const { return name_; }
  bool joinable() const { return state_ != nullptr; }

  // Waits for the thread to end. True when its body returned normally; false when the body ended
  // with an exception, or the handle was not joinable.
  bool join();
  // Lets the thread run on by itself; the handle becomes empty.
  void detach();

 private:
  friend std::expected<Thread, ThreadError> spawn_thread(ThreadOptions options,
                                                         std::move_only_function<void()> body);

  std::string name_;
  std::shared_ptr<detail::ThreadState> state_;
};

// Starts `body` on a new thread. On failure the body is destroyed on the calling thread and the
// reason is returned; nothing is thrown.
std::expected<Thread, ThreadError> spawn_thread(ThreadOptions options,
                                                std::move_only_function<void()> body);
std::expected<Thread, ThreadError> spawn_thread(std::string name,
                                                std::move_only_function<void()> body);

// The full name of the calling thread if `spawn_thread` made it; empty otherwise.
std::string_view current_thread_name();

// `name` cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string shorten_thread_name(std::string_view name, std::size_t limit);

// Platform layer (thread_posix.cpp / thread_win32.cpp).
// The longest name, in bytes, that the OS keeps for a thread.
std::size_t os_thread_name_limit();
// Gives the calling thread `name` in the OS (shortened to the limit); ignored where unsupported.
void set_os_thread_name(std::string_view name);
// The calling thread's name as the OS holds it; empty when unknown or unsupported.
std::string os_thread_name();

}  // namespace quorvel::base
