/*
 * Starts named pthread threads and ties each one to a movable Thread handle. spawn_thread packs
 * the body and a shared ThreadState into a StartBlock, which thread_entry takes over, runs and
 * destroys on the new thread. An exception that leaves the body is logged there and recorded in
 * the failed flag, which join reads once the thread has ended. Destroying or overwriting a
 * joinable handle joins its thread, so both can block.
 */
#include "quorvel/base/thread.hpp"

#include "quorvel/base/log.hpp"
#include "quorvel/base/text.hpp"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <exception>
#include <system_error>
#include <utility>

namespace quorvel::base {

namespace detail {

// Shared by the handle and the running thread, so the name and the flag stay valid after a detach
// until thread_entry returns.
struct ThreadState {
  std::string name;
  pthread_t native{};
  std::atomic<bool> failed{false};
};

}  // namespace detail

namespace {

constexpr std::string_view log_module = "quorvel_base::thread";

// The largest stack size the system's thread start takes whole: the Windows one takes a 32-bit
// size, and a larger one would be cut silently.
#ifdef _WIN32
constexpr std::size_t max_stack_size = UINT_MAX;
#else
constexpr std::size_t max_stack_size = SIZE_MAX;
#endif

// The calling thread's full name, set by the entry trampoline for threads made here.
thread_local const std::string* tls_name = nullptr;

struct StartBlock {
  std::shared_ptr<detail::ThreadState> state;
  std::move_only_function<void()> body;
};

void* thread_entry(void* arg) {
  std::unique_ptr<StartBlock> start(static_cast<StartBlock*>(arg));
  // This copy keeps the state alive after start.reset() has destroyed the block; the name and the
  // flag are still needed below.
  const std::shared_ptr<detail::ThreadState> state = start->state;
  tls_name = &state->name;
  if (!state->name.empty()) set_os_thread_name(state->name);
  try {
    start->body();
    start.reset();  // the body's captures die on this thread, still under the guard
  } catch (const std::exception& e) {
    state->failed.store(true);
    log::error(log_module, "thread \"{}\" ended with an error: {}", state->name, e.what());
  } catch (...) {
    state->failed.store(true);
    log::error(log_module, "thread \"{}\" ended with an unknown error", state->name);
  }
  tls_name = nullptr;
  return nullptr;
}

}  // namespace

std::string ThreadError::text() const {
  return fmt::format("{} (os error {})", std::generic_category().message(code), code);
}

Thread::Thread(Thread&& other) noexcept
    : name_(std::move(other.name_)), state_(std::move(other.state_)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The old thread is joined before its state is overwritten, or nothing could join or detach it
    // any more.
    if (joinable()) join();
    name_ = std::move(other.name_);
    state_ = std::move(other.state_);
  }
  return *this;
}

Thread::~Thread() {
  if (joinable()) join();
}

// False means either that the body threw or that the handle had no thread to join.
bool Thread::join() {
  if (!state_) return false;
  // Moving the state out first empties the handle, so a second join returns false and a later
  // detach does nothing.
  const std::shared_ptr<detail::ThreadState> state = std::move(state_);
  pthread_join(state->native, nullptr);
  return !state->failed.load();
}

void Thread::detach() {
  if (!state_) return;
  const std::shared_ptr<detail::ThreadState> state = std::move(state_);
  pthread_detach(state->native);
}

std::expected<Thread, ThreadError> spawn_thread(ThreadOptions options,
                                                std::move_only_function<void()> body) {
  auto state = std::make_shared<detail::ThreadState>();
  state->name = options.name;

  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(ThreadError{rc});
  struct AttrGuard {
    pthread_attr_t* attr;
    ~AttrGuard() { pthread_attr_destroy(attr); }
  } attr_guard{&attr};

  if (options.stack_size != 0) {
    if (options.stack_size > max_stack_size) return std::unexpected(ThreadError{EINVAL});
    if (const int rc = pthread_attr_setstacksize(&attr, options.stack_size); rc != 0) {
      return std::unexpected(ThreadError{rc});
    }
  }

  auto start = std::make_unique<StartBlock>(StartBlock{state, std::move(body)});
  pthread_t native{};
  if (const int rc = pthread_create(&native, &attr, &thread_entry, start.get()); rc != 0) {
    // The block is still owned by start here, so the body is destroyed on the calling thread.
    return std::unexpected(ThreadError{rc});
  }
  start.release();  // the new thread owns it now
  state->native = native;

  Thread thread;
  thread.name_ = std::move(options.name);
  thread.state_ = std::move(state);
  return thread;
}

std::expected<Thread, ThreadError> spawn_thread(std::string name,
                                                std::move_only_function<void()> body) {
  return spawn_thread(ThreadOptions{std::move(name), 0}, std::move(body));
}

// The view points into the thread's state and is only sure to last while that thread runs. Threads
// not started here get an empty view.
std::string_view current_thread_name() {
  return tls_name != nullptr ? std::string_view(*tls_name) : std::string_view();
}

std::string shorten_thread_name(std::string_view name, std::size_t limit) {
  if (name.size() <= limit) return std::string(name);
  return std::string(utf8_prefix(name, limit));
}

}  // namespace quorvel::base
