#include "quorvel/engine/duplex.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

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

}  // namespace

std::expected<Duplex, EngineError> Duplex::start(DuplexBackend backend, float voice_gain_db,
                                                 bool muted, std::optional<ProcessHook> voice_hook,
                                                 std::vector<DuplexSource> sources,
                                                 std::optional<StreamConfig> monitor,
                                                 std::optional<StreamConfig> listen,
                                                 StreamWaits waits) {
  AsioRoute* asio = std::get_if<AsioRoute>(&backend);
  Duplex run;  // every stream opened so far stops when this goes out of scope on a failure
  run.shared_ = std::make_shared<DuplexShared>(voice_gain_db, muted);
  DuplexShared& shared = *run.shared_;

  auto [monitor_producer, monitor_consumer] = Ring::create(voice_ring_samples);
  auto [listen_producer, listen_consumer] = Ring::create(voice_ring_samples);
  auto [voice_producer, voice_consumer] = Ring::create(voice_ring_samples);
  StreamCallback voice_capture =
      StreamCallback::capture(CaptureCallback(std::move(voice_producer), run.shared_));

  // Voice input: over ASIO the driver is only probed here (a graph build that has just probed it
  // hands that answer on), and the one ASIO stream starts with the output below; over WASAPI the
  // capture stream starts now.
  std::uint32_t voice_rate = 0;
  std::uint64_t voice_channels = 0;
  std::uint32_t period = 1;
  std::size_t second_outputs = 0;
  if (asio != nullptr) {
    auto probed = probe_asio_driver(asio->driver);
    if (!probed) return std::unexpected(EngineError::asio(probed.error().text()));
    // The stream refuses such a rate as well; refusing it here keeps it out of the resamplers.
    const double rate = probed->sample_rate;
    if (!std::isfinite(rate) || rate < 8000.0)
      return std::unexpected(
          EngineError::asio(fmt::format("driver sample rate {} is not usable", rate)));
    voice_rate = static_cast<std::uint32_t>(std::min(rate, 4294967295.0));
    period = static_cast<std::uint32_t>(std::max(probed->buffer_sizes.preferred, 1));
    voice_channels = asio->inputs.size();
    second_outputs = asio->second_outputs.size();
  } else {
    auto input = WasapiStream::start(std::get<WasapiBackend>(backend).input,
                                     std::move(voice_capture), waits);
    if (!input) return std::unexpected(input.error());
    run.input_.emplace(std::move(*input));
    voice_rate = run.input_->info().rate;
    voice_channels = run.input_->info().channels;
    period = std::max<std::uint32_t>(run.input_->info().period_frames, 1);
  }

  // Capture sources: the first eight.
  std::vector<SourceState> states;
  const std::size_t used = std::min(sources.size(), max_sources);
  for (std::size_t k = 0; k < used; ++k) {
    DuplexSource& source = sources[k];
    auto [producer, consumer] = Ring::create(voice_ring_samples);
    auto stream = WasapiStream::start(
        source.stream, StreamCallback::capture(CaptureCallback(std::move(producer), run.shared_)),
        waits);
    if (!stream) return std::unexpected(stream.error());
    run.sources_.push_back(std::move(*stream));
    const StreamInfo& info = run.sources_.back().info();
    if (info.rate != voice_rate)
      return std::unexpected(EngineError::format(fmt::format(
          "source {} runs at {} Hz but the voice at {} Hz", k + 1, info.rate, voice_rate)));
    const std::uint64_t q = std::max<std::uint32_t>(info.period_frames, 1);
    auto resampler = Resampler::create(std::move(consumer), info.channels, info.rate,
                                       static_cast<double>(3 * q + 240));
    if (!resampler) return std::unexpected(resampler.error());
    // A source's own pair is kept only when the route has both of its second outputs.
    std::optional<std::size_t> own_pair = source.own_pair;
    if (own_pair && 2 * *own_pair + 2 > second_outputs) own_pair.reset();
    states.emplace_back(own_pair, std::move(*resampler), std::move(source.hook), q, source.to_mic);
    shared.to_mic[k].store(source.to_mic ? 1 : 0);
    shared.active[k].store(1);
  }

  // Voice resampler.
  const std::uint32_t first_target = 2 * period + 96;
  shared.voice_target.store(first_target);
  auto voice = Resampler::create(std::move(voice_consumer), voice_channels, voice_rate,
                                 static_cast<double>(first_target));
  if (!voice) return std::unexpected(voice.error());

  auto [second_producer, second_consumer] = Ring::create(second_output_ring_samples);
  VoiceRenderParts parts{run.shared_,
                         std::move(*voice),
                         std::move(states),
                         std::move(monitor_producer),
                         std::move(listen_producer),
                         std::move(second_producer),
                         std::move(voice_hook),
                         second_outputs,
                         Limiter::release_coefficient(voice_rate),
                         Limiter::default_threshold};
  auto voice_callback = std::make_unique<VoiceRenderCallback>(std::move(parts));

  // Voice output.
  if (asio != nullptr) {
    std::optional<SecondOutputFn> second;
    if (second_outputs > 0) second.emplace(SecondOutputCallback(std::move(second_consumer)));
    // The stream's supervisor keeps time on the clock of the other streams' waits.
    AsioStreamOptions options;
    options.clock = waits.clock;
    auto streams = AsioStream::start(std::move(*asio), std::move(voice_capture),
                                     StreamCallback::render(render_fn(std::move(voice_callback))),
                                     std::move(second), options);
    if (!streams) return std::unexpected(streams.error());
    run.input_.emplace(std::move(streams->input));
    run.output_.emplace(std::move(streams->output));
    shared.voice_target.store(run.output_->info().period_frames + 32);
  } else {
    auto output =
        WasapiStream::start(std::get<WasapiBackend>(backend).output,
                            StreamCallback::render(render_fn(std::move(voice_callback))), waits);
    if (!output) return std::unexpected(output.error());
    run.output_.emplace(std::move(*output));
    const StreamInfo& out = run.output_->info();
    if (out.rate != voice_rate)
      return std::unexpected(EngineError::format(
          fmt::format("capture runs at {} Hz but render at {} Hz; use shared mode (resampled by "
                      "Windows)",
                      voice_rate, out.rate)));
    shared.voice_target.store(period + out.period_frames + out.rate / 1000);
  }
  const StreamInfo& out = run.output_->info();

  const std::uint32_t base = std::max<std::uint32_t>(out.period_frames, 1);
  const float release = Limiter::release_coefficient(out.rate);

  // Monitor: a copy of the processed voice on another endpoint.
  if (monitor) {
    auto resampler = Resampler::create(std::move(monitor_consumer), out.channels, out.rate,
                                       static_cast<double>(2 * base + 96));
    if (!resampler) return std::unexpected(resampler.error());
    auto callback =
        std::make_unique<MonitorCallback>(run.shared_, std::move(*resampler), base, release);
    auto stream = WasapiStream::start(
        *monitor, StreamCallback::render(render_fn(std::move(callback))), waits);
    if (!stream) return std::unexpected(stream.error());
    run.monitor_.emplace(std::move(*stream));
    if (run.monitor_->info().rate != out.rate)
      return std::unexpected(EngineError::format(fmt::format(
          "monitor runs at {} Hz but the voice at {} Hz", run.monitor_->info().rate, out.rate)));
    shared.monitor_enabled.store(1);
  }

  // Listen: the mix of the active sources; only when there is a source.
  if (listen && !run.sources_.empty()) {
    auto resampler = Resampler::create(std::move(listen_consumer), out.channels, out.rate,
                                       static_cast<double>(2 * base + 96));
    if (!resampler) return std::unexpected(resampler.error());
    auto callback = std::make_unique<ListenCallback>(std::move(*resampler), base, release);
    auto stream =
        WasapiStream::start(*listen, StreamCallback::render(render_fn(std::move(callback))), waits);
    if (!stream) return std::unexpected(stream.error());
    run.listen_.emplace(std::move(*stream));
    if (run.listen_->info().rate != out.rate)
      return std::unexpected(
          EngineError::format(fmt::format("listen output runs at {} Hz but the voice at {} Hz",
                                          run.listen_->info().rate, out.rate)));
    shared.listen_enabled.store(1);
  }
  return run;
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
