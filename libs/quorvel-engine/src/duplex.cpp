#include "quorvel/engine/duplex.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "quorvel/engine/asio_driver.hpp"
#include "quorvel/engine/limiter.hpp"
#include "quorvel/engine/resampler.hpp"
#include "quorvel/engine/ring.hpp"
#include "quorvel/engine/voice_callbacks.hpp"

namespace quorvel::engine {

namespace {

// A callable that keeps a callback object behind a pointer, so that a large callback state moves
// into the stream as one pointer.
template <class Callback>
auto render_fn(std::unique_ptr<Callback> callback) {
  return [cb = std::move(callback)](float* out, std::size_t len, const BlockInfo& info) {
    (*cb)(out, len, info);
  };
}

// The slots of a run that the steps below fill; whatever is in them when a step fails stops with
// the run.
struct RunSlots {
  const std::shared_ptr<DuplexShared>& shared;
  std::optional<VoiceStream>& input;
  std::optional<VoiceStream>& output;
  std::vector<WasapiStream>& sources;
  std::optional<WasapiStream>& monitor;
  std::optional<WasapiStream>& listen;
};

// The voice input as the rest of the run sees it.
struct VoiceInput {
  std::uint32_t rate = 0;
  std::uint64_t channels = 0;
  std::uint32_t period = 1;
  std::size_t second_outputs = 0;
};

// The voice input: over ASIO the driver is only probed here (a graph build that has just probed it
// hands that answer on), and the one ASIO stream starts with the output later; over WASAPI the
// capture stream starts now.
std::expected<VoiceInput, EngineError> open_voice_input(DuplexBackend& backend,
                                                        StreamCallback& voice_capture,
                                                        const StreamWaits& waits, RunSlots& run) {
  VoiceInput voice;
  if (AsioRoute* asio = std::get_if<AsioRoute>(&backend); asio != nullptr) {
    auto probed = probe_asio_driver(asio->driver);
    if (!probed) return std::unexpected(EngineError::asio(probed.error().text()));
    // The stream refuses such a rate as well; refusing it here keeps it out of the resamplers.
    const double rate = probed->sample_rate;
    if (!std::isfinite(rate) || rate < 8000.0)
      return std::unexpected(
          EngineError::asio(fmt::format("driver sample rate {} is not usable", rate)));
    voice.rate = static_cast<std::uint32_t>(std::min(rate, 4294967295.0));
    voice.period = static_cast<std::uint32_t>(std::max(probed->buffer_sizes.preferred, 1));
    voice.channels = asio->inputs.size();
    voice.second_outputs = asio->second_outputs.size();
    return voice;
  }
  auto input =
      WasapiStream::start(std::get<WasapiBackend>(backend).input, std::move(voice_capture), waits);
  if (!input) return std::unexpected(input.error());
  run.input.emplace(std::move(*input));
  voice.rate = run.input->info().rate;
  voice.channels = run.input->info().channels;
  voice.period = std::max<std::uint32_t>(run.input->info().period_frames, 1);
  return voice;
}

// Starts the capture sources (the first eight), each with the resampler that brings it to the
// voice's clock; their states go to `states`, in source order.
std::expected<void, EngineError> start_sources(std::vector<DuplexSource>& sources,
                                               const VoiceInput& voice, const StreamWaits& waits,
                                               RunSlots& run, std::vector<SourceState>& states) {
  DuplexShared& shared = *run.shared;
  const std::size_t used = std::min(sources.size(), max_sources);
  for (std::size_t k = 0; k < used; ++k) {
    DuplexSource& source = sources[k];
    auto [producer, consumer] = Ring::create(voice_ring_samples);
    auto stream = WasapiStream::start(
        source.stream, StreamCallback::capture(CaptureCallback(std::move(producer), run.shared)),
        waits);
    if (!stream) return std::unexpected(stream.error());
    run.sources.push_back(std::move(*stream));
    const StreamInfo& info = run.sources.back().info();
    if (info.rate != voice.rate)
      return std::unexpected(EngineError::format(fmt::format(
          "source {} runs at {} Hz but the voice at {} Hz", k + 1, info.rate, voice.rate)));
    const std::uint64_t q = std::max<std::uint32_t>(info.period_frames, 1);
    auto resampler = Resampler::create(std::move(consumer), info.channels, info.rate,
                                       static_cast<double>(3 * q + 240));
    if (!resampler) return std::unexpected(resampler.error());
    // A source's own pair is kept only when the route has both of its second outputs.
    std::optional<std::size_t> own_pair = source.own_pair;
    if (own_pair && 2 * *own_pair + 2 > voice.second_outputs) own_pair.reset();
    states.emplace_back(own_pair, std::move(*resampler), std::move(source.hook), q, source.to_mic);
    shared.to_mic[k].store(source.to_mic ? 1 : 0);
    shared.active[k].store(1);
  }
  return {};
}

// The voice output, and the target fill of the voice ring that goes with it: over ASIO the one
// stream with both sides (its input side is the voice input), over WASAPI the render stream.
std::expected<void, EngineError> start_voice_output(
    DuplexBackend& backend, StreamCallback& voice_capture,
    std::unique_ptr<VoiceRenderCallback> voice_callback, RingConsumer& second_consumer,
    const VoiceInput& voice, const StreamWaits& waits, RunSlots& run) {
  DuplexShared& shared = *run.shared;
  if (AsioRoute* asio = std::get_if<AsioRoute>(&backend); asio != nullptr) {
    std::optional<SecondOutputFn> second;
    if (voice.second_outputs > 0) second.emplace(SecondOutputCallback(std::move(second_consumer)));
    // The stream's supervisor keeps time on the clock of the other streams' waits.
    AsioStreamOptions options;
    options.clock = waits.clock;
    auto streams = AsioStream::start(std::move(*asio), std::move(voice_capture),
                                     StreamCallback::render(render_fn(std::move(voice_callback))),
                                     std::move(second), options);
    if (!streams) return std::unexpected(streams.error());
    run.input.emplace(std::move(streams->input));
    run.output.emplace(std::move(streams->output));
    shared.voice_target.store(run.output->info().period_frames + 32);
    return {};
  }
  auto output =
      WasapiStream::start(std::get<WasapiBackend>(backend).output,
                          StreamCallback::render(render_fn(std::move(voice_callback))), waits);
  if (!output) return std::unexpected(output.error());
  run.output.emplace(std::move(*output));
  const StreamInfo& out = run.output->info();
  if (out.rate != voice.rate)
    return std::unexpected(EngineError::format(
        fmt::format("capture runs at {} Hz but render at {} Hz; use shared mode (resampled by "
                    "Windows)",
                    voice.rate, out.rate)));
  shared.voice_target.store(voice.period + out.period_frames + out.rate / 1000);
  return {};
}

// A copy of the voice path on another endpoint (the monitor or the listen output) into `slot`: a
// resampler over `consumer` in the voice output's format `out`, the render callback `make` builds
// around it, and the check that the endpoint runs at the voice output's rate (`what` names the
// output in that error).
template <class Make>
std::expected<void, EngineError> start_copy_output(const StreamConfig& config,
                                                   RingConsumer& consumer, const StreamInfo& out,
                                                   std::uint32_t base, std::string_view what,
                                                   Make make, const StreamWaits& waits,
                                                   std::optional<WasapiStream>& slot) {
  auto resampler = Resampler::create(std::move(consumer), out.channels, out.rate,
                                     static_cast<double>(2 * base + 96));
  if (!resampler) return std::unexpected(resampler.error());
  auto callback = make(std::move(*resampler));
  auto stream =
      WasapiStream::start(config, StreamCallback::render(render_fn(std::move(callback))), waits);
  if (!stream) return std::unexpected(stream.error());
  slot.emplace(std::move(*stream));
  if (slot->info().rate != out.rate)
    return std::unexpected(EngineError::format(
        fmt::format("{} runs at {} Hz but the voice at {} Hz", what, slot->info().rate, out.rate)));
  return {};
}

// The copies of the voice path, each when asked for, in the voice output's format: the monitor
// (the processed voice on another endpoint) and the listen output (the mix of the active sources;
// only when there is a source).
std::expected<void, EngineError> start_copies(const std::optional<StreamConfig>& monitor,
                                              RingConsumer& monitor_consumer,
                                              const std::optional<StreamConfig>& listen,
                                              RingConsumer& listen_consumer,
                                              const StreamWaits& waits, RunSlots& run) {
  DuplexShared& shared = *run.shared;
  const StreamInfo& out = run.output->info();
  const std::uint32_t base = std::max<std::uint32_t>(out.period_frames, 1);
  const float release = Limiter::release_coefficient(out.rate);
  if (monitor) {
    auto make = [&](Resampler resampler) {
      return std::make_unique<CopyCallback>(monitor_output, run.shared, std::move(resampler), base,
                                            release);
    };
    if (auto started = start_copy_output(*monitor, monitor_consumer, out, base, "monitor", make,
                                         waits, run.monitor);
        !started)
      return started;
    shared.monitor_enabled.store(1);
  }
  if (listen && !run.sources.empty()) {
    auto make = [&](Resampler resampler) {
      return std::make_unique<CopyCallback>(listen_output, run.shared, std::move(resampler), base,
                                            release);
    };
    if (auto started = start_copy_output(*listen, listen_consumer, out, base, "listen output", make,
                                         waits, run.listen);
        !started)
      return started;
    shared.listen_enabled.store(1);
  }
  return {};
}

}  // namespace

std::expected<Duplex, EngineError> Duplex::start(DuplexBackend backend, float voice_gain_db,
                                                 bool muted, std::optional<ProcessHook> voice_hook,
                                                 std::vector<DuplexSource> sources,
                                                 std::optional<StreamConfig> monitor,
                                                 std::optional<StreamConfig> listen,
                                                 StreamWaits waits) {
  Duplex run;  // every stream opened so far stops when this goes out of scope on a failure
  run.shared_ = std::make_shared<DuplexShared>(voice_gain_db, muted);
  DuplexShared& shared = *run.shared_;
  RunSlots slots{run.shared_, run.input_, run.output_, run.sources_, run.monitor_, run.listen_};

  auto [monitor_producer, monitor_consumer] = Ring::create(voice_ring_samples);
  auto [listen_producer, listen_consumer] = Ring::create(voice_ring_samples);
  auto [voice_producer, voice_consumer] = Ring::create(voice_ring_samples);
  StreamCallback voice_capture =
      StreamCallback::capture(CaptureCallback(std::move(voice_producer), run.shared_));

  auto voice_input = open_voice_input(backend, voice_capture, waits, slots);
  if (!voice_input) return std::unexpected(voice_input.error());
  const VoiceInput& voice = *voice_input;

  std::vector<SourceState> states;
  if (auto started = start_sources(sources, voice, waits, slots, states); !started)
    return std::unexpected(started.error());

  // Voice resampler and the voice output's render callback.
  const std::uint32_t first_target = 2 * voice.period + 96;
  shared.voice_target.store(first_target);
  auto voice_resampler = Resampler::create(std::move(voice_consumer), voice.channels, voice.rate,
                                           static_cast<double>(first_target));
  if (!voice_resampler) return std::unexpected(voice_resampler.error());

  auto [second_producer, second_consumer] = Ring::create(second_output_ring_samples);
  VoiceRenderParts parts{run.shared_,
                         std::move(*voice_resampler),
                         std::move(states),
                         std::move(monitor_producer),
                         std::move(listen_producer),
                         std::move(second_producer),
                         std::move(voice_hook),
                         voice.second_outputs,
                         Limiter::release_coefficient(voice.rate),
                         Limiter::default_threshold};
  auto voice_callback = std::make_unique<VoiceRenderCallback>(std::move(parts));

  if (auto started = start_voice_output(backend, voice_capture, std::move(voice_callback),
                                        second_consumer, voice, waits, slots);
      !started)
    return std::unexpected(started.error());
  if (auto started = start_copies(monitor, monitor_consumer, listen, listen_consumer, waits, slots);
      !started)
    return std::unexpected(started.error());
  return run;
}

std::uint64_t Duplex::latency_frames() const {
  const std::uint64_t target = shared_->voice_target.load(std::memory_order_relaxed);
  const StreamInfo& out = output_->info();
  const std::uint64_t period = out.period_frames;
  if (output_->is_asio()) {
    const auto frames = [](const StreamInfo& side) -> std::uint64_t {
      const double f = side.latency_ms * static_cast<double>(side.rate) / 1000.0;
      return std::isfinite(f) && f > 0.0 ? static_cast<std::uint64_t>(std::llround(f)) : 0;
    };
    return frames(input_->info()) + frames(out) + (target - std::min(target, period));
  }
  const std::uint64_t buffer = out.buffer_frames;
  return target + (buffer - std::min(buffer, period));
}

Duplex& Duplex::operator=(Duplex&& other) noexcept {
  if (this != &other) {
    stop();
    shared_ = std::move(other.shared_);
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    sources_ = std::move(other.sources_);
    monitor_ = std::move(other.monitor_);
    listen_ = std::move(other.listen_);
  }
  return *this;
}

Duplex::~Duplex() {
  stop();
}

void Duplex::stop() {
  input_.reset();
  output_.reset();
  monitor_.reset();
  for (auto& source : sources_) {
    WasapiStream dropped = std::move(source);
  }
  sources_.clear();
  listen_.reset();
}

}  // namespace quorvel::engine
