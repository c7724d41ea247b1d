// The real Windows adapter against a headless audio server (under wine: PipeWire null sinks and
// a virtual source started by scripts/wine-audio-env). Windows only; skips when no such server is
// reachable.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>

#include "quorvel/engine/endpoints.hpp"
#include "quorvel/engine/wasapi.hpp"

namespace quorvel::engine {
namespace {

using namespace std::chrono_literals;

// Names given by scripts/wine-audio-env.
constexpr const char* loop_sink = "QuorvelLoop";
constexpr const char* loop_monitor = "Monitor of QuorvelLoop";
constexpr const char* virtual_mic = "QuorvelMic";

// Skips instead of failing when the server or one of the three named devices is absent, because
// that says nothing about the adapter. A skip raised in SetUp also keeps the test body from
// running.
class WasapiWine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto list = list_endpoints(false);
    if (!list) GTEST_SKIP() << "no audio server reachable: " << list.error().text();
    bool sink = false, monitor = false, mic = false;
    for (const auto& e : *list) {
      // Both name and direction have to match. The or-assignment keeps a device marked as found
      // while the loop moves on to other endpoints.
      sink |= e.direction == Direction::Render && e.name == loop_sink;
      monitor |= e.direction == Direction::Capture && e.name == loop_monitor;
      mic |= e.direction == Direction::Capture && e.name == virtual_mic;
    }
    if (!sink || !monitor || !mic)
      GTEST_SKIP() << "no audio server with the test devices reachable (" << list->size()
                   << " endpoints); start one with scripts/wine-audio-env";
  }
};

TEST_F(WasapiWine, EndpointsAreListedByFriendlyName) {
  auto sink = find_endpoint(Direction::Render, loop_sink);
  ASSERT_TRUE(sink) << sink.error().text();
  EXPECT_EQ(sink->name, loop_sink);
  EXPECT_FALSE(sink->id.empty());
  EXPECT_EQ(sink->rate, 48000u);
  EXPECT_EQ(sink->channels, 2u);
  EXPECT_EQ(sink->format, FormatCode::of(SampleFormat::F32));
  EXPECT_TRUE(sink->min_period_ms);
  // The lower-case spelling checks that names match regardless of case. The next lookup passes an
  // id instead of a name, which the same function accepts.
  auto mic = find_endpoint(Direction::Capture, "quorvelmic");
  ASSERT_TRUE(mic) << mic.error().text();
  EXPECT_EQ(mic->name, virtual_mic);
  auto again = find_endpoint(Direction::Render, sink->id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, loop_sink);
  // The name exists, but only as a capture endpoint, so a search among render endpoints must fail.
  // The error repeats the direction and the name that were asked for.
  auto missing = find_endpoint(Direction::Render, loop_monitor);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "audio device not found: Render \"Monitor of QuorvelLoop\"");
}

TEST_F(WasapiWine, OneSecondSharedRenderAndCapture) {
  auto sink = find_endpoint(Direction::Render, loop_sink);
  auto monitor = find_endpoint(Direction::Capture, loop_monitor);
  auto mic = find_endpoint(Direction::Capture, virtual_mic);
  ASSERT_TRUE(sink && monitor && mic);

  // Shared by three callbacks and the polling test, so the counters are atomic. The phase is a
  // plain double because only the render callback touches it. Each callback holds a shared
  // pointer, which keeps the struct alive as long as the callback exists.
  struct Counters {
    std::atomic<std::uint64_t> rendered{0};
    std::atomic<std::uint64_t> captured{0};
    std::atomic<std::uint64_t> mic_frames{0};
    std::atomic<float> captured_peak{0.0f};
    double phase = 0.0;
  };
  auto c = std::make_shared<Counters>();
  auto capture = WasapiStream::start(
      {monitor->id, PeriodPolicy::lowest(), Direction::Capture, false, StreamMode::Shared},
      StreamCallback::capture([c](const float* x, std::size_t n, const BlockInfo& info) {
        float peak = c->captured_peak;
        for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(x[i]));
        c->captured_peak = peak;
        // n counts samples over all channels, so it is divided to get frames. The lower bound of 1
        // keeps the division valid even if the channel count is reported as 0.
        c->captured += n / std::max<std::uint64_t>(info.channels, 1);
      }));
  ASSERT_TRUE(capture) << capture.error().text();
  auto render = WasapiStream::start(
      {sink->id, PeriodPolicy::lowest(), Direction::Render, false, StreamMode::Shared},
      StreamCallback::render([c](float* x, std::size_t n, const BlockInfo& info) {
        const std::size_t ch = std::max<std::uint64_t>(info.channels, 1);
        for (std::size_t f = 0; f < n / ch; ++f) {
          float v = static_cast<float>(0.25 * std::sin(c->phase));
          // The phase carries over between callbacks, so consecutive blocks join without a jump.
          // The step assumes 48 kHz, which the rate check further down confirms: 48000 / 440 gives
          // about 109 frames per cycle.
          c->phase += 2.0 * std::numbers::pi * 440.0 / 48000.0;
          for (std::size_t k = 0; k < ch; ++k) x[f * ch + k] = v;
        }
        c->rendered += n / ch;
      }));
  ASSERT_TRUE(render) << render.error().text();
  auto virtual_source = WasapiStream::start(
      {mic->id, PeriodPolicy::lowest(), Direction::Capture, false, StreamMode::Shared},
      StreamCallback::capture([c](const float*, std::size_t n, const BlockInfo& info) {
        c->mic_frames += n / std::max<std::uint64_t>(info.channels, 1);
      }));
  ASSERT_TRUE(virtual_source) << virtual_source.error().text();
  EXPECT_EQ(render->info().rate, 48000u);
  EXPECT_EQ(render->info().format, SampleFormat::F32);
  EXPECT_EQ(render->info().mode, StreamMode::Shared);
  EXPECT_EQ(render->info().label, loop_sink);
  EXPECT_GT(render->info().buffer_frames, 0u);

  // One second of audio each way; the deadline only guards against a stalled server.
  for (int i = 0; i < 600; ++i) {
    if (c->rendered >= 48000 && c->captured >= 48000 && c->mic_frames >= 48000) break;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_GE(c->rendered.load(), 48000u);
  EXPECT_GE(c->captured.load(), 48000u);
  EXPECT_GE(c->mic_frames.load(), 48000u);
  // The captured tone has travelled through the audio server, so its peak gets a wider tolerance
  // than the render peak, which the stream measures on its own side.
  EXPECT_NEAR(c->captured_peak.load(), 0.25f, 0.02f);
  EXPECT_NEAR(render->stats().peaks[0].load(), 0.25f, 0.001f);
  EXPECT_TRUE(render->running());
  EXPECT_TRUE(capture->running());
}

}  // namespace
}  // namespace quorvel::engine
#endif
