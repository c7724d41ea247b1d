/*
 * Runs one WASAPI stream on a thread of its own. WasapiStream::start() hands the callback and
 * shared state to wasapi_stream_thread(), which opens the endpoint in the chosen mode, reports the
 * result and then loops in run_capture() or run_render(), woken by the device's event. The owner
 * and the thread share the statistics, a running flag and the hook gate; closing the gate ends the
 * loop and bars further callbacks. Both waits of the owner have deadlines, so a hanging driver
 * costs a detached thread, not a blocked caller.
 */
#include "quorvel/engine/wasapi.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "native/device_seam.hpp"
#include "native/endpoint_ops.hpp"
#include "native/seam_util.hpp"
#include "quorvel/base/log.hpp"
#include "quorvel/base/text.hpp"
#include "stream_meter.hpp"

namespace quorvel::engine {

using namespace native;

namespace {

constexpr const char* log_target = "quorvel_engine::wasapi";
// Every stream runs at this rate. Shared mode lets the system convert, low latency falls back to
// shared mode when the mix rate differs, and exclusive mode fails when the device takes no format
// at it.
constexpr std::uint32_t stream_rate = 48000;
// Upper bound for one wait on the device event, and so for how long a loop can sleep before it
// looks at the gate again when the device sends no events.
constexpr std::uint32_t wait_ms = 200;

using Report = std::expected<StreamInfo, EngineError>;

// Everything the stream thread owns from its first instruction.
struct StartRecord {
  StreamCallback callback;
  base::ReplySender<Report> reply;
  StreamConfig config;
  std::shared_ptr<StreamStats> stats;
  // Closed by the owner. The loops test it between waits and enter it around each callback.
  std::shared_ptr<HookGate> stop;
  // Set to true by start() and cleared by the thread, so the owner can see a stream that ended
  // through a device failure.
  std::shared_ptr<std::atomic<bool>> running;
  // Sent as the thread's last act; stop() waits for it because it can give up at a deadline.
  base::ReplySender<void> finished;
};

EngineError os_failure(DeviceSystem& system, HResult hr) {
  return os_engine_error(system, hr);
}

// Initialize / InitializeSharedAudioStream failures.
EngineError initialize_error(DeviceSystem& system, HResult hr) {
  // These two codes get errors of their own, so that a caller can tell a busy device and a refused
  // exclusive mode from other system failures.
  if (hr == audclnt_e_device_in_use) return EngineError::device_in_use();
  if (hr == audclnt_e_exclusive_mode_not_allowed) return EngineError::exclusive_not_allowed();
  return os_failure(system, hr);
}

std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since)
          .count());
}

// The initialised stream: the reported fields, the client and its event.
struct OpenClient {
  StreamInfo info;
  std::unique_ptr<AudioClient> client;
  std::unique_ptr<Event> event;

  OpenClient() = default;
  OpenClient(const OpenClient&) = delete;
  OpenClient& operator=(const OpenClient&) = delete;
  ~OpenClient() { release(); }
  // May run twice, once by hand and once from the destructor; the second finds null pointers. The
  // client is stopped before its event is closed, so the device does not signal a closed handle.
  void release() {
    if (client) (void)client->stop();
    if (event) (void)event->close();
    event.reset();
    client.reset();
  }
};

struct Negotiated {
  SampleFormat format = SampleFormat::F32;
  std::unique_ptr<AudioClient> client;
  // In exclusive mode this is also reported as the period, since each event hands over the whole
  // buffer.
  std::uint32_t buffer_frames = 0;
};

std::expected<std::unique_ptr<AudioClient>, EngineError> activate_client(DeviceSystem& system,
                                                                         Device& device) {
  std::unique_ptr<AudioClient> client;
  HResult hr = device.activate_audio_client(client);
  if (failed(hr)) return std::unexpected(os_failure(system, hr));
  // A call that succeeds but yields no object is a failure too, reported with code 0 because there
  // is no error code to pass on.
  if (!client) return std::unexpected(os_failure(system, 0));
  return client;
}

// Exclusive-mode initialisation. Takes the client; on an error it has been released.
std::expected<Negotiated, EngineError> negotiate_exclusive(DeviceSystem& system, Device& device,
                                                           std::unique_ptr<AudioClient> client,
                                                           std::uint32_t channels,
                                                           std::uint32_t mask,
                                                           PeriodPolicy policy) {
  // In order of preference: the first format the device accepts is taken, and the rest are not
  // asked.
  static constexpr SampleFormat candidates[] = {SampleFormat::F32, SampleFormat::I24In32,
                                                SampleFormat::I32, SampleFormat::I24,
                                                SampleFormat::I16};
  std::optional<SampleFormat> chosen;
  WaveFormat format;
  for (SampleFormat f : candidates) {
    WaveFormat w = wave_format(channels, f, mask);
    // Compared with s_ok and not merely tested for failure, because S_FALSE is also a success code
    // but does not mean that the format is accepted.
    if (client->is_format_supported(ShareMode::Exclusive, w, nullptr) == s_ok) {
      chosen = f;
      format = w;
      break;
    }
  }
  if (!chosen)
    return std::unexpected(EngineError::format(
        fmt::format("no exclusive {} Hz format for {} ch", stream_rate, channels)));
  std::int64_t default_period = 0;
  std::int64_t minimum_period = 0;
  HResult hr = client->get_device_period(default_period, minimum_period);
  if (failed(hr)) return std::unexpected(os_failure(system, hr));
  std::int64_t duration = exclusive_duration(policy, minimum_period);
  hr = client->initialize(ShareMode::Exclusive, streamflags_eventcallback, duration, duration,
                          format);
  // The device wants a buffer of a certain alignment. The failed client still tells the next
  // fitting size in frames, but it cannot be initialised again, so the duration is recomputed and
  // a fresh client tried once. For 448 frames the new duration is 93333 units of 100 ns.
  if (hr == audclnt_e_buffer_size_not_aligned) {
    std::uint32_t aligned = 0;
    HResult size_hr = client->get_buffer_size(aligned);
    if (failed(size_hr)) return std::unexpected(os_failure(system, size_hr));
    duration = aligned_duration(aligned);
    auto fresh = activate_client(system, device);
    if (!fresh) return std::unexpected(fresh.error());
    // The assignment releases the refused client before the second attempt.
    client = std::move(*fresh);
    hr = client->initialize(ShareMode::Exclusive, streamflags_eventcallback, duration, duration,
                            format);
  }
  if (failed(hr)) return std::unexpected(initialize_error(system, hr));
  std::uint32_t buffer = 0;
  hr = client->get_buffer_size(buffer);
  // From here on the buffer size is the device's own figure, which need not match the duration
  // asked for.
  if (failed(hr)) return std::unexpected(os_failure(system, hr));
  return Negotiated{*chosen, std::move(client), buffer};
}

// Shared mode: the client takes 32-bit float at the stream rate, converted by the system where
// the mix format differs.
std::expected<void, EngineError> initialize_shared(DeviceSystem& system, AudioClient& client,
                                                   const StreamConfig& config, const MixFormat& mix,
                                                   StreamInfo& info) {
  WaveFormat format = wave_format(mix.channels, SampleFormat::F32, mix.channel_mask);
  std::uint32_t flags = streamflags_eventcallback;
  if (config.loopback) flags |= streamflags_loopback;
  // Conversion is requested unless the mix is already float at the stream rate. The channel count
  // and mask come from the mix, so only the sample type and the rate can need converting.
  if (!(mix.format == FormatCode::of(SampleFormat::F32) && mix.rate == stream_rate))
    flags |= streamflags_autoconvertpcm | streamflags_src_default_quality;
  // Both durations are 0, which leaves the buffer size to the audio engine.
  HResult hr = client.initialize(ShareMode::Shared, flags, 0, 0, format);
  if (failed(hr)) return std::unexpected(initialize_error(system, hr));
  std::int64_t default_period = 0;
  std::int64_t minimum_period = 0;
  hr = client.get_device_period(default_period, minimum_period);
  if (failed(hr)) return std::unexpected(os_failure(system, hr));
  // The period comes in units of 100 ns: 100000 * 48000 / 10000000 = 480 frames. Multiplying
  // first, in 64 bits, avoids losing the fraction early.
  info.period_frames = static_cast<std::uint32_t>(default_period * stream_rate / 10000000);
  info.format = SampleFormat::F32;
  return {};
}

// Low-latency shared mode: the device's IAudioClient3 at the chosen engine period, in the mix
// format; `replacement` is its IAudioClient, which drives the stream from here on.
std::expected<void, EngineError> initialize_low_latency(DeviceSystem& system, Device& device,
                                                        const StreamConfig& config,
                                                        const MixFormat& mix, StreamInfo& info,
                                                        std::unique_ptr<AudioClient>& replacement) {
  std::unique_ptr<AudioClient3> client3;
  HResult hr = device.activate_audio_client3(client3);
  if (failed(hr)) return std::unexpected(os_failure(system, hr));
  if (!client3) return std::unexpected(os_failure(system, 0));
  // This path asks for no conversion, so the format is the mix format itself. open_stream() has
  // already made sure that it is known and at the stream rate.
  WaveFormat format = wave_format(mix.channels, mix.format.format(), mix.channel_mask);
  std::uint32_t def = 0, fundamental = 0, minimum = 0, maximum = 0;
  hr = client3->get_shared_mode_engine_period(format, def, fundamental, minimum, maximum);
  if (failed(hr)) return std::unexpected(os_failure(system, hr));
  // The limits come from the engine for this very format, so they must be queried before a period
  // is chosen.
  std::uint32_t period = low_latency_period(config.period, fundamental, minimum, maximum);
  hr = client3->initialize_shared_audio_stream(streamflags_eventcallback, period, format);
  if (failed(hr)) return std::unexpected(initialize_error(system, hr));
  // Starting, buffer queries and services go through the plain client interface, so both shared
  // variants and exclusive mode look alike to the loops.
  hr = client3->query_audio_client(replacement);
  if (failed(hr)) return std::unexpected(os_failure(system, hr));
  if (!replacement) return std::unexpected(os_failure(system, e_pointer));
  info.period_frames = period;
  info.format = mix.format.format();
  return {};
}

// The initialised client signals `event`; its buffer size and latency are reported.
std::expected<void, EngineError> attach_event_and_measure(DeviceSystem& system, AudioClient& used,
                                                          Event& event, StreamInfo& info) {
  // The handle has to be set between initialisation and start: WASAPI refuses to start an
  // event-driven stream without one.
  HResult hr = used.set_event_handle(event);
  if (failed(hr)) return std::unexpected(os_failure(system, hr));
  std::uint32_t buffer = 0;
  hr = used.get_buffer_size(buffer);
  if (failed(hr)) return std::unexpected(os_failure(system, hr));
  std::int64_t latency = 0;
  hr = used.get_stream_latency(latency);
  if (failed(hr)) return std::unexpected(os_failure(system, hr));
  info.buffer_frames = buffer;
  // 100000 units of 100 ns become 10.0 ms.
  info.latency_ms = static_cast<double>(latency) / 10000.0;
  return {};
}

// Start-up of the stream (A to D); on success the client is initialised and reported.
std::expected<void, EngineError> open_stream(DeviceSystem& system, const StreamConfig& config,
                                             OpenClient& open) {
  auto device = open_device(system, config.endpoint_id);
  if (!device) return std::unexpected(device.error());
  StreamInfo& info = open.info;
  info.label = endpoint_name(**device);
  info.direction = config.direction;
  info.rate = stream_rate;

  auto first = activate_client(system, **device);
  if (!first) return std::unexpected(first.error());
  std::unique_ptr<AudioClient> client = std::move(*first);
  // The mix format is read even for exclusive mode, which takes its channel count and mask from
  // it.
  auto mix = mix_format(*client);
  if (!mix) return std::unexpected(os_failure(system, mix.error()));
  const std::uint32_t channels = mix->channels;
  info.channels = channels;

  std::unique_ptr<Event> event;
  HResult hr = system.create_event(event);
  if (failed(hr) || !event) return std::unexpected(os_failure(system, failed(hr) ? hr : 0));

  // Loopback exists only in shared mode, so it overrides the configured mode.
  StreamMode mode = config.loopback ? StreamMode::Shared : config.mode;
  if (mode == StreamMode::LowLatency && (mix->rate != stream_rate || !mix->format.known())) {
    base::log::warn(log_target,
                    "{}: mix format is {} Hz; low-latency shared mode needs {} Hz, using standard "
                    "shared mode",
                    info.label, mix->rate, stream_rate);
    // The stream still opens, only with the usual latency. info.mode is set from this variable
    // later, so the caller sees the mode really used.
    mode = StreamMode::Shared;
  }

  std::unique_ptr<AudioClient> replacement;  // the IAudioClient of the low-latency client
  if (mode == StreamMode::Shared) {
    if (auto done = initialize_shared(system, *client, config, *mix, info); !done) return done;
  } else if (mode == StreamMode::LowLatency) {
    auto done = initialize_low_latency(system, **device, config, *mix, info, replacement);
    if (!done) return done;
  } else {
    auto negotiated = negotiate_exclusive(system, **device, std::move(client), channels,
                                          mix->channel_mask, config.period);
    if (!negotiated) return std::unexpected(negotiated.error());
    // The negotiation took the client and may have replaced it after an alignment refusal; the one
    // it returns is the initialised one.
    client = std::move(negotiated->client);
    info.format = negotiated->format;
    info.period_frames = negotiated->buffer_frames;
  }
  info.mode = mode;

  // The reference stays valid when the pointers are moved below, because moving a unique_ptr does
  // not move the object.
  AudioClient& used = replacement ? *replacement : *client;
  if (auto done = attach_event_and_measure(system, used, *event, info); !done) return done;
  if (replacement) client = std::move(replacement);  // the first client is released here
  // Handed over only after everything has succeeded. On an early return the locals release the
  // client and event, and the caller's OpenClient holds neither.
  open.client = std::move(client);
  open.event = std::move(event);
  return {};
}

// Leaves the hook gate however the hook call ends.
struct GateLeave {
  HookGate& gate;
  ~GateLeave() { gate.leave(); }
};

// Returns without a value when the gate is closed and with an error when a device call fails. Each
// event drains the waiting packets: fetch, convert to float, call back, meter, release.
std::expected<void, EngineError> run_capture(DeviceSystem& system, OpenClient& open,
                                             StartRecord& rec) {
  StreamStats& stats = *rec.stats;
  const std::size_t channels = open.info.channels;
  const SampleFormat format = open.info.format;
  std::unique_ptr<CaptureClient> capture;
  HResult hr = open.client->get_capture_service(capture);
  if (failed(hr) || !capture) return std::unexpected(os_failure(system, failed(hr) ? hr : 0));
  // Room for twice the device buffer, allocated before the start so that the loop itself needs no
  // allocation for samples.
  std::vector<float> scratch(2 * std::max<std::size_t>(open.info.buffer_frames, 1) * channels,
                             0.0f);
  hr = open.client->start();
  if (failed(hr)) return std::unexpected(os_failure(system, hr));
  std::uint64_t position = 0;
  const std::size_t width = bytes_per_sample(format);
  for (;;) {
    if (rec.stop->closed()) return {};
    // A timeout is not an error: the loop goes round and tests the gate again.
    if (!open.event->wait(wait_ms)) continue;
    // One event may stand for several packets, so they are read until the device reports none.
    for (;;) {
      std::uint32_t next = 0;
      hr = capture->get_next_packet_size(next);
      if (failed(hr)) return std::unexpected(os_failure(system, hr));
      if (next == 0) break;
      const std::uint8_t* data = nullptr;
      std::uint32_t frames = 0;
      std::uint32_t flags = 0;
      std::uint64_t device_position = 0;
      std::uint64_t qpc = 0;
      hr = capture->get_buffer(data, frames, flags, device_position, qpc);
      if (failed(hr)) return std::unexpected(os_failure(system, hr));
      const auto started = std::chrono::steady_clock::now();
      const std::size_t total = static_cast<std::size_t>(frames) * channels;
      // A packet larger than the scratch block is cut to it, and counted.
      const std::size_t samples = std::min(total, scratch.size());
      if (total > scratch.size()) stats.glitches.fetch_add(1, std::memory_order_relaxed);
      // The first packet is exempt, since a gap before the stream began is no loss.
      if ((flags & bufferflags_data_discontinuity) != 0 && position != 0)
        stats.glitches.fetch_add(1, std::memory_order_relaxed);
      // With the silent flag set the data must be ignored, whatever the pointer holds, so zeros
      // are written instead.
      if ((flags & bufferflags_silent) != 0 || data == nullptr) {
        std::fill_n(scratch.begin(), samples, 0.0f);
      } else {
        convert_from_device(format, std::span<const std::uint8_t>(data, samples * width),
                            std::span<float>(scratch.data(), samples));
      }
      BlockInfo block;
      // WASAPI gives the capture time in units of 100 ns, hence the factor to nanoseconds. Zero
      // leaves the field unset.
      if (qpc != 0) block.capture_time = qpc * 100;
      block.channels = channels;
      block.position = position;
      block.now = qpc_nanos();
      block.queued = 0;
      // The device call may have returned after the owner dropped the stream and stopped
      // waiting for this thread: then the callback must not run.
      if (!rec.stop->enter()) {
        (void)capture->release_buffer(frames);
        return {};
      }
      {
        // Leaves the gate even if the callback throws; the exception then travels on to the
        // handler in wasapi_stream_thread().
        const GateLeave left{*rec.stop};
        rec.callback.on_capture(scratch.data(), samples, block);
      }
      meter(stats, scratch.data(), samples, channels);
      hr = capture->release_buffer(frames);
      if (failed(hr)) return std::unexpected(os_failure(system, hr));
      // Counts the frames the device delivered, even when the samples were cut to the scratch
      // block, so the position keeps step with the device.
      position += frames;
      count_block(stats, frames, elapsed_ns(started));
    }
  }
}

// Same ending rules as run_capture(). Each round asks how much room there is, gets the device
// buffer, has the callback fill the float scratch block, and converts that into the device's
// format.
std::expected<void, EngineError> run_render(DeviceSystem& system, OpenClient& open,
                                            StartRecord& rec) {
  StreamStats& stats = *rec.stats;
  const std::size_t channels = open.info.channels;
  const SampleFormat format = open.info.format;
  const std::uint32_t buffer = open.info.buffer_frames;
  const bool exclusive = open.info.mode == StreamMode::Exclusive;
  std::unique_ptr<RenderClient> render;
  HResult hr = open.client->get_render_service(render);
  if (failed(hr) || !render) return std::unexpected(os_failure(system, failed(hr) ? hr : 0));
  std::vector<float> scratch(static_cast<std::size_t>(buffer) * channels, 0.0f);
  std::uint8_t* data = nullptr;
  // The whole buffer is filled with silence before the start, so the device has something to play
  // until the first callback has run.
  hr = render->get_buffer(buffer, data);
  if (failed(hr)) return std::unexpected(os_failure(system, hr));
  hr = render->release_buffer(buffer, bufferflags_silent);
  if (failed(hr)) return std::unexpected(os_failure(system, hr));
  hr = open.client->start();
  if (failed(hr)) return std::unexpected(os_failure(system, hr));
  std::uint64_t position = 0;
  const std::size_t width = bytes_per_sample(format);
  for (;;) {
    if (rec.stop->closed()) return {};
    if (!open.event->wait(wait_ms)) continue;
    std::uint32_t frames = buffer;
    std::uint32_t queued = buffer;
    // Exclusive mode hands over the full buffer at each event. Shared mode only has the part
    // already played: a buffer of 1056 with 480 still queued leaves 576 frames.
    if (!exclusive) {
      std::uint32_t padding = 0;
      hr = open.client->get_current_padding(padding);
      if (failed(hr)) return std::unexpected(os_failure(system, hr));
      queued = padding;
      // Nothing left in the queue means that the device has run dry.
      if (padding == 0) stats.glitches.fetch_add(1, std::memory_order_relaxed);
      // The comparison guards the unsigned subtraction, which would wrap to a huge frame count.
      frames = padding < buffer ? buffer - padding : 0;
    }
    if (frames == 0) continue;
    // Taken before the buffer is fetched, so that it belongs to the same moment as the queued
    // count.
    const std::uint64_t now = qpc_nanos();
    const auto started = std::chrono::steady_clock::now();
    hr = render->get_buffer(frames, data);
    if (failed(hr)) return std::unexpected(os_failure(system, hr));
    const std::size_t samples = static_cast<std::size_t>(frames) * channels;
    BlockInfo block;
    block.channels = channels;
    block.position = position;
    block.now = now;
    block.queued = queued;
    if (!rec.stop->enter()) {  // dropped while the device call ran: see run_capture
      (void)render->release_buffer(frames, bufferflags_silent);
      return {};
    }
    {
      const GateLeave left{*rec.stop};
      // The scratch block still holds the previous samples at this point; nothing here clears it
      // between blocks.
      rec.callback.on_render(scratch.data(), samples, block);
    }
    meter(stats, scratch.data(), samples, channels);
    // Even without a data pointer the frames are released below, so the position and the device's
    // count stay in step.
    if (data != nullptr)
      convert_to_device(format, std::span<const float>(scratch.data(), samples),
                        std::span<std::uint8_t>(data, samples * width));
    hr = render->release_buffer(frames, 0);
    if (failed(hr)) return std::unexpected(os_failure(system, hr));
    position += frames;
    count_block(stats, frames, elapsed_ns(started));
  }
}

// The nested scopes fix the order of the ending: first the callback, then the client and event,
// then the COM apartment, and last the finished signal. An owner that receives the signal knows
// that the rest is gone.
void wasapi_stream_thread(StartRecord rec) {
  DeviceSystem& system = device_system();
  {
    ComApartment apartment(system);
    {
      OpenClient open;
      if (auto opened = open_stream(system, rec.config, open); !opened) {
        // The device is let go before the failure is reported, so it is not still held by this
        // attempt when start() returns.
        open.release();
        // A failed send (the starter gave up) changes nothing.
        (void)rec.reply.send(Report(std::unexpected(opened.error())));
        { StreamCallback dropped = std::move(rec.callback); }
        rec.running->store(false, std::memory_order_release);
      } else {
        // The starter may be gone (it gave up waiting); the stream then stops at once.
        (void)rec.reply.send(Report(open.info));
        std::optional<MmcssGuard> mmcss;
        // Registers this thread with the Windows multimedia scheduler. Failure only costs
        // priority, so the stream goes on with a warning.
        mmcss.emplace(system, system.av_set_mm_thread_characteristics_pro_audio());
        if (!mmcss->registered())
          base::log::warn(log_target,
                          "MMCSS registration failed; audio thread runs at normal priority");
        // The stream's one boundary: a callback (or device work) that throws ends the stream as
        // a device failure would, so that its owner sees it stopped and no thread is lost.
        std::expected<void, EngineError> result;
        std::optional<std::string> fault;
        try {
          // Loopback records what an output plays, so it uses the capture loop even when the
          // direction is render.
          result = rec.config.direction == Direction::Capture || rec.config.loopback
                       ? run_capture(system, open, rec)
                       : run_render(system, open, rec);
        } catch (const std::exception& e) {
          fault = e.what();
        } catch (...) {
          fault = "unknown error";
        }
        // The scratch block and the capture or render client went with the loop.
        { StreamCallback dropped = std::move(rec.callback); }
        // The registration belongs to the calling thread, so it has to be undone here.
        mmcss.reset();
        open.release();
        if (fault) {
          base::log::error(log_target, "audio stream {} stopped: its callback failed: {}",
                           direction_name(rec.config.direction), *fault);
        } else if (!result) {
          base::log::error(log_target, "audio stream {} stopped: {}",
                           direction_name(rec.config.direction), result.error().text());
        }
        // Cleared only after the release, so an owner that sees false finds the device no longer
        // held by this stream.
        rec.running->store(false, std::memory_order_release);
      }
    }
  }
  (void)rec.finished.send();
}

}  // namespace

const char* stream_mode_name(StreamMode mode) {
  switch (mode) {
    case StreamMode::Shared:
      return "Shared";
    case StreamMode::LowLatency:
      return "LowLatency";
    case StreamMode::Exclusive:
      return "Exclusive";
  }
  return "?";
}

// Reading resets: each value is the peak since the previous call, so two readers would take peaks
// from each other. At most 8 channels are metered, and a larger n is cut to that.
std::vector<float> take_peaks(StreamStats& stats, std::size_t n) {
  std::vector<float> out;
  for (std::size_t k = 0; k < std::min<std::size_t>(n, 8); ++k)
    out.push_back(stats.peaks[k].exchange(0.0f));
  return out;
}

// Blocks until the thread has reported or the deadline has passed. Only on success does the
// returned stream own a thread; on every other path the thread is detached or was not created.
std::expected<WasapiStream, EngineError> WasapiStream::start(const StreamConfig& config,
                                                             StreamCallback callback,
                                                             StreamWaits waits) {
  const base::Clock& clock = waits.clock != nullptr ? *waits.clock : base::real_clock();
  WasapiStream stream;
  stream.stats_ = std::make_shared<StreamStats>();
  stream.stop_flag_ = std::make_shared<HookGate>();
  stream.running_ = std::make_shared<std::atomic<bool>>(true);
  stream.waits_ = waits;
  auto [reply, report] = base::make_reply<Report>();
  auto [finished, finished_receiver] = base::make_reply<void>();
  StartRecord rec{std::move(callback), std::move(reply),   config, stream.stats_, stream.stop_flag_,
                  stream.running_,     std::move(finished)};
  std::string name =
      base::to_lowercase(fmt::format("quorvel-audio-{}", direction_name(config.direction)));
  auto thread = base::spawn_thread(
      std::move(name), [rec = std::move(rec)]() mutable { wasapi_stream_thread(std::move(rec)); });
  // The callback has already moved into the record here, so a caller that wants to try again needs
  // a new one.
  if (!thread) return std::unexpected(EngineError::thread_gone());
  auto answer = report.wait_for(waits.report_deadline, clock);
  if (!answer) {
    // No report: the thread ended without one, or it hangs in a driver call. Either way it is
    // told to stop and left to end by itself.
    stream.stop_flag_->close();
    thread->detach();
    if (answer.error() == base::ReplyError::Timeout)
      base::log::error(
          log_target, "audio stream {} did not report within {} ms",
          direction_name(config.direction),
          std::chrono::duration_cast<std::chrono::milliseconds>(waits.report_deadline).count());
    return std::unexpected(EngineError::thread_gone());
  }
  if (!*answer) {
    // A thread that reported a failure has only its own clean-up left, so nobody needs to wait for
    // it.
    thread->detach();
    return std::unexpected(answer->error());
  }
  stream.info_ = std::move(**answer);
  stream.thread_ = std::move(*thread);
  stream.finished_ = std::move(finished_receiver);
  return stream;
}

WasapiStream& WasapiStream::operator=(WasapiStream&& other) noexcept {
  if (this != &other) {
    // The current stream has to end first: its gate, thread and finished signal are all
    // overwritten below.
    stop();
    info_ = std::move(other.info_);
    stats_ = std::move(other.stats_);
    running_ = std::move(other.running_);
    stop_flag_ = std::move(other.stop_flag_);
    thread_ = std::move(other.thread_);
    finished_ = std::move(other.finished_);
    waits_ = other.waits_;
  }
  return *this;
}

WasapiStream::~WasapiStream() {
  // May block for up to the stop deadline.
  stop();
}

void WasapiStream::stop() {
  // After this no callback of the stream runs, whether or not the thread ends in time.
  if (stop_flag_) stop_flag_->close();
  // Makes repeated calls harmless: after a join or detach, or in a stream that did not start,
  // there is nothing to wait for.
  if (!thread_.joinable()) return;
  const base::Clock& clock = waits_.clock != nullptr ? *waits_.clock : base::real_clock();
  auto ended = finished_.wait_for(waits_.stop_deadline, clock);
  // Other errors mean that the signal was dropped unsent, so the thread is ending and the join
  // below can go ahead.
  if (!ended && ended.error() == base::ReplyError::Timeout) {
    // A driver call that never returns must not hold the owner: the thread ends on its own.
    base::log::error(
        log_target, "audio stream {} did not stop within {} ms; not waiting for it",
        direction_name(info_.direction),
        std::chrono::duration_cast<std::chrono::milliseconds>(waits_.stop_deadline).count());
    thread_.detach();
    return;
  }
  (void)thread_.join();  // an abnormal end of the thread is ignored
}

std::uint64_t qpc_nanos() {
  DeviceSystem& system = device_system();
  // Read once and kept, as the counter's frequency does not change while the system runs. Values
  // below 2 become 1, which also rules out a division by zero.
  static const std::uint64_t frequency = [&] {
    std::uint64_t f = system.query_performance_frequency();
    return f < 2 ? std::uint64_t{1} : f;
  }();
  // The product needs 128 bits: at 10 MHz a 64-bit one would overflow after about 31 minutes of
  // counting. A counter of 123 gives 12300 ns.
  uint128 counter = system.query_performance_counter();
  return static_cast<std::uint64_t>(counter * 1000000000u / frequency);
}

CpuTime process_cpu_time() {
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
  if (!device_system().process_times(kernel, user)) return {};
  // Both times are in units of 100 ns. A kernel time of 15000000 and a user time of 10000000 make
  // 2500000000 ns, split into 2 s and 500000000 ns.
  uint128 ns = (static_cast<uint128>(kernel) + user) * 100u;
  return CpuTime{static_cast<std::uint64_t>(ns / 1000000000u),
                 static_cast<std::uint32_t>(ns % 1000000000u)};
}

std::uint32_t low_latency_period(PeriodPolicy policy, std::uint32_t fundamental,
                                 std::uint32_t minimum, std::uint32_t maximum) {
  // Without a requested size the shortest period the engine offers is used.
  if (policy.kind != PeriodPolicy::Kind::Requested) return minimum;
  // A fundamental of 0 would divide by zero below.
  const std::uint32_t f = std::max<std::uint32_t>(fundamental, 1);
  // A device whose minimum lies above its maximum gets its minimum.
  std::uint32_t p = std::max(std::min(policy.frames, maximum), minimum);
  // Rounds down to a multiple of the fundamental: a request of 200 with a fundamental of 48 gives
  // 4 * 48 = 192.
  p = p / f * f;
  return std::max(p, f);
}

// Works in units of 100 ns and does not go below the device's minimum: 128 frames are 26666 units,
// so a minimum of 30000 wins, while 480 frames give 100000.
std::int64_t exclusive_duration(PeriodPolicy policy, std::int64_t minimum_period) {
  if (policy.kind != PeriodPolicy::Kind::Requested) return minimum_period;
  std::int64_t d = static_cast<std::int64_t>(policy.frames) * 10000000 / stream_rate;
  return std::max(d, minimum_period);
}

std::int64_t aligned_duration(std::uint32_t frames) {
  // The added half rounds to the nearest unit: 512 frames are 106666.67 units and become 106667,
  // where plain truncation would fall short of the aligned size.
  double d = static_cast<double>(frames) * 10000000.0 / static_cast<double>(stream_rate) + 0.5;
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(d);
}

}  // namespace quorvel::engine
