// Loading ASIO drivers by name and probing them.
#include "quorvel/engine/asio_driver.hpp"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <utility>

#include "native/asio_com_seam.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/base/thread.hpp"
#include "quorvel/engine/asio_stream.hpp"

namespace quorvel::engine {

namespace {

bool succeeded(std::int32_t hr) {
  return hr >= 0;
}

}  // namespace

std::expected<AsioDriver, AsioError> AsioDriver::load(std::string_view name) {
  std::optional<AsioDriverEntry> entry;
  for (auto& e : list_asio_drivers()) {
    if (e.name == name) {
      entry = std::move(e);
      break;
    }
  }
  if (!entry) return std::unexpected(AsioError::not_installed(std::string(name)));

  std::u16string clsid_text = base::utf8_to_utf16_lossy(entry->clsid);
  const bool joined = succeeded(native::asio_com_initialize_sta());  // S_OK or S_FALSE
  auto leave = [joined] {
    if (joined) native::asio_com_uninitialize();
  };
  iasio::Guid clsid{};
  if (!succeeded(native::clsid_from_string(clsid_text, clsid))) {
    leave();
    return std::unexpected(AsioError::other("bad CLSID " + entry->clsid));
  }
  iasio::IAsio* driver = nullptr;
  const std::int32_t hr = native::create_asio_driver(clsid, &driver);
  if (!succeeded(hr) || driver == nullptr) {
    if (driver != nullptr) driver->release();
    leave();
    return std::unexpected(AsioError::load_failed(hr));
  }
  if (driver->init(nullptr) == 0) {
    char message[128] = {};
    driver->get_error_message(message);
    std::string text = c_string_text(message, sizeof message);
    driver->release();
    leave();
    return std::unexpected(AsioError::init_failed(std::move(text)));
  }
  return AsioDriver(driver, joined);
}

AsioDriver::AsioDriver(AsioDriver&& other) noexcept
    : driver_(std::exchange(other.driver_, nullptr)),
      joined_apartment_(std::exchange(other.joined_apartment_, false)) {}

AsioDriver& AsioDriver::operator=(AsioDriver&& other) noexcept {
  if (this != &other) {
    reset();
    driver_ = std::exchange(other.driver_, nullptr);
    joined_apartment_ = std::exchange(other.joined_apartment_, false);
  }
  return *this;
}

AsioDriver::~AsioDriver() {
  reset();
}

void AsioDriver::reset() {
  if (driver_ != nullptr) {
    driver_->release();
    driver_ = nullptr;
    if (joined_apartment_) native::asio_com_uninitialize();
  }
  joined_apartment_ = false;
}

std::expected<AsioBufferSize, AsioError> AsioDriver::buffer_size() const {
  AsioBufferSize size;
  const auto rc =
      driver_->get_buffer_size(&size.minimum, &size.maximum, &size.preferred, &size.granularity);
  if (rc != iasio::ase_ok) return std::unexpected(AsioError::call_failed("getBufferSize", rc));
  return size;
}

std::expected<AsioDriverInfo, AsioError> AsioDriver::info(std::string_view name) {
  auto loaded = AsioDriver::load(name);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // `loaded` releases the driver on every path below.
  iasio::IAsio& d = loaded->driver();
  AsioDriverInfo info;
  char driver_name[64] = {};
  d.get_driver_name(driver_name);
  info.name = c_string_text(driver_name, sizeof driver_name);
  info.version = d.get_driver_version();
  std::int32_t inputs = 0;
  std::int32_t outputs = 0;
  if (auto rc = d.get_channels(&inputs, &outputs); rc != iasio::ase_ok) {
    return std::unexpected(AsioError::call_failed("getChannels", rc));
  }
  auto sizes = loaded->buffer_size();
  if (!sizes) return std::unexpected(std::move(sizes.error()));
  info.buffer_sizes = *sizes;
  std::int32_t in_latency = 0;
  std::int32_t out_latency = 0;
  if (d.get_latencies(&in_latency, &out_latency) == iasio::ase_ok) {
    info.input_latency = in_latency;
    info.output_latency = out_latency;
  }
  for (const bool is_input : {true, false}) {
    const std::int32_t n = is_input ? inputs : outputs;
    for (std::int32_t i = 0; i < n; ++i) {
      iasio::ChannelInfo ci;
      std::memset(&ci, 0, sizeof ci);
      ci.channel = i;
      ci.is_input = is_input ? 1 : 0;
      if (auto rc = d.get_channel_info(&ci); rc != iasio::ase_ok) {
        return std::unexpected(AsioError::call_failed("getChannelInfo", rc));
      }
      info.channels.push_back(AsioChannelEntry{i, is_input, c_string_text(ci.name, sizeof ci.name),
                                               ci.type,
                                               std::string(asio_sample_type_name(ci.type))});
    }
  }
  if (auto rc = d.get_sample_rate(&info.sample_rate); rc != iasio::ase_ok) {
    return std::unexpected(AsioError::call_failed("getSampleRate", rc));
  }
  return info;
}

std::mutex& asio_process_lock() {
  static std::mutex lock;
  return lock;
}

namespace {

using ProbeAnswer = std::expected<AsioDriverInfo, AsioError>;

// One probe's driver thread and what it answered. Every caller that comes while it runs waits for
// the same answer; once a caller's deadline has passed without one, the driver counts as not
// answering until the thread ends.
struct ProbeFlight {
  std::mutex mutex;
  std::condition_variable cv;
  std::string name;
  std::optional<ProbeAnswer> answer;
  bool given_up = false;
};

// The probe whose driver thread has not ended yet (guarded by the process lock).
std::shared_ptr<ProbeFlight>& probe_in_flight() {
  static std::shared_ptr<ProbeFlight> flight;
  return flight;
}

ProbeAnswer not_answering() {
  return std::unexpected(AsioError::other("driver did not answer"));
}

// The body of a probe's driver thread: the driver is loaded, read and released here; the thread
// then lets go of the driver slot before it hands out its answer.
void run_probe(const std::shared_ptr<ProbeFlight>& flight) {
  ProbeAnswer answer = std::unexpected(AsioError::other("driver thread panicked"));
  try {
    answer = AsioDriver::info(flight->name);
  } catch (...) {
    // A driver that throws ends its probe like a thread that ended abnormally.
  }
  {
    std::lock_guard process(asio_process_lock());
    if (probe_in_flight() == flight) probe_in_flight().reset();
  }
  {
    std::lock_guard lock(flight->mutex);
    flight->answer = std::move(answer);
  }
  flight->cv.notify_all();
}

}  // namespace

// The answer a graph build handed on to the next probe of its own thread (AsioProbeAnswered).
thread_local std::optional<std::pair<std::string, AsioDriverInfo>> answered_on_this_thread;

AsioProbeAnswered::AsioProbeAnswered(std::string name, AsioDriverInfo info) {
  answered_on_this_thread.emplace(std::move(name), std::move(info));
}

AsioProbeAnswered::~AsioProbeAnswered() {
  answered_on_this_thread.reset();
}

bool asio_probe_in_flight() {
  return probe_in_flight() != nullptr;
}

std::expected<AsioDriverInfo, AsioError> probe_asio_driver(std::string_view name, AsioWaits waits) {
  if (answered_on_this_thread && answered_on_this_thread->first == name) {
    AsioDriverInfo info = std::move(answered_on_this_thread->second);
    answered_on_this_thread.reset();
    return info;
  }
  const base::Clock& clock = waits.clock != nullptr ? *waits.clock : base::real_clock();
  const base::Instant deadline = base::deadline_after(clock, waits.deadline);
  std::shared_ptr<ProbeFlight> flight;
  {
    // The lock is held only to look at and change the driver slot, never while a driver runs.
    std::lock_guard process(asio_process_lock());
    if (asio_stream_active()) return std::unexpected(AsioError::other("driver is in use"));
    flight = probe_in_flight();
    if (flight && flight->name != name)
      return std::unexpected(AsioError::other("driver is in use"));
    if (!flight) {
      flight = std::make_shared<ProbeFlight>();
      flight->name = std::string(name);
      // The thread owns its share of the flight: when it hangs it is left behind with it, and
      // no other driver instance is made until it ends.
      auto thread = base::spawn_thread(base::ThreadOptions{}, [flight] { run_probe(flight); });
      if (!thread) return std::unexpected(AsioError::other("driver thread panicked"));
      thread->detach();
      probe_in_flight() = flight;
    }
  }
  std::unique_lock lock(flight->mutex);
  if (!flight->answer && flight->given_up) return not_answering();
  const base::WaitTarget target{flight, &flight->mutex, &flight->cv};
  while (!flight->answer && clock.now() < deadline) clock.wait_until(lock, target, deadline);
  if (!flight->answer) {
    flight->given_up = true;
    return not_answering();
  }
  return *flight->answer;
}

}  // namespace quorvel::engine
