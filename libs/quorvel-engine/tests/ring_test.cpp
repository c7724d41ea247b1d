/*
 * Drives a ring of float samples through its two ends, the producer and consumer that Ring::create
 * returns as a pair, both on the test thread. Pushed blocks are mostly rising ramps, so a sample's
 * value gives its place and a lost, repeated or reordered one shows up when popped. The consumer
 * reports the fill and the producer the free space. For capacity N both indices are expected to
 * run from 0 to 2N - 1, so equal indices mean an empty ring and indices N apart a full one.
 */
#include "quorvel/engine/ring.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <ostream>
#include <vector>

namespace quorvel::engine {
namespace {

// Counts up by one from `first`: ramp(3, 10) is 10, 11, 12. A length of 0 gives an empty vector,
// which the reject case without prefill pushes.
std::vector<float> ramp(std::size_t n, float first) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Fill as the consumer sees it, checked against the producer's view.
std::uint64_t fill_of(RingProducer& producer, RingConsumer& consumer) {
  const std::uint64_t fill = consumer.fill();
  // EXPECT and not ASSERT, because gtest's fatal assertions can only be used in functions that
  // return void.
  EXPECT_EQ(producer.free_space(), producer.capacity() - fill);
  return fill;
}

TEST(Ring, StartsEmptyWithBothIndicesAtZero) {
  auto [producer, consumer] = Ring::create(8);
  EXPECT_EQ(producer.capacity(), 8u);
  EXPECT_EQ(fill_of(producer, consumer), 0u);
  EXPECT_EQ(producer.write_index(), 0u);
  EXPECT_EQ(consumer.read_index(), 0u);
}

// `prefill` samples go in first and must fit the ring of 8; `block` must then exceed the 8 -
// prefill slots left.
struct RejectCase {
  const char* name;
  std::size_t prefill;
  std::size_t block;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of RejectCase.
void PrintTo(const RejectCase& c, std::ostream* os) {
  *os << c.name;
}

class RingReject : public testing::TestWithParam<RejectCase> {};

// A block that does not fit writes nothing and counts exactly one overrun.
TEST_P(RingReject, DropsTheWholeBlockAndCountsOnce) {
  const RejectCase& c = GetParam();
  auto [producer, consumer] = Ring::create(8);
  ASSERT_TRUE(producer.push(ramp(c.prefill, 1.0f)));
  std::atomic<std::uint64_t> overruns{0};
  // Starts at 100 while the prefill starts at 1, so a sample leaked from the refused block cannot
  // pass for a prefilled one.
  const auto block = ramp(c.block, 100.0f);
  producer.push(block, overruns);
  EXPECT_EQ(overruns.load(), 1u);
  EXPECT_EQ(fill_of(producer, consumer), c.prefill);
  // Larger than the ring, so out[c.prefill] exists even for a prefill of 8, and the -1 there shows
  // that pop stopped at the fill.
  std::vector<float> out(16, -1.0f);
  EXPECT_EQ(consumer.pop(out.data(), out.size()), c.prefill);
  for (std::size_t i = 0; i < c.prefill; ++i) EXPECT_EQ(out[i], 1.0f + static_cast<float>(i));
  EXPECT_EQ(out[c.prefill], -1.0f);
}

// The free space is 3 against a block of 4, 8 against 9, and 0 against 1. The lambda turns `name`
// into the test's suffix, so names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Cases, RingReject,
                         testing::Values(RejectCase{"LargerThanFree", 5, 4},
                                         RejectCase{"LargerThanCapacity", 0, 9},
                                         RejectCase{"OneTooManyWhenFull", 8, 1}),
                         [](const auto& info) { return info.param.name; });

TEST(Ring, PushOfExactlyTheFreeSpaceFillsTheRing) {
  auto [producer, consumer] = Ring::create(8);
  // Moves both indices to 3 first, so that the full block of 8 also crosses the end of the
  // storage.
  ASSERT_TRUE(producer.push(ramp(3, 0.0f)));
  std::vector<float> out(3);
  ASSERT_EQ(consumer.pop(out.data(), 3), 3u);
  ASSERT_TRUE(producer.push(ramp(8, 10.0f)));
  EXPECT_EQ(fill_of(producer, consumer), 8u);
  // The write index is 3 + 8 = 11 and the read index 3: the same slot, yet different indices,
  // which is how full differs from empty.
  EXPECT_NE(producer.write_index(), consumer.read_index());
  EXPECT_FALSE(producer.push(ramp(1, 0.0f)));
}

TEST(Ring, BlockAcrossTheEndOfStorageArrivesInOrder) {
  auto [producer, consumer] = Ring::create(8);
  std::vector<float> out(8, 0.0f);
  ASSERT_TRUE(producer.push(ramp(6, 0.0f)));
  ASSERT_EQ(consumer.pop(out.data(), 6), 6u);
  // Slots 6, 7, then 0..3.
  ASSERT_TRUE(producer.push(ramp(6, 50.0f)));
  // Popped in two calls, the second again crossing the end of the storage.
  ASSERT_EQ(consumer.pop(out.data(), 1), 1u);
  // Five of the six samples are left, so a request for 8 returns 5.
  ASSERT_EQ(consumer.pop(out.data() + 1, 8), 5u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(out[i], 50.0f + static_cast<float>(i));
}

TEST(Ring, EmptyPushSucceedsAndChangesNothing) {
  auto [producer, consumer] = Ring::create(4);
  ASSERT_TRUE(producer.push(ramp(4, 0.0f)));
  std::atomic<std::uint64_t> overruns{0};
  producer.push(std::span<const float>{}, overruns);  // fits even into a full ring
  EXPECT_EQ(overruns.load(), 0u);
  EXPECT_EQ(producer.write_index(), 4u);
  EXPECT_EQ(fill_of(producer, consumer), 4u);
}

TEST(Ring, PopsLeaveUnfilledDestinationSlotsAlone) {
  auto [producer, consumer] = Ring::create(8);
  std::vector<float> out(6, -7.0f);
  EXPECT_EQ(consumer.pop(out.data(), out.size()), 0u);
  EXPECT_EQ(out, std::vector<float>(6, -7.0f));
  ASSERT_TRUE(producer.push(ramp(2, 1.0f)));
  EXPECT_EQ(consumer.pop(out.data(), out.size()), 2u);
  EXPECT_EQ(out, (std::vector<float>{1.0f, 2.0f, -7.0f, -7.0f, -7.0f, -7.0f}));
  EXPECT_EQ(fill_of(producer, consumer), 0u);
}

TEST(Ring, SingleSamplePopGivesZeroWhenEmptyWithoutMoving) {
  auto [producer, consumer] = Ring::create(4);
  EXPECT_EQ(consumer.pop_one(), 0.0f);
  // A returned 0 could also be a real sample; the unmoved index shows that nothing was taken.
  EXPECT_EQ(consumer.read_index(), 0u);
  ASSERT_TRUE(producer.push(std::vector<float>{5.0f, 6.0f}));
  EXPECT_EQ(consumer.pop_one(), 5.0f);
  EXPECT_EQ(consumer.pop_one(), 6.0f);
  EXPECT_EQ(consumer.pop_one(), 0.0f);
  EXPECT_EQ(consumer.read_index(), 2u);
  // The read index is published at once: the producer sees the room.
  EXPECT_EQ(producer.free_space(), 4u);
}

TEST(Ring, IndicesWrapAfterTwiceTheCapacity) {
  constexpr std::uint64_t n = 8;
  auto [producer, consumer] = Ring::create(n);
  std::vector<float> out(n);
  float next_in = 0.0f;
  float next_out = 0.0f;
  // Blocks of 3 so that the indices pass 2N between pushes and pops at odd places.
  for (int round = 0; round < 40; ++round) {
    // Two rounds push 6 and pop 6 (1 at the end of the even round, 5 in the odd one), so the fill
    // peaks at 5 and each push fits. Forty rounds move 120 samples, seven and a half laps of the
    // 16 index values.
    ASSERT_TRUE(producer.push(ramp(3, next_in)));
    next_in += 3;
    if (round % 2 == 1) {
      const std::size_t got = consumer.pop(out.data(), 5);
      for (std::size_t i = 0; i < got; ++i) ASSERT_EQ(out[i], next_out++);
    }
    const std::uint64_t fill = fill_of(producer, consumer);
    ASSERT_EQ(fill, static_cast<std::uint64_t>(next_in - next_out));
    ASSERT_LT(producer.write_index(), 2 * n);
    ASSERT_LT(consumer.read_index(), 2 * n);
    const std::size_t got = consumer.pop(out.data(), fill > 1 ? 1 : 0);
    for (std::size_t i = 0; i < got; ++i) ASSERT_EQ(out[i], next_out++);
  }
  // Exactly 2N samples through a fresh ring bring both indices back to where they started.
  auto [p2, c2] = Ring::create(n);
  // Four blocks of 4 make 16 samples, which is 2N for N = 8.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(p2.push(ramp(4, 0.0f)));
    ASSERT_EQ(c2.pop(out.data(), 4), 4u);
  }
  EXPECT_EQ(p2.write_index(), 0u);
  EXPECT_EQ(c2.read_index(), 0u);
  ASSERT_TRUE(p2.push(ramp(5, 0.0f)));
  EXPECT_EQ(fill_of(p2, c2), 5u);
}

TEST(Ring, SkipDropsWaitingSamplesOnly) {
  auto [producer, consumer] = Ring::create(8);
  ASSERT_TRUE(producer.push(ramp(5, 0.0f)));
  EXPECT_EQ(consumer.skip(3), 3u);
  EXPECT_EQ(consumer.pop_one(), 3.0f);
  // Samples 0 to 2 were skipped and 3 popped, so only sample 4 is left to drop.
  EXPECT_EQ(consumer.skip(10), 1u);
  EXPECT_EQ(fill_of(producer, consumer), 0u);
}

TEST(Ring, DroppedConsumerLeavesItsIndexPublished) {
  auto [producer, consumer] = Ring::create(4);
  ASSERT_TRUE(producer.push(ramp(4, 0.0f)));
  {
    // The moved-to consumer dies at the end of this block, so the free space afterwards is read
    // from the producer alone.
    RingConsumer gone = std::move(consumer);
    EXPECT_EQ(gone.pop_one(), 0.0f);
  }
  EXPECT_EQ(producer.free_space(), 1u);
}

}  // namespace
}  // namespace quorvel::engine
