// The ASIO stream over the simulated console driver: channel selection, conversions in both
// directions, metering, start failures, the supervisor's reset and silence endings on a fake clock.
#ifndef _WIN32  // runs on the simulated driver, which exists only in the Linux build
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <optional>
#include <thread>

#include "quorvel/base/clock.hpp"
#include "quorvel/base/testing/fake_clock.hpp"
#include "quorvel/engine/asio_driver.hpp"
#include "quorvel/engine/asio_sim.hpp"
#include "quorvel/engine/asio_stream.hpp"
#include "tests/eventually.hpp"

namespace qe = quorvel::engine;
namespace sim = quorvel::engine::sim;
using namespace std::chrono_literals;

namespace {

// The route most tests start from: two inputs and two outputs, with no second outputs or extra
// inputs. In the simulated driver these names are input channels 18 and 19 and output channels 4
// and 5, the numbers the tests feed and read back.
qe::AsioRoute chat_route() {
  return qe::AsioRoute::make(std::string(sim::goxlr_asio_name),
                             {"Chat Mic Mix L", "Chat Mic Mix R"}, {"Chat L", "Chat R"});
}

// Stands in where a test looks only at state, errors or timing. A start with null callbacks on
// both sides still succeeds and runs, so such tests need no audio code.
qe::StreamCallback no_input() {
  return qe::StreamCallback::capture(nullptr);
}
qe::StreamCallback no_output() {
  return qe::StreamCallback::render(nullptr);
}

using quorvel::engine::testing::eventually;

// Each test begins with a freshly reset simulated driver and must end with nothing left of it.
// Streams are locals of the test body, so they are destroyed before TearDown runs, and a driver
// instance or apartment still counted there is a leak.
class AsioStreamSim : public ::testing::Test {
 protected:
  void SetUp() override { sim::reset_asio(); }
  void TearDown() override {
    EXPECT_EQ(sim::asio_counts().live, 0u);
    EXPECT_EQ(sim::asio_apartments(), 0);
  }
  // Every call starts again from the default console configuration, so changes never add up: a
  // second call drops what the first one set unless it sets it again.
  static void configure(const std::function<void(sim::SimAsioConfig&)>& change) {
    auto c = sim::goxlr_asio_config();
    change(c);
    sim::set_asio_config(std::move(c));
  }
  // A start that succeeds yields "ok", and its stream is dropped on return, so the helper never
  // leaves the ASIO slot taken.
  static std::string start_error(qe::AsioRoute route) {
    auto r = qe::AsioStream::start(std::move(route), no_input(), no_output());
    return r ? std::string("ok") : r.error().text();
  }
  // One supervisor tick on the fake clock.
  static bool tick(quorvel::base::FakeClock& clock, std::chrono::milliseconds step = 50ms) {
    // The supervisor must be asleep before the clock moves. Advancing earlier would let it begin
    // its sleep from the later time, and that step would not count as a tick.
    if (!clock.wait_for_sleepers(1, std::chrono::milliseconds(20000))) return false;
    clock.advance(step);
    return true;
  }
  // The stream ends on the supervisor's thread, some real time after the clock has moved, so the
  // state is polled instead of read once.
  static bool ends(const qe::AsioStreamHandle& handle) {
    return eventually([&] { return !handle.running(); });
  }
};

TEST_F(AsioStreamSim, RunsVoiceChannelsAndMetersExtraInputs) {
  sim::set_asio_input([](std::int32_t channel, std::uint64_t) {
    if (channel == 18) return 0.5f;    // Chat Mic Mix L
    if (channel == 19) return -0.25f;  // Chat Mic Mix R
    if (channel == 8) return -0.75f;   // GoXLR-Game L
    return 0.0f;
  });
  auto route = chat_route();
  route.extra_inputs = sim::goxlr_console_channels();
  // A name the driver lacks goes in at position 1 and moves every later name up by one. The start
  // must still succeed, and each level must stay at the position of its name in this list.
  route.extra_inputs.insert(route.extra_inputs.begin() + 1, "No Such Channel");
  // Sized after the insert, so the missing name has a slot too. That slot is preset to 0.125 to
  // show whether the metering writes to it.
  route.levels = std::make_shared<qe::AsioLevels>(route.extra_inputs.size());
  (*route.levels)[1].store(std::bit_cast<std::uint32_t>(0.125f));
  // The route is moved into the start below, so the test keeps its own reference to the shared
  // levels.
  auto levels = route.levels;

  std::vector<float> captured;
  std::uint64_t last_position = 0;
  // The buffer switches come only when the test runs them: on a clock that stands still the
  // supervisor never takes a busy machine's pause before them for a silent driver.
  quorvel::base::FakeClock still;
  auto streams = qe::AsioStream::start(
      std::move(route),
      qe::StreamCallback::capture([&](const float* s, std::size_t n, const qe::BlockInfo& info) {
        // Replaces the earlier block, so after three switches only the third remains: 256 frames
        // of 2 channels make 512 samples, and the block begins at frame 2 * 256 = 512.
        captured.assign(s, s + n);
        last_position = info.position;
        EXPECT_EQ(info.channels, 2u);
        EXPECT_FALSE(info.capture_time.has_value());
      }),
      qe::StreamCallback::render([&](float* s, std::size_t n, const qe::BlockInfo& info) {
        // One period is reported as queued: 256 of the 512 buffer frames, the other half of the
        // double buffer.
        EXPECT_EQ(info.queued, 256u);
        for (std::size_t i = 0; i < n; i += 2) {
          s[i] = 1.5f;  // clamped to full scale
          s[i + 1] = -0.5f;
        }
      }),
      std::nullopt, qe::AsioStreamOptions{&still});
  ASSERT_TRUE(streams.has_value()) << streams.error().text();
  EXPECT_EQ(streams->input.info().label, "asio:GoXLR ASIO Driver");
  EXPECT_EQ(streams->input.info().rate, 48000u);
  EXPECT_EQ(streams->input.info().channels, 2u);
  EXPECT_EQ(streams->input.info().period_frames, 256u);
  EXPECT_EQ(streams->input.info().buffer_frames, 512u);
  EXPECT_EQ(streams->input.info().mode, qe::StreamMode::Exclusive);
  // The driver reports 320 frames of output latency, more than one period: 320 / 48000 s is about
  // 6.67 ms.
  EXPECT_DOUBLE_EQ(streams->output.info().latency_ms, 320.0 * 1000.0 / 48000.0);
  EXPECT_EQ(streams->output.info().direction, qe::Direction::Render);

  ASSERT_TRUE(sim::run_asio_switches(3));
  ASSERT_EQ(captured.size(), 512u);
  EXPECT_NEAR(captured[0], 0.5f, 1e-6);
  EXPECT_NEAR(captured[1], -0.25f, 1e-6);
  EXPECT_EQ(last_position, 512u);
  const auto chat_l = sim::take_asio_output(4);  // "Chat L"
  const auto chat_r = sim::take_asio_output(5);
  ASSERT_EQ(chat_l.size(), 3u * 256u);
  // The largest 32-bit sample is 2147483647, just under full scale, so 1.5 comes back as
  // practically 1.0 and neither wraps to a negative value nor stays above 1.
  EXPECT_NEAR(chat_l[10], 2147483647.0f / 2147483648.0f, 1e-6);
  EXPECT_NEAR(chat_r[10], -0.5f, 1e-6);
  EXPECT_TRUE(sim::take_asio_output(0).empty());  // "System L" is not in the route
  EXPECT_EQ(streams->output.stats().callbacks.load(), 3u);
  // Counted in frames and not in samples: 3 switches * 256 frames = 768, whatever the channel
  // count.
  EXPECT_EQ(streams->input.stats().frames.load(), 768u);
  EXPECT_NEAR(streams->input.stats().peaks[0].load(), 0.5f, 1e-6);
  EXPECT_FLOAT_EQ(streams->output.stats().peaks[0].load(),
                  1.5f);  // metered as the callback left it

  auto level = [&](std::size_t i) { return std::bit_cast<float>((*levels)[i].load()); };
  EXPECT_EQ(level(1), 0.125f);         // the missing name's slot is untouched
  EXPECT_NEAR(level(9), 0.75f, 1e-6);  // GoXLR-Game L sits at position 9 after the insert
  // This name exists but its channel carries silence, so its level is a measured zero, unlike the
  // untouched slot above.
  EXPECT_EQ(level(0), 0.0f);
  EXPECT_GT(sim::asio_counts().output_ready, 0u);
}

TEST_F(AsioStreamSim, SecondStartFailsAtOnceAndLoadsNoDriver) {
  // The first stream stays alive to the end of the test and holds the single ASIO slot of the
  // process, which is what the second start runs into.
  auto first = qe::AsioStream::start(chat_route(), no_input(), no_output());
  ASSERT_TRUE(first.has_value());
  const auto created = sim::asio_counts().created;
  EXPECT_EQ(start_error(chat_route()), "ASIO: another ASIO stream is already running");
  EXPECT_EQ(sim::asio_counts().created, created);
}

TEST_F(AsioStreamSim, StartFailureTexts) {
  auto route = chat_route();
  // Channel names are matched with their case: the driver has "Chat R", so "chat r" is not found.
  route.outputs = {"Chat L", "chat r"};
  EXPECT_EQ(start_error(route), "ASIO: output channel \"chat r\" not found");
  route = chat_route();
  route.second_outputs = {"Nope"};
  EXPECT_EQ(start_error(route), "ASIO: output channel \"Nope\" not found");
  EXPECT_EQ(start_error(qe::AsioRoute::make("Other", {}, {})),
            "ASIO: ASIO driver \"Other\" is not installed");

  // Each case breaks one step of the start, and the expected text names that step with the
  // driver's own code or message. NaN has its own case because every ordered comparison with it is
  // false, so a range check has to be written to catch it.
  const std::pair<std::function<void(sim::SimAsioConfig&)>, std::string> cases[] = {
      {[](auto& c) { c.create_buffers_rc = -994; }, "ASIO: createBuffers failed (-994)"},
      {[](auto& c) { c.start_rc = -999; }, "ASIO: start failed (-999)"},
      {[](auto& c) { c.get_channels_rc = -1000; }, "ASIO: ASIO call getChannels failed (-1000)"},
      {[](auto& c) { c.get_sample_rate_rc = -995; }, "ASIO: ASIO call getSampleRate failed (-995)"},
      {[](auto& c) { c.get_buffer_size_rc = -997; }, "ASIO: ASIO call getBufferSize failed (-997)"},
      {[](auto& c) { c.outputs[4].type = 20; }, "ASIO: sample type Float64LSB not supported"},
      {[](auto& c) { c.sample_rate = std::nan(""); }, "ASIO: driver sample rate nan is not usable"},
      {[](auto& c) { c.sample_rate = 7999.0; }, "ASIO: driver sample rate 7999 is not usable"},
      {[](auto& c) {
         c.init_ok = false;
         c.error_message = "device busy";
       },
       "ASIO: ASIO driver did not start: device busy"},
  };
  for (const auto& [change, text] : cases) {
    configure(change);
    EXPECT_EQ(start_error(chat_route()), text);
    // Whatever step fails, the driver made for the attempt must already be released when the error
    // is returned. This also leaves the slot free for the next case.
    EXPECT_EQ(sim::asio_counts().live, 0u) << text;
  }
}

TEST_F(AsioStreamSim, SmallBufferAndMissingLatencies) {
  // With a preferred size of 0 the stream runs on periods of one frame, and without driver
  // latencies it reports one period as the latency: 1 / 48000 s, about 0.021 ms.
  configure([](auto& c) {
    c.preferred_size = 0;
    c.get_latencies_rc = -1000;
  });
  {
    auto streams = qe::AsioStream::start(chat_route(), no_input(), no_output());
    ASSERT_TRUE(streams.has_value());
    EXPECT_EQ(streams->output.info().period_frames, 1u);
    EXPECT_DOUBLE_EQ(streams->output.info().latency_ms, 1000.0 / 48000.0);
  }
  // The preferred size is back at its default of 256 here, so the same fallback gives 256 / 48000
  // s = 5.333 ms. The first stream had to be dropped before this start, as only one can run.
  configure([](auto& c) { c.get_latencies_rc = -1000; });
  auto streams = qe::AsioStream::start(chat_route(), no_input(), no_output());
  ASSERT_TRUE(streams.has_value());
  EXPECT_NEAR(streams->input.info().latency_ms, 5.333, 0.001);
}

TEST_F(AsioStreamSim, MessageAnswers) {
  // Each row holds the two arguments of a message and the answer expected. No stream runs here, so
  // the answers must not depend on one; messages 3 and 4 still return 1, the same as when they end
  // a running stream in the next test.
  const std::pair<std::pair<int, int>, int> table[] = {
      {{1, 2}, 1}, {{1, 6}, 1}, {{1, 7}, 0}, {{1, 1}, 0}, {{2, 0}, 2},
      {{5, 0}, 1}, {{6, 0}, 1}, {{7, 0}, 0}, {{3, 0}, 1}, {{4, 0}, 1}};
  for (const auto& [args, expected] : table) {
    EXPECT_EQ(qe::asio_message(args.first, args.second), expected)
        << args.first << "," << args.second;
  }
}

TEST_F(AsioStreamSim, ResetRequestAndRateChangeEndWithinOneTick) {
  // Variants 0 and 1 send driver messages 3 and 4, and variant 2 reports a new sample rate. All
  // three must end the stream in the same way.
  for (int variant = 0; variant < 3; ++variant) {
    quorvel::base::FakeClock clock;
    auto streams = qe::AsioStream::start(chat_route(), no_input(), no_output(), std::nullopt,
                                         qe::AsioStreamOptions{&clock});
    ASSERT_TRUE(streams.has_value());
    ASSERT_TRUE(sim::run_asio_switches(1));
    ASSERT_TRUE(tick(clock));
    // Once the supervisor sleeps again, its check of the first tick is over. The event below then
    // falls between two ticks, and only the next one can act on it.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_TRUE(streams->output.running());
    if (variant == 2) {
      EXPECT_TRUE(sim::send_asio_rate_change(44100.0));
    } else {
      EXPECT_EQ(sim::send_asio_message(variant == 0 ? 3 : 4, 0), 1);
    }
    clock.advance(50ms);  // the next supervisor tick
    EXPECT_TRUE(ends(streams->output)) << variant;
    // Read as soon as the stream reports that it no longer runs, while its handles still exist:
    // the driver must be gone by then, without waiting for the owner to drop them.
    EXPECT_EQ(sim::asio_counts().live, 0u);  // stopped, disposed and released
  }
}

TEST_F(AsioStreamSim, SilenceEndsTheStreamAfterOneSecond) {
  {
    quorvel::base::FakeClock clock;
    auto streams = qe::AsioStream::start(chat_route(), no_input(), no_output(), std::nullopt,
                                         qe::AsioStreamOptions{&clock});
    ASSERT_TRUE(streams.has_value());
    // No switch ever comes, so the silence is measured from the start. The limit is exceeded only
    // above 1000 ms: 20 ticks of 50 ms reach it exactly, and the 21st, at 1050 ms, ends the
    // stream.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(tick(clock));  // 1000 ms: not yet above
    // Without this wait the state could be read before the supervisor had checked the 1000 ms
    // mark, and the expectation would prove nothing.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_TRUE(streams->output.running());
    clock.advance(50ms);
    EXPECT_TRUE(ends(streams->output));
  }
  {
    quorvel::base::FakeClock clock;
    auto streams = qe::AsioStream::start(chat_route(), no_input(), no_output(), std::nullopt,
                                         qe::AsioStreamOptions{&clock});
    ASSERT_TRUE(streams.has_value());
    for (int i = 0; i < 30; ++i) {  // 1.5 s with a switch every tick
      // The switch comes before the tick, so each one is stamped with the time before the step.
      // The last is at 29 * 50 = 1450 ms, while the loop leaves the clock at 1500 ms.
      ASSERT_TRUE(sim::run_asio_switches(1));
      ASSERT_TRUE(tick(clock));
    }
    sim::set_asio_callbacks_stopped(true);
    // The last switch came one tick before now: 19 more ticks make the gap exactly 1000 ms.
    for (int i = 0; i < 19; ++i) ASSERT_TRUE(tick(clock));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_TRUE(streams->output.running());
    // Moves the clock from 2450 to 2500 ms, which makes the gap since the last switch 1050 ms and
    // passes the limit.
    clock.advance(50ms);
    EXPECT_TRUE(ends(streams->output));
  }
}

TEST_F(AsioStreamSim, DroppingTheCaptureSideStopsTheStream) {
  auto streams = qe::AsioStream::start(chat_route(), no_input(), no_output());
  ASSERT_TRUE(streams.has_value());
  // From here the simulated driver makes its switches by itself, so the stop below happens with
  // buffers in flight and a switch after the dispose would be counted.
  sim::use_asio_real_time(true);
  // Takes the capture handle out of the pair so that it can be destroyed alone while the output
  // handle remains to be watched.
  auto input = std::move(streams->input);
  { auto gone = std::move(input); }
  EXPECT_TRUE(ends(streams->output));
  EXPECT_EQ(sim::asio_counts().switch_after_dispose, 0u);
  { auto output = std::move(streams->output); }
  sim::use_asio_real_time(false);
  // The slot is free again.
  auto again = qe::AsioStream::start(chat_route(), no_input(), no_output());
  EXPECT_TRUE(again.has_value());
}

}  // namespace

TEST_F(AsioStreamSim, AHangingDriverIsGivenUpAtTheDeadlineByTheProbeAndTheStart) {
  configure([](sim::SimAsioConfig& c) { c.hang_in_init = true; });
  const std::uint32_t created_before = sim::asio_counts().created;
  quorvel::base::FakeClock clock;
  std::string probe_text;
  // The probe blocks until it gets an answer or its deadline passes, and here only this test moves
  // its clock, so it needs a thread of its own.
  std::thread prober([&] {
    auto r = qe::probe_asio_driver(sim::goxlr_asio_name, qe::AsioWaits{3s, &clock});
    probe_text = r ? std::string("ok") : r.error().text();
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The probe's thread has made the driver, which now hangs in init.
  (void)eventually([&] { return sim::asio_counts().created != created_before; });
  clock.advance(2999ms);
  // One millisecond short of the 3 s deadline the probe must still be asleep; the last millisecond
  // then releases it at exactly 3000 ms.
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1ms);
  // The join also makes the text written by the other thread visible here, so it must come before
  // the read.
  prober.join();
  EXPECT_EQ(probe_text, "ASIO: driver did not answer");

  // The probe's thread still holds its driver instance: no second one is made, neither by a
  // probe nor by the stream, until it ends.
  EXPECT_EQ(qe::probe_asio_driver(sim::goxlr_asio_name, qe::AsioWaits{3s, &clock}).error().text(),
            "ASIO: driver did not answer");
  auto refused = qe::AsioStream::start(chat_route(), no_input(), no_output());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "ASIO: ASIO: driver is in use");
  // Only the hanging probe made an instance. The second probe and the refused start added none.
  EXPECT_EQ(sim::asio_counts().created, created_before + 1);
  sim::release_asio_hangs();
  (void)eventually([&] { return sim::asio_counts().live == 0; });
  ASSERT_EQ(sim::asio_counts().live, 0u);
  // The driver's release and the end of the probe are separate events, so a live count of 0 is not
  // enough: the start below would still be refused while the probe is in flight. The flag is read
  // under the process lock.
  const auto probe_out = [] {
    std::lock_guard process(qe::asio_process_lock());
    return qe::asio_probe_in_flight();
  };
  (void)eventually([&] { return !probe_out(); });
  ASSERT_FALSE(probe_out());

  std::string start_text;
  // The configuration still hangs in init, so this start gets stuck as the probe did and also
  // needs its own thread while the clock is moved.
  std::thread starter([&] {
    qe::AsioStreamOptions options;
    options.clock = &clock;
    options.start_deadline = 3s;
    auto r = qe::AsioStream::start(chat_route(), no_input(), no_output(), std::nullopt, options);
    start_text = r ? std::string("ok") : r.error().text();
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(3s);
  starter.join();
  EXPECT_EQ(start_text, "ASIO: ASIO: driver did not answer");
  // The stuck stream keeps the slot until its driver lets it go; then everything is released.
  EXPECT_TRUE(qe::asio_stream_active());
  configure([](sim::SimAsioConfig& c) { c.hang_in_init = false; });
  sim::release_asio_hangs();
  (void)eventually([&] { return !qe::asio_stream_active() && sim::asio_counts().live == 0; });
  EXPECT_FALSE(qe::asio_stream_active());
}

// A driver that hangs in stop does not hold the owner past the stop deadline, and the switches
// it still makes meanwhile no longer reach the callbacks: they write silence.
TEST_F(AsioStreamSim, DroppingIsBoundedAndNoCallbackRunsAfterIt) {
  // Shared and captured by value, because the driver's thread can outlive the handles: the counter
  // exists as long as any callback does.
  auto calls = std::make_shared<std::atomic<int>>(0);
  qe::AsioStreamOptions options;
  options.stop_deadline = 300ms;
  // Lets the test drop both handles at a chosen moment with reset, and keep checking afterwards.
  std::optional<qe::AsioStreams> streams;
  {
    auto started = qe::AsioStream::start(
        chat_route(),
        qe::StreamCallback::capture(
            [calls](const float*, std::size_t, const qe::BlockInfo&) { calls->fetch_add(1); }),
        qe::StreamCallback::render([calls](float* s, std::size_t n, const qe::BlockInfo&) {
          std::fill_n(s, n, 0.5f);
          calls->fetch_add(1);
        }),
        std::nullopt, options);
    ASSERT_TRUE(started) << started.error().text();
    streams.emplace(std::move(*started));
  }
  ASSERT_TRUE(sim::run_asio_switches(2));
  // Each switch runs one capture and one render callback, so 2 switches make 4 calls.
  EXPECT_EQ(calls->load(), 4);
  // Taking the output also empties the record, so what is taken after the drop holds only what was
  // written since.
  EXPECT_EQ(sim::take_asio_output(4).back(), 0.5f);  // "Chat L"
  configure([](sim::SimAsioConfig& c) { c.hang_in_stop = true; });
  streams.reset();  // returns after the stop deadline, the thread still inside stop
  EXPECT_TRUE(qe::asio_stream_active());
  ASSERT_TRUE(sim::run_asio_switches(1));
  EXPECT_EQ(calls->load(), 4);
  const auto after = sim::take_asio_output(4);
  // The late switch still fills a whole period. It must hold zeros, as leaving the buffer alone
  // could replay the 0.5 of earlier switches.
  ASSERT_EQ(after.size(), 256u);
  for (float v : after) ASSERT_EQ(v, 0.0f);
  configure([](sim::SimAsioConfig& c) { c.hang_in_stop = false; });
  sim::release_asio_hangs();
  (void)eventually([&] { return !qe::asio_stream_active() && sim::asio_counts().live == 0; });
  EXPECT_FALSE(qe::asio_stream_active());
}

TEST_F(AsioStreamSim, TheDriverKeepsOnlyTheNewestOutput) {
  // Every buffer the stream plays holds its own number (k / 8192 is exact in every step).
  auto buffers = std::make_shared<std::atomic<int>>(0);
  auto started = qe::AsioStream::start(
      chat_route(), no_input(),
      qe::StreamCallback::render([buffers](float* s, std::size_t n, const qe::BlockInfo&) {
        // The numbers must stay below 8192: from there on the value would reach full scale and be
        // clamped, and buffers could no longer be told apart.
        std::fill_n(s, n, static_cast<float>(buffers->fetch_add(1)) / 8192.0f);
      }));
  ASSERT_TRUE(started) << started.error().text();
  // Half a second more than the driver keeps, in buffers of 256 frames.
  constexpr std::size_t kept_buffers = sim::asio_output_keep / 256;
  constexpr std::size_t run = kept_buffers + 94;
  ASSERT_TRUE(sim::run_asio_switches(run));
  const auto chat_l = sim::take_asio_output(4);
  ASSERT_EQ(chat_l.size(), sim::asio_output_keep);
  // Buffers are numbered from 0 to run - 1 and the oldest 94 are pushed out, so the record begins
  // with number 94 and, 256 samples later, goes on with 95.
  EXPECT_EQ(chat_l.front(), static_cast<float>(run - kept_buffers) / 8192.0f);
  EXPECT_EQ(chat_l.back(), static_cast<float>(run - 1) / 8192.0f);
  EXPECT_EQ(chat_l[256], static_cast<float>(run - kept_buffers + 1) / 8192.0f);
  // Taken: the next buffer starts a new record.
  ASSERT_TRUE(sim::run_asio_switches(1));
  EXPECT_EQ(sim::take_asio_output(4), std::vector<float>(256, static_cast<float>(run) / 8192.0f));
}

TEST_F(AsioStreamSim, NoProbeLoadsASecondDriverWhileTheStreamRuns) {
  auto streams = qe::AsioStream::start(chat_route(), no_input(), no_output());
  ASSERT_TRUE(streams) << streams.error().text();
  const auto created = sim::asio_counts().created;
  auto probe = qe::probe_asio_driver(sim::goxlr_asio_name);
  // The probe is refused at once, without waiting for a deadline, and the unchanged count below
  // shows that it did so before making a driver.
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().text(), "ASIO: driver is in use");
  EXPECT_EQ(sim::asio_counts().created, created);
}

#endif
