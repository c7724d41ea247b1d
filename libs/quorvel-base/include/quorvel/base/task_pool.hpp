#pragma once
// Task pool for asynchronous commands and their blocking work.
//
// Two sets of threads:
// - task workers run submitted tasks. A task may block (a reply wait of up to 60 s holds its
//   thread); when every worker is busy and work is queued the set grows, up to `max_workers`, so
//   waiting tasks never starve the others;
// - blocking threads, a separate set started on demand (up to `max_blocking`), run blocking jobs
//   (file copies, driver probes, ...). `spawn_blocking(job, then)` runs `then` as a new task when
//   the job is done, so that the task waiting for a job holds no worker meanwhile.
// Threads stay until `shutdown`, which refuses new work, destroys work not yet started (its reply
// senders with it, so their waiters get Closed), waits for running work and joins every thread.
// An exception that escapes a task or job is caught and logged under "quorvel_base::task_pool";
// a task's reply is then Closed and a job's continuation gets TaskError::Failed.
#include "quorvel/base/reply.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quorvel::base {

struct TaskPoolOptions {
  std::string name = "quorvel-task";          // worker threads "<name>-<n>"
  std::string blocking_name = "quorvel-blk";  // blocking threads "<blocking_name>-<n>"
  std::size_t workers = 0;  // started at once; 0: the hardware threads, at least 2
  std::size_t max_workers = 64;
  std::size_t max_blocking = 64;
};

enum class TaskError : std::uint8_t {
  Failed,  // the job ended with an exception instead of a result
};

namespace detail {
class TaskSet;
void log_task_failure(std::string_view what, std::exception_ptr error);
// Queues `task` on `set`; false (the task destroyed) when the set has stopped.
bool post_to(const std::shared_ptr<TaskSet>& set, std::move_only_function<void()> task);
}  // namespace detail

class TaskPool {
 public:
  using Task = std::move_only_function<void()>;

  explicit TaskPool(TaskPoolOptions options = {});
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  ~TaskPool();  // shutdown()

  // Queues a task for the workers; false (the task destroyed) after shutdown.
  bool post(Task task);

  // Queues `task`; its result arrives on the returned reply. The reply is Closed if the pool
  // refuses the task, destroys it at shutdown, or the task ends with an exception.
  template <class F>
  ReplyReceiver<std::invoke_result_t<F&>> submit(F task) {
    using R = std::invoke_result_t<F&>;
    auto [tx, rx] = make_reply<R>();
    post(Task([task = std::move(task), tx = std::move(tx)]() mutable {
      if constexpr (std::is_void_v<R>) {
        task();
        tx.send();
      } else {
        tx.send(task());
      }
    }));
    return std::move(rx);
  }

  // Queues a blocking job on the blocking threads; false (the job destroyed) after shutdown.
  bool post_blocking(Task job);

  // Runs `job` on a blocking thread; its result arrives on the returned reply (Closed as for
  // `submit`).
  template <class F>
  ReplyReceiver<std::invoke_result_t<F&>> spawn_blocking(F job) {
    using R = std::invoke_result_t<F&>;
    auto [tx, rx] = make_reply<R>();
    post_blocking(Task([job = std::move(job), tx = std::move(tx)]() mutable {
      if constexpr (std::is_void_v<R>) {
        job();
        tx.send();
      } else {
        tx.send(job());
      }
    }));
    return std::move(rx);
  }

  // Runs `job` on a blocking thread, then `then(std::expected<R, TaskError>)` as a task on the
  // workers. False when the job was refused; `then` is not called when the pool shuts down
  // before it could run.
  template <class F, class Then>
  bool spawn_blocking(F job, Then then) {
    using R = std::invoke_result_t<F&>;
    using Outcome = std::expected<R, TaskError>;
    // The job keeps the worker set alive itself: the pool may be gone by the time it ends.
    return post_blocking(
        Task([workers = workers_, job = std::move(job), then = std::move(then)]() mutable {
          Outcome outcome = std::unexpected(TaskError::Failed);
          try {
            if constexpr (std::is_void_v<R>) {
              job();
              outcome = Outcome();
            } else {
              outcome = Outcome(job());
            }
          } catch (...) {
            detail::log_task_failure("blocking job", std::current_exception());
          }
          detail::post_to(workers,
                          Task([then = std::move(then), outcome = std::move(outcome)]() mutable {
                            then(std::move(outcome));
                          }));
        }));
  }

  // Refuses new work, destroys queued work, waits for running work and joins every thread.
  // Safe to call more than once, and from one of the pool's own threads (that one is detached).
  void shutdown();

  std::size_t worker_threads() const;
  std::size_t blocking_threads() const;

 private:
  std::shared_ptr<detail::TaskSet> workers_;
  std::shared_ptr<detail::TaskSet> blocking_;
};

}  // namespace quorvel::base
