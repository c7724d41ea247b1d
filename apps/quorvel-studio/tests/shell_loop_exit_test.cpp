// How the window hosts' event loops end: the first exit request's code is what the loop gives,
// and only that request wakes the toolkit's loop.
#include "src/shell/host/loop_exit.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace quorvel::studio::shell {
namespace {

TEST(LoopExit, OnlyARunningLoopTakesARequestAndTheFirstCodeStands) {
  LoopExit exit;
  int wakes = 0;
  const auto wake = [&wakes] { ++wakes; };
  EXPECT_FALSE(exit.request(3, wake)) << "no loop runs yet";
  EXPECT_FALSE(exit.requested());

  const std::optional<int> code = exit.run([&] {
    EXPECT_TRUE(exit.request(4, wake));
    EXPECT_TRUE(exit.requested());
    EXPECT_TRUE(exit.request(5, wake)) << "a later request is still delivered";
  });
  EXPECT_EQ(code, 4);
  EXPECT_EQ(wakes, 1) << "only the first request wakes the loop";
  EXPECT_FALSE(exit.request(6, wake)) << "the loop has ended";
  EXPECT_EQ(wakes, 1);
}

TEST(LoopExit, ALoopThatEndsByItselfGivesNoCode) {
  LoopExit exit;
  EXPECT_EQ(exit.run([] {}), std::nullopt);
  EXPECT_FALSE(exit.requested());
}

}  // namespace
}  // namespace quorvel::studio::shell
