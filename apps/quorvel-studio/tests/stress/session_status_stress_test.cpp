// A reader of the session's status while the session thread's ticks rewrite it: it sees whole
// ticks only (run under ThreadSanitizer too). Linux only: it drives the simulated device set.
#ifndef _WIN32
#include <gtest/gtest.h>

#include "tests/session_rig.hpp"

namespace quorvel::studio {
namespace {

TEST(SessionStatusStress, AReaderNeverSeesHalfATick) {
  engine::sim::use_real_time_clock();
  engine::sim::reset(engine::sim::default_device_set());
  testing::SessionRig rig;
  rig.start();
  ASSERT_TRUE(rig.start_run("Chat Mic (TC-HELICON GoXLR)", "Chat (TC-HELICON GoXLR)"));
  double last_seconds = 0.0;
  std::size_t ticks = 0;
  std::size_t reads = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ticks < 20 && std::chrono::steady_clock::now() < until) {
    const SessionStatus st = rig.session_->status();
    (void)st.to_json();
    ++reads;
    ASSERT_TRUE(st.running);
    // One tick writes both meter lists together with the run time.
    ASSERT_EQ(st.in_peak_db.size(), st.out_peak_db.size());
    ASSERT_EQ(st.in_peak_db.empty(), st.seconds == 0.0);
    ASSERT_GE(st.seconds, last_seconds);
    if (st.seconds > last_seconds) ++ticks;
    last_seconds = st.seconds;
  }
  EXPECT_GE(ticks, 20u);
  EXPECT_GT(reads, ticks);
  rig.stop();
  engine::sim::reset(engine::sim::default_device_set());
}

}  // namespace
}  // namespace quorvel::studio
#endif
