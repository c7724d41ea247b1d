// The four-frame ring between the voice hook and the worker.
#include <gtest/gtest.h>

#include "quorvel/studio/focus/focus_ring.hpp"

using namespace quorvel::studio::focus;

namespace {
FocusFrame frame(std::uint32_t tag) {
  FocusFrame f;
  f.tag = tag;
  f.samples.fill(static_cast<float>(tag) * 0.25f);
  return f;
}
}  // namespace

TEST(FocusRing, FullAtFourAndEmptyAgainAfterFourPops) {
  auto [p, c] = make_focus_ring();
  EXPECT_TRUE(c.empty());
  EXPECT_FALSE(c.peek_tag().has_value());
  for (std::uint32_t t = 0; t < 4; ++t) EXPECT_TRUE(p.push(frame(t))) << t;
  EXPECT_TRUE(p.full());
  EXPECT_FALSE(p.push(frame(99)));
  FocusFrame out = frame(1234);
  for (std::uint32_t t = 0; t < 4; ++t) {
    EXPECT_EQ(c.peek_tag(), t);
    ASSERT_TRUE(c.pop(out));
    EXPECT_EQ(out.tag, t);
    EXPECT_EQ(out.samples[479], static_cast<float>(t) * 0.25f);
  }
  EXPECT_FALSE(c.pop(out));
  EXPECT_EQ(out.tag, 3u);  // a pop from an empty ring leaves the frame alone
  EXPECT_FALSE(p.full());
}

// The counters run 0..7; many laps with every fill level cross the wrap at every slot.
TEST(FocusRing, CountersWrapWithoutLosingOrder) {
  auto [p, c] = make_focus_ring();
  std::uint32_t next_in = 0;
  std::uint32_t next_out = 0;
  FocusFrame out;
  for (int lap = 0; lap < 50; ++lap) {
    const int fill = 1 + lap % 4;
    for (int i = 0; i < fill; ++i) ASSERT_TRUE(p.push(frame(next_in++)));
    for (int i = 0; i < fill; ++i) {
      ASSERT_TRUE(c.pop(out));
      ASSERT_EQ(out.tag, next_out++);
    }
    ASSERT_TRUE(c.empty());
  }
}

TEST(FocusRing, DiscardAllAndProducerGone) {
  auto [p, c] = make_focus_ring();
  p.push(frame(1));
  p.push(frame(2));
  c.discard_all();
  EXPECT_TRUE(c.empty());
  EXPECT_FALSE(c.producer_gone());
  p.push(frame(3));
  { auto gone = std::move(p); }
  EXPECT_TRUE(c.producer_gone());
  FocusFrame out;
  ASSERT_TRUE(c.pop(out));  // what was queued stays readable
  EXPECT_EQ(out.tag, 3u);
}
