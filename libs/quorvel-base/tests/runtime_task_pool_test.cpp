/*
 * Runs the task pool on real threads and reads each result through a reply channel, so a lost
 * wake-up mostly ends as an expired wait and not as a hang. Where a task must stay busy, the test
 * moves a receiver out of Gates into it, looks at the pool, then opens the gates. The name
 * prefixes "quorvel-task-" and "quorvel-blk-" tell worker threads from blocking ones. A task that
 * throws or is dropped unrun shows up as a Closed reply.
 */
#include "quorvel/base/task_pool.hpp"

#include "quorvel/base/thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::base {
namespace {

using namespace std::chrono_literals;

// Generous real-time limit for anything that should happen promptly on a loaded machine.
constexpr auto patience = 60s;

// Gates that block tasks until the test opens them.
struct Gates {
  // Parallel to waits: openers[i] releases waits[i], even after that receiver has moved into a
  // task.
  std::vector<ReplySender<void>> openers;
  std::vector<ReplyReceiver<void>> waits;
  explicit Gates(int count) {
    for (int i = 0; i < count; ++i) {
      auto [tx, rx] = make_reply<void>();
      openers.push_back(std::move(tx));
      waits.push_back(std::move(rx));
    }
  }
  void open_all() {
    for (auto& opener : openers) opener.send();
  }
};

TEST(RuntimeTaskPool, SubmitDeliversTheResult) {
  TaskPool pool;
  EXPECT_EQ(pool.submit([] { return 6 * 7; }).wait_for(patience), 42);
  auto name = pool.submit([] { return std::string(current_thread_name()); }).wait_for(patience);
  ASSERT_TRUE(name.has_value());
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(name->rfind("quorvel-task-", 0), 0u) << *name;
  EXPECT_TRUE(pool.submit([] {}).wait_for(patience).has_value());
}

TEST(RuntimeTaskPool, BlockedTasksDoNotStarveOthers) {
  TaskPool pool(TaskPoolOptions{.workers = 2});
  Gates gates(4);
  std::vector<ReplyReceiver<int>> blocked;
  for (auto& gate : gates.waits) {
    // The closure takes over the receiver, so gates.waits holds only moved-from entries after this
    // loop.
    blocked.push_back(pool.submit([gate = std::move(gate)]() mutable {
      // 1 means the gate was opened, 0 that the wait ran out, so the final check tells the two
      // apart.
      return gate.wait_for(patience).has_value() ? 1 : 0;
    }));
  }
  // Four tasks hold their threads, yet a fifth runs at once.
  EXPECT_EQ(pool.submit([] { return 5; }).wait_for(patience), 5);
  // Read while the gates are shut: four held threads plus the one that ran the fifth task.
  EXPECT_GE(pool.worker_threads(), 5u);
  gates.open_all();
  for (auto& reply : blocked) EXPECT_EQ(reply.wait_for(patience), 1);
}

TEST(RuntimeTaskPool, BlockingJobsUseTheirOwnThreads) {
  // With max_workers at 1 the pool cannot grow, so a blocking job placed on the worker would stall
  // the submit below.
  TaskPool pool(TaskPoolOptions{.workers = 1, .max_workers = 1});
  Gates gates(3);
  std::vector<ReplyReceiver<std::string>> jobs;
  for (auto& gate : gates.waits) {
    jobs.push_back(pool.spawn_blocking([gate = std::move(gate)]() mutable {
      (void)gate.wait_for(patience);
      return std::string(current_thread_name());
    }));
  }
  // The only worker is free although three blocking jobs are waiting.
  EXPECT_EQ(pool.submit([] { return 1; }).wait_for(patience), 1);
  EXPECT_EQ(pool.worker_threads(), 1u);
  gates.open_all();
  for (auto& job : jobs) {
    auto name = job.wait_for(patience);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(name->rfind("quorvel-blk-", 0), 0u) << *name;
  }
  // The jobs were all held at once, so each needed its own thread, and finished threads still
  // count here.
  EXPECT_EQ(pool.blocking_threads(), 3u);
}

TEST(RuntimeTaskPool, BlockingThreadsAreBounded) {
  TaskPool pool(TaskPoolOptions{.max_blocking = 2});
  Gates gates(2);
  std::vector<ReplyReceiver<int>> jobs;
  for (auto& gate : gates.waits) {
    jobs.push_back(pool.spawn_blocking([gate = std::move(gate)]() mutable {
      return gate.wait_for(patience).has_value() ? 1 : 0;
    }));
  }
  // Both permitted threads are held at the gates, so this job has to queue until one is released.
  auto third = pool.spawn_blocking([] { return 3; });
  EXPECT_EQ(pool.blocking_threads(), 2u);
  gates.open_all();
  EXPECT_EQ(third.wait_for(patience), 3);
  for (auto& job : jobs) EXPECT_EQ(job.wait_for(patience), 1);
  EXPECT_EQ(pool.blocking_threads(), 2u);
}

TEST(RuntimeTaskPool, ContinuationRunsOnAWorkerWithTheOutcome) {
  TaskPool pool;
  using Seen = std::pair<std::expected<int, TaskError>, std::string>;
  auto [tx, rx] = make_reply<Seen>();
  // This form hands the result to the continuation and returns only whether the job was accepted,
  // so the continuation carries its own reply sender.
  ASSERT_TRUE(pool.spawn_blocking([] { return 9; },
                                  [tx = std::move(tx)](std::expected<int, TaskError> r) mutable {
                                    tx.send(Seen{r, std::string(current_thread_name())});
                                  }));
  auto seen = rx.wait_for(patience);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->first, 9);
  EXPECT_EQ(seen->second.rfind("quorvel-task-", 0), 0u) << seen->second;

  // A job that fails on its thread still reaches its continuation, as a failure.
  auto [tx2, rx2] = make_reply<std::expected<bool, TaskError>>();
  // The explicit bool return type is needed because a body that only throws would be deduced as
  // void.
  ASSERT_TRUE(pool.spawn_blocking(
      []() -> bool { throw std::runtime_error("probe failed"); },
      [tx = std::move(tx2)](std::expected<bool, TaskError> r) mutable { tx.send(r); }));
  auto outcome = rx2.wait_for(patience);
  ASSERT_TRUE(outcome.has_value());
  // The extra parentheses keep the comma in the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ(*outcome, (std::expected<bool, TaskError>(std::unexpected(TaskError::Failed))));
}

TEST(RuntimeTaskPool, FailingTaskClosesItsReplyAndThePoolGoesOn) {
  TaskPool pool(TaskPoolOptions{.workers = 1, .max_workers = 1});
  auto failed = pool.submit([]() -> int { throw std::runtime_error("task failed"); });
  // The waiter learns only that no value will come; the exception itself is not passed on.
  EXPECT_EQ(failed.wait_for(patience), std::unexpected(ReplyError::Closed));
  EXPECT_EQ(pool.submit([] { return 2; }).wait_for(patience), 2);
}

TEST(RuntimeTaskPool, ShutdownDropsQueuedWorkAndWaitsForRunningWork) {
  TaskPool pool(TaskPoolOptions{.workers = 1, .max_workers = 1});
  Gates gates(1);
  auto [started_tx, started_rx] = make_reply<void>();
  auto running =
      pool.submit([gate = std::move(gates.waits[0]), started = std::move(started_tx)]() mutable {
        started.send();
        return gate.wait_for(patience).has_value() ? 1 : 0;
      });
  // Without this wait, shutdown could find the first task still queued and drop it too.
  ASSERT_TRUE(started_rx.wait_for(patience).has_value());
  auto queued = pool.submit([] { return 2; });
  // Shutdown waits for the gated task, so it needs its own thread while this one goes on to open
  // the gate.
  auto stopper = spawn_thread("test-stopper", [&pool] { pool.shutdown(); });
  ASSERT_TRUE(stopper.has_value());
  // The queued task is destroyed unrun; the running one is waited for.
  EXPECT_EQ(queued.wait_for(patience), std::unexpected(ReplyError::Closed));
  gates.open_all();
  EXPECT_EQ(running.wait_for(patience), 1);
  // Only after this join has shutdown surely returned, which the checks below depend on.
  stopper->join();
  EXPECT_EQ(pool.worker_threads(), 0u);
  EXPECT_FALSE(pool.post([] {}));
  EXPECT_FALSE(pool.post_blocking([] {}));
  EXPECT_EQ(pool.submit([] { return 3; }).wait(), std::unexpected(ReplyError::Closed));
  EXPECT_FALSE(pool.spawn_blocking([] { return 1; }, [](std::expected<int, TaskError>) {}));
}

TEST(RuntimeTaskPool, ShutdownFromInsideThePool) {
  auto pool = std::make_unique<TaskPool>(TaskPoolOptions{.workers = 2});
  TaskPool* raw = pool.get();
  // The caller is itself a pool thread, so shutdown must return without waiting for its own task
  // to end.
  EXPECT_TRUE(pool->submit([raw] {
                    raw->shutdown();
                    return true;
                  })
                  .wait_for(patience)
                  .has_value());
  pool.reset();
}

}  // namespace
}  // namespace quorvel::base
