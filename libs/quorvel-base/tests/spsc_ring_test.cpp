// The single-producer single-consumer ring: sample blocks with wrap-around, single elements of
// every kind the program sends through one, full and empty, the indices' wrap at twice the
// capacity, skipping, discarding and the ends going away.
#include "quorvel/base/spsc_ring.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <numeric>
#include <ostream>
#include <tuple>
#include <vector>

namespace quorvel::base {
namespace {

using Ring = SpscRing<float>;
using RingProducer = SpscProducer<float>;
using RingConsumer = SpscConsumer<float>;

std::vector<float> ramp(std::size_t n, float first) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Fill as the consumer sees it, checked against the producer's view.
std::uint64_t fill_of(RingProducer& producer, RingConsumer& consumer) {
  const std::uint64_t fill = consumer.fill();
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

struct RejectCase {
  const char* name;
  std::size_t prefill;
  std::size_t block;
};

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
  const auto block = ramp(c.block, 100.0f);
  producer.push(block, overruns);
  EXPECT_EQ(overruns.load(), 1u);
  EXPECT_EQ(fill_of(producer, consumer), c.prefill);
  std::vector<float> out(16, -1.0f);
  EXPECT_EQ(consumer.pop(out.data(), out.size()), c.prefill);
  for (std::size_t i = 0; i < c.prefill; ++i) EXPECT_EQ(out[i], 1.0f + static_cast<float>(i));
  EXPECT_EQ(out[c.prefill], -1.0f);
}

INSTANTIATE_TEST_SUITE_P(Cases, RingReject,
                         testing::Values(RejectCase{"LargerThanFree", 5, 4},
                                         RejectCase{"LargerThanCapacity", 0, 9},
                                         RejectCase{"OneTooManyWhenFull", 8, 1}),
                         [](const auto& info) { return info.param.name; });

TEST(Ring, PushOfExactlyTheFreeSpaceFillsTheRing) {
  auto [producer, consumer] = Ring::create(8);
  ASSERT_TRUE(producer.push(ramp(3, 0.0f)));
  std::vector<float> out(3);
  ASSERT_EQ(consumer.pop(out.data(), 3), 3u);
  ASSERT_TRUE(producer.push(ramp(8, 10.0f)));
  EXPECT_EQ(fill_of(producer, consumer), 8u);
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
  EXPECT_EQ(consumer.pop().value_or(0.0f), 0.0f);
  EXPECT_EQ(consumer.read_index(), 0u);
  ASSERT_TRUE(producer.push(std::vector<float>{5.0f, 6.0f}));
  EXPECT_EQ(consumer.pop().value_or(0.0f), 5.0f);
  EXPECT_EQ(consumer.pop().value_or(0.0f), 6.0f);
  EXPECT_EQ(consumer.pop().value_or(0.0f), 0.0f);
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
  EXPECT_EQ(consumer.pop().value_or(0.0f), 3.0f);
  EXPECT_EQ(consumer.skip(10), 1u);
  EXPECT_EQ(fill_of(producer, consumer), 0u);
}

TEST(Ring, DroppedConsumerLeavesItsIndexPublished) {
  auto [producer, consumer] = Ring::create(4);
  ASSERT_TRUE(producer.push(ramp(4, 0.0f)));
  {
    RingConsumer gone = std::move(consumer);
    EXPECT_EQ(gone.pop().value_or(0.0f), 0.0f);
  }
  EXPECT_EQ(producer.free_space(), 1u);
}

// Element kinds as the program uses them: samples, parameter values, whole audio frames with a
// tag, and shared sounds that must not stay referenced from a slot once taken.
struct Param {
  std::uint32_t id = 0;
  double value = 0.0;
};
struct Frame {
  std::uint32_t tag = 0;
  std::array<float, 480> samples{};
};
using Sound = std::shared_ptr<const std::vector<float>>;

template <class T>
T make(std::uint32_t n);
template <>
float make<float>(std::uint32_t n) {
  return static_cast<float>(n);
}
template <>
Param make<Param>(std::uint32_t n) {
  return {n, n * 0.5};
}
template <>
Frame make<Frame>(std::uint32_t n) {
  Frame f;
  f.tag = n;
  f.samples.fill(static_cast<float>(n) * 0.25f);
  return f;
}
template <>
Sound make<Sound>(std::uint32_t n) {
  return std::make_shared<const std::vector<float>>(3, static_cast<float>(n));
}

std::uint32_t number(float v) {
  return static_cast<std::uint32_t>(v);
}
std::uint32_t number(const Param& p) {
  EXPECT_EQ(p.value, p.id * 0.5);
  return p.id;
}
std::uint32_t number(const Frame& f) {
  EXPECT_EQ(f.samples[479], static_cast<float>(f.tag) * 0.25f);
  return f.tag;
}
std::uint32_t number(const Sound& s) {
  return static_cast<std::uint32_t>(s->at(2));
}

template <class T>
class SpscRingOf : public testing::Test {};
using ElementKinds = testing::Types<float, Param, Frame, Sound>;
TYPED_TEST_SUITE(SpscRingOf, ElementKinds);

// Full at the capacity and empty again after as many pops, for the capacities the program uses.
TYPED_TEST(SpscRingOf, FullAtCapacityAndEmptyAgain) {
  for (const std::uint32_t capacity : {1u, 4u, 64u, 1024u}) {
    SCOPED_TRACE(capacity);
    auto [p, c] = SpscRing<TypeParam>::create(capacity);
    EXPECT_TRUE(c.empty());
    EXPECT_EQ(c.peek(), nullptr);
    EXPECT_FALSE(c.pop().has_value());
    for (std::uint32_t i = 0; i < capacity; ++i) ASSERT_TRUE(p.push(make<TypeParam>(i))) << i;
    EXPECT_TRUE(p.full());
    EXPECT_FALSE(p.push(make<TypeParam>(9999))) << "full at " << capacity;
    TypeParam out = make<TypeParam>(1234);
    for (std::uint32_t i = 0; i < capacity; ++i) {
      ASSERT_NE(c.peek(), nullptr);
      EXPECT_EQ(number(*c.peek()), i);
      ASSERT_TRUE(c.pop(out));
      EXPECT_EQ(number(out), i);
    }
    EXPECT_FALSE(c.pop(out));
    EXPECT_EQ(number(out), capacity - 1) << "a pop from an empty ring leaves the element alone";
    EXPECT_FALSE(p.full());
  }
}

// Many laps at every fill level cross the wrap of the storage and of the indices at every slot;
// the order holds, also with a producer that keeps the ring full.
TYPED_TEST(SpscRingOf, IndicesWrapWithoutLosingOrder) {
  auto [p, c] = SpscRing<TypeParam>::create(4);
  std::uint32_t next_in = 0;
  std::uint32_t next_out = 0;
  for (int lap = 0; lap < 50; ++lap) {
    const int fill = 1 + lap % 4;
    for (int i = 0; i < fill; ++i) ASSERT_TRUE(p.push(make<TypeParam>(next_in++)));
    for (int i = 0; i < fill; ++i) {
      auto e = c.pop();
      ASSERT_TRUE(e.has_value());
      ASSERT_EQ(number(*e), next_out++);
    }
    ASSERT_TRUE(c.empty());
  }
  for (std::uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(p.push(make<TypeParam>(next_in++)));
  for (int round = 0; round < 30; ++round) {
    auto e = c.pop();
    ASSERT_TRUE(e.has_value());
    ASSERT_EQ(number(*e), next_out++);
    ASSERT_TRUE(p.push(make<TypeParam>(next_in++)));
  }
}

TEST(SpscRing, ElementsAreMovedInAndOutSoNoSlotKeepsASound) {
  auto [p, c] = SpscRing<Sound>::create(2);
  Sound first = make<Sound>(1);
  const std::weak_ptr<const std::vector<float>> watch = first;
  ASSERT_TRUE(p.push_from(first));
  EXPECT_FALSE(first) << "moved in";
  Sound second = make<Sound>(2);
  ASSERT_TRUE(p.push_from(second));
  Sound refused = make<Sound>(3);
  EXPECT_FALSE(p.push_from(refused));
  EXPECT_TRUE(refused) << "a refused element stays with the caller";
  Sound out;
  ASSERT_TRUE(c.pop(out));
  EXPECT_EQ(number(out), 1u);
  out.reset();
  EXPECT_TRUE(watch.expired()) << "the slot let go of what it carried";
}

TEST(SpscRing, DiscardAllAndProducerGone) {
  auto [p, c] = SpscRing<Frame>::create(4);
  p.push(make<Frame>(1));
  p.push(make<Frame>(2));
  c.discard_all();
  EXPECT_TRUE(c.empty());
  EXPECT_FALSE(c.producer_gone());
  p.push(make<Frame>(3));
  { auto gone = std::move(p); }
  EXPECT_TRUE(c.producer_gone());
  Frame out;
  ASSERT_TRUE(c.pop(out));  // what was queued stays readable
  EXPECT_EQ(out.tag, 3u);
}

TEST(SpscRing, DefaultMadeEndsHaveNoRing) {
  SpscProducer<Param> p;
  SpscConsumer<Param> c;
  EXPECT_FALSE(p);
  EXPECT_FALSE(c);
  std::tie(p, c) = SpscRing<Param>::create(8);
  EXPECT_TRUE(p);
  EXPECT_TRUE(c);
  p = {};
  EXPECT_TRUE(c.producer_gone());
}

}  // namespace
}  // namespace quorvel::base
