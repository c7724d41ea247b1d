// WASAPI streams driven through the simulated device set: mode choice and format negotiation,
// the exclusive alignment retry, result-code mapping, capture and render loops, the start
// handshake and the stop. Linux only: the simulated set stands in for the system's devices.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include "quorvel/base/clock.hpp"
#include "quorvel/base/testing/fake_clock.hpp"
#include "quorvel/base/thread.hpp"
#include "quorvel/engine/sim_devices.hpp"
#include "quorvel/engine/wasapi.hpp"
#include "tests/eventually.hpp"

namespace quorvel::engine {
namespace {

using namespace std::chrono_literals;
using sim::Fault;
using sim::SimCall;

constexpr const char* out_id = "{0.0.0.00000000}.{test-out}";
constexpr const char* in_id = "{0.0.1.00000000}.{test-in}";

// Starts from the defaults of SimEndpoint, so a test adjusts the mix format, the exclusive formats
// or the alignment on the returned value before it passes the endpoint to the simulated set.
sim::SimEndpoint endpoint(const char* id, const char* name, Direction d) {
  sim::SimEndpoint e;
  e.id = id;
  e.name = name;
  e.direction = d;
  // These frame counts decide the low-latency results below: a request for 100 comes out as 128,
  // and one for 200 as 192, which is six steps of 32. Changing them changes the periods that
  // LowLatencyPeriods expects.
  e.engine = sim::EnginePeriods{480, 32, 128, 480};
  return e;
}

// Gives each test a fresh set of one render and one capture endpoint under a manual clock. Device
// time moves only through run_for or advance, so frame and callback counts can be compared
// exactly. Loops that sleep in real time wait for another thread to react, not for audio.
class WasapiStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::use_manual_clock();
    sim::DeviceSet set;
    set.endpoints.push_back(endpoint(out_id, "Test Out", Direction::Render));
    auto in = endpoint(in_id, "Test In", Direction::Capture);
    // The capture tests rely on these values: a 1000 Hz sine has 48 frames per cycle at 48 kHz,
    // and its amplitude of 0.5 is the peak they expect.
    in.signal = sim::Signal{sim::Signal::Kind::Sine, 1000.0, 0.5, {}};
    set.endpoints.push_back(in);
    sim::reset(set);
  }
  // Runs even when an assertion ends a test early, so a stream thread that an injected fault left
  // hanging in a device call can still return instead of staying there into the next test.
  void TearDown() override { sim::release_hangs(); }

  // The fields are filled by position, with the loopback flag fixed to false. A test that wants
  // loopback sets it on the returned config.
  static StreamConfig config(const char* id, Direction d, StreamMode mode,
                             PeriodPolicy p = PeriodPolicy::lowest()) {
    return StreamConfig{id, p, d, false, mode};
  }
  // Writes nothing into the block, so it suits tests about negotiation, errors and lifetime. Tests
  // that look at sample values bring their own callback.
  static StreamCallback silent_render() {
    return StreamCallback::render([](float*, std::size_t, const BlockInfo&) {});
  }
};

TEST_F(WasapiStreamTest, ModesAndReportedInfo) {
  // Standard shared on a 48 kHz float mix format: no conversion flags.
  auto shared =
      WasapiStream::start(config(out_id, Direction::Render, StreamMode::Shared), silent_render());
  ASSERT_TRUE(shared) << shared.error().text();
  EXPECT_EQ(shared->info().label, "Test Out");
  EXPECT_EQ(shared->info().mode, StreamMode::Shared);
  EXPECT_EQ(shared->info().format, SampleFormat::F32);
  EXPECT_EQ(shared->info().rate, 48000u);
  EXPECT_EQ(shared->info().channels, 2u);
  EXPECT_EQ(shared->info().period_frames, 480u);
  // The shared device buffer holds three periods, 3 × 480 = 1440 frames, while the latency
  // corresponds to a single period: 480 / 48000 s = 10 ms.
  EXPECT_EQ(shared->info().buffer_frames, 1440u);
  EXPECT_DOUBLE_EQ(shared->info().latency_ms, 10.0);
  EXPECT_EQ(sim::clients(out_id).back().flags, 0x00040000u);
}

// The endpoint mixes at 44.1 kHz in 16-bit mono, yet the stream keeps its own format of 48 kHz
// float. The difference is bridged by asking for conversion at initialisation, not by passing the
// device's rate on to the callback.
TEST_F(WasapiStreamTest, SharedOnOtherMixFormatAsksWindowsToConvert) {
  auto e = endpoint("{mic}", "Mic 44k", Direction::Capture);
  e.mix = wave_format(1, SampleFormat::I16, 0);
  e.mix.samples_per_sec = 44100;
  // The byte rate has to follow the sample rate set above: one mono 16-bit frame is 2 bytes, so 2
  // × 44100 bytes per second.
  e.mix.avg_bytes_per_sec = 2 * 44100;
  sim::add_endpoint(e);
  auto s = WasapiStream::start(
      config("{mic}", Direction::Capture, StreamMode::LowLatency),
      StreamCallback::capture([](const float*, std::size_t, const BlockInfo&) {}));
  ASSERT_TRUE(s) << s.error().text();
  // Low-latency on a 44.1 kHz mix falls back to standard shared mode.
  EXPECT_EQ(s->info().mode, StreamMode::Shared);
  EXPECT_EQ(s->info().format, SampleFormat::F32);
  EXPECT_EQ(s->info().rate, 48000u);
  auto record = sim::clients("{mic}").back();
  // The first value is the one the unconverted stream in ModesAndReportedInfo has by itself. The
  // other two appear here because the mix format differs from the requested one.
  EXPECT_EQ(record.flags, 0x00040000u | 0x80000000u | 0x08000000u);
  EXPECT_EQ(record.format.channel_mask, 0x4u);
  EXPECT_EQ(record.format.samples_per_sec, 48000u);
}

// Loopback captures from a render endpoint, hence the output id paired with the capture direction.
// Neither requested mode is honoured or refused: the stream opens in shared mode and reports that
// in its info, so callers must read the mode back.
TEST_F(WasapiStreamTest, LoopbackAlwaysRunsStandardShared) {
  for (StreamMode mode : {StreamMode::Exclusive, StreamMode::LowLatency}) {
    StreamConfig c = config(out_id, Direction::Capture, mode);
    c.loopback = true;
    auto s = WasapiStream::start(
        c, StreamCallback::capture([](const float*, std::size_t, const BlockInfo&) {}));
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->info().mode, StreamMode::Shared);
    EXPECT_NE(sim::clients(out_id).back().flags & 0x00020000u, 0u);
  }
}

TEST_F(WasapiStreamTest, LowLatencyPeriods) {
  // A request below the minimum is raised to it (100 becomes 128), and one inside the range lands
  // on a multiple of 32 (200 becomes 192). Each stream is dropped at the end of its loop pass,
  // before the next one opens the same endpoint.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{100, 128}, {200, 192}};
  for (auto [asked, got] : cases) {
    auto s = WasapiStream::start(
        config(out_id, Direction::Render, StreamMode::LowLatency, PeriodPolicy::requested(asked)),
        silent_render());
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->info().mode, StreamMode::LowLatency);
    EXPECT_EQ(s->info().period_frames, got);
    EXPECT_TRUE(sim::clients(out_id).back().low_latency);
  }
}

TEST_F(WasapiStreamTest, ExclusiveNegotiatesTheFirstAcceptedFormat) {
  auto e = endpoint("{x16}", "Only 16", Direction::Render);
  e.exclusive_formats = {SampleFormat::I16};
  sim::add_endpoint(e);
  auto s = WasapiStream::start(config("{x16}", Direction::Render, StreamMode::Exclusive),
                               silent_render());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->info().format, SampleFormat::I16);
  EXPECT_EQ(s->info().mode, StreamMode::Exclusive);
  // Pins how many support queries are made until the 16-bit format is accepted. Adding or
  // reordering format candidates ahead of it changes this number.
  EXPECT_EQ(sim::call_count(SimCall::IsFormatSupported, "{x16}"), 5u);
  // In exclusive mode the buffer is exactly one period, unlike the three periods of shared mode.
  // The lowest policy gives 144 frames here, as 0.003 s × 48000 = 144.
  EXPECT_EQ(s->info().period_frames, s->info().buffer_frames);
  EXPECT_EQ(s->info().buffer_frames, 144u);  // the 3 ms minimum period

  auto none = endpoint("{none}", "None", Direction::Render);
  // With no accepted format the negotiation runs out of candidates, and the start fails with an
  // error naming the rate and channel count instead of falling back to shared mode.
  none.exclusive_formats = {};
  sim::add_endpoint(none);
  auto refused = WasapiStream::start(config("{none}", Direction::Render, StreamMode::Exclusive),
                                     silent_render());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "unsupported format: no exclusive 48000 Hz format for 2 ch");
}

// The request for 449 frames is not a multiple of 128, so the first initialisation is refused. The
// retry uses the next multiple up: 3 × 128 = 384 is too small, 4 × 128 = 512 fits.
TEST_F(WasapiStreamTest, ExclusiveAlignmentRetry) {
  auto e = endpoint("{al}", "Aligned", Direction::Render);
  e.exclusive_alignment = 128;
  sim::add_endpoint(e);
  auto s = WasapiStream::start(
      config("{al}", Direction::Render, StreamMode::Exclusive, PeriodPolicy::requested(449)),
      silent_render());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->info().buffer_frames, 512u);
  EXPECT_EQ(sim::call_count(SimCall::Initialize, "{al}"), 2u);
  // The retry does not reuse the refused client: it activates a new one, so both the activation
  // and the initialisation are counted twice.
  EXPECT_EQ(sim::call_count(SimCall::ActivateAudioClient, "{al}"), 2u);
  // Assigning an error destroys the stream held in the expected, which releases the exclusive
  // endpoint before it is opened again. Other tests drop their streams the same way; the error
  // value itself has no meaning here.
  s = std::unexpected(EngineError::thread_gone());

  // The retry is made once: a second failure is reported, mapped like the first.
  sim::inject(
      Fault{SimCall::Initialize, "{al}", static_cast<std::int32_t>(0x8889000A), false, false, 1});
  // The injected fault lets one Initialize call through. The first call therefore meets the
  // ordinary alignment refusal, and the fault strikes the retry on the new client.
  auto again = WasapiStream::start(
      config("{al}", Direction::Render, StreamMode::Exclusive, PeriodPolicy::requested(449)),
      silent_render());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), EngineError::device_in_use());
}

// Each row makes one device call fail and compares the complete error text. Codes with a meaning
// for the user get their own message; the rest read "WASAPI:" followed by the system's text, where
// there is one, and the code in hexadecimal.
TEST_F(WasapiStreamTest, ResultCodesMapToEngineErrors) {
  struct Case {
    Fault fault;
    StreamMode mode;
    std::string text;
  };
  // The mode in a row must lead the start to the faulted call: InitializeSharedAudioStream, for
  // example, is reached through low-latency mode. Rows with code 0 and a true flag model a call
  // that reports success but hands back no object, which must still end in an error.
  const Case cases[] = {
      {{SimCall::Initialize, out_id, static_cast<std::int32_t>(0x8889000A)},
       StreamMode::Shared,
       "endpoint is in use exclusively by another application"},
      {{SimCall::Initialize, out_id, static_cast<std::int32_t>(0x8889000E)},
       StreamMode::Exclusive,
       "exclusive mode is disabled for this endpoint in Windows sound settings"},
      {{SimCall::InitializeSharedAudioStream, out_id, static_cast<std::int32_t>(0x8889000A)},
       StreamMode::LowLatency,
       "endpoint is in use exclusively by another application"},
      {{SimCall::Initialize, out_id, static_cast<std::int32_t>(0x88890008)},
       StreamMode::Shared,
       "WASAPI: 0x88890008"},
      {{SimCall::ActivateAudioClient, out_id, static_cast<std::int32_t>(0x80070005)},
       StreamMode::Shared,
       "WASAPI: Access is denied. (0x80070005)"},
      {{SimCall::ActivateAudioClient, out_id, 0, true},
       StreamMode::Shared,
       "WASAPI: the call succeeded but returned no object (0x00000000)"},
      {{SimCall::GetMixFormat, out_id, static_cast<std::int32_t>(0x80004005), false, false, 0,
        0xFFFFFFFFu, "The audio engine refused"},
       StreamMode::Shared,
       "WASAPI: The audio engine refused (0x80004005)"},
      {{SimCall::CreateEvent, "", static_cast<std::int32_t>(0x80070008)},
       StreamMode::Shared,
       "WASAPI: 0x80070008"},
      {{SimCall::GetSharedModeEnginePeriod, out_id, static_cast<std::int32_t>(0x80004001)},
       StreamMode::LowLatency,
       "WASAPI: Not implemented (0x80004001)"},
      {{SimCall::QueryAudioClient, out_id, 0, true},
       StreamMode::LowLatency,
       "WASAPI: Invalid pointer (0x80004003)"},
      {{SimCall::GetDevice, out_id, static_cast<std::int32_t>(0x80070490)},
       StreamMode::Shared,
       std::string("audio device not found: ") + out_id},
      {{SimCall::CreateEnumerator, "", static_cast<std::int32_t>(0x80040154)},
       StreamMode::Shared,
       "WASAPI: 0x80040154"},
      {{SimCall::GetStreamLatency, out_id, static_cast<std::int32_t>(0x88890004)},
       StreamMode::Shared,
       "WASAPI: 0x88890004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Without this, a fault from an earlier row could strike first. The Initialize fault of the
    // first row would, for instance, also fail the second row's start, with the wrong text.
    sim::clear_faults();
    sim::inject(c.fault);
    auto s = WasapiStream::start(config(out_id, Direction::Render, c.mode), silent_render());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.text);
  }
  sim::clear_faults();
  // No fault is active here: the unknown id fails in the lookup itself and yields the same kind of
  // message as the GetDevice row.
  auto gone =
      WasapiStream::start(config("{nope}", Direction::Render, StreamMode::Shared), silent_render());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "audio device not found: {nope}");
}

TEST_F(WasapiStreamTest, CaptureDeliversTheSignalAndCountsDiscontinuities) {
  // The callback runs on the stream thread while the test reads from its own, so the results are
  // atomic. The position counter is used by the callback alone, and the thread name is read only
  // after run_for has returned.
  struct Seen {
    std::atomic<std::uint64_t> samples{0};
    std::atomic<float> peak{0};
    std::atomic<bool> positions_ok{true};
    std::uint64_t next = 0;
    std::string thread;
  };
  auto seen = std::make_shared<Seen>();
  auto s = WasapiStream::start(
      config(in_id, Direction::Capture, StreamMode::Shared),
      StreamCallback::capture([seen](const float* x, std::size_t n, const BlockInfo& info) {
        if (seen->thread.empty()) seen->thread = std::string(base::current_thread_name());
        if (info.position != seen->next || info.channels != 2 || !info.capture_time)
          seen->positions_ok = false;
        // Positions count frames but n counts interleaved samples, so a stereo block advances the
        // position by n / 2. Any gap or overlap between blocks makes the next comparison fail.
        seen->next = info.position + n / 2;
        for (std::size_t i = 0; i < n; ++i)
          if (std::fabs(x[i]) > seen->peak) seen->peak = std::fabs(x[i]);
        seen->samples += n;
      }));
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE(sim::run_for(100ms));
  // 100 ms at 48 kHz is 4800 frames, or 9600 stereo samples, delivered as ten callbacks of 480
  // frames.
  EXPECT_EQ(seen->samples.load(), 2u * 4800u);
  EXPECT_NEAR(seen->peak.load(), 0.5f, 0.01f);
  EXPECT_TRUE(seen->positions_ok.load());
  EXPECT_EQ(seen->thread, "quorvel-audio-capture");
  EXPECT_EQ(s->stats().callbacks.load(), 10u);
  EXPECT_EQ(s->stats().frames.load(), 4800u);
  // The first packet's discontinuity flag is not a glitch.
  EXPECT_EQ(s->stats().glitches.load(), 0u);
  EXPECT_NEAR(s->stats().peaks[0].load(), 0.5f, 0.01f);
  EXPECT_EQ(s->stats().peaks[2].load(), 0.0f);
  // Servicing late: the device buffer (three periods) overflows and flags the next packet.
  sim::advance(100ms);
  // The jump of 100 ms produces 4800 frames at once against a buffer of 1440. Waiting for idle
  // lets the thread handle that wake-up, and the further 10 ms bring the packet whose flag is
  // counted.
  ASSERT_TRUE(sim::wait_idle());
  ASSERT_TRUE(sim::run_for(10ms));
  EXPECT_EQ(s->stats().glitches.load(), 1u);
}

TEST_F(WasapiStreamTest, SilentPacketsReachTheCallbackAsZeros) {
  ASSERT_TRUE(sim::set_signal(in_id, sim::Signal{}));  // silence, flagged by the device
  // Starts at a non-zero value so that the final 0.0 can only come from a callback that ran and
  // saw zeros. The sample count separately proves that silent packets are delivered and not
  // skipped.
  auto peak = std::make_shared<std::atomic<float>>(1.0f);
  auto count = std::make_shared<std::atomic<std::size_t>>(0);
  auto s = WasapiStream::start(
      config(in_id, Direction::Capture, StreamMode::Shared),
      StreamCallback::capture([peak, count](const float* x, std::size_t n, const BlockInfo&) {
        float m = 0;
        for (std::size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(x[i]));
        *peak = m;
        *count += n;
      }));
  ASSERT_TRUE(s);
  ASSERT_TRUE(sim::run_for(20ms));
  EXPECT_EQ(count->load(), 2u * 960u);
  EXPECT_EQ(peak->load(), 0.0f);
}

TEST_F(WasapiStreamTest, OversizedPacketIsCutToTheScratchBlock) {
  // A driver that hands over ten buffers' worth in one packet.
  sim::inject(Fault{SimCall::CaptureGetBuffer, in_id, 0, false, false, 0, 1, "", 14400});
  auto largest = std::make_shared<std::atomic<std::size_t>>(0);
  auto s = WasapiStream::start(
      config(in_id, Direction::Capture, StreamMode::Shared),
      StreamCallback::capture([largest](const float* x, std::size_t n, const BlockInfo&) {
        // The volatile target keeps the compiler from dropping the read. An n larger than the
        // memory behind x thus becomes a real access, which a memory checker can catch.
        volatile float touch = x[n - 1];  // read every sample handed over
        (void)touch;
        if (n > *largest) *largest = n;
      }));
  ASSERT_TRUE(s);
  ASSERT_TRUE(sim::run_for(30ms));
  EXPECT_EQ(largest->load(), 2u * 1440u * 2u);  // 2 × buffer frames × channels
  // The cut loses audio, so it counts as one glitch, but it is not treated as a device failure and
  // the stream keeps running.
  EXPECT_EQ(s->stats().glitches.load(), 1u);
  EXPECT_TRUE(s->running());
}

TEST_F(WasapiStreamTest, RenderFillsTheDeviceAndCountsEmptyBuffers) {
  auto s = WasapiStream::start(
      config(out_id, Direction::Render, StreamMode::Exclusive),
      StreamCallback::render([](float* x, std::size_t n, const BlockInfo& info) {
        // Each channel gets its own constant, so swapped or shifted channels show up. The block is
        // interleaved: the last sample belongs to channel 1 (-0.5) and the one before it to
        // channel 0 (0.25).
        for (std::size_t i = 0; i < n; ++i) x[i] = (i % info.channels == 0) ? 0.25f : -0.5f;
      }));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->info().format, SampleFormat::F32);
  (void)sim::take_rendered(out_id);
  ASSERT_TRUE(sim::run_for(30ms));
  auto out = sim::take_rendered(out_id);
  ASSERT_EQ(out.channels, 2u);
  ASSERT_GE(out.samples.size(), 2u * 1000u);
  // The pre-filled silence plays first; then the callback's samples.
  EXPECT_EQ(out.samples.back(), -0.5f);
  EXPECT_EQ(out.samples[out.samples.size() - 2], 0.25f);
  EXPECT_EQ(s->stats().glitches.load(), 0u);
  s = std::unexpected(EngineError::thread_gone());

  auto shared = WasapiStream::start(
      config(out_id, Direction::Render, StreamMode::Shared),
      StreamCallback::render([](float* x, std::size_t n, const BlockInfo& info) {
        // The queued frames can never exceed the shared device buffer of three periods, 1440
        // frames.
        EXPECT_LE(info.queued, 1440u);
        std::fill(x, x + n, 0.1f);
      }));
  ASSERT_TRUE(shared);
  ASSERT_TRUE(sim::run_for(20ms));
  EXPECT_EQ(shared->stats().glitches.load(), 0u);
  // A late wake-up finds the device buffer run dry.
  sim::advance(60ms);
  // 60 ms is 2880 frames, twice what the buffer can hold, so it runs empty within the jump.
  // However long it stayed empty, the single late wake-up counts as one glitch.
  ASSERT_TRUE(sim::wait_idle());
  EXPECT_EQ(shared->stats().glitches.load(), 1u);
  EXPECT_EQ(shared->stats().peaks[1].load(), 0.1f);
}

TEST_F(WasapiStreamTest, DeviceRemovedEndsTheStream) {
  auto s =
      WasapiStream::start(config(out_id, Direction::Render, StreamMode::Shared), silent_render());
  ASSERT_TRUE(s);
  ASSERT_TRUE(sim::run_for(10ms));
  sim::remove_endpoint(out_id);
  // The stream thread notices the removal by itself, so the test polls in real time for up to 2000
  // × 5 ms = 10 s. The loop ends as soon as the stream reads as stopped.
  for (int i = 0; i < 2000 && s->running(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(s->running());
}

// A callback that throws ends its stream as a device failure would: the stream reads as stopped,
// dropping it returns, and the endpoint opens again.
TEST_F(WasapiStreamTest, ACallbackThatThrowsStopsItsStreamAndTheEndpointOpensAgain) {
  struct Row {
    const char* what;
    const char* id;
    Direction direction;
    std::function<void()> fault;
  };
  const Row rows[] = {
      {"render, std::exception", out_id, Direction::Render,
       [] { throw std::runtime_error("voice hook failed"); }},
      {"capture, not a std::exception", in_id, Direction::Capture, [] { throw 42; }},
  };
  for (const Row& r : rows) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto body = [calls, fault = r.fault] {
      // fetch_add returns the value before the increment, so the fault fires on the third call. A
      // final count of 3 then shows that the callback was not entered again after it threw.
      if (calls->fetch_add(1) == 2) fault();
    };
    StreamCallback callback =
        r.direction == Direction::Render
            ? StreamCallback::render([body](float*, std::size_t, const BlockInfo&) { body(); })
            : StreamCallback::capture(
                  [body](const float*, std::size_t, const BlockInfo&) { body(); });
    auto s =
        WasapiStream::start(config(r.id, r.direction, StreamMode::Shared), std::move(callback));
    ASSERT_TRUE(s) << r.what;
    ASSERT_TRUE(sim::run_for(30ms)) << r.what;
    for (int i = 0; i < 2000 && s->running(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(s->running()) << r.what;
    EXPECT_EQ(calls->load(), 3) << r.what << ": no call after the fault";
    s = std::unexpected(EngineError::thread_gone());  // returns: the thread has ended

    // Opening the same endpoint once more shows that the failed stream gave it back, and the later
    // running check shows that the new stream is unaffected.
    auto again = WasapiStream::start(
        config(r.id, r.direction, StreamMode::Shared),
        r.direction == Direction::Render
            ? silent_render()
            : StreamCallback::capture([](const float*, std::size_t, const BlockInfo&) {}));
    ASSERT_TRUE(again) << r.what;
    ASSERT_TRUE(sim::run_for(10ms));
    EXPECT_TRUE(again->running()) << r.what;
  }
}

TEST_F(WasapiStreamTest, StopDestroysTheCallbackOnTheStreamThread) {
  struct Probe {
    std::shared_ptr<std::atomic<bool>> gone;
    ~Probe() {
      if (gone) *gone = true;
    }
  };
  auto gone = std::make_shared<std::atomic<bool>>(false);
  // The pointer is moved into the callback below, which leaves the callback as the sole owner. The
  // probe's destructor therefore runs exactly when the callback is destroyed, and the separate
  // flag outlives both.
  auto probe = std::make_shared<Probe>();
  probe->gone = gone;
  {
    auto s = WasapiStream::start(
        config(out_id, Direction::Render, StreamMode::Shared),
        StreamCallback::render([p = std::move(probe)](float*, std::size_t, const BlockInfo&) {}));
    ASSERT_TRUE(s);
    // The clock stands still: the thread only re-checks its stop flag every 200 ms.
  }
  EXPECT_TRUE(gone->load());  // dropped means joined: the thread has ended
}

TEST_F(WasapiStreamTest, HangingDriverFailsTheStartAfterTheDeadline) {
  sim::inject(Fault{SimCall::Initialize, out_id, 0, false, true});
  // The deadline passes on a clock of the test's own, once the stream thread hangs in the driver
  // (on a loaded machine it may not even have reached the driver within the deadline).
  base::FakeClock clock;
  StreamWaits waits;
  waits.report_deadline = 300ms;
  waits.clock = &clock;
  std::optional<std::expected<WasapiStream, EngineError>> s;
  // The start blocks until its deadline, so it runs on a helper thread while the test moves the
  // clock. The result is read only after join, which makes the unsynchronised optional correct to
  // use.
  std::thread starter([&] {
    s.emplace(WasapiStream::start(config(out_id, Direction::Render, StreamMode::Shared),
                                  silent_render(), waits));
  });
  (void)testing::eventually([] { return sim::call_count(SimCall::Initialize, out_id) != 0; });
  // Advancing before the start sleeps on the clock could let the 300 ms pass unnoticed and leave
  // it waiting, so the test first makes sure that there is a sleeper.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(300ms);
  starter.join();
  ASSERT_FALSE(*s);
  EXPECT_EQ(s->error(), EngineError::thread_gone());
  sim::release_hangs();  // the driver returns; the abandoned thread stops by itself
  // After the failed start nobody owns the thread, so the test watches its device client instead:
  // it must be released, and it must never have been started.
  ASSERT_TRUE(testing::eventually([] {
    const auto c = sim::clients(out_id);
    return !c.empty() && c.back().released;
  }));
  EXPECT_FALSE(sim::clients(out_id).back().started);
}

TEST_F(WasapiStreamTest, DroppingAHungStreamDoesNotBlock) {
  StreamWaits waits;
  waits.stop_deadline = 300ms;
  auto s = WasapiStream::start(config(out_id, Direction::Render, StreamMode::Shared),
                               silent_render(), waits);
  ASSERT_TRUE(s);
  // The fault goes in only after the start has finished; it is meant to catch the running loop,
  // not the handshake.
  ASSERT_TRUE(sim::wait_idle());  // started, and waiting for its next event
  sim::inject(Fault{SimCall::GetCurrentPadding, out_id, 0, false, true});
  sim::advance(10ms);  // the next event's padding query hangs
  for (int i = 0; i < 2000 && sim::call_count(SimCall::GetCurrentPadding, out_id) == 0; ++i)
    std::this_thread::sleep_for(1ms);
  s = std::unexpected(EngineError::thread_gone());   // returns after the stop deadline
  EXPECT_TRUE(sim::clients(out_id).back().started);  // still stuck in the driver
  sim::release_hangs();
}

// A thread left behind in a hung device call must not run the callback once the call returns:
// the owner that dropped the stream may already have freed what the callback uses.
TEST_F(WasapiStreamTest, NoCallbackRunsAfterTheDropReturned) {
  struct Row {
    const char* id;
    Direction direction;
    SimCall hung;
  } rows[] = {{out_id, Direction::Render, SimCall::GetCurrentPadding},
              {in_id, Direction::Capture, SimCall::GetNextPacketSize}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    auto calls = std::make_shared<std::atomic<int>>(0);
    // The auto* parameter accepts both float* and const float*, so one counter serves as a render
    // and as a capture callback.
    auto count = [calls](auto*, std::size_t, const BlockInfo&) { calls->fetch_add(1); };
    StreamWaits waits;
    waits.stop_deadline = 300ms;
    auto callback = r.direction == Direction::Render ? StreamCallback::render(count)
                                                     : StreamCallback::capture(count);
    auto s = WasapiStream::start(config(r.id, r.direction, StreamMode::Shared), std::move(callback),
                                 waits);
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE(sim::wait_idle());
    // The hung call may already have been made while the stream started, so the loop below waits
    // for the count to move past this value instead of past zero.
    const auto before = sim::call_count(r.hung, r.id);
    sim::inject(Fault{r.hung, r.id, 0, false, true, 0, 1});
    sim::advance(10ms);  // the next event's query hangs
    for (int i = 0; i < 2000 && sim::call_count(r.hung, r.id) == before; ++i)
      std::this_thread::sleep_for(1ms);
    s = std::unexpected(EngineError::thread_gone());  // returns after the stop deadline
    const int at_drop = calls->load();
    sim::release_hangs();  // the call returns, with data waiting
    // Waits until the abandoned thread has released its client. Only then has it passed the point
    // where it could still have called back, which gives the comparison of the counts its meaning.
    for (int i = 0; i < 2000 && !sim::clients(r.id).back().released; ++i)
      std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(sim::clients(r.id).back().released);
    EXPECT_EQ(calls->load(), at_drop);
  }
}

}  // namespace
}  // namespace quorvel::engine
#endif
