// The voice hook and the "ai-focus" worker exchanging frames on two threads (also run under
// ThreadSanitizer): every answer carries the tag of its frame and the frame's samples one hop
// late, and the worker ends once the hook is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../focus_support.hpp"
#include "quorvel/studio/focus/focus_worker.hpp"

using namespace focus_test;

TEST(FocusExchangeStress, RingCarriesEveryFrameInOrderAcrossThreads) {
  auto [producer, consumer] = make_focus_ring();
  constexpr std::uint32_t total = 200'000;
  std::thread reader([&, c = std::move(consumer)]() mutable {
    FocusFrame f;
    std::uint32_t expect = 0;
    bool ordered = true;
    while (expect < total) {
      // An empty ring gives the core to the writer: on a machine with fewer free cores than
      // threads (and under ThreadSanitizer) a bare spin holds it for the whole time slice.
      if (!c.pop(f)) {
        std::this_thread::yield();
        continue;
      }
      ordered = ordered && f.tag == expect && f.samples[0] == static_cast<float>(expect) &&
                f.samples[frame_length - 1] == static_cast<float>(expect);
      ++expect;
    }
    EXPECT_TRUE(ordered);
  });
  FocusFrame f;
  for (std::uint32_t i = 0; i < total;) {
    f.tag = i;
    f.samples.fill(static_cast<float>(i));
    if (producer.push(f)) {
      ++i;
    } else {
      std::this_thread::yield();  // a full ring: the reader's turn
    }
  }
  reader.join();
}

TEST(FocusExchangeStress, HookAndWorkerThreadExchangeTaggedFrames) {
  Cells cells;
  cells.amount->store(1.0f);
  std::vector<std::string> lines;
  FocusWorkerSetup setup;
  setup.create_engine = []() -> std::expected<std::unique_ptr<NeuralEngine>, std::string> {
    return std::make_unique<OneHopEngine>(0.5f);
  };
  setup.event_log = [&](std::string_view l) { lines.emplace_back(l); };
  FocusLink link =
      start_focus_worker(std::move(setup), [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(link.has_worker());
  auto vp = make_processor(cells, scripted({1.0f}), std::move(link));

  // Blocks of two frames: the second frame step waits (a bounded spin) for the worker.
  std::vector<float> block(2 * frame_length);
  std::uint64_t processed = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until || vp->link().frames_sent() < 200) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = (i % 2 == 0) ? 0.25f : -0.25f;
    vp->process(block.data(), block.size(), 1);
    ++processed;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const auto sent = vp->link().frames_sent();
  const auto late = vp->link().frames_late();
  EXPECT_GT(sent, 100u);
  EXPECT_LT(late, sent);  // the worker answered most frames in time
  vp.reset();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "RU Zudez: " + std::to_string(late) + " of " + std::to_string(sent) + " frames late");
}
