// Concurrency of the lock-free parameter rings and of the component handler's two edit paths.
#include <gtest/gtest.h>

#include <thread>

#include "quorvel/rack/com.hpp"
#include "quorvel/rack/param_ring.hpp"

using namespace quorvel::rack;

TEST(ParamRingStress, EveryEntryArrivesOnceInOrder) {
  auto [prod, cons] = ParamRing::make();
  constexpr std::uint32_t count = 200000;
  std::thread producer([&, p = std::move(prod)]() mutable {
    for (std::uint32_t i = 0; i < count;) {
      // The index moves on only after a successful push, so a full ring means the same entry is
      // tried again and none is skipped.
      if (p.push({i, static_cast<double>(i)})) ++i;
    }
  });
  std::uint32_t next = 0;
  while (next < count) {
    if (auto e = cons.pop()) {
      ASSERT_EQ(e->id, next);
      ASSERT_EQ(e->value, static_cast<double>(next));
      ++next;
    }
  }
  producer.join();
  EXPECT_FALSE(cons.pop());
}

TEST(ComponentHandlerStress, AudioAndEditorEditsAllArrive) {
  auto h = ComPtr<ComponentHandler>::adopt(ComponentHandler::make());
  constexpr std::uint32_t per_thread = 20000;
  std::atomic<bool> done{false};
  std::thread audio([&] {
    // Marks this thread as the processing one. Its edits then go through the bounded ring, where a
    // full ring counts a drop instead of blocking.
    h->enter_processing();
    for (std::uint32_t i = 0; i < per_thread;) {
      // The ring is bounded: wait for the owner to drain when it is full.
      std::uint64_t before = h->dropped_audio_edits();
      h->performEdit(1, static_cast<double>(i));
      // An unchanged drop count means the edit got in; otherwise the same value is sent again.
      if (h->dropped_audio_edits() == before)
        ++i;
      else
        std::this_thread::yield();
    }
    h->leave_processing();
  });
  std::thread editor([&] {
    for (std::uint32_t i = 0; i < per_thread; ++i) h->performEdit(2, static_cast<double>(i));
  });
  std::uint32_t seen_audio = 0, seen_editor = 0;
  // Each source must arrive in its own order, value by value, but how the two interleave is left
  // open.
  auto drain = [&] {
    for (const ParamEdit& e : h->take_edits()) {
      if (e.id == 1) {
        ASSERT_EQ(e.value, static_cast<double>(seen_audio));
        ++seen_audio;
      } else {
        ASSERT_EQ(e.value, static_cast<double>(seen_editor));
        ++seen_editor;
      }
    }
  };
  while (seen_audio < per_thread || seen_editor < per_thread) drain();
  audio.join();
  editor.join();
  done = true;
  // Catches a surplus: an extra edit would be compared with 20000, a value neither thread sends,
  // and fail.
  drain();
  EXPECT_EQ(seen_audio, per_thread);
  EXPECT_EQ(seen_editor, per_thread);
}
