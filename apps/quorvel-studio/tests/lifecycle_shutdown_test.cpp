// The ordered shutdown with its deadlines on a fake clock (nothing sleeps) and the end of the
// Windows session.
// GCC 12 warns falsely about the moved-from variant inside the channel's queue.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "quorvel/studio/shell/lifecycle.hpp"
#include "quorvel/studio/testing/headless_host.hpp"

#include "quorvel/base/testing/fake_clock.hpp"
#include "quorvel/studio/goxlr/goxlr.hpp"
#include "quorvel/studio/sampler/sampler.hpp"
#include "quorvel/studio/session/session.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace quorvel::studio::shell {
namespace {

using namespace std::chrono_literals;

// An application whose three workers are played by the test: it holds their receivers.
struct Workers {
  // Each channel is split: the sender goes into the managed state and the receiver stays with the
  // test, so a request sent through a state lands in the test's hands and is answered, kept or
  // dropped there.
  Workers() {
    auto [stx, srx] = base::channel<SessionCommand>();
    auto [gtx, grx] = base::channel<GoXlrRequest>();
    auto [ptx, prx] = base::channel<SamplerCmd>();
    session = std::move(srx);
    goxlr = std::move(grx);
    sampler = std::move(prx);
    Builder b;
    b.manage(std::make_shared<Session>(std::make_shared<Session::Shared>(), std::move(stx)));
    b.manage(std::make_shared<Sampler>(std::make_shared<Sampler::Shared>(),
                                       std::make_shared<SamplerLights>(0), std::move(ptx)));
    b.manage(std::make_shared<GoXlr>(std::make_shared<GoXlr::Shared>(), std::move(gtx)));
    app = std::move(
        *b.build(*build_app_context(embedded_assets()), std::make_unique<HeadlessHost>()));
  }
  // Counts fake time only, so the result grows just by what a test advances the clock.
  std::string elapsed() const {
    return std::to_string(
               std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count()) +
           " ms";
  }
  base::FakeClock clock;
  // Reads `clock`, so it must stay declared after it: members are initialised in declaration
  // order.
  base::Instant start = clock.now();
  base::Receiver<SessionCommand> session;
  base::Receiver<GoXlrRequest> goxlr;
  base::Receiver<SamplerCmd> sampler;
  // Declared last and so destroyed first, while the receivers still exist.
  std::unique_ptr<App> app;
};

TEST(OrderedShutdown, AsksInOrderAndGivesUpOnAStuckWorkerAtItsDeadline) {
  Workers w;
  // The shutdown blocks on the fake clock, so it needs its own thread while this one moves time.
  // `done` is declared after `w`, and its destructor waits for that thread, so `w` outlives the
  // references to it.
  auto done = std::async(std::launch::async, [&] { shutdown_workers(*w.app, w.clock); });
  // The session takes its request but never answers.
  auto s = w.session.recv_timeout(30s);
  ASSERT_TRUE(s);
  // Time may move only once the shutdown sleeps on its deadline; an earlier advance could be over
  // before the deadline is set, which would then count from the later time.
  ASSERT_TRUE(w.clock.wait_for_sleepers(1));
  EXPECT_FALSE(w.goxlr.try_recv()) << "the GoXLR worker was asked before the session was done";
  w.clock.advance(4999ms);
  EXPECT_FALSE(w.goxlr.try_recv()) << "the session was given up on before 5 s";
  w.clock.advance(1ms);
  // The GoXLR worker answers at once, lights left as they are.
  auto g = w.goxlr.recv_timeout(30s);
  ASSERT_TRUE(g);
  auto& gs = std::get<GoXlrRequest::Shutdown>(g->value);
  EXPECT_FALSE(gs.lights_off);
  EXPECT_TRUE(gs.reply.send());
  // The sampler drops its request unanswered: the wait ends at once.
  auto p = w.sampler.recv_timeout(30s);
  ASSERT_TRUE(p);
  p = std::unexpected(base::RecvError::Closed);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  // The clock stood still after the session's 4999 + 1 ms, so neither a sent reply nor a dropped
  // one costs fake time.
  EXPECT_EQ(w.elapsed(), "5000 ms");
}

TEST(OrderedShutdown, DeadlinesOfFiveTwoAndTwoSeconds) {
  Workers w;
  auto done = std::async(std::launch::async, [&] { shutdown_workers(*w.app, w.clock); });
  std::vector<std::string> asked_at;
  // `req` has to live past the advance, since dropping it sooner would end the wait before its
  // deadline.
  auto step = [&](auto& rx, std::chrono::milliseconds deadline) {
    auto req = rx.recv_timeout(30s);  // taken and kept: the worker is busy
    ASSERT_TRUE(req);
    asked_at.push_back(w.elapsed());
    ASSERT_TRUE(w.clock.wait_for_sleepers(1));
    w.clock.advance(deadline);
  };
  step(w.session, 5000ms);
  step(w.goxlr, 2000ms);
  step(w.sampler, 2000ms);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  // Each request goes out when the wait before it runs out: 0, then 0 + 5000, then 5000 + 2000.
  // The last 2000 ms bring the end to 9000.
  EXPECT_EQ(asked_at, (std::vector<std::string>{"0 ms", "5000 ms", "7000 ms"}));
  EXPECT_EQ(w.elapsed(), "9000 ms");
}

TEST(OrderedShutdown, WorkersThatAlreadyEndedAreNotWaitedFor) {
  Workers w;
  // Assigning an empty receiver destroys the real one and closes its channel, so no wait may need
  // the clock to move.
  w.session = {};
  w.goxlr = {};
  w.sampler = {};
  auto done = std::async(std::launch::async, [&] { shutdown_workers(*w.app, w.clock); });
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(w.elapsed(), "0 ms");
}

TEST(SessionEnd, TheMessageThatTheSessionEnds) {
  // The first argument tells whether the session really ends, the second carries flags: the logoff
  // bit still counts as an end, the close-app bit does not.
  EXPECT_TRUE(is_session_end(1, 0));
  EXPECT_TRUE(is_session_end(1, static_cast<std::intptr_t>(0x80000000u)));  // logoff
  EXPECT_FALSE(is_session_end(0, 0));                                       // cancelled
  EXPECT_FALSE(is_session_end(1, 0x1));                                     // close-app request
}

TEST(SessionEnd, RunsTheOrderedShutdownWithTheLightsPerTheSettingWithinTheBudget) {
  for (bool lights_off : {false, true}) {
    Workers w;
    Lifecycle life;
    std::vector<std::string> log;
    // Runs on the shutdown's thread later on, so `log` is read again only after `done` is ready.
    life.services.append_event_log = [&](std::string_view t) { log.emplace_back(t); };
    life.services.lights_off = [&] { return lights_off; };
    life.services.clock = &w.clock;

    // Called directly on this thread, so it has to return without waiting on the clock.
    on_windows_shutdown(life, 1, 0);  // before setup stored the handle: nothing happens
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(w.session.try_recv());

    ASSERT_TRUE(life.stored_app_handle.set(w.app.get()));
    auto done = std::async(std::launch::async, [&] { on_windows_shutdown(life, 1, 0); });
    // Every worker is stuck: the whole sequence still ends within the budget.
    std::vector<std::string> asked_at;
    // The three requests stay in named variables until the round ends, which keeps their replies
    // unsent and makes each deadline run out in full.
    auto session = w.session.recv_timeout(30s);
    ASSERT_TRUE(session);
    asked_at.push_back(w.elapsed());
    ASSERT_TRUE(w.clock.wait_for_sleepers(1));
    w.clock.advance(2000ms);
    auto goxlr = w.goxlr.recv_timeout(30s);
    ASSERT_TRUE(goxlr);
    asked_at.push_back(w.elapsed());
    EXPECT_EQ(std::get<GoXlrRequest::Shutdown>(goxlr->value).lights_off, lights_off);
    ASSERT_TRUE(w.clock.wait_for_sleepers(1));
    w.clock.advance(1500ms);
    auto sampler = w.sampler.recv_timeout(30s);
    ASSERT_TRUE(sampler);
    asked_at.push_back(w.elapsed());
    ASSERT_TRUE(w.clock.wait_for_sleepers(1));
    w.clock.advance(1000ms);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    // The deadlines here are shorter than in the plain ordered shutdown: 2000, then 2000 + 1500 =
    // 3500, and a last 1000 ends it at 4500.
    EXPECT_EQ(asked_at, (std::vector<std::string>{"0 ms", "2000 ms", "3500 ms"}));
    EXPECT_EQ(w.elapsed(), "4500 ms");
    // This is the worst case, so deadlines that are raised must still add up to no more than the
    // budget.
    EXPECT_LE(w.clock.now() - w.start, session_end_budget);
    // A single line also shows that the early call, made before the handle was stored, left
    // nothing behind.
    EXPECT_EQ(log, (std::vector<std::string>{"Windows is shutting down"}));
  }
}

}  // namespace
}  // namespace quorvel::studio::shell
