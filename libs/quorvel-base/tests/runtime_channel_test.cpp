/*
 * Tests the channel through tables of small steps run against a fake clock, plus a few direct
 * tests on real threads. In the timed tables, drive puts the blocking wait on its own thread, lets
 * it fall asleep on the fake clock and then runs the row's steps on the test thread, so timing
 * does not depend on scheduling. Steps reach the test's clock and senders through Env, which holds
 * references to them. The last part sends requests that carry their own reply sender, to show that
 * losing the worker or the request wakes the requester.
 */
#include "quorvel/base/channel.hpp"

#include "quorvel/base/reply.hpp"
#include "quorvel/base/testing/fake_clock.hpp"
#include "quorvel/base/thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::base {
namespace {

using namespace std::chrono_literals;

// Runs `wait` on its own thread. When `sleeps`, waits until that thread is asleep on `clock` and
// then runs `during` here. A waiter that never finishes fails the test instead of hanging it.
template <class R>
std::optional<R> drive(FakeClock& clock, std::move_only_function<R()> wait, bool sleeps,
                       const std::function<void()>& during) {
  // The waiter's result travels back through a reply pair, so this thread can wait for it with a
  // limit, which a plain join does not offer.
  auto [done_tx, done_rx] = make_reply<R>();
  auto waiter = spawn_thread(
      "test-waiter",
      [wait = std::move(wait), tx = std::move(done_tx)]() mutable { tx.send(wait()); });
  if (!waiter) {
    ADD_FAILURE() << waiter.error().text();
    return std::nullopt;
  }
  // The steps must not start before the waiter sleeps. Otherwise a message could be queued before
  // the wait began, and the row would test the path without sleep instead.
  if (sleeps) {
    EXPECT_TRUE(clock.wait_for_sleepers(1)) << "the waiter never went to sleep";
    during();
  }
  // No fake clock is passed here, so this limit runs on real time and still expires when the fake
  // clock stands still.
  auto result = done_rx.wait_for(60s);
  if (!result) {
    // A year on the fake clock takes it past the deadlines used here, so a waiter still asleep on
    // it can end and the join below can return.
    clock.advance(24h * 365);
    ADD_FAILURE() << "the waiter did not finish";
  }
  // The wait callable refers to the caller's locals, so the thread has to end before this function
  // returns.
  waiter->join();
  return result ? std::optional<R>(std::move(*result)) : std::nullopt;
}

// What a table step can act on.
struct Env {
  // References, so a step changes the test's own objects and must run while they are in scope.
  FakeClock& clock;
  // Optional, so that a step can destroy the sender at a chosen moment with reset.
  std::optional<Sender<int>>& sender;
  std::vector<Sender<int>>& clones;
};
using Step = std::function<void(Env&)>;

// The assertion returns from this step alone; the steps after it in the row still run.
Step send(int value) {
  return [value](Env& env) { ASSERT_TRUE(env.sender->send(value).has_value()); };
}
Step drop_sender() {
  return [](Env& env) { env.sender.reset(); };
}
Step keep_clone() {
  return [](Env& env) { env.clones.push_back(env.sender->clone()); };
}
// The clone exists before the assignment destroys the original, so the number of senders goes 1,
// 2, 1 and the channel does not close in between.
Step replace_by_clone() {
  return [](Env& env) {
    Sender<int> clone = env.sender->clone();
    env.sender = std::move(clone);
  };
}
Step advance(Duration step) {
  return [step](Env& env) { env.clock.advance(step); };
}
// Goes between two steps to show that the first one did not end the wait.
Step expect_still_asleep() {
  // Waits rather than counts, so that a spurious wake-up (the waiter re-registers) is no failure.
  return [](Env& env) { EXPECT_TRUE(env.clock.wait_for_sleepers(1, 10s)); };
}

using Outcome = std::expected<int, RecvError>;

// One row of the recv_timeout table. The name also becomes the test's name, so it must be unique
// in the table and made of letters, digits and underscores.
struct TimedCase {
  std::string name;
  std::vector<Step> before;  // before the wait starts
  std::vector<Step> during;  // once the waiter sleeps; empty: the wait must end without sleeping
  Outcome expected;
  Duration clock_moved;  // how far the fake clock had moved when the wait ended
};

class ChannelTimedWait : public testing::TestWithParam<TimedCase> {};

// Every wait is recv_timeout(5 s) on a fake clock.
TEST_P(ChannelTimedWait, EndsAsTheTableSays) {
  const TimedCase& c = GetParam();
  FakeClock clock;
  // Rows compare the distance from this point, so the fake clock may start anywhere.
  const Instant start = clock.now();
  auto [tx, rx] = channel<int>();
  std::optional<Sender<int>> sender(std::move(tx));
  std::vector<Sender<int>> clones;
  Env env{clock, sender, clones};
  // These steps run before the waiter thread exists, so what they queue or close is in place when
  // recv_timeout is first called.
  for (const Step& step : c.before) step(env);

  Receiver<int> receiver = std::move(rx);
  // Written by the waiter and read after drive has joined it, so it needs no lock. If the thread
  // could not start, the assertion on result stops the test before the value is used.
  Instant ended{};
  const auto result = drive<Outcome>(
      clock,
      [&] {
        Outcome r = receiver.recv_timeout(5s, clock);
        // Read on the waiter's own thread straight after the wait, so it shows the fake time at
        // which the wait ended.
        ended = clock.now();
        return r;
      },
      !c.during.empty(),
      [&] {
        for (const Step& step : c.during) step(env);
      });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, c.expected);
  EXPECT_EQ(ended - start, c.clock_moved);
}

// The wait is 5 s in each row. After 4999 ms there is 1 ms left, so a message still arrives in
// time. In DeadlineReachedInSteps, the first 3 s leave 2 s to go and the second 3 s carry the
// clock to 6 s, which is why the row expects 6 s and not 5 s. A queued message wins over Closed,
// and Closed is reported at once, without waiting for the deadline. A remaining clone keeps the
// channel open, so those rows run into Timeout instead.
INSTANTIATE_TEST_SUITE_P(
    RuntimeChannel, ChannelTimedWait,
    testing::Values(
        TimedCase{"QueuedMessageAtOnce", {send(1)}, {}, 1, 0s},
        TimedCase{"QueuedMessageBeforeClosed", {send(1), drop_sender()}, {}, 1, 0s},
        TimedCase{
            "ClosedAndEmptyAtOnce", {drop_sender()}, {}, std::unexpected(RecvError::Closed), 0s},
        TimedCase{"MessageWhileAsleep", {}, {send(2)}, 2, 0s},
        TimedCase{"MessageJustBeforeDeadline",
                  {},
                  {advance(4999ms), expect_still_asleep(), send(2)},
                  2,
                  4999ms},
        TimedCase{"DeadlinePasses", {}, {advance(5s)}, std::unexpected(RecvError::Timeout), 5s},
        TimedCase{"DeadlineReachedInSteps",
                  {},
                  {advance(3s), expect_still_asleep(), advance(3s)},
                  std::unexpected(RecvError::Timeout),
                  6s},
        TimedCase{"LastSenderDroppedWakesAtOnce",
                  {},
                  {drop_sender()},
                  std::unexpected(RecvError::Closed),
                  0s},
        TimedCase{"CloneKeepsChannelOpen",
                  {replace_by_clone()},
                  {advance(5s)},
                  std::unexpected(RecvError::Timeout),
                  5s},
        TimedCase{"DroppingOneOfTwoSendersIsNotClosed",
                  {keep_clone()},
                  {drop_sender(), expect_still_asleep(), advance(5s)},
                  std::unexpected(RecvError::Timeout),
                  5s}),
    [](const testing::TestParamInfo<TimedCase>& info) { return info.param.name; });

struct TryCase {
  std::string name;
  std::vector<Step> before;
  // The length of this list sets how many times try_recv is called.
  std::vector<Outcome> expected;  // successive try_recv results
};

class ChannelTryRecv : public testing::TestWithParam<TryCase> {};

TEST_P(ChannelTryRecv, GivesTheTableSequence) {
  const TryCase& c = GetParam();
  // try_recv takes no clock; this one is here because Env needs a reference to one.
  FakeClock clock;
  auto [tx, rx] = channel<int>();
  std::optional<Sender<int>> sender(std::move(tx));
  std::vector<Sender<int>> clones;
  Env env{clock, sender, clones};
  for (const Step& step : c.before) step(env);
  for (const Outcome& want : c.expected) EXPECT_EQ(rx.try_recv(), want);
}

// Empty means that a message may still come, Closed that none can. With two messages and the
// sender dropped, the reads give 1, 2, Closed, and Closed again, so the end state is stable. In
// the last row the clone is still alive after the original is dropped, so the read after 1 gives
// Empty.
INSTANTIATE_TEST_SUITE_P(
    RuntimeChannel, ChannelTryRecv,
    testing::Values(
        TryCase{"EmptyWhileSendersRemain", {}, {std::unexpected(RecvError::Empty)}},
        TryCase{"ClosedWithoutSenders", {drop_sender()}, {std::unexpected(RecvError::Closed)}},
        TryCase{"InOrderThenEmpty",
                {send(1), send(2), send(3)},
                {1, 2, 3, std::unexpected(RecvError::Empty)}},
        TryCase{"QueueDrainsBeforeClosed",
                {send(1), send(2), drop_sender()},
                {1, 2, std::unexpected(RecvError::Closed), std::unexpected(RecvError::Closed)}},
        TryCase{"CloneSendsToTheSameQueue",
                {keep_clone(), send(1), drop_sender()},
                {1, std::unexpected(RecvError::Empty)}}),
    [](const testing::TestParamInfo<TryCase>& info) { return info.param.name; });

TEST(RuntimeChannel, SendToAGoneReceiverGivesTheValueBack) {
  auto [tx, rx] = channel<std::string>();
  EXPECT_FALSE(tx.is_closed());
  { Receiver<std::string> gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  // A failed send returns the message in the error, so the caller keeps ownership and can use it
  // elsewhere.
  const auto sent = tx.send("lost");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "lost");
}

TEST(RuntimeChannel, DroppingTheReceiverDestroysQueuedMessages) {
  auto token = std::make_shared<int>(7);
  auto [tx, rx] = channel<std::shared_ptr<int>>();
  ASSERT_TRUE(tx.send(token).has_value());
  ASSERT_TRUE(tx.send(token).has_value());
  // One reference is held here and two by the queued copies, which makes 3. After the receiver
  // goes the count must be back at 1, although the sender is still alive.
  EXPECT_EQ(token.use_count(), 3);
  { Receiver<std::shared_ptr<int>> gone = std::move(rx); }
  EXPECT_EQ(token.use_count(), 1);
}

TEST(RuntimeChannel, QueuedMessageHoldingTheLastSenderIsDestroyedWithTheReceiver) {
  // A message that carries a sender of its own channel: dropping the receiver destroys it outside
  // the channel's lock (inside it, the sender's release would deadlock).
  struct Loop {
    // Ownership runs in a circle here: the channel's queue holds a message that holds a sender of
    // the same channel.
    Sender<Loop> back;
  };
  auto [tx, rx] = channel<Loop>();
  ASSERT_TRUE(tx.send(Loop{tx.clone()}).has_value());
  Sender<Loop> keep = std::move(tx);
  { Receiver<Loop> gone = std::move(rx); }
  // Getting this far is part of the check, since a deadlock in the receiver's release would hang
  // the test above.
  EXPECT_TRUE(keep.is_closed());
}

TEST(RuntimeChannel, BlockingRecvEndsWithClosedWhenTheLastSenderGoes) {
  auto [tx, rx] = channel<int>();
  ASSERT_TRUE(tx.send(4).has_value());
  // The thread takes over the one sender, so the channel closes when its callable is destroyed.
  // The reads below see 4, 5 and Closed in that order whether the producer runs before them or
  // while they block.
  auto producer =
      spawn_thread("test-producer", [tx = std::move(tx)]() mutable { (void)tx.send(5); });
  ASSERT_TRUE(producer.has_value());
  EXPECT_EQ(rx.recv(), 4);
  EXPECT_EQ(rx.recv(), 5);
  EXPECT_EQ(rx.recv(), std::unexpected(RecvError::Closed));
  producer->join();
}

// Default-constructed ends belong to no channel and act as if the other side had gone. The value 1
// comes back from send, and the one-hour wait must return at once.
TEST(RuntimeChannel, UnconnectedEndsReadClosedAndRefuse) {
  Sender<int> sender;
  Receiver<int> receiver;
  EXPECT_TRUE(sender.is_closed());
  EXPECT_EQ(sender.send(1).error(), 1);
  EXPECT_EQ(receiver.try_recv(), std::unexpected(RecvError::Closed));
  EXPECT_EQ(receiver.recv_timeout(1h), std::unexpected(RecvError::Closed));
}

TEST(RuntimeChannel, RealClockTimeoutAndHugeWaits) {
  auto [tx, rx] = channel<int>();
  EXPECT_EQ(rx.recv_timeout(10ms), std::unexpected(RecvError::Timeout));
  // A deadline already in the past gives Timeout without a wait when the queue is empty.
  EXPECT_EQ(rx.recv_deadline(real_clock().now() - 1s), std::unexpected(RecvError::Timeout));
  // A wait with no practical end still ends when a message comes.
  auto producer = spawn_thread("test-producer", [&tx] { (void)tx.send(9); });
  ASSERT_TRUE(producer.has_value());
  // Adding the largest Duration to the current time would overflow. The deadline has to saturate,
  // because one that wrapped into the past would give Timeout instead of 9.
  EXPECT_EQ(rx.recv_timeout(Duration::max()), 9);
  // The producer borrows tx by reference, so it must be joined before tx goes out of scope.
  producer->join();
}

// A request carries its own reply sender. The worker's receiver is gone, or goes, or the worker
// drops the request: each destroys the reply sender, and the requester, asleep on a 60 s
// deadline, wakes at once with Closed; the fake clock never moves.
struct Request {
  ReplySender<int> reply;
};

struct WorkerCase {
  std::string name;
  // Runs once the requester sleeps; gets the worker's receiver and the requester's message.
  std::function<void(std::optional<Receiver<Request>>&, FakeClock&)> worker;
  // What the requester's wait gives, not what the worker sees.
  std::expected<int, ReplyError> expected;
  Duration clock_moved;
};

class RequestToWorker : public testing::TestWithParam<WorkerCase> {};

TEST_P(RequestToWorker, WaiterEndsAsTheTableSays) {
  const WorkerCase& c = GetParam();
  FakeClock clock;
  const Instant start = clock.now();
  auto [tx, rx] = channel<Request>();
  // Optional, so that a row can end the worker by destroying its receiver.
  std::optional<Receiver<Request>> worker(std::move(rx));
  auto [reply_tx, reply_rx] = make_reply<int>();
  // Queued before the requester starts to wait, so a worker callback finds it with try_recv and
  // has no need to block.
  ASSERT_TRUE(tx.send(Request{std::move(reply_tx)}).has_value());

  Instant ended{};
  // Unlike the channel tables, each row here needs a sleeping requester, so the sleeps argument is
  // fixed to true.
  const auto result = drive<std::expected<int, ReplyError>>(
      clock,
      [&] {
        auto r = reply_rx.wait_for(60s, clock);
        ended = clock.now();
        return r;
      },
      true, [&] { c.worker(worker, clock); });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, c.expected);
  EXPECT_EQ(ended - start, c.clock_moved);
}

INSTANTIATE_TEST_SUITE_P(
    RuntimeChannel, RequestToWorker,
    testing::Values(WorkerCase{"WorkerEndsWithRequestQueued",
                               [](std::optional<Receiver<Request>>& rx, FakeClock&) { rx.reset(); },
                               std::unexpected(ReplyError::Closed), 0s},
                    WorkerCase{"WorkerDropsRequestUnanswered",
                               [](std::optional<Receiver<Request>>& rx, FakeClock&) {
                                 // The received request is a temporary: it dies at the end of this
                                 // statement and takes its reply sender with it.
                                 ASSERT_TRUE(rx->try_recv().has_value());
                               },
                               std::unexpected(ReplyError::Closed), 0s},
                    WorkerCase{"WorkerAnswers",
                               [](std::optional<Receiver<Request>>& rx, FakeClock& clock) {
                                 // 59 s of the 60 s deadline have passed, so the requester sleeps
                                 // on and the answer arrives with 1 s left.
                                 clock.advance(59s);
                                 auto request = rx->try_recv();
                                 ASSERT_TRUE(request.has_value());
                                 EXPECT_TRUE(request->reply.send(42));
                               },
                               42, 59s},
                    WorkerCase{"WorkerTooSlow",
                               [](std::optional<Receiver<Request>>& rx, FakeClock& clock) {
                                 clock.advance(60s);
                                 auto request = rx->try_recv();
                                 ASSERT_TRUE(request.has_value());
                                 // The clock stands exactly at the deadline, and that counts as
                                 // late. The send must be refused even if the requester's thread
                                 // has not yet run, so that both sides agree that the request
                                 // timed out.
                                 EXPECT_FALSE(request->reply.send(42));
                               },
                               std::unexpected(ReplyError::Timeout), 60s}),
    [](const testing::TestParamInfo<WorkerCase>& info) { return info.param.name; });

TEST(RuntimeChannel, RequestToAWorkerAlreadyGoneFailsWithoutWaiting) {
  FakeClock clock;
  auto [tx, rx] = channel<Request>();
  { Receiver<Request> gone = std::move(rx); }
  auto [reply_tx, reply_rx] = make_reply<int>();
  // The refused request comes back and dies with this statement, and its reply sender with it.
  (void)tx.send(Request{std::move(reply_tx)});
  EXPECT_EQ(reply_rx.wait_for(60s, clock), std::unexpected(ReplyError::Closed));
  // Nobody moves this clock, so a wait that slept would hang here; the count also shows that no
  // sleeper was left registered.
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace quorvel::base
