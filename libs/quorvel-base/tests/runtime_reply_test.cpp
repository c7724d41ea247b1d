/*
 * Tests the one-shot reply pair: one sender, one receiver, and a single result that is a value,
 * Closed or Timeout. The table rows run wait_for on a separate thread through drive, while the
 * steps reply, drop the sender or advance the fake clock from the test thread. The table compares
 * what the waiter got and what each send returned, because the two sides must agree on whether a
 * reply was delivered. The remaining tests cover ownership of the value, repeated waits, void
 * replies and unconnected ends.
 */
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
using Outcome = std::expected<int, ReplyError>;

// Runs `wait` on its own thread. When `sleeps`, waits until that thread is asleep on `clock` and
// then runs `during` here. A waiter that never finishes fails the test instead of hanging it.
std::optional<Outcome> drive(FakeClock& clock, std::move_only_function<Outcome()> wait, bool sleeps,
                             const std::function<void()>& during) {
  // A second reply pair, on real time, brings the result back, so a stuck wait on the fake clock
  // can be noticed.
  auto [done_tx, done_rx] = make_reply<Outcome>();
  auto waiter = spawn_thread(
      "test-waiter",
      [wait = std::move(wait), tx = std::move(done_tx)]() mutable { tx.send(wait()); });
  if (!waiter) {
    ADD_FAILURE() << waiter.error().text();
    return std::nullopt;
  }
  // Rows without steps during the wait skip this part, since their wait ends without going to
  // sleep and there would be no sleeper to find.
  if (sleeps) {
    EXPECT_TRUE(clock.wait_for_sleepers(1)) << "the waiter never went to sleep";
    during();
  }
  auto result = done_rx.wait_for(60s);
  if (!result) {
    // Moves the fake clock far past the 5 s deadline, so a waiter asleep on it can end and the
    // join does not hang.
    clock.advance(24h * 365);
    ADD_FAILURE() << "the waiter did not finish";
  }
  // The waiter uses the caller's locals by reference, so it must have ended before they can go
  // away.
  waiter->join();
  return result ? std::optional<Outcome>(*result) : std::nullopt;
}

struct Env {
  FakeClock& clock;
  std::optional<ReplySender<int>>& sender;
  std::vector<bool>& accepted;  // what each send returned
};
using Step = std::function<void(Env&)>;

// Records the result instead of asserting success, because a refused reply is the expected outcome
// in several rows.
Step reply(int value) {
  return [value](Env& env) { env.accepted.push_back(env.sender->send(value)); };
}
Step drop_sender() {
  return [](Env& env) { env.sender.reset(); };
}
Step advance(Duration step) {
  return [step](Env& env) { env.clock.advance(step); };
}

struct ReplyCase {
  std::string name;
  std::vector<Step> before;  // before the wait starts
  std::vector<Step> during;  // once the waiter sleeps; empty: the wait must end without sleeping
  Outcome expected;
  // One entry for each reply step, in order; rows that send nothing leave it empty.
  std::vector<bool> accepted;
  Duration clock_moved;
};

class ReplyWait : public testing::TestWithParam<ReplyCase> {};

// Every wait is wait_for(5 s) on a fake clock.
TEST_P(ReplyWait, EndsAsTheTableSays) {
  const ReplyCase& c = GetParam();
  FakeClock clock;
  const Instant start = clock.now();
  auto [tx, rx] = make_reply<int>();
  std::optional<ReplySender<int>> sender(std::move(tx));
  // Filled on the test thread by the steps, so it is not shared with the waiter.
  std::vector<bool> accepted;
  Env env{clock, sender, accepted};
  for (const Step& step : c.before) step(env);

  ReplyReceiver<int> receiver = std::move(rx);
  Instant ended{};
  const auto result = drive(
      clock,
      [&] {
        Outcome r = receiver.wait_for(5s, clock);
        ended = clock.now();
        return r;
      },
      !c.during.empty(),
      [&] {
        for (const Step& step : c.during) step(env);
      });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, c.expected);
  // Compared together with the result: a send that returned true while the waiter got Timeout
  // would be a lost reply.
  EXPECT_EQ(accepted, c.accepted);
  EXPECT_EQ(ended - start, c.clock_moved);
}

// The deadline itself is already late: at 4999 ms the reply is accepted, at 5 s it is refused and
// the waiter gets Timeout. Dropping the sender at 5 s gives Timeout too, not Closed, so what
// happens after the deadline cannot change the outcome. Of two replies, the first is kept and the
// second returns false, even if the waiter has not yet picked up the first.
INSTANTIATE_TEST_SUITE_P(
    RuntimeReply, ReplyWait,
    testing::Values(
        ReplyCase{"ReplyBeforeTheWait", {reply(7)}, {}, 7, {true}, 0s},
        ReplyCase{"SenderGoneBeforeTheWait",
                  {drop_sender()},
                  {},
                  std::unexpected(ReplyError::Closed),
                  {},
                  0s},
        ReplyCase{"ReplyWhileAsleep", {}, {reply(7)}, 7, {true}, 0s},
        ReplyCase{"ReplyJustBeforeDeadline", {}, {advance(4999ms), reply(7)}, 7, {true}, 4999ms},
        ReplyCase{"ReplyAtTheDeadlineIsLate",
                  {},
                  {advance(5s), reply(7)},
                  std::unexpected(ReplyError::Timeout),
                  {false},
                  5s},
        ReplyCase{"ReplyLongAfterIsRefused",
                  {},
                  {advance(30s), reply(7)},
                  std::unexpected(ReplyError::Timeout),
                  {false},
                  30s},
        ReplyCase{"SenderDroppedWakesAtOnce",
                  {},
                  {drop_sender()},
                  std::unexpected(ReplyError::Closed),
                  {},
                  0s},
        ReplyCase{"SenderDroppedAfterTheDeadline",
                  {},
                  {advance(5s), drop_sender()},
                  std::unexpected(ReplyError::Timeout),
                  {},
                  5s},
        ReplyCase{"SecondReplyRefused", {}, {reply(1), reply(2)}, 1, {true, false}, 0s}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

TEST(RuntimeReply, ReplyToAGoneReceiverIsRefusedAndDestroyed) {
  auto token = std::make_shared<int>(1);
  auto [tx, rx] = make_reply<std::shared_ptr<int>>();
  { ReplyReceiver<std::shared_ptr<int>> gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(token));
  // send was given a copy, and unlike the channel's send it returns just false, so the refused
  // copy must be gone by now.
  EXPECT_EQ(token.use_count(), 1);
}

TEST(RuntimeReply, UnreadReplyDiesWithTheReceiver) {
  auto token = std::make_shared<int>(1);
  auto [tx, rx] = make_reply<std::shared_ptr<int>>();
  EXPECT_TRUE(tx.send(token));
  // One reference here and one in the reply that nobody has read.
  EXPECT_EQ(token.use_count(), 2);
  { ReplyReceiver<std::shared_ptr<int>> gone = std::move(rx); }
  EXPECT_EQ(token.use_count(), 1);
}

TEST(RuntimeReply, ReceiverIsSpentAfterOneWait) {
  FakeClock clock;
  auto [tx, rx] = make_reply<int>();
  clock.advance(1s);
  // After the 1 s advance this deadline is the clock's starting point, already past, so the wait
  // gives up without sleeping.
  EXPECT_EQ(rx.wait_until(clock.now() - 1s, clock), std::unexpected(ReplyError::Timeout));
  // The waiter has given up: the reply is refused, and a second wait finds nothing.
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(5));
  // Closed, not a second Timeout, and without waiting: the one-hour limit is on a fake clock that
  // nobody moves.
  EXPECT_EQ(rx.wait_for(1h, clock), std::unexpected(ReplyError::Closed));
}

TEST(RuntimeReply, VoidReplyAndWaitWithoutDeadline) {
  auto [tx, rx] = make_reply<void>();
  auto worker =
      spawn_thread("test-worker", [tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send()); });
  ASSERT_TRUE(worker.has_value());
  // Holds whichever side comes first: a reply sent before the wait is kept for it.
  EXPECT_TRUE(rx.wait().has_value());
  worker->join();

  auto [tx2, rx2] = make_reply<void>();
  // The sender moves into a local that dies with the lambda's body, so the waiter is released by
  // destruction alone, without a send.
  auto dropper = spawn_thread(
      "test-worker", [tx = std::move(tx2)]() mutable { ReplySender<void> gone = std::move(tx); });
  ASSERT_TRUE(dropper.has_value());
  EXPECT_EQ(rx2.wait(), std::unexpected(ReplyError::Closed));
  dropper->join();
}

TEST(RuntimeReply, RealClockTimeout) {
  auto [tx, rx] = make_reply<int>();
  EXPECT_EQ(rx.wait_for(10ms), std::unexpected(ReplyError::Timeout));
  // The timed-out wait has closed the pair, so a late sender learns that its value was not taken.
  EXPECT_FALSE(tx.send(1));
}

TEST(RuntimeReply, UnconnectedEnds) {
  ReplySender<int> sender;
  ReplyReceiver<int> receiver;
  EXPECT_TRUE(sender.is_closed());
  EXPECT_FALSE(sender.send(1));
  // This wait has no deadline, so it would block forever if an unconnected receiver did not count
  // as closed.
  EXPECT_EQ(receiver.wait(), std::unexpected(ReplyError::Closed));
}

}  // namespace
}  // namespace quorvel::base
