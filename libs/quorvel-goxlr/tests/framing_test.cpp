// Frames, the command index and the checks on answers, over a scripted transport.
#include <gtest/gtest.h>

#include <deque>

#include "quorvel/goxlr/usb.hpp"

namespace quorvel::goxlr {
namespace {

// Answers every frame with an empty body under the frame's own id and index, unless told
// otherwise; keeps the frames it was sent.
struct ScriptedTransport final : UnitTransport {
  // In send order, with the framer's own resets included, so tests often count back from the end.
  // A failed send is not recorded.
  std::vector<std::vector<std::uint8_t>> sent;
  std::deque<std::vector<std::uint8_t>> scripted;  // answers to give instead, in order
  // Holds one answer at most: a second send before a receive replaces it.
  std::optional<std::vector<std::uint8_t>> pending;
  bool send_fails = false;

  UsbResult<void> send(std::span<const std::uint8_t> frame) override {
    if (send_fails) return std::unexpected(UsbError{"out failed"});
    sent.emplace_back(frame.begin(), frame.end());
    if (!scripted.empty()) {
      pending = scripted.front();
      scripted.pop_front();
    } else {
      // The header is used unchecked, so the default answer needs a frame that decode_header
      // accepts.
      const auto h = decode_header(frame);
      const std::uint8_t body[2] = {0xAB, 0xCD};
      pending = encode_frame(h->id, h->index, body);
    }
    return {};
  }
  // With nothing pending this returns an empty vector, which means "no answer yet" and is not an
  // error. An answer is handed out once and cut to max bytes.
  UsbResult<std::vector<std::uint8_t>> receive(std::size_t max) override {
    if (!pending) return std::vector<std::uint8_t>{};
    auto a = std::move(*pending);
    pending.reset();
    if (a.size() > max) a.resize(max);
    return a;
  }
  FrameHeader header(std::size_t i) const { return *decode_header(sent.at(i)); }
};

TEST(Framing, GoldenFrame) {
  // Expected layout, little-endian: four bytes of id (07 90 80 00), two of body length (1), two of
  // index (02 01), eight zeros, then the body. That makes 16 + 1 = 17 bytes.
  const std::uint8_t body[1] = {1};
  EXPECT_EQ(encode_frame(0x809007, 0x0102, body),
            (std::vector<std::uint8_t>{0x07, 0x90, 0x80, 0, 1, 0, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0,
                                       0, 1}));
}

TEST(Framing, ResetFirstThenIndexCountsUp) {
  ScriptedTransport t;
  Framer framer(t);
  auto answer = framer.request(0x800000, {});
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (std::vector<std::uint8_t>{0xAB, 0xCD}));
  // The new framer has no index yet, so one request sends two frames: a reset with id 0 and index
  // 0, then the request with index 1. The caller sees only the second answer.
  ASSERT_EQ(t.sent.size(), 2u);
  EXPECT_EQ(t.header(0).id, 0u);
  EXPECT_EQ(t.header(0).index, 0u);
  EXPECT_EQ(t.header(1).index, 1u);
  ASSERT_TRUE(framer.request(0x80C000, {}));
  EXPECT_EQ(t.header(2).index, 2u);
}

TEST(Framing, AfterIndexFFFFComesAReset) {
  ScriptedTransport t;
  Framer framer(t);
  ASSERT_TRUE(framer.reset());
  // Uses up indexes 1 to 65,535. The next request can't simply wrap to 0, which the reset frame
  // carries, so a reset goes out and counting restarts at 1.
  for (int i = 1; i <= 0xFFFF; ++i) ASSERT_TRUE(framer.request(0x800000, {}));
  EXPECT_EQ(t.header(t.sent.size() - 1).index, 0xFFFFu);
  ASSERT_TRUE(framer.request(0x800000, {}));
  const std::size_t n = t.sent.size();
  EXPECT_EQ(t.header(n - 2).id, 0u);  // reset
  EXPECT_EQ(t.header(n - 1).index, 1u);
}

TEST(Framing, BadOrLostAnswersFailAndResetTheIndex) {
  const std::uint8_t two[2] = {1, 2};
  // The cases are built for id 0x800000 and index 1, which the first request after a reset
  // carries, so each one differs from a good answer in the point it names.
  auto oversized = encode_frame(0x800000, 1, two);
  oversized[4] = 3;  // claims three bytes, carries two
  auto too_long = encode_frame(0x800000, 1, std::vector<std::uint8_t>(1024, 0));
  too_long[4] = 0x01;  // claims 1,025 bytes
  too_long[5] = 0x04;
  // The extra byte makes the body really 1,025 bytes long, so claim and content agree and the case
  // aims at the 1,024 limit alone.
  too_long.push_back(0);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> answer;
  };
  const std::vector<Case> cases{
      {"short header", std::vector<std::uint8_t>(15, 0)},
      {"wrong id", encode_frame(0x800001, 1, {})},
      {"wrong index", encode_frame(0x800000, 2, {})},
      {"length beyond what came", oversized},
      {"length beyond 1024", too_long},
  };
  for (const auto& c : cases) {
    ScriptedTransport t;
    Framer framer(t);
    ASSERT_TRUE(framer.reset());
    // Queued only after the reset has succeeded; earlier, the reset would have consumed it as its
    // own answer.
    t.scripted.push_back(c.answer);
    EXPECT_FALSE(framer.request(0x800000, {})) << c.what;
    EXPECT_EQ(framer.index(), index_unset) << c.what;
    // The script is empty again, so this request gets good answers. It shows that a failure leaves
    // the framer usable, at the price of one reset.
    ASSERT_TRUE(framer.request(0x80C000, {})) << c.what;
    const std::size_t n = t.sent.size();
    EXPECT_EQ(t.header(n - 2).id, 0u) << c.what;
    EXPECT_EQ(t.header(n - 1).index, 1u) << c.what;
  }
}

TEST(Framing, ALostAnswerEndsAfterBoundedReads) {
  struct Silent final : UnitTransport {
    int reads = 0;
    UsbResult<void> send(std::span<const std::uint8_t>) override { return {}; }
    UsbResult<std::vector<std::uint8_t>> receive(std::size_t) override {
      ++reads;
      return std::vector<std::uint8_t>{};
    }
  } t;
  int waits = 0;
  // The wait callback only counts, so the test does not sleep.
  Framer framer(t, [&] { ++waits; });
  const auto r = framer.reset();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "no answer to request 0x0");
  EXPECT_EQ(t.reads, Framer::answer_reads);
  // One wait fewer than reads: the framer waits between two reads, but not after the last, when it
  // gives up.
  EXPECT_EQ(waits, Framer::answer_reads - 1);
}

TEST(Framing, TransportFailureIsReturned) {
  ScriptedTransport t;
  t.send_fails = true;
  Framer framer(t);
  // The first frame to fail is the implied reset, and its error reaches the caller of request
  // unchanged.
  EXPECT_EQ(framer.request(1, {}).error().text, "out failed");
}

}  // namespace
}  // namespace quorvel::goxlr
