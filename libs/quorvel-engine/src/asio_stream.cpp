// The ASIO stream thread, its driver callbacks and its supervisor.
#include "quorvel/engine/asio_stream.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "quorvel/base/log.hpp"
#include "quorvel/engine/asio_driver.hpp"
#include "quorvel/engine/hook_gate.hpp"
#include "stream_meter.hpp"

namespace quorvel::engine {

namespace detail {

// Shared by the handles and the stream thread: the stop and running flags, the start answer.
struct AsioControl {
  std::mutex mutex;
  std::condition_variable cv;
  HookGate stop;  // closed when either handle is dropped
  std::atomic<bool> running{true};
  bool finished = false;  // the thread is done with the driver and the callbacks
  const base::Clock* clock = nullptr;
  base::Duration stop_deadline{};
  bool answered = false;
  std::optional<std::expected<std::pair<StreamInfo, StreamInfo>, std::string>> answer;
};

}  // namespace detail

namespace {

constexpr const char* log_target = "quorvel_engine::asio";

struct AsioWatch {
  std::atomic<std::uint64_t> last_callback{0};  // clock ns; 0 until the first switch
  std::atomic<bool> reset_request{false};
};

struct ExtraSlot {
  MeteredBuffers buffers;
};

struct AsioContext {
  std::vector<ChannelBuffers> inputs, outputs, second_outputs;
  std::vector<MeteredBuffers> extras;
  std::vector<float> input_block, output_block, second_block;
  std::shared_ptr<AsioLevels> levels;
  StreamCallback input_callback = StreamCallback::capture(nullptr);
  StreamCallback output_callback = StreamCallback::render(nullptr);
  std::optional<SecondOutputFn> second_output;
  std::shared_ptr<StreamStats> input_stats, output_stats;
  AsioWatch watch;
  const base::Clock* clock = nullptr;
  std::uint32_t buffer_frames = 0;
  std::uint64_t total_frames = 0;
  iasio::IAsio* driver = nullptr;
  HookGate* gate = nullptr;
  bool use_output_ready = false;
};

// The process-wide slot, the claim that keeps a second start out, and the count of buffer
// switches that are inside the context right now.
std::atomic<AsioContext*> slot{nullptr};
std::atomic<bool> claimed{false};
std::atomic<int> in_flight{0};

std::uint64_t clock_ns(const base::Clock& clock) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count());
}

void write_channels(const std::vector<ChannelBuffers>& channels, const float* block,
                    std::uint32_t frames, int half) {
  const std::size_t n = channels.size();
  for (std::size_t c = 0; c < n; ++c) {
    const auto& ch = channels[c];
    const std::size_t width = asio_sample_width(ch.sample_type);
    if (width == 0) continue;
    auto* bytes = static_cast<std::uint8_t*>(ch.buffers[half]);
    for (std::uint32_t k = 0; k < frames; ++k) {
      asio_write_sample(ch.sample_type, block[k * n + c], bytes + width * k);
    }
  }
}

// Silence in the output halves, for a switch that comes after the stream was dropped.
void silence_outputs(AsioContext& ctx, int half) {
  for (const auto* list : {&ctx.outputs, &ctx.second_outputs}) {
    for (const auto& ch : *list) {
      if (ch.buffers[half] != nullptr)
        std::memset(ch.buffers[half], 0, asio_sample_width(ch.sample_type) * ctx.buffer_frames);
    }
  }
}

void process(AsioContext& ctx, int half) {
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t now = clock_ns(*ctx.clock);
  const std::uint32_t frames = ctx.buffer_frames;
  if (!ctx.inputs.empty()) {
    const std::size_t n = ctx.inputs.size();
    for (std::size_t c = 0; c < n; ++c) {
      const auto& ch = ctx.inputs[c];
      const std::size_t width = asio_sample_width(ch.sample_type);
      const auto* bytes = static_cast<const std::uint8_t*>(ch.buffers[half]);
      for (std::uint32_t k = 0; k < frames; ++k) {
        ctx.input_block[k * n + c] =
            width == 0 ? 0.0f : asio_read_sample(ch.sample_type, bytes + width * k);
      }
    }
    BlockInfo info{std::nullopt, n, ctx.total_frames, now, 0};
    ctx.input_callback.on_capture(ctx.input_block.data(), n * frames, info);
    meter(*ctx.input_stats, ctx.input_block.data(), n * frames, n);
  }
  if (!ctx.outputs.empty()) {
    const std::size_t n = ctx.outputs.size();
    BlockInfo info{std::nullopt, n, ctx.total_frames, now, frames};
    ctx.output_callback.on_render(ctx.output_block.data(), n * frames, info);
    meter(*ctx.output_stats, ctx.output_block.data(), n * frames, n);
    write_channels(ctx.outputs, ctx.output_block.data(), frames, half);
  }
  if (!ctx.second_outputs.empty()) {
    const std::size_t n = ctx.second_outputs.size();
    std::fill_n(ctx.second_block.begin(), n * frames, 0.0f);
    if (ctx.second_output && *ctx.second_output)
      (*ctx.second_output)(ctx.second_block.data(), n * frames, n);
    write_channels(ctx.second_outputs, ctx.second_block.data(), frames, half);
  }
  for (const auto& extra : ctx.extras) {
    const std::size_t width = asio_sample_width(extra.sample_type);
    const auto* bytes = static_cast<const std::uint8_t*>(extra.buffers[half]);
    float peak = 0.0f;
    for (std::uint32_t k = 0; k < frames && width != 0; ++k) {
      const float v = std::fabs(asio_read_sample(extra.sample_type, bytes + width * k));
      if (v > peak && base::meters_as_level(v)) peak = v;
    }
    if (ctx.levels && extra.position < ctx.levels->size())
      base::raise_max_f32((*ctx.levels)[extra.position], peak);
  }
  if (ctx.use_output_ready) ctx.driver->output_ready();
  ctx.total_frames += frames;
  const auto busy = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                   std::chrono::steady_clock::now() - started)
                                                   .count());
  for (auto* stats : {ctx.input_stats.get(), ctx.output_stats.get()})
    count_block(*stats, frames, busy);
  ctx.watch.last_callback.store(now == 0 ? 1 : now, std::memory_order_release);
}

// Driver callbacks. A failure must never reach the driver: anything thrown ends the process.
void buffer_switch(std::int32_t half_index, iasio::AsioBool) noexcept {
  in_flight.fetch_add(1);
  if (AsioContext* ctx = slot.load(); ctx != nullptr) {
    try {
      if (ctx->gate->enter()) {
        process(*ctx, half_index & 1);
        ctx->gate->leave();
      } else {
        silence_outputs(*ctx, half_index & 1);
      }
    } catch (...) {
      std::terminate();
    }
  }
  in_flight.fetch_sub(1);
}

void request_reset() noexcept {
  in_flight.fetch_add(1);
  if (AsioContext* ctx = slot.load(); ctx != nullptr) ctx->watch.reset_request.store(true);
  in_flight.fetch_sub(1);
}

void sample_rate_did_change(double) noexcept {
  request_reset();
}

std::int32_t message_callback(std::int32_t selector, std::int32_t value, void*, double*) noexcept {
  return asio_message(selector, value);
}

iasio::Time* buffer_switch_time_info(iasio::Time* params, std::int32_t half_index,
                                     iasio::AsioBool direct) noexcept {
  buffer_switch(half_index, direct);
  return params;
}

const iasio::Callbacks callbacks{&buffer_switch, &sample_rate_did_change, &message_callback,
                                 &buffer_switch_time_info};

// Stops the driver, empties the slot, waits until no switch is inside the context, frees it and
// only then disposes the buffers the context points into.
void stop_stream(std::unique_ptr<AsioContext>& ctx, iasio::IAsio& driver) {
  driver.stop();
  slot.store(nullptr);
  while (in_flight.load() != 0) std::this_thread::yield();
  ctx.reset();
  driver.dispose_buffers();
}

struct StartRecord {
  std::shared_ptr<detail::AsioControl> control;
  AsioRoute route;
  StreamCallback input = StreamCallback::capture(nullptr);
  StreamCallback output = StreamCallback::render(nullptr);
  std::optional<SecondOutputFn> second_output;
  std::shared_ptr<StreamStats> input_stats, output_stats;
  const base::Clock* clock = nullptr;
};

void answer(detail::AsioControl& control,
            std::expected<std::pair<StreamInfo, StreamInfo>, std::string> value) {
  {
    std::lock_guard lock(control.mutex);
    if (control.answered) return;
    control.answered = true;
    control.answer = std::move(value);
  }
  control.cv.notify_all();
}

// What the driver offers the route: its chosen channels, the metered inputs, the sample rate and
// the buffer length.
struct DriverSetup {
  std::vector<SelectedChannel> inputs, outputs, seconds;
  std::vector<MeteredInput> metered;
  double rate = 0.0;
  std::uint32_t frames = 0;
};

// Asks the driver for its channels, picks the route's among them, and reads the sample rate and
// the preferred buffer size; the ending text when the driver cannot serve the route.
std::expected<DriverSetup, std::string> query_driver(AsioDriver& loaded, const AsioRoute& route) {
  iasio::IAsio& d = loaded.driver();
  std::int32_t in_count = 0;
  std::int32_t out_count = 0;
  if (auto rc = d.get_channels(&in_count, &out_count); rc != iasio::ase_ok) {
    return std::unexpected(AsioError::call_failed("getChannels", rc).text());
  }
  auto inputs = select_asio_channels(d, route.inputs, true, in_count);
  if (!inputs) return std::unexpected(inputs.error());
  auto outputs = select_asio_channels(d, route.outputs, false, out_count);
  if (!outputs) return std::unexpected(outputs.error());
  auto seconds = select_asio_channels(d, route.second_outputs, false, out_count);
  if (!seconds) return std::unexpected(seconds.error());
  auto metered = find_metered_inputs(d, route.extra_inputs, in_count);
  if (auto bad = check_asio_sample_types(*inputs, *outputs, *seconds)) {
    return std::unexpected(
        fmt::format("sample type {} not supported", asio_sample_type_name(bad->sample_type)));
  }
  double rate = 0.0;
  if (auto rc = d.get_sample_rate(&rate); rc != iasio::ase_ok) {
    return std::unexpected(AsioError::call_failed("getSampleRate", rc).text());
  }
  // A rate that is not finite or below 8 kHz would make every latency and ring size meaningless.
  if (!std::isfinite(rate) || rate < 8000.0) {
    return std::unexpected(fmt::format("driver sample rate {} is not usable", rate));
  }
  auto sizes = loaded.buffer_size();
  if (!sizes) return std::unexpected(asio_error_text(std::move(sizes.error())));
  const std::uint32_t frames =
      sizes->preferred < 2 ? 1u : static_cast<std::uint32_t>(sizes->preferred);
  return DriverSetup{std::move(*inputs),
                     std::move(*outputs),
                     std::move(*seconds),
                     std::move(metered),
                     rate,
                     frames};
}

// The context the buffer switches work in, over the buffers the driver has just created: the
// channels' halves, the callbacks and counters of `rec`, blocks wide enough for every side, and
// output halves that start silent.
std::unique_ptr<AsioContext> make_context(StartRecord& rec, const DriverSetup& setup,
                                          const std::vector<iasio::BufferInfo>& infos,
                                          iasio::IAsio& d) {
  const std::size_t ins = setup.inputs.size();
  const std::size_t outs = setup.outputs.size();
  const std::size_t seconds = setup.seconds.size();
  const std::uint32_t frames = setup.frames;
  auto ctx = std::make_unique<AsioContext>();
  ctx->inputs = channel_buffers(setup.inputs, infos, 0);
  ctx->outputs = channel_buffers(setup.outputs, infos, ins);
  ctx->second_outputs = channel_buffers(setup.seconds, infos, ins + outs);
  ctx->extras = metered_buffers(setup.metered, infos, ins + outs + seconds);
  ctx->levels = rec.route.levels;
  ctx->input_callback = std::move(rec.input);
  ctx->output_callback = std::move(rec.output);
  ctx->second_output = std::move(rec.second_output);
  ctx->input_stats = rec.input_stats;
  ctx->output_stats = rec.output_stats;
  ctx->clock = rec.clock;
  ctx->buffer_frames = frames;
  ctx->driver = &d;
  ctx->gate = &rec.control->stop;
  const std::size_t widest = std::max({ins, outs, seconds, std::size_t{1}});
  ctx->input_block.assign(widest * frames, 0.0f);
  ctx->output_block.assign(widest * frames, 0.0f);
  ctx->second_block.assign(widest * frames, 0.0f);
  ctx->use_output_ready = d.output_ready() == iasio::ase_ok;
  for (const auto* list : {&ctx->outputs, &ctx->second_outputs}) {
    for (const auto& ch : *list) {
      const std::size_t bytes = asio_sample_width(ch.sample_type) * frames;
      for (void* half : ch.buffers) {
        if (half != nullptr) std::memset(half, 0, bytes);
      }
    }
  }
  return ctx;
}

// The driver has gone silent: no buffer switch for over a second, or none at all in the first
// second after the start.
bool driver_silent(const base::Clock& clock, const AsioWatch& watch, base::Instant start_instant) {
  const std::uint64_t last = watch.last_callback.load(std::memory_order_acquire);
  if (last == 0) return clock.now() - start_instant > std::chrono::milliseconds(1000);
  const std::uint64_t now = clock_ns(clock);
  const std::uint64_t gap_ms = now > last ? (now - last) / 1'000'000 : 0;
  return gap_ms > 1000;
}

// Supervises the started stream on the options' clock until it is stopped (none), the driver asks
// for a reset, or the driver goes silent; returns the ending text.
std::optional<std::string> supervise(const std::shared_ptr<detail::AsioControl>& control,
                                     const base::Clock& clock, const AsioWatch& watch) {
  const auto start_instant = clock.now();
  auto owner = std::shared_ptr<void>(control, control.get());
  std::unique_lock lock(control->mutex);
  while (!control->stop.closed()) {
    const auto deadline = base::deadline_after(clock, std::chrono::milliseconds(50));
    while (!control->stop.closed() && clock.now() < deadline) {
      clock.wait_until(lock, base::WaitTarget{owner, &control->mutex, &control->cv}, deadline);
    }
    if (control->stop.closed()) break;
    if (watch.reset_request.load()) return "the driver asked for a reset";
    if (driver_silent(clock, watch, start_instant))
      return "no audio from the driver for 1 s (device removed?)";
  }
  return std::nullopt;
}

// The stream body after the slot was claimed; returns the ending text, or none for a stop.
std::optional<std::string> run_stream(StartRecord& rec) {
  auto loaded = AsioDriver::load(rec.route.driver);
  if (!loaded) return asio_error_text(std::move(loaded.error()));
  iasio::IAsio& d = loaded->driver();
  auto setup = query_driver(*loaded, rec.route);
  if (!setup) return std::move(setup.error());
  const std::uint32_t frames = setup->frames;
  auto infos = asio_buffer_infos(setup->inputs, setup->outputs, setup->seconds, setup->metered);
  if (auto rc = d.create_buffers(infos.data(), static_cast<std::int32_t>(infos.size()),
                                 static_cast<std::int32_t>(frames), &callbacks);
      rc != iasio::ase_ok) {
    return fmt::format("createBuffers failed ({})", rc);
  }
  auto ctx = make_context(rec, *setup, infos, d);
  AsioWatch& watch = ctx->watch;
  slot.store(ctx.get());
  std::int32_t in_latency = 0;
  std::int32_t out_latency = 0;
  if (d.get_latencies(&in_latency, &out_latency) != iasio::ase_ok) {
    in_latency = static_cast<std::int32_t>(frames);
    out_latency = static_cast<std::int32_t>(frames);
  }
  if (auto rc = d.start(); rc != iasio::ase_ok) {
    stop_stream(ctx, d);
    return fmt::format("start failed ({})", rc);
  }
  const std::string& driver = rec.route.driver;
  answer(*rec.control, std::pair{asio_stream_info(driver, setup->rate, frames, Direction::Capture,
                                                  setup->inputs.size(), in_latency),
                                 asio_stream_info(driver, setup->rate, frames, Direction::Render,
                                                  setup->outputs.size(), out_latency)});
  std::optional<std::string> ending = supervise(rec.control, *rec.clock, watch);
  stop_stream(ctx, d);
  return ending;
}

void asio_stream_thread(StartRecord rec) {
  std::optional<std::string> ending = run_stream(rec);
  if (ending) {
    answer(*rec.control, std::unexpected(*ending));  // ignored after a successful start
    base::log::warn(log_target, "ASIO stream ended: {}", *ending);
  }
  // The route and the callbacks go with `rec`; then the slot is free for the next stream.
  {
    auto control = rec.control;
    { StartRecord gone = std::move(rec); }
    claimed.store(false);
    control->running.store(false);
    answer(*control, std::unexpected(std::string()));  // wakes a starter if nothing was sent
    {
      std::lock_guard lock(control->mutex);
      control->finished = true;
    }
    control->cv.notify_all();
  }
}

}  // namespace

AsioRoute AsioRoute::make(std::string driver, std::vector<std::string> inputs,
                          std::vector<std::string> outputs) {
  AsioRoute route;
  route.driver = std::move(driver);
  route.inputs = std::move(inputs);
  route.outputs = std::move(outputs);
  return route;
}

std::optional<SelectedChannel> check_asio_sample_types(
    const std::vector<SelectedChannel>& inputs, const std::vector<SelectedChannel>& outputs,
    const std::vector<SelectedChannel>& second_outputs) {
  for (const auto* list : {&inputs, &outputs, &second_outputs}) {
    for (const auto& c : *list) {
      if (!asio_sample_type_supported(c.sample_type)) return c;
    }
  }
  return std::nullopt;
}

StreamInfo asio_stream_info(std::string_view driver, double rate, std::uint32_t buffer_frames,
                            Direction direction, std::uint64_t channels,
                            std::int32_t latency_frames) {
  StreamInfo info;
  info.label = fmt::format("asio:{}", driver);
  info.channels = channels;
  info.rate = static_cast<std::uint32_t>(std::clamp(rate, 0.0, 4294967295.0));
  info.format = SampleFormat::F32;
  info.latency_ms = static_cast<double>(latency_frames) * 1000.0 / rate;
  info.period_frames = buffer_frames;
  info.buffer_frames = 2 * buffer_frames;
  info.direction = direction;
  info.mode = StreamMode::Exclusive;
  return info;
}

std::int32_t asio_message(std::int32_t selector, std::int32_t value) {
  switch (selector) {
    case 1:
      return value >= 2 && value <= 6 ? 1 : 0;  // selector supported?
    case 2:
      return 2;  // engine version
    case 3:      // reset request
    case 4:      // buffer size change
      request_reset();
      return 1;
    case 5:
    case 6:
      return 1;  // resync request, latencies changed
    default:
      return 0;
  }
}

bool asio_stream_active() {
  return claimed.load();
}

std::expected<AsioStreams, EngineError> AsioStream::start(AsioRoute route, StreamCallback input,
                                                          StreamCallback output,
                                                          std::optional<SecondOutputFn> second,
                                                          AsioStreamOptions options) {
  {
    // A probe's driver thread that has not ended still holds a driver instance.
    std::lock_guard process(asio_process_lock());
    if (asio_probe_in_flight())
      return std::unexpected(EngineError::asio(AsioError::other("driver is in use").text()));
    if (claimed.exchange(true)) {
      return std::unexpected(EngineError::asio("another ASIO stream is already running"));
    }
  }
  auto control = std::make_shared<detail::AsioControl>();
  control->clock = options.clock != nullptr ? options.clock : &base::real_clock();
  control->stop_deadline = options.stop_deadline;
  auto in_stats = std::make_shared<StreamStats>();
  auto out_stats = std::make_shared<StreamStats>();
  StartRecord rec{
      control,           std::move(route),
      std::move(input),  std::move(output),
      std::move(second), in_stats,
      out_stats,         options.clock != nullptr ? options.clock : &base::real_clock()};
  auto thread = base::spawn_thread(
      "quorvel-asio", [rec = std::move(rec)]() mutable { asio_stream_thread(std::move(rec)); });
  if (!thread) {
    claimed.store(false);
    return std::unexpected(EngineError::thread_gone());
  }
  const base::Clock& clock = options.clock != nullptr ? *options.clock : base::real_clock();
  const base::Instant deadline = base::deadline_after(clock, options.start_deadline);
  std::unique_lock lock(control->mutex);
  const base::WaitTarget target{control, &control->mutex, &control->cv};
  while (!control->answered && clock.now() < deadline) clock.wait_until(lock, target, deadline);
  if (!control->answered) {
    // The stream thread is stuck in the driver: it is left behind, and it stops at once should
    // the driver ever let it go.
    lock.unlock();
    control->stop.close();
    thread->detach();
    return std::unexpected(EngineError::asio(AsioError::other("driver did not answer").text()));
  }
  auto result = std::move(*control->answer);
  lock.unlock();
  if (!result) {
    thread->join();
    if (result.error().empty()) return std::unexpected(EngineError::thread_gone());
    return std::unexpected(EngineError::asio(result.error()));
  }
  AsioStreams streams{AsioStreamHandle(), AsioStreamHandle()};
  streams.input.info_ = result->first;
  streams.input.stats_ = in_stats;
  streams.input.control_ = control;
  streams.output.info_ = result->second;
  streams.output.stats_ = out_stats;
  streams.output.control_ = control;
  streams.output.thread_ = std::move(*thread);
  return streams;
}

bool AsioStreamHandle::running() const {
  return control_ != nullptr && control_->running.load(std::memory_order_acquire);
}

void AsioStreamHandle::stop() {
  if (control_ == nullptr) return;
  // After this no callback of the stream runs, whether or not the thread ends in time.
  control_->stop.close();
  {
    std::lock_guard lock(control_->mutex);  // the supervisor checks the gate under the lock
  }
  control_->cv.notify_all();
  if (thread_.joinable()) {
    const base::Clock& clock = *control_->clock;
    const base::Instant deadline = base::deadline_after(clock, control_->stop_deadline);
    const base::WaitTarget target{control_, &control_->mutex, &control_->cv};
    std::unique_lock lock(control_->mutex);
    while (!control_->finished && clock.now() < deadline) clock.wait_until(lock, target, deadline);
    const bool finished = control_->finished;
    lock.unlock();
    if (finished) {
      (void)thread_.join();
    } else {
      // A driver call that never returns must not hold the owner: the thread ends on its own.
      base::log::error(
          log_target, "ASIO stream did not stop within {} ms; not waiting for it",
          std::chrono::duration_cast<std::chrono::milliseconds>(control_->stop_deadline).count());
      thread_.detach();
    }
  }
  control_.reset();
}

AsioStreamHandle& AsioStreamHandle::operator=(AsioStreamHandle&& other) noexcept {
  if (this != &other) {
    stop();
    info_ = std::move(other.info_);
    stats_ = std::move(other.stats_);
    control_ = std::move(other.control_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

AsioStreamHandle::~AsioStreamHandle() {
  stop();
}

}  // namespace quorvel::engine
