// A small ASIO driver for tests of the Windows loading path: class
// {5E0B7A43-1C9D-4F26-8B3A-6D2E1F0C9A57}, named "Qva Test Driver", two Int32LSB inputs ("Qva In L",
// "Qva In R") and two outputs ("Qva Out L", "Qva Out R") at 48 kHz with 128-frame halves. Once
// started, a thread of its own fills the input halves (0.25 left, -0.5 right) and calls the buffer
// switch every 128 frames of real time. Tests read what it saw through three exported functions.
#include <objbase.h>
#include <unknwn.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "quorvel/engine/asio_iasio.hpp"

namespace iasio = quorvel::engine::iasio;

namespace {

// Serves as the class id in DllGetClassObject and also as an interface id in query_interface,
// because ASIO hosts ask for the driver's interface by its class id.
const GUID driver_clsid = {
    0x5E0B7A43, 0x1C9D, 0x4F26, {0x8B, 0x3A, 0x6D, 0x2E, 0x1F, 0x0C, 0x9A, 0x57}};
constexpr std::int32_t frames = 128;
constexpr std::int32_t channels = 2;
// Also the general refusal here: for a start in the wrong state, a rate other than 48 kHz, and the
// calls the driver does not offer.
constexpr iasio::AsioResult not_present = -1000;
constexpr iasio::AsioResult invalid_parameter = -998;

// These counters belong to the whole DLL, not to one driver, and are not reset: a test that starts
// a second driver should compare differences. They are atomic because the driver's thread writes
// them while a test reads them.
std::atomic<std::uint64_t> switches{0};
std::atomic<std::int32_t> last_output[channels] = {};
std::atomic<long> live{0};

class Driver final : public iasio::IAsio {
 public:
  Driver() { live.fetch_add(1); }

  std::int32_t query_interface(const iasio::Guid& iid, void** object) override {
    GUID g;
    std::memcpy(&g, &iid, sizeof g);
    if (IsEqualGUID(g, driver_clsid) || IsEqualGUID(g, IID_IUnknown)) {
      add_ref();
      *object = this;
      return S_OK;
    }
    *object = nullptr;
    return static_cast<std::int32_t>(E_NOINTERFACE);
  }
  std::uint32_t add_ref() override { return ++refs_; }
  // The last release stops the thread before the buffers go, since run() walks them. It must not
  // come from inside the buffer switch, because stop() joins that thread and a thread cannot join
  // itself.
  std::uint32_t release() override {
    const std::uint32_t left = --refs_;
    if (left == 0) {
      stop();
      dispose_buffers();
      live.fetch_sub(1);
      delete this;
    }
    return left;
  }

  iasio::AsioBool init(void*) override { return 1; }
  // Writes 16 bytes with the terminator, so the caller's buffer must hold at least that many.
  void get_driver_name(char* name) override { std::strcpy(name, "Qva Test Driver"); }
  std::int32_t get_driver_version() override { return 3; }
  void get_error_message(char* text) override { text[0] = 0; }
  iasio::AsioResult start() override {
    // Needs create_buffers() first; a second start without a stop is refused, so only one thread
    // runs.
    if (buffers_.empty() || running_.load()) return not_present;
    // Set before the thread exists, otherwise run() could see false and return at once.
    running_.store(true);
    thread_ = std::thread([this] { run(); });
    return iasio::ase_ok;
  }
  // May be called repeatedly or without a start. Once the join returns, no buffer switch is under
  // way and the buffers may be freed.
  iasio::AsioResult stop() override {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
    return iasio::ase_ok;
  }
  iasio::AsioResult get_channels(std::int32_t* inputs, std::int32_t* outputs) override {
    *inputs = channels;
    *outputs = channels;
    return iasio::ase_ok;
  }
  iasio::AsioResult get_latencies(std::int32_t* input, std::int32_t* output) override {
    *input = frames;
    *output = frames + 32;
    return iasio::ase_ok;
  }
  // A granularity of -1 means powers of two in ASIO, here 64 to 1024, but create_buffers() accepts
  // 128 frames only.
  iasio::AsioResult get_buffer_size(std::int32_t* min, std::int32_t* max, std::int32_t* preferred,
                                    std::int32_t* granularity) override {
    *min = 64;
    *max = 1024;
    *preferred = frames;
    *granularity = -1;
    return iasio::ase_ok;
  }
  iasio::AsioResult can_sample_rate(double rate) override {
    return rate == 48000.0 ? iasio::ase_ok : not_present;
  }
  iasio::AsioResult get_sample_rate(double* rate) override {
    *rate = 48000.0;
    return iasio::ase_ok;
  }
  iasio::AsioResult set_sample_rate(double rate) override { return can_sample_rate(rate); }
  iasio::AsioResult get_clock_sources(iasio::ClockSource* clocks, std::int32_t* count) override {
    std::memset(clocks, 0, sizeof *clocks);
    std::strcpy(clocks->name, "Internal");
    clocks->is_current_source = 1;
    *count = 1;
    return iasio::ase_ok;
  }
  iasio::AsioResult set_clock_source(std::int32_t) override { return iasio::ase_ok; }
  iasio::AsioResult get_sample_position(iasio::Samples64* position,
                                        iasio::Samples64* time_stamp) override {
    // Split into two 32-bit halves: 4294967424 frames give hi 1 and lo 128. The count grows after
    // each switch, so the first callback still reads 0.
    const std::uint64_t p = position_.load();
    position->hi = static_cast<std::uint32_t>(p >> 32);
    position->lo = static_cast<std::uint32_t>(p);
    time_stamp->hi = time_stamp->lo = 0;
    return iasio::ase_ok;
  }
  iasio::AsioResult get_channel_info(iasio::ChannelInfo* info) override {
    // The caller fills in channel and is_input before the call; the other fields are answers.
    if (info->channel < 0 || info->channel >= channels) return invalid_parameter;
    static const char* const names[2][channels] = {{"Qva Out L", "Qva Out R"},
                                                   {"Qva In L", "Qva In R"}};
    info->is_active = 0;
    info->channel_group = 0;
    info->type = iasio::int32_lsb;
    std::memset(info->name, 0, sizeof info->name);
    std::strcpy(info->name, names[info->is_input != 0 ? 1 : 0][info->channel]);
    return iasio::ase_ok;
  }
  iasio::AsioResult create_buffers(iasio::BufferInfo* infos, std::int32_t count,
                                   std::int32_t buffer_frames,
                                   const iasio::Callbacks* callbacks) override {
    if (buffer_frames != frames || callbacks == nullptr) return invalid_parameter;
    // A repeated call replaces the old set, which stops a running stream and makes the earlier
    // pointers invalid.
    dispose_buffers();
    for (std::int32_t i = 0; i < count; ++i) {
      Buffer b{infos[i].is_input != 0, infos[i].channel_num, {}};
      for (auto& half : b.halves) half.assign(frames, 0);
      infos[i].buffers[0] = b.halves[0].data();
      infos[i].buffers[1] = b.halves[1].data();
      // Moving a vector keeps its storage, so the pointers just handed out stay valid, also when
      // buffers_ grows, until dispose_buffers().
      buffers_.push_back(std::move(b));
    }
    callbacks_ = *callbacks;
    return iasio::ase_ok;
  }
  iasio::AsioResult dispose_buffers() override {
    if (running_.load()) stop();
    buffers_.clear();
    return iasio::ase_ok;
  }
  iasio::AsioResult control_panel() override { return not_present; }
  iasio::AsioResult future(std::int32_t, void*) override { return not_present; }
  iasio::AsioResult output_ready() override { return iasio::ase_ok; }

 private:
  struct Buffer {
    bool is_input;
    std::int32_t channel;
    std::vector<std::int32_t> halves[2];
  };

  void run() {
    // Whole microseconds: 128 * 1000000 / 48000 gives 2666.
    const auto period = std::chrono::microseconds(frames * 1'000'000 / 48'000);
    auto next = std::chrono::steady_clock::now();
    std::int32_t index = 0;
    while (running_.load()) {
      for (auto& b : buffers_) {
        if (!b.is_input) continue;
        // Full scale is 2^31, so 0x20000000 (2^29) is 0.25 and 0xC0000000, read as signed (-2^30),
        // is -0.5.
        const std::int32_t value =
            b.channel == 0 ? 0x20000000 : static_cast<std::int32_t>(0xC0000000u);
        std::fill(b.halves[index].begin(), b.halves[index].end(), value);
      }
      callbacks_.buffer_switch(index, 1);
      // Read as soon as the callback returns, so the host must have written its output by then.
      // Only the first sample of the half is kept.
      for (auto& b : buffers_)
        if (!b.is_input && b.channel < channels) last_output[b.channel].store(b.halves[index][0]);
      position_.fetch_add(frames);
      // Raised after the outputs are stored: a test that sees the count rise finds outputs from
      // that switch or a later one.
      switches.fetch_add(1);
      index ^= 1;
      // Deadlines advance from the previous deadline, not from the present time, so a late wake-up
      // does not add drift; the following switches catch up.
      next += period;
      std::this_thread::sleep_until(next);
    }
  }

  std::atomic<std::uint32_t> refs_{1};
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> position_{0};
  std::vector<Buffer> buffers_;
  iasio::Callbacks callbacks_{};
  std::thread thread_;
};

class Factory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IClassFactory)) {
      *object = this;
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // The factory is a static object that is never deleted, so its reference counts are fixed
  // numbers.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* driver = new Driver;
    iasio::Guid g;
    std::memcpy(&g, &iid, sizeof g);
    const std::int32_t hr = driver->query_interface(g, object);
    // Drops the reference the driver was born with. After a successful query the count goes from 2
    // to 1, the caller's; after a refused one it reaches 0 and the driver deletes itself.
    driver->release();
    return static_cast<HRESULT>(hr);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

Factory factory;

}  // namespace

extern "C" {

HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object) {
  *object = nullptr;
  if (!IsEqualGUID(clsid, driver_clsid)) return CLASS_E_CLASSNOTAVAILABLE;
  return factory.QueryInterface(iid, object);
}

HRESULT WINAPI DllCanUnloadNow() {
  // Only living drivers hold the DLL; LockServer and references to the factory do not count.
  return live.load() == 0 ? S_OK : S_FALSE;
}

std::uint64_t qva_switches() {
  return switches.load();
}

// The caller provides room for two values. Each is loaded separately, so the pair may span two
// switches.
void qva_last_outputs(std::int32_t* out) {
  for (int c = 0; c < channels; ++c) out[c] = last_output[c].load();
}

long qva_live() {
  return live.load();
}

}  // extern "C"
