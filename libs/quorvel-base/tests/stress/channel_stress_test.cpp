// Producer/consumer stress of the channel and the reply channel, also run under ThreadSanitizer.
// Sizes are kept small enough for a loaded 2-core machine under TSan.
#include "quorvel/base/channel.hpp"
#include "quorvel/base/clock.hpp"
#include "quorvel/base/reply.hpp"
#include "quorvel/base/testing/fake_clock.hpp"
#include "quorvel/base/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace quorvel::base {
namespace {

using namespace std::chrono_literals;

constexpr auto patience = 60s;

Thread start(std::string name, std::move_only_function<void()> body) {
  auto thread = spawn_thread(std::move(name), std::move(body));
  if (!thread) {
    ADD_FAILURE() << thread.error().text();
    return Thread();
  }
  return std::move(*thread);
}

// Several producers, one consumer that mixes blocking, polling and timed receives. Each producer
// swaps its sender for a clone half-way; the channel closes only when the last one goes.
TEST(ChannelStress, ProducersToOneConsumerKeepOrderAndChecksum) {
  constexpr std::uint64_t producers = 4;
  constexpr std::uint64_t per_producer = 100'000;
  auto [tx, rx] = channel<std::uint64_t>();

  std::vector<Thread> threads;
  for (std::uint64_t p = 0; p < producers; ++p) {
    threads.push_back(start("stress-producer", [p, sender = tx.clone()]() mutable {
      for (std::uint64_t seq = 0; seq < per_producer; ++seq) {
        if (seq == per_producer / 2) {
          Sender<std::uint64_t> clone = sender.clone();
          sender = std::move(clone);
        }
        ASSERT_TRUE(sender.send((p << 32) | seq).has_value());
      }
    }));
  }
  { Sender<std::uint64_t> drop = std::move(tx); }

  std::vector<std::uint64_t> next(producers, 0);
  std::uint64_t sum = 0;
  std::uint64_t count = 0;
  bool ordered = true;
  while (true) {
    std::expected<std::uint64_t, RecvError> got;
    switch (count % 3) {
      case 0:
        got = rx.recv();
        break;
      case 1:
        got = rx.try_recv();
        break;
      default:
        got = rx.recv_timeout(1ms);
        break;
    }
    if (!got) {
      if (got.error() == RecvError::Closed) break;
      ++count;  // Empty or Timeout: try another way
      continue;
    }
    const std::uint64_t p = *got >> 32;
    const std::uint64_t seq = *got & 0xffff'ffffu;
    ASSERT_LT(p, producers);
    if (seq != next[p]) ordered = false;
    next[p] = seq + 1;
    sum += *got;
    ++count;
  }
  for (Thread& t : threads) t.join();

  std::uint64_t expected_sum = 0;
  for (std::uint64_t p = 0; p < producers; ++p) {
    for (std::uint64_t seq = 0; seq < per_producer; ++seq) expected_sum += (p << 32) | seq;
    EXPECT_EQ(next[p], per_producer) << "producer " << p;
  }
  EXPECT_TRUE(ordered);
  EXPECT_EQ(sum, expected_sum);
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Closed));
}

// The consumer quits half-way: every later send fails and hands its message back, the queued
// messages are destroyed, and no message outlives the test (all hold one shared token).
TEST(ChannelStress, ReceiverDroppedMidway) {
  constexpr int producers = 4;
  constexpr int take = 50'000;
  constexpr int cap = 75'000;  // per producer; 4 x 75,000 > 50,000
  auto token = std::make_shared<int>(0);
  std::atomic<long> accepted{0};
  std::atomic<long> refused{0};
  long received = 0;
  {
    auto [tx, rx] = channel<std::shared_ptr<int>>();
    std::vector<Thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.push_back(start("stress-producer", [&, sender = tx.clone()]() mutable {
        for (int sent = 0;; ++sent) {
          // Past its share a producer only waits for the receiver to go (this bounds the queue).
          if (sent == cap) {
            while (!sender.is_closed()) std::this_thread::yield();
          }
          if (!sender.send(token)) {
            ++refused;
            EXPECT_TRUE(sender.is_closed());
            // Once refused, always refused.
            EXPECT_FALSE(sender.send(token).has_value());
            return;
          }
          ++accepted;
        }
      }));
    }
    { Sender<std::shared_ptr<int>> drop = std::move(tx); }
    for (; received < take; ++received) ASSERT_TRUE(rx.recv().has_value());
    { Receiver<std::shared_ptr<int>> drop = std::move(rx); }
    for (Thread& t : threads) t.join();
  }
  EXPECT_EQ(refused.load(), producers);
  EXPECT_GE(accepted.load(), received);
  EXPECT_EQ(token.use_count(), 1);
}

// Requesters send requests carrying reply senders to a worker that answers some and then quits
// with requests still queued. Every waiter ends with its own answer or with Closed, never by
// running into its (long) deadline.
TEST(ChannelStress, RequestsToAWorkerThatQuits) {
  struct Request {
    int value;
    ReplySender<int> reply;
  };
  constexpr int requesters = 4;
  constexpr int per_requester = 3'000;
  constexpr int answers = 5'000;
  auto [tx, rx] = channel<Request>();

  Thread worker = start("stress-worker", [rx = std::move(rx)]() mutable {
    for (int i = 0; i < answers; ++i) {
      auto request = rx.recv();
      if (!request) return;
      request->reply.send(request->value * 2);
    }
    // Quit: the queued requests die with the receiver.
  });

  std::atomic<int> answered{0};
  std::atomic<int> closed{0};
  std::atomic<int> wrong{0};
  std::vector<Thread> threads;
  for (int r = 0; r < requesters; ++r) {
    threads.push_back(start("stress-requester", [&, r, sender = tx.clone()]() mutable {
      for (int i = 0; i < per_requester; ++i) {
        const int value = r * per_requester + i;
        auto [reply_tx, reply_rx] = make_reply<int>();
        (void)sender.send(Request{value, std::move(reply_tx)});
        const auto result = reply_rx.wait_for(patience);
        if (result) {
          if (*result == value * 2) {
            ++answered;
          } else {
            ++wrong;
          }
        } else if (result.error() == ReplyError::Closed) {
          ++closed;
        } else {
          ++wrong;  // a timeout means a lost wake-up
        }
      }
    }));
  }
  { Sender<Request> drop = std::move(tx); }
  for (Thread& t : threads) t.join();
  worker.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(answered.load(), answers);
  EXPECT_EQ(answered.load() + closed.load(), requesters * per_requester);
}

// A reply racing its waiter's (tiny, real) deadline: an accepted reply is always received and a
// refused one always means the waiter timed out. Nothing is ever Closed, because the replier
// always answers.
TEST(ChannelStress, ReplyRacingItsDeadline) {
  struct Job {
    ReplySender<int> reply;
    ReplySender<bool> accepted;
  };
  constexpr int rounds = 3'000;
  auto [tx, rx] = channel<Job>();
  Thread replier = start("stress-replier", [rx = std::move(rx)]() mutable {
    while (auto job = rx.recv()) job->accepted.send(job->reply.send(1));
  });
  int delivered = 0;
  int timed_out = 0;
  for (int i = 0; i < rounds; ++i) {
    auto [reply_tx, reply_rx] = make_reply<int>();
    auto [ack_tx, ack_rx] = make_reply<bool>();
    ASSERT_TRUE(tx.send(Job{std::move(reply_tx), std::move(ack_tx)}).has_value());
    const auto result = reply_rx.wait_for(std::chrono::microseconds(i % 50));
    const auto ack = ack_rx.wait_for(patience);
    ASSERT_TRUE(ack.has_value());
    if (*ack) {
      ASSERT_EQ(result, 1);
      ++delivered;
    } else {
      ASSERT_EQ(result, std::unexpected(ReplyError::Timeout));
      ++timed_out;
    }
  }
  { Sender<Job> drop = std::move(tx); }
  replier.join();
  EXPECT_EQ(delivered + timed_out, rounds);
}

// Timed waits on a fake clock while another thread advances it and producers send now and then:
// every wait ends (a message or a timeout), none is left asleep.
TEST(ChannelStress, FakeClockWaitsWakeUnderContention) {
  constexpr int waiters = 4;
  constexpr int rounds = 300;
  FakeClock clock;
  std::atomic<int> finished{0};
  std::atomic<int> outcomes{0};
  std::vector<Sender<int>> senders;
  std::vector<Thread> threads;
  for (int w = 0; w < waiters; ++w) {
    auto [tx, rx] = channel<int>();
    senders.push_back(std::move(tx));
    threads.push_back(start("stress-waiter", [&, rx = std::move(rx)]() mutable {
      for (int i = 0; i < rounds; ++i) {
        const auto got = rx.recv_timeout(10ms, clock);
        if (got || got.error() == RecvError::Timeout) ++outcomes;
      }
      ++finished;
    }));
  }
  Thread advancer = start("stress-advancer", [&] {
    int step = 0;
    while (finished.load() < waiters) {
      clock.advance(1ms);
      if (++step % 7 == 0) (void)senders[static_cast<std::size_t>(step) % waiters].send(step);
      std::this_thread::yield();
    }
  });
  for (Thread& t : threads) t.join();
  advancer.join();
  EXPECT_EQ(outcomes.load(), waiters * rounds);
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace quorvel::base
