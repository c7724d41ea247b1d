#pragma once
// WASAPI streams: the request for one stream, what a started stream reports, its statistics, and
// the handle that keeps the stream's thread running and stops it when it is dropped.
//
// Each stream runs on a thread of its own ("quorvel-audio-render" or "quorvel-audio-capture")
// that opens the endpoint, initialises the audio client in standard shared, low-latency shared or
// exclusive mode, reports once, and then moves one block per device event between the device
// buffer and the stream's callback as interleaved 32-bit floats.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/base/clock.hpp"
#include "quorvel/base/reply.hpp"
#include "quorvel/base/thread.hpp"
#include "quorvel/engine/duplex_shared.hpp"
#include "quorvel/engine/error.hpp"
#include "quorvel/engine/formats.hpp"
#include "quorvel/engine/hook_gate.hpp"
#include "quorvel/engine/stream.hpp"

namespace quorvel::engine {

enum class StreamMode : std::uint8_t { Shared = 0, LowLatency = 1, Exclusive = 2 };

const char* stream_mode_name(StreamMode mode);

// The period choice: the smallest the mode allows, or a requested number of frames at 48,000 Hz.
// Standard shared streams ignore it and use the system's default buffer.
struct PeriodPolicy {
  enum class Kind : std::uint32_t { Lowest = 0, Requested = 1 };
  Kind kind = Kind::Lowest;
  std::uint32_t frames = 0;  // used by Requested only

  static PeriodPolicy lowest() { return {}; }
  static PeriodPolicy requested(std::uint32_t frames) { return {Kind::Requested, frames}; }
  bool operator==(const PeriodPolicy&) const = default;
};

struct StreamConfig {
  std::string endpoint_id;
  PeriodPolicy period{};
  Direction direction = Direction::Render;
  bool loopback = false;  // capture what a render endpoint plays; forces standard shared mode
  StreamMode mode = StreamMode::Shared;
  bool operator==(const StreamConfig&) const = default;
};

struct StreamInfo {
  std::string label;  // the endpoint's friendly name ("asio:" and the driver name for ASIO)
  std::uint64_t channels = 0;
  std::uint32_t rate = 0;
  SampleFormat format = SampleFormat::F32;
  double latency_ms = 0.0;
  std::uint32_t period_frames = 0;
  std::uint32_t buffer_frames = 0;
  Direction direction = Direction::Render;
  StreamMode mode = StreamMode::Shared;  // the mode actually used
  bool operator==(const StreamInfo&) const = default;
};

// Lock-free counters written by the stream's thread, read by anyone.
struct StreamStats {
  // Largest absolute sample of each of the first eight channels (raised per block).
  std::array<AtomicF32, 8> peaks{};
  std::atomic<std::uint64_t> callbacks{0};
  std::atomic<std::uint64_t> frames{0};
  // Capture discontinuities after the first packet, oversized packets cut to the scratch block,
  // and render events that found the shared-mode device buffer empty.
  std::atomic<std::uint64_t> glitches{0};
  std::atomic<std::uint64_t> busy_ns{0};
  std::atomic<std::uint64_t> slowest_ns{0};
};

// The stream peaks 0 .. min(n, 8) - 1, each read by exchange with 0.
std::vector<float> take_peaks(StreamStats& stats, std::size_t n);

// Waits of the start handshake and of the stop. A stream thread that does not report within
// `report_deadline` (a driver that hangs while it initialises) fails the start with ThreadGone;
// one that does not end within `stop_deadline` of its stop flag is left to end by itself.
struct StreamWaits {
  base::Duration report_deadline = std::chrono::seconds(10);
  base::Duration stop_deadline = std::chrono::seconds(2);
  const base::Clock* clock = nullptr;  // null: the real clock
};

class WasapiStream {
 public:
  // Starts the stream's thread and waits for its one report.
  static std::expected<WasapiStream, EngineError> start(const StreamConfig& config,
                                                        StreamCallback callback,
                                                        StreamWaits waits = {});

  WasapiStream(WasapiStream&&) noexcept = default;
  WasapiStream& operator=(WasapiStream&& other) noexcept;
  WasapiStream(const WasapiStream&) = delete;
  WasapiStream& operator=(const WasapiStream&) = delete;
  // Sets the stop flag and waits for the thread (see StreamWaits).
  ~WasapiStream();

  const StreamInfo& info() const { return info_; }
  StreamStats& stats() const { return *stats_; }
  std::shared_ptr<StreamStats> shared_stats() const { return stats_; }
  // False once the thread has ended (a device failure after the start).
  bool running() const { return running_->load(std::memory_order_acquire); }

 private:
  WasapiStream() = default;
  void stop();

  StreamInfo info_;
  std::shared_ptr<StreamStats> stats_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<HookGate> stop_flag_;  // closed when the handle is dropped
  base::Thread thread_;
  base::ReplyReceiver<void> finished_;
  StreamWaits waits_;
};

// The performance counter in nanoseconds (128-bit intermediate; the frequency read once).
std::uint64_t qpc_nanos();

struct CpuTime {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  bool operator==(const CpuTime&) const = default;
};
// Kernel plus user time of the whole process; zero when it cannot be read.
CpuTime process_cpu_time();

// --- rules of the modes, exposed for tests ---------------------------------------------------

// Low-latency period: Requested clamped into [minimum, maximum] and rounded down to a multiple
// of the fundamental period (at least one; a fundamental of 0 counts as 1); Lowest the minimum.
std::uint32_t low_latency_period(PeriodPolicy policy, std::uint32_t fundamental,
                                 std::uint32_t minimum, std::uint32_t maximum);
// Exclusive buffer duration (100-ns units) before alignment.
std::int64_t exclusive_duration(PeriodPolicy policy, std::int64_t minimum_period);
// Duration for an aligned frame count: frames × 10^7 / 48,000 + 0.5, truncated and saturated.
std::int64_t aligned_duration(std::uint32_t frames);

}  // namespace quorvel::engine
