/*
 * Checks the life of a spawned thread: its full and shortened names, its stack size, a failed
 * start, an escaped exception, and a handle that is joined, detached or dropped. Spawning gives
 * either a handle or an error value, so the tests look at which one they got before using it.
 * Several bodies write what they see into captured locals, which are read only after the join, as
 * the join is what orders those accesses. The detached thread cannot be joined and reports through
 * a channel instead.
 */
#include "quorvel/base/thread.hpp"

#include "quorvel/base/channel.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <pthread.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace quorvel::base {
namespace {

using namespace std::chrono_literals;

struct ShortenCase {
  const char* name;
  std::string input;
  // Counted in bytes, not characters; a character that would cross the limit is left out whole.
  std::size_t limit;
  std::string expected;
};

class ShortenName : public testing::TestWithParam<ShortenCase> {};

TEST_P(ShortenName, CutsWithoutSplittingCharacters) {
  EXPECT_EQ(shorten_thread_name(GetParam().input, GetParam().limit), GetParam().expected);
}

// The two-byte case has 8 + 4 x 2 = 16 bytes, so the last character goes and 14 remain; the
// three-byte case drops from 16 to 13. The lambda turns each name into part of a test name, so it
// may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    RuntimeThread, ShortenName,
    testing::Values(ShortenCase{"Fits", "quorvel-goxlr", 15, "quorvel-goxlr"},
                    ShortenCase{"ExactlyTheLimit", "quorvel-sampler", 15, "quorvel-sampler"},
                    ShortenCase{"Cut", "quorvel-audio-Capture", 15, "quorvel-audio-C"},
                    // "é" is two bytes; the fourth would straddle byte 15.
                    ShortenCase{"TwoByteCharacter", "quorvel-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 15,
                                "quorvel-\xc3\xa9\xc3\xa9\xc3\xa9"},
                    // "€" is three bytes.
                    ShortenCase{"ThreeByteCharacter", "quorvel-ab\xe2\x82\xac\xe2\x82\xac", 15,
                                "quorvel-ab\xe2\x82\xac"},
                    ShortenCase{"Empty", "", 15, ""}),
    [](const testing::TestParamInfo<ShortenCase>& info) { return info.param.name; });

TEST(RuntimeThread, NamedThreadKeepsItsFullNameAndGivesTheOsAShortOne) {
  const std::string name = "quorvel-audio-Capture";
  std::string seen_full;
  std::string seen_os;
  auto thread = spawn_thread(name, [&] {
    seen_full = std::string(current_thread_name());
    seen_os = os_thread_name();
  });
  // The streamed text is evaluated only on failure, so error() is not touched when a thread
  // exists.
  ASSERT_TRUE(thread.has_value()) << thread.error().text();
  EXPECT_EQ(thread->name(), name);
  EXPECT_TRUE(thread->join());
  EXPECT_EQ(seen_full, name);
#ifndef _WIN32
  EXPECT_EQ(seen_os, "quorvel-audio-C");
#else
  // GetThreadDescription may be missing on old systems; where it exists it holds the full name.
  if (!seen_os.empty()) {
    EXPECT_EQ(seen_os, name);
  }
#endif
}

TEST(RuntimeThread, ThreadsNotMadeHereAndUnnamedThreadsHaveNoName) {
  EXPECT_EQ(current_thread_name(), "");
  // A non-empty start value, so that an empty result proves the body ran.
  std::string seen = "unset";
  auto thread = spawn_thread(ThreadOptions{}, [&] { seen = std::string(current_thread_name()); });
  ASSERT_TRUE(thread.has_value());
  thread->join();
  EXPECT_EQ(seen, "");
}

// Uses about 6 MiB of stack: more than a Windows thread gets by default (the executable's 2 MiB).
[[gnu::noinline]] int deep_stack_work() {
  // Volatile keeps the writes and the read from being optimised away, so the stack is really used.
  volatile unsigned char block[6 * 1024 * 1024];
  // One write in every 4096 bytes is enough to touch each page of that size.
  for (std::size_t i = 0; i < sizeof block; i += 4096) block[i] = static_cast<unsigned char>(i);
  // 4096 cast to unsigned char is 0, hence the 0 the test expects; its start value of -1 would
  // show that the body never ran.
  return block[4096];
}

TEST(RuntimeThread, StackSizeIsApplied) {
  constexpr std::size_t eight_mib = 8 * 1024 * 1024;
  std::size_t reported = 0;
  int result = -1;
  auto thread = spawn_thread(ThreadOptions{"test-big-stack", eight_mib}, [&] {
#ifndef _WIN32
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &reported);
      pthread_attr_destroy(&attr);
    }
#else
    // Nothing is queried here, so on Windows the deep call below is the real check.
    reported = eight_mib;
#endif
    result = deep_stack_work();
  });
  ASSERT_TRUE(thread.has_value()) << thread.error().text();
  EXPECT_TRUE(thread->join());
  // At least, not exactly, since a system may round the size up.
  EXPECT_GE(reported, eight_mib);
  EXPECT_EQ(result, 0);
}

TEST(RuntimeThread, CreationFailureIsAValue) {
  // The body holds a copy of this pointer, so the use count shows whether the body still exists.
  auto token = std::make_shared<int>(1);
  // No system can give a thread a stack of 2^62 bytes (Windows cannot even be asked for one).
  auto thread = spawn_thread(ThreadOptions{"test-impossible", std::size_t{1} << 62},
                             [token] { ADD_FAILURE() << "must not run"; });
  ASSERT_FALSE(thread.has_value());
  EXPECT_NE(thread.error().code, 0);
  EXPECT_NE(thread.error().text().find("(os error "), std::string::npos);
  // The body was destroyed on this thread.
  EXPECT_EQ(token.use_count(), 1);
}

TEST(RuntimeThread, JoinReportsAnEscapedException) {
  auto thread = spawn_thread("test-throws", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(thread.has_value());
  EXPECT_FALSE(thread->join());
  EXPECT_FALSE(thread->joinable());
  // A second join on a finished handle also reports false and does not throw.
  EXPECT_FALSE(thread->join());
}

TEST(RuntimeThread, DetachedThreadRunsOn) {
  // The sender moves into the body, so the Closed at the end shows that the body was destroyed
  // after its message was sent.
  auto [tx, rx] = channel<std::string>();
  auto thread = spawn_thread("test-detached", [tx = std::move(tx)]() mutable {
    (void)tx.send(std::string(current_thread_name()));
  });
  ASSERT_TRUE(thread.has_value());
  thread->detach();
  EXPECT_FALSE(thread->joinable());
  EXPECT_EQ(rx.recv_timeout(60s), "test-detached");
  EXPECT_EQ(rx.recv_timeout(60s), std::unexpected(RecvError::Closed));
}

TEST(RuntimeThread, DroppedHandleJoins) {
  // Declared outside the inner scope because the thread writes to it while the handle is being
  // destroyed.
  std::atomic<bool> done{false};
  {
    auto thread = spawn_thread("test-joined", [&done] {
      std::this_thread::sleep_for(20ms);  // the handle is dropped meanwhile
      done = true;
    });
    ASSERT_TRUE(thread.has_value());
  }
  // The sleep makes it likely that done would still be false here if dropping the handle did not
  // wait.
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace quorvel::base
