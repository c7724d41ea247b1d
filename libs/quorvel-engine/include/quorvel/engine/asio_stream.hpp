#pragma once
// The ASIO stream: one driver, opened on the "quorvel-asio" thread, whose buffer switches feed an
// input callback and fill an output callback's block (and optionally a second-output block), while
// the thread supervises the driver every 50 ms. ASIO callbacks carry no context pointer, so the
// running stream is reached through one process-wide slot: at most one ASIO stream runs at a time.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/base/clock.hpp"
#include "quorvel/base/thread.hpp"
#include "quorvel/engine/asio.hpp"
#include "quorvel/engine/error.hpp"
#include "quorvel/engine/stream.hpp"
#include "quorvel/engine/wasapi.hpp"

namespace quorvel::engine {

// Levels of the extra metered inputs: bit patterns of non-negative floats.
using AsioLevels = std::vector<std::atomic<std::uint32_t>>;

struct AsioRoute {
  std::string driver;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<std::string> second_outputs;
  std::vector<std::string> extra_inputs;
  std::shared_ptr<AsioLevels> levels = std::make_shared<AsioLevels>();

  // The driver name and the two channel lists; no second outputs, extra inputs or levels.
  static AsioRoute make(std::string driver, std::vector<std::string> inputs,
                        std::vector<std::string> outputs);
};

// Fills a second-output block: (samples, sample count, channel count).
using SecondOutputFn = std::move_only_function<void(float*, std::size_t, std::size_t)>;

struct AsioStreamOptions {
  // The supervisor's 50 ms tick and the time of the last buffer switch; null: the real clock.
  const base::Clock* clock = nullptr;
  // A driver that has not started the stream by then (it hangs in a call) fails the start with
  // "driver did not answer"; its thread is left to end by itself and keeps the slot until then.
  base::Duration start_deadline = std::chrono::seconds(10);
  // Dropping the render side waits this long for the thread (a driver that hangs in stop): then
  // the thread is left to end by itself. No callback runs after either side was dropped.
  base::Duration stop_deadline = std::chrono::seconds(2);
};

// True while the process's ASIO stream exists (from its start until its thread has ended).
bool asio_stream_active();

namespace detail {
struct AsioControl;
}

// One side of the running ASIO stream. Dropping either side sets the stream's stop flag; dropping
// the render side also waits for the "quorvel-asio" thread.
class AsioStreamHandle {
 public:
  AsioStreamHandle(AsioStreamHandle&&) noexcept = default;
  AsioStreamHandle& operator=(AsioStreamHandle&& other) noexcept;
  AsioStreamHandle(const AsioStreamHandle&) = delete;
  AsioStreamHandle& operator=(const AsioStreamHandle&) = delete;
  ~AsioStreamHandle();

  const StreamInfo& info() const { return info_; }
  StreamStats& stats() const { return *stats_; }
  std::shared_ptr<StreamStats> shared_stats() const { return stats_; }
  bool running() const;

 private:
  friend class AsioStream;
  AsioStreamHandle() = default;
  void stop();

  StreamInfo info_;
  std::shared_ptr<StreamStats> stats_;
  std::shared_ptr<detail::AsioControl> control_;
  base::Thread thread_;  // render side only
};

struct AsioStreams {
  AsioStreamHandle input;
  AsioStreamHandle output;
};

class AsioStream {
 public:
  static std::expected<AsioStreams, EngineError> start(
      AsioRoute route, StreamCallback input, StreamCallback output,
      std::optional<SecondOutputFn> second_output = std::nullopt, AsioStreamOptions options = {});
};

// The first channel, inputs then outputs then second outputs, whose type is not converted.
std::optional<SelectedChannel> check_asio_sample_types(
    const std::vector<SelectedChannel>& inputs, const std::vector<SelectedChannel>& outputs,
    const std::vector<SelectedChannel>& second_outputs);

StreamInfo asio_stream_info(std::string_view driver, double rate, std::uint32_t buffer_frames,
                            Direction direction, std::uint64_t channels,
                            std::int32_t latency_frames);

// The driver callbacks' answers, exposed for tests.
std::int32_t asio_message(std::int32_t selector, std::int32_t value);

}  // namespace quorvel::engine
