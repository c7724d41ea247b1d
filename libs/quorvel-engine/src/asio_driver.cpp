// Loading ASIO drivers by name and probing them.
#include "quorvel/engine/asio_driver.hpp"

#include <cstring>
#include <utility>

#include "native/asio_com_seam.hpp"
#include "quorvel/base/reply.hpp"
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

std::expected<AsioDriverInfo, AsioError> probe_asio_driver(std::string_view name, AsioWaits waits) {
  std::lock_guard process(asio_process_lock());
  if (asio_stream_active()) return std::unexpected(AsioError::other("driver is in use"));
  using Answer = std::expected<AsioDriverInfo, AsioError>;
  auto [reply, answer] = base::make_reply<Answer>();
  // The thread owns everything it uses: when it hangs it is left behind with its reply sender.
  auto thread = base::spawn_thread(base::ThreadOptions{},
                                   [reply = std::move(reply), copy = std::string(name)]() mutable {
                                     reply.send(AsioDriver::info(copy));
                                   });
  if (!thread) return std::unexpected(AsioError::other("driver thread panicked"));
  const base::Clock& clock = waits.clock != nullptr ? *waits.clock : base::real_clock();
  auto got = answer.wait_for(waits.deadline, clock);
  if (!got) {
    if (got.error() == base::ReplyError::Timeout) {
      thread->detach();
      return std::unexpected(AsioError::other("driver did not answer"));
    }
    (void)thread->join();
    return std::unexpected(AsioError::other("driver thread panicked"));
  }
  (void)thread->join();
  return std::move(*got);
}

}  // namespace quorvel::engine
