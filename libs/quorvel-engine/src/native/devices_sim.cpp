// The simulated device set behind the device seam on Linux (see sim_devices.hpp).
//
// One process-wide world holds the endpoints, the clients opened on them, the faults and the
// device clock; every seam object locks the world's mutex for the length of its call. A device
// period that passes on the clock moves one period of audio: capture clients receive a packet
// generated from their endpoint's signal, render clients hand one period of their queue to the
// endpoint's sink; then the client's event is signalled, as the audio engine does on Windows.
#include <sndfile.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <span>
#include <thread>

#include "native/device_seam.hpp"
#include "native/seam_util.hpp"
#include "quorvel/base/files.hpp"
#include "quorvel/base/log.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/base/thread.hpp"
#include "quorvel/engine/asio_sim.hpp"
#include "quorvel/engine/ring.hpp"
#include "quorvel/engine/sim_devices.hpp"

namespace quorvel::engine::sim {
namespace {

using namespace quorvel::engine::native;

constexpr HResult audclnt_s_buffer_empty = hr(0x08890001);
constexpr HResult audclnt_e_wrong_endpoint_type = hr(0x88890003);
constexpr HResult audclnt_e_eventhandle_not_expected = hr(0x88890011);
constexpr HResult audclnt_e_invalid_device_period = hr(0x88890020);

// Keep at most this many samples per sink (30 s of 8 channels); older ones are dropped.
constexpr std::size_t sink_cap = 48000u * 8u * 30u;
// A loopback capture can read this many frames of what its endpoint played (one second).
constexpr std::size_t loop_feed_frames = 48000;

// How long a render period of the hand-stepped clock waits for the capture threads (a hung one
// only slows the clock down).
constexpr std::chrono::seconds capture_service_deadline{5};

// Both halves of one sample ring, used by whoever holds the world's lock.
struct SampleRing {
  RingProducer in;
  RingConsumer out;
  explicit SampleRing(std::pair<RingProducer, RingConsumer> halves)
      : in(std::move(halves.first)), out(std::move(halves.second)) {}
};

// What reached a render endpoint: a ring of `sink_cap` samples, made on the first write and kept
// from then on, so that playing allocates nothing and dropping old samples moves nothing. Its
// pages are touched only as it fills.
struct Sink {
  std::unique_ptr<float[]> slots;
  std::size_t head = 0;  // slot of the oldest sample
  std::size_t size = 0;
  // Calls f(first slot, count, first sample) for each of the (at most two) runs of slots that
  // hold samples i .. end - 1.
  template <class F>
  void runs(std::size_t i, std::size_t end, F f) {
    while (i < end) {
      const std::size_t slot = (head + i) % sink_cap;
      const std::size_t n = std::min(end - i, sink_cap - slot);
      f(&slots[slot], n, i);
      i += n;
    }
  }
};

struct EndpointState {
  SimEndpoint config;
  bool removed = false;
  std::vector<float> file;  // decoded File signal, interleaved
  std::uint32_t file_channels = 0;
  std::int64_t signal_origin_frame = 0;
  // Render sink.
  std::uint32_t sink_channels = 0;
  Sink sink;
  std::int64_t sink_origin = -1;  // absolute device frame of the sink's oldest sample
  // What the endpoint played, for loopback capture: the last `loop_feed_frames` frames (of the
  // channel count of the client that played last).
  std::optional<SampleRing> loop_feed;
  int exclusive_clients = 0;
  int shared_clients = 0;
};

struct EventState {
  bool signalled = false;
  bool closed = false;
  int waiters = 0;
  bool waited_on = false;  // a thread has waited on it: someone services the client
  std::condition_variable cv;
};

struct Packet {
  std::vector<std::uint8_t> data;
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  std::uint64_t qpc = 0;
  std::uint64_t device_position = 0;
};

// The capture packets waiting to be read, oldest first, in a ring of packets that are used again,
// so that a period allocates nothing and reading a packet frees nothing. It is made for as many
// packets as the buffer holds and grows only past that.
class PacketQueue {
 public:
  void make(std::size_t packets, std::size_t bytes) {
    slots_.resize(packets);
    for (Packet& p : slots_) p.data.reserve(bytes);
  }
  bool empty() const { return count_ == 0; }
  Packet& front() { return slots_[head_]; }
  // The slot after the newest packet, to be filled and then added with push_back().
  Packet& back_slot() {
    if (count_ == slots_.size()) {
      std::rotate(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(head_),
                  slots_.end());
      head_ = 0;
      slots_.emplace_back();
    }
    return slots_[(head_ + count_) % slots_.size()];
  }
  void push_back() { ++count_; }
  void pop_front() {
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }

 private:
  std::vector<Packet> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

struct ClientState {
  std::shared_ptr<EndpointState> ep;
  std::size_t record = 0;  // index into World::records
  bool forgotten = false;  // made before the last reset(), which dropped its record
  int refs = 0;            // seam objects alive on this client
  bool released = false;
  bool initialized = false;
  bool init_failed = false;
  std::uint32_t aligned_frames = 0;  // after a failed unaligned exclusive Initialize
  bool exclusive = false;
  bool loopback = false;
  std::uint32_t flags = 0;
  WaveFormat format{};
  SampleFormat sample_format = SampleFormat::F32;
  std::uint32_t channels = 0;
  std::uint32_t rate = 48000;
  std::uint32_t buffer_frames = 0;
  std::uint32_t period_frames = 0;
  std::int64_t latency = 0;
  std::shared_ptr<EventState> event;
  bool started = false;
  std::int64_t start_ns = 0;
  std::int64_t tick_frame = 0;  // frames since start at the next tick
  // Capture.
  PacketQueue packets;
  std::uint32_t queued_frames = 0;
  bool discontinuity = true;
  bool packet_out = false;
  Packet oversize;
  bool oversize_out = false;
  std::uint64_t device_position = 0;
  // Render: the queue holds `padding` frames.
  std::optional<SampleRing> queue;
  std::uint32_t padding = 0;
  std::vector<std::uint8_t> staging;
  std::uint32_t staged = 0;
  bool buffer_out = false;
  std::vector<float> unstaged;  // a released buffer as floats, on its way into the queue

  bool capture() const { return loopback || ep->config.direction == Direction::Capture; }
  // Storage for a whole buffer, made when the client is initialised so that the stream's calls
  // and its periods allocate nothing.
  void make_buffers() {
    if (capture()) {
      packets.make(
          std::max<std::uint32_t>(buffer_frames / period_frames, 1),
          static_cast<std::size_t>(period_frames) * channels * bytes_per_sample(sample_format));
      return;
    }
    const std::size_t samples = static_cast<std::size_t>(buffer_frames) * channels;
    queue.emplace(Ring::create(samples));
    staging.reserve(static_cast<std::size_t>(buffer_frames) * format.block_align);
    unstaged.reserve(samples);
  }
  std::int64_t next_tick_ns() const {
    return start_ns + static_cast<std::int64_t>(
                          (static_cast<int128>(tick_frame) * 1000000000 + rate - 1) / rate);
  }
};

struct FaultSlot {
  Fault fault;
  std::uint32_t skipped = 0;
  std::uint32_t used = 0;
};

struct Action {
  HResult hr = s_ok;
  bool null_object = false;
  std::uint32_t packet_frames = 0;
};

std::expected<void, std::string> load_file_signal(EndpointState& ep);
void install_asio_inputs(const std::vector<AsioInputSignal>& inputs);

// Sample `i` (frames since the signal began) of a File signal's `channel`, from the file's
// interleaved samples: its channel `channel` mod its count, times the signal's gain.
float file_signal_sample(const Signal& s, const std::vector<float>& file,
                         std::uint32_t file_channels, std::int64_t i, std::uint32_t channel) {
  if (file_channels == 0 || file.empty()) return 0.0f;
  const auto frames = static_cast<std::int64_t>(file.size() / file_channels);
  if (i < 0) return 0.0f;
  if (i >= frames) {
    if (!s.loop) return 0.0f;
    i %= frames;
  }
  return static_cast<float>(
      s.amplitude * file[static_cast<std::size_t>(i) * file_channels + channel % file_channels]);
}

thread_local std::optional<std::string> error_description;
thread_local int com_depth = 0;

// Orders call counts by call and endpoint, and finds one by an endpoint id that is not a string of
// its own: counting a call must not allocate on the stream threads.
struct CountOrder {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    if (a.first != b.first) return a.first < b.first;
    return std::string_view(a.second) < std::string_view(b.second);
  }
};

struct World {
  std::mutex m;
  std::condition_variable cv;  // hangs, idle waits, the real-time clock
  std::vector<std::shared_ptr<EndpointState>> endpoints;
  std::vector<FaultSlot> faults;
  std::map<std::pair<SimCall, std::string>, std::uint64_t, CountOrder> counts;
  std::uint64_t hang_generation = 0;
  std::vector<std::weak_ptr<ClientState>> clients;
  // The started clients, in the order they were made (the order of `clients`): the clock looks
  // at these alone.
  std::vector<std::shared_ptr<ClientState>> running;
  std::vector<ClientRecord> records;
  std::vector<float> scratch;  // one period's samples, kept from period to period
  std::int64_t now_ns = 0;
  bool manual = false;
  double speed = 1.0;
  bool rt_thread = false;
  std::chrono::steady_clock::time_point rt_last{};
  std::condition_variable clock_cv;  // wakes the real-time clock's thread
  std::uint64_t clock_wakeups = 0;

  World() {
    const char* path = std::getenv(device_set_variable);
    DeviceSet set = starting_device_set(path != nullptr ? path : "");
    for (auto& e : set.endpoints) add(std::move(e));
    for (auto& ep : endpoints)
      if (ep->config.signal.kind == Signal::Kind::File) (void)load_file_signal(*ep);
    if (set.asio_inputs) install_asio_inputs(*set.asio_inputs);
  }

  void add(SimEndpoint endpoint) {
    auto ep = std::make_shared<EndpointState>();
    ep->config = std::move(endpoint);
    endpoints.push_back(std::move(ep));
  }

  std::shared_ptr<EndpointState> find(std::string_view id) {
    for (auto& ep : endpoints)
      if (!ep->removed && ep->config.id == id) return ep;
    return nullptr;
  }

  // Counts the call and applies the first fault that matches it. May block (hanging fault).
  Action check(std::unique_lock<std::mutex>& lock, SimCall call, const std::string& id) {
    auto count = counts.find(std::pair<SimCall, std::string_view>(call, id));
    if (count == counts.end()) count = counts.emplace(std::pair(call, id), 0).first;
    ++count->second;
    for (auto& slot : faults) {
      const Fault& f = slot.fault;
      if (f.call != call || (!f.endpoint_id.empty() && f.endpoint_id != id)) continue;
      if (slot.skipped < f.skip) {
        ++slot.skipped;
        continue;
      }
      if (slot.used >= f.times) continue;
      ++slot.used;
      Fault copy = f;
      if (copy.hang) {
        std::uint64_t gen = hang_generation;
        cv.wait(lock, [&] { return hang_generation != gen; });
      }
      if (!copy.error_description.empty()) error_description = copy.error_description;
      Action a;
      a.null_object = copy.null_object;
      a.packet_frames = copy.packet_frames;
      a.hr = copy.null_object || copy.packet_frames != 0 ? s_ok : copy.hresult;
      return a;
    }
    return {};
  }

  // Fires every period up to `target` in time order; of periods that fall on the same instant,
  // capture ones first. With `lock` (the clock stepped by hand) a render period also waits until
  // every serviced capture client has handed on the packets of the periods before it, so that the
  // render thread always meets the capture of that instant already delivered: without that, which
  // of two threads woken together runs first would decide a whole period of the voice path's lag.
  void advance_locked(std::int64_t target, std::unique_lock<std::mutex>* lock = nullptr) {
    for (;;) {
      std::shared_ptr<ClientState> next;
      std::int64_t when = 0;
      for (const auto& c : running) {
        if (c->released || !c->started || c->ep->removed) continue;
        std::int64_t t = c->next_tick_ns();
        if (t <= target && (!next || t < when || (t == when && c->capture() && !next->capture()))) {
          next = c;
          when = t;
        }
      }
      if (!next) break;
      if (lock != nullptr && !next->capture() && !captures_served()) {
        // The world may change while it waits: once served, choose again.
        if (cv.wait_for(*lock, capture_service_deadline, [&] { return captures_served(); }))
          continue;
        if (next->released || !next->started || next->ep->removed) continue;
      }
      now_ns = std::max(now_ns, when);
      tick(*next);
      next->tick_frame += next->period_frames;
    }
    now_ns = std::max(now_ns, target);
  }

  // Every started capture client that a thread services has taken all of its packets.
  bool captures_served() {
    for (const auto& c : running) {
      if (c->released || !c->started || c->ep->removed || !c->capture()) continue;
      if (c->event && c->event->waited_on && !c->event->closed && !c->packets.empty()) return false;
    }
    return true;
  }

  // Adds a client that has just started to `running`, in its place.
  void run(const std::shared_ptr<ClientState>& c) {
    auto at = std::upper_bound(running.begin(), running.end(), c->record,
                               [](std::size_t r, const auto& other) { return r < other->record; });
    running.insert(at, c);
  }
  void stop_running(const std::shared_ptr<ClientState>& c) { std::erase(running, c); }

  std::int64_t absolute_frame(std::uint32_t rate) const {
    return static_cast<std::int64_t>(static_cast<int128>(now_ns) * rate / 1000000000);
  }

  // One sample of a File signal.
  float file_sample(EndpointState& ep, std::int64_t frame, std::uint32_t channel) {
    return file_signal_sample(ep.config.signal, ep.file, ep.file_channels,
                              frame - ep.signal_origin_frame, channel);
  }

  // A Sine signal's frames from `first` on, the same on every channel:
  // amplitude x sin(2 pi f frame / rate). The first frame is computed as it stands, the others by
  // turning its (sin, cos) pair on by one frame's angle, which over a period stays many orders
  // below a float's rounding and costs a few multiplications a frame instead of a sine a sample.
  static void fill_sine(const Signal& s, std::int64_t first, std::uint32_t rate,
                        std::uint32_t channels, std::span<float> out) {
    const double angle = 2.0 * std::numbers::pi * s.frequency * static_cast<double>(first) /
                         static_cast<double>(rate);
    const double step = 2.0 * std::numbers::pi * s.frequency / static_cast<double>(rate);
    const double step_sin = std::sin(step);
    const double step_cos = std::cos(step);
    double sine = std::sin(angle);
    double cosine = std::cos(angle);
    for (std::size_t i = 0; i + channels <= out.size(); i += channels) {
      const float v = static_cast<float>(s.amplitude * sine);
      for (std::uint32_t k = 0; k < channels; ++k) out[i + k] = v;
      const double next_sine = sine * step_cos + cosine * step_sin;
      cosine = cosine * step_cos - sine * step_sin;
      sine = next_sine;
    }
  }

  void signal(ClientState& c) {
    if (c.event && !c.event->closed) {
      c.event->signalled = true;
      c.event->cv.notify_all();
    }
  }

  void tick(ClientState& c) {
    EndpointState& ep = *c.ep;
    const std::uint32_t frames = c.period_frames;
    const std::uint32_t ch = c.channels;
    if (c.capture()) {
      if (c.queued_frames + frames > c.buffer_frames) {
        c.discontinuity = true;  // overflow: this period is lost
        signal(c);
        return;
      }
      std::vector<float>& samples = scratch;
      samples.assign(static_cast<std::size_t>(frames) * ch, 0.0f);
      Packet& p = c.packets.back_slot();
      p.frames = frames;
      p.flags = 0;
      if (c.loopback) {
        std::size_t n = ep.loop_feed ? ep.loop_feed->out.pop(samples.data(), samples.size()) : 0;
        if (n == 0) p.flags |= bufferflags_silent;
      } else if (ep.config.signal.kind == Signal::Kind::Silence) {
        // Windows leaves stale data in a buffer it flags silent.
        std::fill(samples.begin(), samples.end(), 0.77f);
        p.flags |= bufferflags_silent;
      } else if (ep.config.signal.kind == Signal::Kind::Sine) {
        fill_sine(ep.config.signal, absolute_frame(c.rate) - frames, c.rate, ch, samples);
      } else {
        std::int64_t first = absolute_frame(c.rate) - frames;
        for (std::uint32_t f = 0; f < frames; ++f)
          for (std::uint32_t k = 0; k < ch; ++k)
            samples[static_cast<std::size_t>(f) * ch + k] = file_sample(ep, first + f, k);
      }
      if (c.discontinuity) p.flags |= bufferflags_data_discontinuity;
      c.discontinuity = false;
      p.data.resize(samples.size() * bytes_per_sample(c.sample_format));
      convert_to_device(c.sample_format, samples, p.data);
      p.qpc = static_cast<std::uint64_t>(now_ns / 100);
      p.device_position = c.device_position;
      c.device_position += frames;
      c.queued_frames += frames;
      c.packets.push_back();
    } else {
      std::uint32_t take =
          c.exclusive ? std::min(c.padding, c.buffer_frames) : std::min(frames, c.padding);
      std::uint32_t played = c.exclusive ? c.buffer_frames : frames;
      std::vector<float>& out = scratch;
      out.assign(static_cast<std::size_t>(played) * ch, 0.0f);
      c.queue->out.pop(out.data(), static_cast<std::size_t>(take) * ch);
      c.padding -= take;
      write_sink(ep, c, out, played);
    }
    signal(c);
  }

  // Mixes a period that a client played into its endpoint's sink, placed by device time, and
  // feeds it to the endpoint's loopback capture.
  void write_sink(EndpointState& ep, ClientState& c, std::span<const float> out,
                  std::uint32_t frames) {
    if (ep.sink_channels == 0) ep.sink_channels = c.channels;
    const std::uint32_t sch = ep.sink_channels;
    std::int64_t start = absolute_frame(c.rate) - frames;
    if (ep.sink_origin < 0) ep.sink_origin = start;
    std::int64_t pos = start - ep.sink_origin;
    if (pos < 0) return;
    Sink& sink = ep.sink;
    if (!sink.slots) sink.slots = std::make_unique_for_overwrite<float[]>(sink_cap);
    // The sink as it would be with these frames: `need` samples, of which the oldest `drop` go
    // when that passes the cap (down to half of it, whole frames).
    const std::size_t first = static_cast<std::size_t>(pos) * sch;
    const std::size_t need = std::max(sink.size, first + static_cast<std::size_t>(frames) * sch);
    const std::size_t drop = need > sink_cap ? (need - sink_cap / 2) / sch * sch : 0;
    const std::size_t gone = std::min(drop, sink.size);
    sink.head = (sink.head + gone) % sink_cap;
    sink.size -= gone;
    // Sample i of the sink as it would be is sample i - drop of the ring from here on.
    sink.runs(sink.size, need - drop,
              [](float* s, std::size_t n, std::size_t) { std::fill_n(s, n, 0.0f); });
    sink.size = need - drop;
    // The samples of the ring that this write adds to: its frames, `sch` samples apart.
    const std::size_t from = std::max(first, drop) - drop;
    const std::size_t end = first + static_cast<std::size_t>(frames) * sch - drop;
    sink.runs(from, end, [&](float* s, std::size_t n, std::size_t i) {
      const std::size_t w = i + drop - first;  // the write's sample in s[0]
      if (sch == c.channels) {
        for (std::size_t j = 0; j < n; ++j) s[j] += out[w + j];
        return;
      }
      for (std::size_t j = 0; j < n; ++j) {
        const std::size_t f = (w + j) / sch;
        const std::size_t k = (w + j) % sch;
        s[j] += k < c.channels ? out[f * c.channels + k] : 0.0f;
      }
    });
    ep.sink_origin += static_cast<std::int64_t>(drop / sch);
    feed_loop(ep, out, loop_feed_frames * c.channels);
  }

  // Keeps the last `limit` samples of what the endpoint played.
  static void feed_loop(EndpointState& ep, std::span<const float> played, std::size_t limit) {
    if (!ep.loop_feed || ep.loop_feed->out.capacity() < limit) {
      // First use, or a client with more channels than before: what is kept moves to a larger
      // ring.
      std::vector<float> kept;
      if (ep.loop_feed) {
        kept.resize(ep.loop_feed->out.fill());
        ep.loop_feed->out.pop(kept.data(), kept.size());
      }
      ep.loop_feed.emplace(Ring::create(limit));
      ep.loop_feed->in.push(kept);
    }
    SampleRing& feed = *ep.loop_feed;
    if (played.size() > limit) played = played.last(limit);
    const std::uint64_t fill = feed.out.fill();
    if (fill + played.size() > limit) feed.out.skip(fill + played.size() - limit);
    feed.in.push(played);
  }

  bool idle() {
    for (auto& w : clients) {
      auto c = w.lock();
      if (!c || c->released || c->ep->removed || !c->initialized || !c->event) continue;
      if (!c->started) return false;
      if (c->event->signalled || c->event->waiters == 0) return false;
      if (c->capture() && !c->packets.empty()) return false;
    }
    return true;
  }

  // The real-time clock: its own thread, which sleeps until the next period of a started client
  // is due (or until a client starts or the clock changes) and then moves the clock to the time
  // that has passed. Reads of the clock catch it up first, so that it is never a period behind.
  void ensure_rt_thread() {
    if (rt_thread) return;
    rt_thread = true;
    rt_last = std::chrono::steady_clock::now();
    auto clock = base::spawn_thread("quorvel-sim-clock", [this] { run_rt_clock(); });
    if (clock) {
      clock->detach();
    } else {
      rt_thread = false;
      base::log::error("quorvel_engine::sim", "simulated devices: no clock thread: {}",
                       clock.error().text());
    }
  }

  void run_rt_clock() {
    std::unique_lock lock(m);
    for (;;) {
      if (manual) {
        clock_cv.wait(lock, [&] { return !manual; });
        rt_last = std::chrono::steady_clock::now();
        continue;
      }
      catch_up_locked();
      ++clock_wakeups;
      const std::optional<std::int64_t> due = next_due_ns();
      if (!due || speed <= 0.0) {
        clock_cv.wait(lock);
        continue;
      }
      // Rounded up: the thread never wakes before the period is due.
      const auto wall = std::chrono::nanoseconds(static_cast<std::int64_t>(
          std::max(0.0, std::ceil(static_cast<double>(*due - now_ns) / speed))));
      clock_cv.wait_until(lock, rt_last + wall);
    }
  }

  // Moves the real-time clock on by the wall time since it last moved (times its speed).
  void catch_up_locked() {
    if (!rt_thread || manual) return;
    auto t = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::duration<double, std::nano>(t - rt_last).count() * speed;
    rt_last = t;
    advance_locked(now_ns + static_cast<std::int64_t>(elapsed));
  }

  // The device time of the next period of any started client.
  std::optional<std::int64_t> next_due_ns() {
    std::optional<std::int64_t> due;
    for (const auto& c : running) {
      if (c->released || !c->started || c->ep->removed) continue;
      const std::int64_t t = c->next_tick_ns();
      if (!due || t < *due) due = t;
    }
    return due;
  }
};

World& world() {
  static World* w = new World();  // never destroyed: detached stream threads may outlive main
  return *w;
}

// --- seam objects -------------------------------------------------------------------------------

class SimEvent final : public Event {
 public:
  std::shared_ptr<EventState> state = std::make_shared<EventState>();

  bool wait(std::uint32_t timeout_ms) override {
    World& w = world();
    std::unique_lock lock(w.m);
    if (state->closed) return false;
    ++state->waiters;
    state->waited_on = true;
    w.cv.notify_all();
    bool got = state->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [&] { return state->signalled; });
    --state->waiters;
    if (got) state->signalled = false;
    return got;
  }
  bool close() override {
    std::lock_guard lock(world().m);
    state->closed = true;
    return true;
  }
};

// Base of every object that keeps a client alive.
class ClientRef {
 public:
  explicit ClientRef(std::shared_ptr<ClientState> c) : c_(std::move(c)) {
    std::lock_guard lock(world().m);
    ++c_->refs;
  }
  ~ClientRef() {
    World& w = world();
    std::lock_guard lock(w.m);
    if (--c_->refs == 0 && !c_->released) {
      c_->released = true;
      c_->started = false;
      w.stop_running(c_);
      if (c_->initialized) {
        if (c_->exclusive) {
          --c_->ep->exclusive_clients;
        } else {
          --c_->ep->shared_clients;
        }
      }
      if (!c_->forgotten) {
        w.records[c_->record].released = true;
        w.records[c_->record].started = false;
      }
      w.cv.notify_all();
    }
  }
  ClientRef(const ClientRef&) = delete;
  ClientRef& operator=(const ClientRef&) = delete;

 protected:
  std::shared_ptr<ClientState> c_;
  // Counts the call, applies faults, and refuses calls on an unplugged endpoint.
  Action enter(std::unique_lock<std::mutex>& lock, SimCall call) {
    Action a = world().check(lock, call, c_->ep->config.id);
    if (a.hr == s_ok && c_->ep->removed) a.hr = audclnt_e_device_invalidated;
    return a;
  }
};

class SimCaptureClient final : public CaptureClient, ClientRef {
 public:
  using ClientRef::ClientRef;
  HResult get_next_packet_size(std::uint32_t& frames) override {
    std::unique_lock lock(world().m);
    Action a = enter(lock, SimCall::GetNextPacketSize);
    if (a.hr != s_ok) return a.hr;
    frames = c_->packets.empty() ? 0 : c_->packets.front().frames;
    return s_ok;
  }
  HResult get_buffer(const std::uint8_t*& data, std::uint32_t& frames, std::uint32_t& flags,
                     std::uint64_t& device_position, std::uint64_t& qpc_position) override {
    std::unique_lock lock(world().m);
    Action a = enter(lock, SimCall::CaptureGetBuffer);
    if (a.hr != s_ok) return a.hr;
    if (c_->packet_out || c_->oversize_out) return audclnt_e_out_of_order;
    if (a.packet_frames != 0) {
      // A driver handing over more than it announced: a packet of `packet_frames`.
      Packet& p = c_->oversize;
      p.frames = a.packet_frames;
      std::vector<float> samples(static_cast<std::size_t>(p.frames) * c_->channels, 0.25f);
      p.data.assign(samples.size() * bytes_per_sample(c_->sample_format), 0);
      convert_to_device(c_->sample_format, samples, p.data);
      c_->oversize_out = true;
      data = p.data.data();
      frames = p.frames;
      flags = 0;
      if (!c_->packets.empty()) {  // it takes the place of the next packet, flags and all
        flags = c_->packets.front().flags & bufferflags_data_discontinuity;
        c_->packets.front().flags &= ~bufferflags_data_discontinuity;
      }
      device_position = c_->device_position;
      qpc_position = static_cast<std::uint64_t>(world().now_ns / 100);
      return s_ok;
    }
    if (c_->packets.empty()) {
      data = nullptr;
      frames = 0;
      flags = 0;
      return audclnt_s_buffer_empty;
    }
    Packet& p = c_->packets.front();
    c_->packet_out = true;
    data = p.data.data();
    frames = p.frames;
    flags = p.flags;
    device_position = p.device_position;
    qpc_position = p.qpc;
    return s_ok;
  }
  HResult release_buffer(std::uint32_t frames) override {
    std::unique_lock lock(world().m);
    Action a = enter(lock, SimCall::CaptureReleaseBuffer);
    if (a.hr != s_ok) return a.hr;
    if (c_->oversize_out) {
      c_->oversize_out = false;
      return s_ok;
    }
    if (!c_->packet_out) return audclnt_e_out_of_order;
    if (frames != 0 && frames != c_->packets.front().frames) return audclnt_e_invalid_size;
    c_->packet_out = false;
    if (frames != 0) {
      c_->queued_frames -= c_->packets.front().frames;
      c_->packets.pop_front();
    }
    world().cv.notify_all();
    return s_ok;
  }
};

class SimRenderClient final : public RenderClient, ClientRef {
 public:
  using ClientRef::ClientRef;
  HResult get_buffer(std::uint32_t frames, std::uint8_t*& data) override {
    std::unique_lock lock(world().m);
    Action a = enter(lock, SimCall::RenderGetBuffer);
    if (a.hr != s_ok) return a.hr;
    if (c_->buffer_out) return audclnt_e_out_of_order;
    if (frames > c_->buffer_frames - c_->padding) return audclnt_e_buffer_too_large;
    c_->staging.assign(static_cast<std::size_t>(frames) * c_->format.block_align, 0xCD);
    c_->staged = frames;
    c_->buffer_out = true;
    data = c_->staging.data();
    return s_ok;
  }
  HResult release_buffer(std::uint32_t frames, std::uint32_t flags) override {
    std::unique_lock lock(world().m);
    Action a = enter(lock, SimCall::RenderReleaseBuffer);
    if (a.hr != s_ok) return a.hr;
    if (!c_->buffer_out) return audclnt_e_out_of_order;
    if (frames > c_->staged) return audclnt_e_invalid_size;
    c_->buffer_out = false;
    std::vector<float>& samples = c_->unstaged;
    samples.assign(static_cast<std::size_t>(frames) * c_->channels, 0.0f);
    if ((flags & bufferflags_silent) == 0)
      convert_from_device(c_->sample_format, c_->staging, samples);
    c_->queue->in.push(samples);  // the buffer's room was checked when it was handed out
    c_->padding += frames;
    return s_ok;
  }
};

bool formats_match(const WaveFormat& a, const MixFormat& mix) {
  MixFormat m = classify_mix_format(a);
  return m.format.known() && m.format == mix.format && m.rate == mix.rate &&
         m.channels == mix.channels;
}

bool well_formed(const WaveFormat& f) {
  MixFormat m = classify_mix_format(f);
  return m.format.known() && f.channels >= 1 && f.channels <= 32 &&
         f.block_align == f.channels * f.bits_per_sample / 8 &&
         f.avg_bytes_per_sec == f.block_align * f.samples_per_sec;
}

bool exclusive_supported(const EndpointState& ep, const WaveFormat& f) {
  MixFormat m = classify_mix_format(f);
  if (!m.format.known() || m.rate != 48000 || m.channels != ep.config.mix.channels) return false;
  if (f.format_tag == wave_format_extensible && m.format.format() != SampleFormat::I24In32 &&
      f.valid_bits_per_sample != f.bits_per_sample)
    return false;
  const auto& list = ep.config.exclusive_formats;
  return std::find(list.begin(), list.end(), m.format.format()) != list.end();
}

class SimAudioClient final : public AudioClient, ClientRef {
 public:
  using ClientRef::ClientRef;
  std::shared_ptr<ClientState> state() const { return c_; }

  HResult get_mix_format(std::optional<WaveFormat>& format) override {
    std::unique_lock lock(world().m);
    Action a = enter(lock, SimCall::GetMixFormat);
    if (a.hr != s_ok) return a.hr;
    format = c_->ep->config.mix;
    return s_ok;
  }

  HResult initialize(ShareMode mode, std::uint32_t flags, std::int64_t duration,
                     std::int64_t periodicity, const WaveFormat& format) override {
    World& w = world();
    std::unique_lock lock(w.m);
    Action a = enter(lock, SimCall::Initialize);
    if (a.hr != s_ok) return mark_failed(a.hr);
    if (c_->initialized || c_->init_failed) return audclnt_e_already_initialized;
    EndpointState& ep = *c_->ep;
    const bool loopback = (flags & streamflags_loopback) != 0;
    if (loopback && (ep.config.direction != Direction::Render || mode != ShareMode::Shared))
      return mark_failed(audclnt_e_wrong_endpoint_type);
    if (!well_formed(format)) return mark_failed(audclnt_e_unsupported_format);
    const MixFormat mix = classify_mix_format(ep.config.mix);
    std::uint32_t rate = format.samples_per_sec;
    std::uint32_t buffer = 0;
    std::uint32_t period = 0;
    std::int64_t latency = 0;
    if (mode == ShareMode::Shared) {
      if (ep.exclusive_clients > 0) return mark_failed(audclnt_e_device_in_use);
      if (!formats_match(format, mix) && (flags & streamflags_autoconvertpcm) == 0)
        return mark_failed(audclnt_e_unsupported_format);
      period = static_cast<std::uint32_t>(ep.config.default_period * rate / 10000000);
      std::uint32_t asked = static_cast<std::uint32_t>(duration * rate / 10000000);
      buffer = std::max(asked, 3 * period);
      latency = ep.config.default_period;
    } else {
      if (!ep.config.exclusive_allowed) return mark_failed(audclnt_e_exclusive_mode_not_allowed);
      if (ep.exclusive_clients > 0 || ep.shared_clients > 0)
        return mark_failed(audclnt_e_device_in_use);
      if (!exclusive_supported(ep, format)) return mark_failed(audclnt_e_unsupported_format);
      if ((flags & streamflags_eventcallback) != 0 && periodicity != duration)
        return mark_failed(e_invalidarg);
      if (duration < ep.config.minimum_period) return mark_failed(audclnt_e_invalid_device_period);
      std::uint32_t frames = static_cast<std::uint32_t>((duration * rate + 5000000) / 10000000);
      std::uint32_t align = ep.config.exclusive_alignment;
      if (align != 0 && frames % align != 0) {
        c_->aligned_frames = (frames / align + 1) * align;
        return mark_failed(audclnt_e_buffer_size_not_aligned);
      }
      buffer = period = frames;
      latency = duration;
    }
    commit(mode == ShareMode::Exclusive, false, flags, format, buffer, period, latency);
    c_->loopback = loopback;
    c_->make_buffers();
    return s_ok;
  }

  HResult is_format_supported(ShareMode mode, const WaveFormat& format,
                              std::optional<WaveFormat>* closest) override {
    std::unique_lock lock(world().m);
    Action a = enter(lock, SimCall::IsFormatSupported);
    if (a.hr != s_ok) return a.hr;
    EndpointState& ep = *c_->ep;
    if (mode == ShareMode::Exclusive) {
      if (!ep.config.exclusive_allowed) return audclnt_e_exclusive_mode_not_allowed;
      return exclusive_supported(ep, format) ? s_ok : audclnt_e_unsupported_format;
    }
    if (formats_match(format, classify_mix_format(ep.config.mix))) return s_ok;
    if (closest != nullptr) *closest = ep.config.mix;
    return s_false;
  }

  HResult get_device_period(std::int64_t& default_period, std::int64_t& minimum) override {
    std::unique_lock lock(world().m);
    Action a = enter(lock, SimCall::GetDevicePeriod);
    if (a.hr != s_ok) return a.hr;
    default_period = c_->ep->config.default_period;
    minimum = c_->ep->config.minimum_period;
    return s_ok;
  }

  HResult set_event_handle(Event& event) override {
    std::unique_lock lock(world().m);
    Action a = enter(lock, SimCall::SetEventHandle);
    if (a.hr != s_ok) return a.hr;
    if (!c_->initialized) return audclnt_e_not_initialized;
    if ((c_->flags & streamflags_eventcallback) == 0) return audclnt_e_eventhandle_not_expected;
    auto* sim = dynamic_cast<SimEvent*>(&event);
    if (sim == nullptr) return e_invalidarg;
    c_->event = sim->state;
    world().cv.notify_all();
    return s_ok;
  }

  HResult get_buffer_size(std::uint32_t& frames) override {
    std::unique_lock lock(world().m);
    Action a = enter(lock, SimCall::GetBufferSize);
    if (a.hr != s_ok) return a.hr;
    if (c_->init_failed && c_->aligned_frames != 0) {
      frames = c_->aligned_frames;
      return s_ok;
    }
    if (!c_->initialized) return audclnt_e_not_initialized;
    frames = c_->buffer_frames;
    return s_ok;
  }

  HResult get_stream_latency(std::int64_t& latency) override {
    std::unique_lock lock(world().m);
    Action a = enter(lock, SimCall::GetStreamLatency);
    if (a.hr != s_ok) return a.hr;
    if (!c_->initialized) return audclnt_e_not_initialized;
    latency = c_->latency;
    return s_ok;
  }

  HResult get_current_padding(std::uint32_t& frames) override {
    std::unique_lock lock(world().m);
    Action a = enter(lock, SimCall::GetCurrentPadding);
    if (a.hr != s_ok) return a.hr;
    if (!c_->initialized) return audclnt_e_not_initialized;
    frames = c_->capture() ? c_->queued_frames : c_->padding;
    return s_ok;
  }

  HResult get_capture_service(std::unique_ptr<CaptureClient>& client) override {
    {
      std::unique_lock lock(world().m);
      Action a = enter(lock, SimCall::GetCaptureService);
      if (a.null_object) return s_ok;
      if (a.hr != s_ok) return a.hr;
      if (!c_->initialized) return audclnt_e_not_initialized;
      if (!c_->capture()) return e_nointerface;
    }
    client = std::make_unique<SimCaptureClient>(c_);
    return s_ok;
  }

  HResult get_render_service(std::unique_ptr<RenderClient>& client) override {
    {
      std::unique_lock lock(world().m);
      Action a = enter(lock, SimCall::GetRenderService);
      if (a.null_object) return s_ok;
      if (a.hr != s_ok) return a.hr;
      if (!c_->initialized) return audclnt_e_not_initialized;
      if (c_->capture()) return e_nointerface;
    }
    client = std::make_unique<SimRenderClient>(c_);
    return s_ok;
  }

  HResult start() override {
    World& w = world();
    std::unique_lock lock(w.m);
    Action a = enter(lock, SimCall::Start);
    if (a.hr != s_ok) return a.hr;
    if (!c_->initialized) return audclnt_e_not_initialized;
    if (c_->started) return audclnt_e_not_stopped;
    if ((c_->flags & streamflags_eventcallback) != 0 && !c_->event)
      return audclnt_e_event_handle_not_set;
    w.catch_up_locked();
    c_->started = true;
    c_->start_ns = w.now_ns;
    c_->tick_frame = c_->period_frames;
    w.run(c_);
    w.records[c_->record].started = true;
    if (!w.manual) w.ensure_rt_thread();
    w.clock_cv.notify_all();
    w.cv.notify_all();
    return s_ok;
  }

  HResult stop() override {
    World& w = world();
    std::unique_lock lock(w.m);
    Action a = enter(lock, SimCall::Stop);
    if (a.hr != s_ok) return a.hr;
    if (!c_->initialized) return audclnt_e_not_initialized;
    if (!c_->started) return s_false;
    c_->started = false;
    w.stop_running(c_);
    w.records[c_->record].started = false;
    w.cv.notify_all();
    return s_ok;
  }

  // Shared by the IAudioClient3 initialisation.
  void commit(bool exclusive, bool low_latency, std::uint32_t flags, const WaveFormat& format,
              std::uint32_t buffer, std::uint32_t period, std::int64_t latency) {
    c_->initialized = true;
    c_->exclusive = exclusive;
    c_->flags = flags;
    c_->format = format;
    c_->sample_format = classify_mix_format(format).format.format();
    c_->channels = format.channels;
    c_->rate = format.samples_per_sec;
    c_->buffer_frames = buffer;
    c_->period_frames = std::max<std::uint32_t>(period, 1);
    c_->latency = latency;
    if (exclusive) {
      ++c_->ep->exclusive_clients;
    } else {
      ++c_->ep->shared_clients;
    }
    ClientRecord& r = world().records[c_->record];
    r.exclusive = exclusive;
    r.low_latency = low_latency;
    r.flags = flags;
    r.format = format;
    r.buffer_frames = buffer;
    r.period_frames = c_->period_frames;
  }

 private:
  HResult mark_failed(HResult code) {
    c_->init_failed = true;
    return code;
  }
};

std::shared_ptr<ClientState> new_client(const std::shared_ptr<EndpointState>& ep) {
  World& w = world();
  auto c = std::make_shared<ClientState>();
  c->ep = ep;
  c->record = w.records.size();
  ClientRecord r;
  r.endpoint_id = ep->config.id;
  w.records.push_back(r);
  // Clients that are gone are dropped here: listing the endpoints opens clients too, and each
  // look at the clients would otherwise pass every client ever made.
  std::erase_if(w.clients, [](const auto& other) { return other.expired(); });
  w.clients.push_back(c);
  return c;
}

class SimAudioClient3 final : public AudioClient3, ClientRef {
 public:
  using ClientRef::ClientRef;

  HResult get_mix_format(std::optional<WaveFormat>& format) override {
    std::unique_lock lock(world().m);
    Action a = enter(lock, SimCall::GetMixFormat);
    if (a.hr != s_ok) return a.hr;
    format = c_->ep->config.mix;
    return s_ok;
  }
  HResult get_shared_mode_engine_period(const WaveFormat& format, std::uint32_t& default_frames,
                                        std::uint32_t& fundamental, std::uint32_t& minimum,
                                        std::uint32_t& maximum) override {
    std::unique_lock lock(world().m);
    Action a = enter(lock, SimCall::GetSharedModeEnginePeriod);
    if (a.hr != s_ok) return a.hr;
    const auto& e = c_->ep->config.engine;
    if (!e) return e_notimpl;
    if (!formats_match(format, classify_mix_format(c_->ep->config.mix)))
      return audclnt_e_unsupported_format;
    default_frames = e->default_frames;
    fundamental = e->fundamental_frames;
    minimum = e->minimum_frames;
    maximum = e->maximum_frames;
    return s_ok;
  }
  HResult initialize_shared_audio_stream(std::uint32_t flags, std::uint32_t period,
                                         const WaveFormat& format) override;
  HResult query_audio_client(std::unique_ptr<AudioClient>& client) override {
    {
      std::unique_lock lock(world().m);
      Action a = enter(lock, SimCall::QueryAudioClient);
      if (a.null_object) return s_ok;
      if (a.hr != s_ok) return a.hr;
    }
    client = std::make_unique<SimAudioClient>(c_);
    return s_ok;
  }
};

HResult SimAudioClient3::initialize_shared_audio_stream(std::uint32_t flags, std::uint32_t period,
                                                        const WaveFormat& format) {
  World& w = world();
  std::unique_lock lock(w.m);
  Action a = enter(lock, SimCall::InitializeSharedAudioStream);
  if (a.hr != s_ok) return a.hr;
  if (c_->initialized) return audclnt_e_already_initialized;
  EndpointState& ep = *c_->ep;
  const auto& e = ep.config.engine;
  if (!e) return e_notimpl;
  if (ep.exclusive_clients > 0) return audclnt_e_device_in_use;
  if (!well_formed(format) || !formats_match(format, classify_mix_format(ep.config.mix)))
    return audclnt_e_unsupported_format;
  std::uint32_t fundamental = std::max<std::uint32_t>(e->fundamental_frames, 1);
  if (period < e->minimum_frames || period > e->maximum_frames || period % fundamental != 0)
    return e_invalidarg;
  // Initialise through a temporary view of the same client.
  c_->initialized = true;
  c_->exclusive = false;
  c_->flags = flags;
  c_->format = format;
  c_->sample_format = classify_mix_format(format).format.format();
  c_->channels = format.channels;
  c_->rate = format.samples_per_sec;
  c_->buffer_frames = 2 * period;
  c_->period_frames = std::max<std::uint32_t>(period, 1);
  c_->latency = static_cast<std::int64_t>(period) * 10000000 / c_->rate;
  c_->make_buffers();
  ++ep.shared_clients;
  ClientRecord& r = w.records[c_->record];
  r.low_latency = true;
  r.flags = flags;
  r.format = format;
  r.buffer_frames = c_->buffer_frames;
  r.period_frames = c_->period_frames;
  return s_ok;
}

class SimEndpointVolume final : public EndpointVolume {
 public:
  explicit SimEndpointVolume(std::shared_ptr<EndpointState> ep) : ep_(std::move(ep)) {}
  HResult get_mute(bool& muted) override {
    std::unique_lock lock(world().m);
    Action a = world().check(lock, SimCall::GetMute, ep_->config.id);
    if (a.hr != s_ok) return a.hr;
    if (ep_->removed) return audclnt_e_device_invalidated;
    muted = ep_->config.muted;
    return s_ok;
  }
  HResult get_master_volume_level(float& level_db) override {
    std::unique_lock lock(world().m);
    Action a = world().check(lock, SimCall::GetMasterVolumeLevel, ep_->config.id);
    if (a.hr != s_ok) return a.hr;
    if (ep_->removed) return audclnt_e_device_invalidated;
    level_db = ep_->config.volume_db;
    return s_ok;
  }

 private:
  std::shared_ptr<EndpointState> ep_;
};

class SimDevice final : public Device {
 public:
  explicit SimDevice(std::shared_ptr<EndpointState> ep) : ep_(std::move(ep)) {}
  HResult get_id(std::u16string& id) override {
    std::unique_lock lock(world().m);
    Action a = world().check(lock, SimCall::GetId, ep_->config.id);
    if (a.hr != s_ok) return a.hr;
    id = base::utf8_to_utf16_lossy(ep_->config.id);
    return s_ok;
  }
  HResult read_friendly_name(std::u16string& name) override {
    std::unique_lock lock(world().m);
    Action a = world().check(lock, SimCall::ReadFriendlyName, ep_->config.id);
    if (a.hr != s_ok) return a.hr;
    name = base::utf8_to_utf16_lossy(ep_->config.name);
    return s_ok;
  }
  HResult activate_audio_client(std::unique_ptr<AudioClient>& client) override {
    std::shared_ptr<ClientState> c;
    {
      std::unique_lock lock(world().m);
      Action a = world().check(lock, SimCall::ActivateAudioClient, ep_->config.id);
      if (a.null_object) return s_ok;
      if (a.hr != s_ok) return a.hr;
      if (ep_->removed) return audclnt_e_device_invalidated;
      c = new_client(ep_);
    }
    client = std::make_unique<SimAudioClient>(c);
    return s_ok;
  }
  HResult activate_audio_client3(std::unique_ptr<AudioClient3>& client) override {
    std::shared_ptr<ClientState> c;
    {
      std::unique_lock lock(world().m);
      Action a = world().check(lock, SimCall::ActivateAudioClient3, ep_->config.id);
      if (a.null_object) return s_ok;
      if (a.hr != s_ok) return a.hr;
      if (ep_->removed) return audclnt_e_device_invalidated;
      if (!ep_->config.engine) return e_nointerface;
      c = new_client(ep_);
    }
    client = std::make_unique<SimAudioClient3>(c);
    return s_ok;
  }
  HResult activate_endpoint_volume(std::unique_ptr<EndpointVolume>& volume) override {
    {
      std::unique_lock lock(world().m);
      Action a = world().check(lock, SimCall::ActivateEndpointVolume, ep_->config.id);
      if (a.null_object) return s_ok;
      if (a.hr != s_ok) return a.hr;
      if (ep_->removed) return audclnt_e_device_invalidated;
      if (!ep_->config.has_volume) return e_nointerface;
    }
    volume = std::make_unique<SimEndpointVolume>(ep_);
    return s_ok;
  }

 private:
  std::shared_ptr<EndpointState> ep_;
};

class SimCollection final : public DeviceCollection {
 public:
  explicit SimCollection(std::vector<std::shared_ptr<EndpointState>> eps) : eps_(std::move(eps)) {}
  HResult get_count(std::uint32_t& count) override {
    std::unique_lock lock(world().m);
    Action a = world().check(lock, SimCall::GetCount, "");
    if (a.hr != s_ok) return a.hr;
    count = static_cast<std::uint32_t>(eps_.size());
    return s_ok;
  }
  HResult item(std::uint32_t index, std::unique_ptr<Device>& device) override {
    {
      std::unique_lock lock(world().m);
      Action a =
          world().check(lock, SimCall::Item, index < eps_.size() ? eps_[index]->config.id : "");
      if (a.null_object) return s_ok;
      if (a.hr != s_ok) return a.hr;
      if (index >= eps_.size()) return e_invalidarg;
    }
    device = std::make_unique<SimDevice>(eps_[index]);
    return s_ok;
  }

 private:
  std::vector<std::shared_ptr<EndpointState>> eps_;
};

class SimEnumerator final : public DeviceEnumerator {
 public:
  HResult enum_audio_endpoints(DataFlow flow, std::uint32_t state_mask,
                               std::unique_ptr<DeviceCollection>& devices) override {
    std::vector<std::shared_ptr<EndpointState>> eps;
    {
      std::unique_lock lock(world().m);
      Action a = world().check(lock, SimCall::EnumEndpoints, "");
      if (a.null_object) return s_ok;
      if (a.hr != s_ok) return a.hr;
      Direction d = flow == DataFlow::Render ? Direction::Render : Direction::Capture;
      for (auto& ep : world().endpoints) {
        if (ep->removed || ep->config.direction != d) continue;
        std::uint32_t state = ep->config.active ? device_state_active : 0x2;  // DISABLED
        if ((state & state_mask) != 0) eps.push_back(ep);
      }
    }
    devices = std::make_unique<SimCollection>(std::move(eps));
    return s_ok;
  }
  HResult get_device(const std::u16string& id, std::unique_ptr<Device>& device) override {
    std::shared_ptr<EndpointState> ep;
    {
      std::unique_lock lock(world().m);
      auto text = base::utf16_to_utf8(id).value_or("");
      Action a = world().check(lock, SimCall::GetDevice, text);
      if (a.null_object) return s_ok;
      if (a.hr != s_ok) return a.hr;
      ep = world().find(text);
      if (!ep) return e_notfound;
    }
    device = std::make_unique<SimDevice>(ep);
    return s_ok;
  }
};

const char16_t* known_message(HResult code) {
  switch (static_cast<std::uint32_t>(code)) {
    case 0x80004001:
      return u"Not implemented\r\n";
    case 0x80004002:
      return u"No such interface supported\r\n";
    case 0x80004003:
      return u"Invalid pointer\r\n";
    case 0x80004005:
      return u"Unspecified error\r\n";
    case 0x80070005:
      return u"Access is denied.\r\n";
    case 0x8007000E:
      return u"Not enough memory resources are available to complete this operation.\r\n";
    case 0x80070057:
      return u"The parameter is incorrect.\r\n";
    case 0x80070490:
      return u"Element not found.\r\n";
    case 0x80010106:
      return u"Cannot change thread mode after it is set.\r\n";
    case 0x800705B4:
      return u"This operation returned because the timeout period expired.\r\n";
    default:
      return nullptr;
  }
}

class SimSystem final : public DeviceSystem {
 public:
  HResult co_initialize_mta() override {
    std::unique_lock lock(world().m);
    Action a = world().check(lock, SimCall::CoInitialize, "");
    if (a.hr != s_ok) return a.hr;
    return com_depth++ == 0 ? s_ok : s_false;
  }
  void co_uninitialize() override {
    if (com_depth > 0) --com_depth;
  }
  HResult create_enumerator(std::unique_ptr<DeviceEnumerator>& enumerator) override {
    {
      std::unique_lock lock(world().m);
      Action a = world().check(lock, SimCall::CreateEnumerator, "");
      if (a.null_object) return s_ok;
      if (a.hr != s_ok) return a.hr;
    }
    enumerator = std::make_unique<SimEnumerator>();
    return s_ok;
  }
  HResult create_event(std::unique_ptr<Event>& event) override {
    {
      std::unique_lock lock(world().m);
      Action a = world().check(lock, SimCall::CreateEvent, "");
      if (a.hr != s_ok) return a.hr;
    }
    event = std::make_unique<SimEvent>();
    return s_ok;
  }
  std::uint64_t query_performance_counter() override {
    std::lock_guard lock(world().m);
    world().catch_up_locked();
    return static_cast<std::uint64_t>(world().now_ns / 100);
  }
  std::uint64_t query_performance_frequency() override { return 10000000; }
  std::optional<MmcssHandle> av_set_mm_thread_characteristics_pro_audio() override {
    std::unique_lock lock(world().m);
    Action a = world().check(lock, SimCall::Mmcss, "");
    if (a.hr != s_ok) return std::nullopt;
    return MmcssHandle{1};
  }
  bool av_revert_mm_thread_characteristics(MmcssHandle) override { return true; }
  bool process_times(std::uint64_t& kernel, std::uint64_t& user) override {
    timespec ts{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return false;
    kernel = 0;
    user = static_cast<std::uint64_t>(ts.tv_sec) * 10000000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 100u;
    return true;
  }
  std::optional<std::u16string> take_error_description() override {
    auto d = std::move(error_description);
    error_description.reset();
    if (!d) return std::nullopt;
    return base::utf8_to_utf16_lossy(*d);
  }
  std::u16string system_message(HResult code) override {
    const char16_t* m = known_message(code);
    return m != nullptr ? std::u16string(m) : std::u16string();
  }
};

// The samples of a sound file (any format libsndfile reads), interleaved, and its channel count.
// Only a regular file is opened, without waiting: a pipe or a device in its place is refused.
// The frame count in a file's header is only its claim (a small file may claim billions of
// frames): what the file holds is read, a block at a time.
std::expected<std::pair<std::vector<float>, std::uint32_t>, std::string> read_sound_file(
    const std::string& path) {
  auto file = base::os::open_regular_file(path);
  if (!file) return std::unexpected(file.error().text());
  SF_INFO info{};
  // The descriptor stays the RegularFile's.
  SNDFILE* f = sf_open_fd(static_cast<int>(file->native()), SFM_READ, &info, SF_FALSE);
  if (f == nullptr) return std::unexpected(std::string(sf_strerror(nullptr)));
  const auto channels = static_cast<std::size_t>(info.channels);
  constexpr sf_count_t block_frames = 4096;
  std::vector<float> data;
  for (sf_count_t got = block_frames; got == block_frames;) {
    const std::size_t at = data.size();
    data.resize(at + static_cast<std::size_t>(block_frames) * channels);
    got = std::max<sf_count_t>(sf_readf_float(f, data.data() + at, block_frames), 0);
    data.resize(at + static_cast<std::size_t>(got) * channels);
  }
  sf_close(f);
  return std::pair{std::move(data), static_cast<std::uint32_t>(info.channels)};
}

std::expected<void, std::string> load_file_signal(EndpointState& ep) {
  auto file = read_sound_file(ep.config.signal.path);
  if (!file) return std::unexpected(file.error());
  ep.file = std::move(file->first);
  ep.file_channels = file->second;
  return {};
}

// What the console's ASIO driver plays on one input channel.
struct AsioChannelSource {
  Signal signal;
  std::vector<float> file;
  std::uint32_t file_channels = 0;
};

// Installs the console's ASIO driver with its buffer switches in real time and `inputs` on its
// input channels. The driver's thread reads the sources from a copy of the signal function at
// every switch, so they are shared, not copied.
void install_asio_inputs(const std::vector<AsioInputSignal>& inputs) {
  const SimAsioConfig config = goxlr_asio_config();
  auto sources =
      std::make_shared<std::vector<std::optional<AsioChannelSource>>>(config.inputs.size());
  for (const AsioInputSignal& input : inputs) {
    const auto at = std::ranges::find(config.inputs, input.channel, &SimAsioChannel::name);
    if (at == config.inputs.end()) continue;  // refused when the set was read
    AsioChannelSource source{input.signal, {}, 0};
    if (input.signal.kind == Signal::Kind::File) {
      auto file = read_sound_file(input.signal.path);
      if (!file) {
        base::log::error("quorvel_engine::sim", "simulated ASIO input {}: {}: {}", input.channel,
                         input.signal.path, file.error());
        continue;
      }
      source.file = std::move(file->first);
      source.file_channels = file->second;
    }
    (*sources)[static_cast<std::size_t>(at - config.inputs.begin())] = std::move(source);
  }
  const double rate = config.sample_rate;
  install_goxlr_asio_driver(config);
  set_asio_input([sources, rate](std::int32_t channel, std::uint64_t frame) {
    if (channel < 0 || static_cast<std::size_t>(channel) >= sources->size()) return 0.0f;
    const auto& source = (*sources)[static_cast<std::size_t>(channel)];
    if (!source) return 0.0f;
    const Signal& s = source->signal;
    if (s.kind == Signal::Kind::Sine) {
      const double t = static_cast<double>(frame) / rate;
      return static_cast<float>(s.amplitude * std::sin(2.0 * std::numbers::pi * s.frequency * t));
    }
    if (s.kind == Signal::Kind::Silence) return 0.0f;
    return file_signal_sample(s, source->file, source->file_channels,
                              static_cast<std::int64_t>(frame),
                              static_cast<std::uint32_t>(channel));
  });
  use_asio_real_time(true);
}

}  // namespace

// --- the handle -------------------------------------------------------------------------------

void reset(DeviceSet set) {
  World& w = world();
  std::lock_guard lock(w.m);
  for (auto& ep : w.endpoints) ep->removed = true;
  for (auto& c : w.clients)
    if (auto s = c.lock()) {
      s->forgotten = true;
      if (s->event) s->event->cv.notify_all();
    }
  w.endpoints.clear();
  w.faults.clear();
  w.counts.clear();
  ++w.hang_generation;
  w.records.clear();
  w.clients.clear();
  w.running.clear();
  for (auto& e : set.endpoints) w.add(std::move(e));
  for (auto& ep : w.endpoints)
    if (ep->config.signal.kind == Signal::Kind::File) (void)load_file_signal(*ep);
  w.cv.notify_all();
  if (set.asio_inputs) install_asio_inputs(*set.asio_inputs);
}

void open_device_set() {
  (void)world();
}

void add_endpoint(SimEndpoint endpoint) {
  std::lock_guard lock(world().m);
  world().add(std::move(endpoint));
}

void remove_endpoint(std::string_view id) {
  World& w = world();
  std::lock_guard lock(w.m);
  if (auto ep = w.find(id)) {
    ep->removed = true;
    for (auto& c : w.clients)
      if (auto s = c.lock(); s && s->ep == ep && s->event) {
        s->event->signalled = true;
        s->event->cv.notify_all();
      }
  }
  w.cv.notify_all();
}

std::expected<void, std::string> set_signal(std::string_view id, Signal signal) {
  World& w = world();
  std::lock_guard lock(w.m);
  auto ep = w.find(id);
  if (!ep) return std::unexpected("no endpoint " + std::string(id));
  ep->config.signal = std::move(signal);
  ep->file.clear();
  ep->file_channels = 0;
  ep->signal_origin_frame = w.absolute_frame(48000);
  if (ep->config.signal.kind == Signal::Kind::File) return load_file_signal(*ep);
  return {};
}

void set_volume(std::string_view id, float volume_db, bool muted) {
  std::lock_guard lock(world().m);
  if (auto ep = world().find(id)) {
    ep->config.volume_db = volume_db;
    ep->config.muted = muted;
  }
}

void inject(Fault fault) {
  std::lock_guard lock(world().m);
  world().faults.push_back(FaultSlot{std::move(fault)});
}

void clear_faults() {
  std::lock_guard lock(world().m);
  world().faults.clear();
}

void release_hangs() {
  World& w = world();
  std::lock_guard lock(w.m);
  ++w.hang_generation;
  w.cv.notify_all();
}

std::uint64_t call_count(SimCall call, std::string_view endpoint_id) {
  std::lock_guard lock(world().m);
  std::uint64_t n = 0;
  for (auto& [key, count] : world().counts)
    if (key.first == call && (endpoint_id.empty() || key.second == endpoint_id)) n += count;
  return n;
}

void use_real_time_clock(double speed) {
  World& w = world();
  std::lock_guard lock(w.m);
  w.speed = speed;
  w.manual = false;
  w.rt_last = std::chrono::steady_clock::now();
  w.ensure_rt_thread();
  w.clock_cv.notify_all();
  w.cv.notify_all();
}

void use_manual_clock() {
  World& w = world();
  std::lock_guard lock(w.m);
  w.manual = true;
  w.clock_cv.notify_all();
  w.cv.notify_all();
}

std::chrono::nanoseconds now() {
  std::lock_guard lock(world().m);
  world().catch_up_locked();
  return std::chrono::nanoseconds(world().now_ns);
}

std::uint64_t clock_wakeups() {
  std::lock_guard lock(world().m);
  return world().clock_wakeups;
}

void advance(std::chrono::nanoseconds step) {
  World& w = world();
  std::unique_lock lock(w.m);
  w.advance_locked(w.now_ns + step.count(), w.manual ? &lock : nullptr);
}

bool wait_idle(std::chrono::milliseconds deadline) {
  World& w = world();
  std::unique_lock lock(w.m);
  return w.cv.wait_for(lock, deadline, [&] { return w.idle(); });
}

bool run_for(std::chrono::nanoseconds duration, std::chrono::nanoseconds step) {
  if (!wait_idle()) return false;
  for (std::chrono::nanoseconds done{0}; done < duration; done += step) {
    advance(step);
    if (!wait_idle()) return false;
  }
  return true;
}

Rendered take_rendered(std::string_view id) {
  std::lock_guard lock(world().m);
  Rendered r;
  for (auto& ep : world().endpoints)
    if (ep->config.id == id) {
      Sink& sink = ep->sink;
      r.channels = ep->sink_channels;
      r.samples.resize(sink.size);
      sink.runs(0, sink.size, [&](const float* s, std::size_t n, std::size_t i) {
        std::copy_n(s, n, r.samples.begin() + static_cast<std::ptrdiff_t>(i));
      });
      sink.head = 0;
      sink.size = 0;
      ep->sink_origin = -1;
    }
  return r;
}

std::vector<ClientRecord> clients(std::string_view endpoint_id) {
  std::lock_guard lock(world().m);
  std::vector<ClientRecord> out;
  for (auto& r : world().records)
    if (endpoint_id.empty() || r.endpoint_id == endpoint_id) out.push_back(r);
  return out;
}

}  // namespace quorvel::engine::sim

namespace quorvel::engine::native {

DeviceSystem& device_system() {
  static sim::SimSystem* system = new sim::SimSystem();
  return *system;
}

}  // namespace quorvel::engine::native
