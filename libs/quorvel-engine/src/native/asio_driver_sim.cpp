// The simulated ASIO driver and the COM calls that load it. The driver is registered in the
// simulated registry and in a one-entry class table; it answers the IASIO calls from its
// configuration, owns real double buffers and runs the buffer switches on a thread of its own.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "native/asio_com_seam.hpp"
#include "quorvel/base/hex.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/base/thread.hpp"
#include "quorvel/engine/asio.hpp"
#include "quorvel/engine/asio_sim.hpp"
#include "quorvel/os/registry.hpp"
#include "quorvel/os/registry_sim.hpp"

namespace quorvel::engine {

namespace {

// Declared ahead because SimState points to the running driver, while the driver's methods in turn
// use state().
class SimDriver;

// What the driver played on one output channel since the last take: the newest
// `sim::asio_output_keep` samples, in a ring made at the first buffer switch and kept from then
// on, so that a long run holds a bounded amount and later switches allocate nothing.
class OutputRing {
 public:
  static constexpr std::size_t keep = sim::asio_output_keep;

  // Adds one sample; when the ring is full the oldest one goes.
  void push(float x) {
    // The slots start uninitialised; take() reads only the `size_` slots that were written.
    if (!slots_) slots_ = std::make_unique_for_overwrite<float[]>(keep);
    // In a full ring this is the slot of the oldest sample: with keep = 8, head_ = 3 and size_ = 8
    // it is (3 + 8) % 8 = 3. The head then moves to 4, now the oldest.
    slots_[(head_ + size_) % keep] = x;
    if (size_ < keep) {
      ++size_;
    } else {
      head_ = (head_ + 1) % keep;
    }
  }
  // The samples held, oldest first; the ring is empty afterwards.
  std::vector<float> take() {
    std::vector<float> out(size_);
    // The samples may wrap past the end, so they are copied in two runs. With keep = 8, head_ = 6
    // and size_ = 8, two come from slots 6 and 7, then six from slot 0 on; without a wrap the
    // second run is empty.
    const std::size_t first = std::min(size_, keep - head_);
    if (size_ > 0) {
      std::copy_n(&slots_[head_], first, out.begin());
      std::copy_n(&slots_[0], size_ - first, out.begin() + static_cast<std::ptrdiff_t>(first));
    }
    head_ = 0;
    size_ = 0;
    return out;
  }

 private:
  std::unique_ptr<float[]> slots_;
  std::size_t head_ = 0;  // slot of the oldest sample
  std::size_t size_ = 0;
};

// The state shared by the test calls, the COM calls and the driver thread, guarded by `mutex`. One
// condition variable serves several different waits, so changes are announced with notify_all and
// each waiter tests its own condition.
struct SimState {
  std::mutex mutex;
  std::condition_variable changed;
  sim::SimAsioConfig config;
  bool installed = false;
  bool real_time = false;
  bool callbacks_stopped = false;
  // Switches asked for by run_asio_switches and not yet run.
  std::uint64_t pending = 0;
  SimDriver* running = nullptr;  // the started driver, if any
  std::function<float(std::int32_t, std::uint64_t)> signal;
  std::map<std::int32_t, OutputRing> outputs;
  sim::SimAsioCounts counts;
  std::uint64_t hang_epoch = 0;  // moved on by release_asio_hangs
};

SimState& state() {
  static SimState s;
  return s;
}

// The first counter sums the joins of all threads, for asio_apartments; the second belongs to the
// calling thread and decides whether it may create a driver.
std::atomic<std::int32_t> apartments{0};
thread_local std::int32_t thread_apartments = 0;

// Leaves `out` untouched unless the whole text is well formed. Trailing zero characters are
// dropped first, as a registry string may carry its terminator.
bool parse_guid(const std::u16string& text, iasio::Guid& out) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  std::u16string t = text;
  while (!t.empty() && t.back() == u'\0') t.pop_back();
  // 32 hex digits, 4 dashes and 2 braces make 38 characters.
  if (t.size() != 38 || t.front() != u'{' || t.back() != u'}') return false;
  std::uint8_t bytes[16];
  std::size_t n = 0;
  // The brace is at 0, so the dashes fall at 9, 14, 19 and 24 and whole digit pairs lie between
  // them. The 32 digits fill `bytes` exactly, and `i + 1` stays inside the text.
  for (std::size_t i = 1; i < 37;) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (t[i] != u'-') return false;
      ++i;
      continue;
    }
    const int hi = base::hex_value(t[i]);
    const int lo = base::hex_value(t[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  // The first three fields are written in the text with their highest byte first, so they are put
  // together by shifts, whatever the machine's byte order: "01020304" gives 0x01020304. The last
  // eight bytes are stored in text order.
  out.data1 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
              (std::uint32_t{bytes[2]} << 8) | bytes[3];
  out.data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  out.data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(out.data4, bytes + 8, 8);
  return true;
}

// Comparing raw bytes works because the fields, 4 + 2 + 2 + 8 bytes, leave no padding.
bool same_guid(const iasio::Guid& a, const iasio::Guid& b) {
  return std::memcmp(&a, &b, 16) == 0;
}

// Each driver works from the copy of the configuration taken when it was created; a later
// set_asio_config reaches it only through the hang checks, which read the shared state. The object
// starts with one reference, owned by the caller of create_asio_driver, and deletes itself on the
// last release.
class SimDriver final : public iasio::IAsio {
 public:
  // `hang_epoch` is the release count when the driver was made: a later release lets it go,
  // whether it is already blocked or gets to the blocking call afterwards.
  SimDriver(sim::SimAsioConfig config, std::uint64_t hang_epoch)
      : config_(std::move(config)), hang_epoch_(hang_epoch) {}

  std::int32_t query_interface(const iasio::Guid&, void**) override {
    return static_cast<std::int32_t>(0x80004002u);  // E_NOINTERFACE
  }
  std::uint32_t add_ref() override { return ++refs_; }
  std::uint32_t release() override {
    const std::uint32_t left = --refs_;
    if (left == 0) {
      // The driver thread uses this object, so it must be joined before the delete. This also
      // means that a last release blocks when stop() is set to hang.
      stop();
      {
        std::lock_guard lock(state().mutex);
        --state().counts.live;
      }
      delete this;
    }
    return left;
  }
  iasio::AsioBool init(void*) override {
    if (config_.hang_in_init) {
      // Hangs while the driver's behaviour still says so and no release came.
      std::unique_lock lock(state().mutex);
      // The wait gives up the mutex, so the test can still change the configuration or release the
      // hang.
      state().changed.wait(
          lock, [&] { return !state().config.hang_in_init || state().hang_epoch != hang_epoch_; });
    }
    return config_.init_ok ? 1 : 0;
  }
  void get_driver_name(char* name) override {
    if (config_.crash_in_get_driver_name) throw std::runtime_error("driver fault");
    // At most 31 characters and the terminator, which together fill the 32 bytes a host provides
    // for the name.
    const std::size_t n = std::min<std::size_t>(config_.driver_name.size(), 31);
    std::memcpy(name, config_.driver_name.data(), n);
    name[n] = '\0';
  }
  std::int32_t get_driver_version() override { return config_.version; }
  void get_error_message(char* text) override {
    // A message of 128 characters or more is cut to 128 and gets no terminator, so a reader must
    // bound its length.
    const std::size_t n = std::min<std::size_t>(config_.error_message.size(), 128);
    std::memcpy(text, config_.error_message.data(), n);
    if (n < 128) text[n] = '\0';
  }
  iasio::AsioResult start() override {
    if (config_.start_rc != 0) return config_.start_rc;
    // The callback is set by create_buffers and cleared by dispose_buffers, so a start outside
    // that span is refused.
    if (callbacks_.buffer_switch == nullptr) return -997;  // ASE_InvalidMode
    auto& s = state();
    {
      std::lock_guard lock(s.mutex);
      // A joinable thread means the driver is already started; a second start succeeds and changes
      // nothing.
      if (thread_.joinable()) return iasio::ase_ok;
      quit_ = false;
      // Set before the thread exists, and taken back below if it can't be spawned.
      s.running = this;
      ++s.counts.started;
    }
    auto thread = base::spawn_thread("sim-asio-driver", [this] { run(); });
    if (!thread) {
      std::lock_guard lock(s.mutex);
      s.running = nullptr;
      return -994;  // ASE_HWMalfunction
    }
    thread_ = std::move(*thread);
    return iasio::ase_ok;
  }
  iasio::AsioResult stop() override {
    auto& s = state();
    {
      std::unique_lock lock(s.mutex);
      // Hangs while the behaviour (of the running driver too) says so and no release came; the
      // driver thread goes on calling back meanwhile.
      s.changed.wait(lock, [&] { return !s.config.hang_in_stop || s.hang_epoch != hang_epoch_; });
      // Set under the mutex that run() holds while testing it, so the thread can't miss it between
      // its test and its wait.
      quit_ = true;
      if (s.running == this) s.running = nullptr;
    }
    // Wakes the driver thread to see `quit_`, and a run_asio_switches that would otherwise wait
    // out its deadline for a driver that is gone.
    s.changed.notify_all();
    // The mutex must be free here, since run() takes it again after a switch before it can end. A
    // driver that was never started has nothing to join.
    if (thread_.joinable()) thread_.join();  // no switch runs after stop() returns
    return iasio::ase_ok;
  }
  iasio::AsioResult get_channels(std::int32_t* in, std::int32_t* out) override {
    // A configured error returns before the results are written, here and in the next queries, so
    // the caller's variables keep their values.
    if (config_.get_channels_rc != 0) return config_.get_channels_rc;
    *in = static_cast<std::int32_t>(config_.inputs.size());
    *out = static_cast<std::int32_t>(config_.outputs.size());
    return iasio::ase_ok;
  }
  iasio::AsioResult get_latencies(std::int32_t* in, std::int32_t* out) override {
    if (config_.get_latencies_rc != 0) return config_.get_latencies_rc;
    *in = config_.input_latency;
    *out = config_.output_latency;
    return iasio::ase_ok;
  }
  iasio::AsioResult get_buffer_size(std::int32_t* min, std::int32_t* max, std::int32_t* pref,
                                    std::int32_t* gran) override {
    if (config_.get_buffer_size_rc != 0) return config_.get_buffer_size_rc;
    *min = config_.min_size;
    *max = config_.max_size;
    *pref = config_.preferred_size;
    *gran = config_.granularity;
    return iasio::ase_ok;
  }
  iasio::AsioResult can_sample_rate(double rate) override {
    // An exact comparison: the configured rate is the only one accepted.
    return rate == config_.sample_rate ? 0 : -995;
  }
  iasio::AsioResult get_sample_rate(double* rate) override {
    if (config_.get_sample_rate_rc != 0) return config_.get_sample_rate_rc;
    *rate = config_.sample_rate;
    return iasio::ase_ok;
  }
  // The rate is fixed by the configuration; even a request for the current one is refused.
  iasio::AsioResult set_sample_rate(double) override { return -995; }
  iasio::AsioResult get_clock_sources(iasio::ClockSource*, std::int32_t* count) override {
    *count = 0;
    return iasio::ase_ok;
  }
  iasio::AsioResult set_clock_source(std::int32_t) override { return -998; }
  iasio::AsioResult get_sample_position(iasio::Samples64*, iasio::Samples64*) override {
    return -996;
  }
  iasio::AsioResult get_channel_info(iasio::ChannelInfo* info) override {
    // The caller fills in `is_input` and `channel` to choose the channel; the other fields are the
    // answer.
    const bool is_input = info->is_input != 0;
    // Makes one chosen channel fail while the others still answer, so a host can be tested on an
    // error midway through its list.
    if (config_.channel_info_fails &&
        *config_.channel_info_fails == std::pair{is_input, info->channel}) {
      return config_.channel_info_rc;
    }
    const auto& list = is_input ? config_.inputs : config_.outputs;
    if (info->channel < 0 || info->channel >= static_cast<std::int32_t>(list.size())) return -998;
    const auto& c = list[static_cast<std::size_t>(info->channel)];
    info->is_active = 1;
    info->channel_group = 0;
    info->type = c.type;
    std::memset(info->name, 0, sizeof info->name);
    // A name of 32 characters or more is cut to 32 with no terminator; the memset ends shorter
    // ones.
    std::memcpy(info->name, c.name.data(), std::min<std::size_t>(c.name.size(), 32));
    return iasio::ase_ok;
  }
  iasio::AsioResult create_buffers(iasio::BufferInfo* infos, std::int32_t count,
                                   std::int32_t frames,
                                   const iasio::Callbacks* callbacks) override {
    if (config_.create_buffers_rc != 0) return config_.create_buffers_rc;
    if (count <= 0 || frames <= 0 || callbacks == nullptr) return -998;
    buffers_.clear();
    channels_.clear();
    for (std::int32_t i = 0; i < count; ++i) {
      auto& info = infos[i];
      const auto& list = info.is_input != 0 ? config_.inputs : config_.outputs;
      if (info.channel_num < 0 || info.channel_num >= static_cast<std::int32_t>(list.size())) {
        buffers_.clear();
        return -998;
      }
      const auto type = list[static_cast<std::size_t>(info.channel_num)].type;
      // At least 8 bytes a sample, so a type whose width is reported as 0 still gets real memory.
      // 480 frames of a 4-byte type take 3840 bytes for each half.
      const std::size_t width = std::max<std::size_t>(asio_sample_width(type), 8);
      for (int half = 0; half < 2; ++half) {
        // The fill is not zero, so output that a host leaves unwritten shows up as non-zero bytes
        // instead of passing for silence. When the outer vector grows, the inner ones are moved
        // with their storage, so pointers already handed out stay valid.
        buffers_.emplace_back(width * static_cast<std::size_t>(frames), std::uint8_t{0x5A});
        info.buffers[half] = buffers_.back().data();
      }
      channels_.push_back(
          {info.is_input != 0, info.channel_num, type, info.buffers[0], info.buffers[1]});
    }
    frames_ = frames;
    // A copy, so the caller's structure is not read again after this call.
    callbacks_ = *callbacks;
    disposed_ = false;
    return iasio::ase_ok;
  }
  iasio::AsioResult dispose_buffers() override {
    // The driver thread reads the buffers, channels and callbacks without a lock, so it must have
    // ended before they are cleared.
    stop();
    buffers_.clear();
    channels_.clear();
    callbacks_ = {};
    disposed_ = true;
    std::lock_guard lock(state().mutex);
    ++state().counts.disposed;
    return iasio::ase_ok;
  }
  iasio::AsioResult control_panel() override { return iasio::ase_ok; }
  iasio::AsioResult future(std::int32_t, void*) override { return -998; }
  iasio::AsioResult output_ready() override {
    // Counted only when the driver is configured to support the call.
    if (config_.output_ready_rc == 0) {
      std::lock_guard lock(state().mutex);
      ++state().counts.output_ready;
    }
    return config_.output_ready_rc;
  }

  // Driver side, called from the test handle with the state's mutex held.
  const iasio::Callbacks& callbacks() const { return callbacks_; }

 private:
  struct Channel {
    bool is_input;
    std::int32_t index;
    std::int32_t type;
    // Point into `buffers_`, which owns the memory.
    void* halves[2];
  };

  // The body of the driver thread. It holds the mutex except while it waits and during the switch
  // itself. In real time a switch follows each period; otherwise it waits for switches asked for
  // through `pending`.
  void run() {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    int half = 0;
    while (!quit_) {
      bool manual_turn = false;
      if (s.real_time) {
        // The buffer's length in seconds: 480 frames at 48000 Hz give 0.01.
        const auto period = std::chrono::duration<double>(frames_ / config_.sample_rate);
        s.changed.wait_for(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(period));
        // The mutex was free during the wait, so the flags are read again; a change of mode goes
        // back to the top to choose the right wait.
        if (quit_ || !s.real_time || s.callbacks_stopped) continue;
      } else {
        s.changed.wait(
            lock, [&] { return quit_ || s.real_time || (s.pending > 0 && !s.callbacks_stopped); });
        if (quit_ || s.real_time) continue;
        // Remembers that this switch was asked for, since the mode may change while the mutex is
        // free below. A real-time switch does not use up a pending one.
        manual_turn = true;
      }
      // Copied under the mutex, so set_asio_input may replace the signal while this switch still
      // uses the old one.
      auto signal = s.signal;
      // The host's callback may call output_ready, which takes this mutex, and switch_once takes
      // it too; holding it here would deadlock.
      lock.unlock();
      switch_once(half, signal);
      lock.lock();
      ++s.counts.switches;
      if (disposed_) ++s.counts.switch_after_dispose;
      if (manual_turn && s.pending > 0) --s.pending;
      half ^= 1;
      // Tells run_asio_switches that `pending` has changed.
      s.changed.notify_all();
    }
  }

  // One buffer switch on one half: fill the inputs, let the host process, then record what it
  // wrote to the outputs. The order matters, since the host reads the inputs and writes the
  // outputs inside the callback.
  void switch_once(int half, const std::function<float(std::int32_t, std::uint64_t)>& signal) {
    for (const auto& c : channels_) {
      if (!c.is_input) continue;
      const std::size_t width = asio_sample_width(c.type);
      auto* bytes = static_cast<std::uint8_t*>(c.halves[half]);
      for (std::int32_t k = 0; k < frames_ && width != 0; ++k) {
        // Frames are numbered on from the earlier switches, so the signal runs without a break
        // across buffers.
        const std::uint64_t at = position_ + static_cast<std::uint64_t>(k);
        const std::uint64_t late =
            config_.play_latencies ? static_cast<std::uint64_t>(std::max(config_.input_latency, 0))
                                   : 0;
        // With an input latency of 100, frames 0 to 99 are silent and frame 100 carries the
        // signal's sample 0. The test `at >= late` also keeps the unsigned subtraction from
        // wrapping.
        const float x = signal && at >= late ? signal(c.index, at - late) : 0.0f;
        asio_write_sample(c.type, x, bytes + width * static_cast<std::size_t>(k));
      }
    }
    if (callbacks_.buffer_switch != nullptr) callbacks_.buffer_switch(half, 1);
    // Taken only after the callback has returned, as `outputs` is shared with take_asio_output.
    std::lock_guard lock(state().mutex);
    for (const auto& c : channels_) {
      if (c.is_input) continue;
      const std::size_t width = asio_sample_width(c.type);
      if (width == 0) continue;
      auto& out = state().outputs[c.index];
      // Only the first switch puts the latency's silence in front; with an output latency of 100,
      // the host's frame 0 is the 101st sample recorded.
      if (config_.play_latencies && position_ == 0)
        for (std::int32_t k = 0; k < config_.output_latency; ++k) out.push(0.0f);
      const auto* bytes = static_cast<const std::uint8_t*>(c.halves[half]);
      for (std::int32_t k = 0; k < frames_; ++k) {
        out.push(asio_read_sample(c.type, bytes + width * static_cast<std::size_t>(k)));
      }
    }
    position_ += static_cast<std::uint64_t>(frames_);
  }

  sim::SimAsioConfig config_;
  std::uint64_t hang_epoch_;
  // The creator's reference.
  std::atomic<std::uint32_t> refs_{1};
  std::vector<std::vector<std::uint8_t>> buffers_;
  std::vector<Channel> channels_;
  iasio::Callbacks callbacks_{};
  std::int32_t frames_ = 0;
  // Frames done since the driver was made; a stop and a new start do not reset it.
  std::uint64_t position_ = 0;
  // Guarded by the shared state's mutex, not by one of the driver's own.
  bool quit_ = false;
  bool disposed_ = false;
  base::Thread thread_;
};

}  // namespace

namespace native {

std::int32_t asio_com_initialize_sta() {
  ++apartments;
  // Repeated joins count too, so each needs its own asio_com_uninitialize on the same thread.
  return thread_apartments++ == 0 ? 0 : 1;  // S_OK, then S_FALSE
}

void asio_com_uninitialize() {
  --apartments;
  --thread_apartments;
}

std::int32_t clsid_from_string(const std::u16string& text, iasio::Guid& clsid) {
  return parse_guid(text, clsid) ? 0 : static_cast<std::int32_t>(0x800401F3u);  // CO_E_CLASSSTRING
}

std::int32_t create_asio_driver(const iasio::Guid& clsid, iasio::IAsio** driver) {
  *driver = nullptr;
  // The calling thread itself must have joined; a join on another thread does not count.
  if (thread_apartments <= 0) return static_cast<std::int32_t>(0x800401F0u);  // CO_E_NOTINITIALIZED
  auto& s = state();
  std::lock_guard lock(s.mutex);
  iasio::Guid ours{};
  parse_guid(std::u16string(sim::goxlr_asio_clsid), ours);
  if (!s.installed || !same_guid(clsid, ours)) {
    return static_cast<std::int32_t>(0x80040154u);  // REGDB_E_CLASSNOTREG
  }
  // The configured error comes last, so it shows only for a class that is installed and asked for
  // by its right id.
  if (s.config.create_hresult != 0) return s.config.create_hresult;
  *driver = new SimDriver(s.config, s.hang_epoch);
  // Taken back by the driver's last release, so a count above zero shows a driver still held.
  ++s.counts.live;
  ++s.counts.created;
  return 0;
}

}  // namespace native

namespace sim {

// Eleven input pairs and five output pairs give 22 input and 10 output channels, left before
// right.
SimAsioConfig goxlr_asio_config() {
  SimAsioConfig c;
  const char* const input_pairs[] = {"GoXLR-Mic {} (processed)",
                                     "GoXLR-Line In {}",
                                     "GoXLR-Console (SPDIF) {}",
                                     "GoXLR-System {}",
                                     "GoXLR-Game {}",
                                     "GoXLR-Chat {}",
                                     "GoXLR-Music {}",
                                     "GoXLR-Sample Playback {}",
                                     "Stream Mix {}",
                                     "Chat Mic Mix {}",
                                     "Sample Source Mix {}"};
  const char* const output_pairs[] = {"System {}", "Game {}", "Chat {}", "Music {}",
                                      "Sample Source Mix {}"};
  // Every pattern must contain "{}", or the replace throws. "Game {}" adds "Game L" and then "Game
  // R".
  auto pair = [](std::vector<SimAsioChannel>& list, std::string pattern) {
    const auto at = pattern.find("{}");
    for (const char* side : {"L", "R"}) {
      std::string name = pattern;
      name.replace(at, 2, side);
      list.push_back({name, 18});
    }
  };
  for (const char* p : input_pairs) pair(c.inputs, p);
  for (const char* p : output_pairs) pair(c.outputs, p);
  return c;
}

std::vector<std::string> goxlr_console_channels() {
  std::vector<std::string> names;
  for (const auto& channel : goxlr_asio_config().inputs) {
    // The first 16 inputs are the eight "GoXLR-" pairs; the mixes after them are left out. This
    // rests on the order of the list in goxlr_asio_config.
    if (names.size() == 16) break;
    names.push_back(channel.name);
  }
  return names;
}

// Both halves are needed for a host to load the driver: the registry key, by which it finds the
// class id, and `installed`, which create_asio_driver checks.
void install_goxlr_asio_driver(SimAsioConfig config) {
  const std::u16string name = base::utf8_to_utf16_lossy(goxlr_asio_name);
  std::u16string key = u"SOFTWARE\\ASIO\\";
  key += name;
  registry_set_string(key, u"CLSID", goxlr_asio_clsid);
  registry_set_string(key, u"Description", name);
  std::lock_guard lock(state().mutex);
  state().installed = true;
  state().config = std::move(config);
}

void set_asio_config(SimAsioConfig config) {
  {
    std::lock_guard lock(state().mutex);
    state().config = std::move(config);
  }
  // A driver hanging in init or stop tests the configuration, so it must be woken to see the
  // change.
  state().changed.notify_all();
}

void use_asio_real_time(bool real_time) {
  {
    std::lock_guard lock(state().mutex);
    state().real_time = real_time;
  }
  // Wakes a driver thread that is waiting for pending switches and would otherwise not notice the
  // new mode.
  state().changed.notify_all();
}

// Asks the running driver for `count` more switches and waits until none is pending. False if no
// driver runs, if it stops first or if the deadline passes; switches not run by then stay pending.
bool run_asio_switches(std::uint64_t count, std::chrono::milliseconds deadline) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  if (s.running == nullptr) return false;
  s.pending += count;
  s.changed.notify_all();
  return s.changed.wait_for(lock, deadline, [&] {
    return s.pending == 0 || s.running == nullptr;
  }) && s.pending == 0;
}

// Holds back switches in both modes while the driver stays started, as a stalled device would.
// Switches asked for meanwhile remain pending.
void set_asio_callbacks_stopped(bool stopped) {
  {
    std::lock_guard lock(state().mutex);
    state().callbacks_stopped = stopped;
  }
  state().changed.notify_all();
}

// Calls the host's handler on the calling thread, not the driver's. Empty when no driver runs or
// the host gave no handler.
std::optional<std::int32_t> send_asio_message(std::int32_t selector, std::int32_t value) {
  decltype(iasio::Callbacks::asio_message) fn = nullptr;
  {
    std::lock_guard lock(state().mutex);
    if (state().running != nullptr) fn = state().running->callbacks().asio_message;
  }
  if (fn == nullptr) return std::nullopt;
  // Called with the mutex free, since the handler may call back into the driver.
  return fn(selector, value, nullptr, nullptr);
}

bool send_asio_rate_change(double rate) {
  decltype(iasio::Callbacks::sample_rate_did_change) fn = nullptr;
  {
    std::lock_guard lock(state().mutex);
    if (state().running != nullptr) fn = state().running->callbacks().sample_rate_did_change;
  }
  if (fn == nullptr) return false;
  // Only the host is told; the driver's configured rate stays as it was.
  fn(rate);
  return true;
}

void set_asio_input(std::function<float(std::int32_t, std::uint64_t)> signal) {
  std::lock_guard lock(state().mutex);
  state().signal = std::move(signal);
}

std::vector<float> take_asio_output(std::int32_t channel) {
  std::lock_guard lock(state().mutex);
  // A lookup by find, so asking for a channel that never played does not create a ring for it.
  const auto it = state().outputs.find(channel);
  return it == state().outputs.end() ? std::vector<float>{} : it->second.take();
}

// Frees the drivers made so far; one created afterwards takes the new count and can hang again.
void release_asio_hangs() {
  {
    std::lock_guard lock(state().mutex);
    ++state().hang_epoch;
  }
  state().changed.notify_all();
}

// Hung drivers are let go first, and the driver is installed after the registry is cleared, or its
// keys would be lost. The counts are not reset, so a test should compare them with their values at
// its start.
void reset_asio() {
  release_asio_hangs();
  registry_clear();
  install_goxlr_asio_driver();
  use_asio_real_time(false);
  set_asio_callbacks_stopped(false);
  // Locked only now, because the calls above take the same mutex, which can't be taken twice by
  // one thread.
  std::lock_guard lock(state().mutex);
  state().signal = nullptr;
  state().outputs.clear();
}

SimAsioCounts asio_counts() {
  std::lock_guard lock(state().mutex);
  return state().counts;
}

// Joins not yet undone, over all threads; 0 when each has been matched.
std::int32_t asio_apartments() {
  return apartments.load();
}

}  // namespace sim

}  // namespace quorvel::engine
