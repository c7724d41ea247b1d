#include "quorvel/base/task_pool.hpp"

#include "quorvel/base/log.hpp"
#include "quorvel/base/thread.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel::base {

namespace {
constexpr std::string_view log_module = "quorvel_base::task_pool";
}  // namespace

namespace detail {

void log_task_failure(std::string_view what, std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    log::error(log_module, "{} failed: {}", what, e.what());
  } catch (...) {
    log::error(log_module, "{} failed with an unknown error", what);
  }
}

// A set of threads taking tasks from one queue. It starts with `min` threads and adds one
// whenever a task is queued while no thread is free to take it, up to `max`.
class TaskSet : public std::enable_shared_from_this<TaskSet> {
 public:
  TaskSet(std::string name, std::size_t max)
      : name_(std::move(name)), max_(std::max<std::size_t>(max, 1)) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts the first `count` threads. Each thread keeps the set alive while it runs, so a thread
  // that was detached (shutdown from inside the pool) never outlives its queue and mutex.
  void start(std::size_t count) {
    std::lock_guard guard(mutex_);
    for (std::size_t i = 0; i < std::min(count, max_); ++i) spawn_locked();
  }

  bool post(TaskPool::Task& task) {
    std::unique_lock lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    if (queue_.size() > idle_ && workers_.size() < max_ && !spawn_locked() && workers_.empty()) {
      // No thread exists to run it: refuse rather than leave it queued forever. The caller
      // destroys it after the lock is gone.
      task = std::move(queue_.back());
      queue_.pop_back();
      return false;
    }
    lock.unlock();
    cv_.notify_one();
    return true;
  }

  // Refuses new work and destroys the work not yet started.
  void stop() {
    std::deque<TaskPool::Task> doomed;
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
      doomed.swap(queue_);
    }
    cv_.notify_all();
    doomed.clear();
  }

  // Waits for the running work and the threads to end.
  void join() {
    std::vector<Worker> workers;
    std::vector<bool> is_self;
    {
      std::lock_guard guard(mutex_);
      workers.swap(workers_);
      const std::thread::id self = std::this_thread::get_id();
      for (const Worker& worker : workers) is_self.push_back(*worker.id == self);
    }
    for (std::size_t i = 0; i < workers.size(); ++i) {
      if (is_self[i]) {
        workers[i].thread.detach();
      } else {
        workers[i].thread.join();
      }
    }
  }

  std::size_t threads() const {
    std::lock_guard guard(mutex_);
    return workers_.size();
  }

 private:
  struct Worker {
    Thread thread;
    std::shared_ptr<std::thread::id> id;  // written by the thread itself under the mutex
  };

  bool spawn_locked() {
    auto id = std::make_shared<std::thread::id>();
    const std::string name = fmt::format("{}-{}", name_, next_index_++);
    auto thread = spawn_thread(name, [self = shared_from_this(), id] { self->run(*id); });
    if (!thread) {
      log::error(log_module, "cannot start thread \"{}\": {}", name, thread.error().text());
      return false;
    }
    workers_.push_back(Worker{std::move(*thread), std::move(id)});
    return true;
  }

  void run(std::thread::id& id) {
    std::unique_lock lock(mutex_);
    id = std::this_thread::get_id();
    while (true) {
      if (!queue_.empty()) {
        TaskPool::Task task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
          task();
        } catch (...) {
          log_task_failure("task", std::current_exception());
        }
        task = nullptr;  // its captures (reply senders, ...) die before the lock is retaken
        lock.lock();
        continue;
      }
      if (stopping_) return;
      ++idle_;
      cv_.wait(lock);
      --idle_;
    }
  }

  const std::string name_;
  const std::size_t max_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<TaskPool::Task> queue_;
  std::vector<Worker> workers_;
  std::size_t idle_ = 0;
  std::size_t next_index_ = 0;
  bool stopping_ = false;
};

bool post_to(const std::shared_ptr<TaskSet>& set, std::move_only_function<void()> task) {
  return set->post(task);
}

}  // namespace detail

namespace {

std::size_t default_workers() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

TaskPool::TaskPool(TaskPoolOptions options)
    : workers_(std::make_shared<detail::TaskSet>(options.name, options.max_workers)),
      blocking_(std::make_shared<detail::TaskSet>(options.blocking_name, options.max_blocking)) {
  workers_->start(options.workers != 0 ? options.workers : default_workers());
}

TaskPool::~TaskPool() {
  shutdown();
}

bool TaskPool::post(Task task) {
  // A refused task is destroyed when `task` goes out of scope, with no lock held.
  return workers_->post(task);
}

bool TaskPool::post_blocking(Task job) {
  return blocking_->post(job);
}

void TaskPool::shutdown() {
  workers_->stop();
  blocking_->stop();
  workers_->join();
  blocking_->join();
}

std::size_t TaskPool::worker_threads() const {
  return workers_->threads();
}

std::size_t TaskPool::blocking_threads() const {
  return blocking_->threads();
}

}  // namespace quorvel::base
