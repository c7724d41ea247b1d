// The console's USB protocol library over the vendor's driver API.
#include "quorvel/goxlr/usb.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "quorvel/base/log.hpp"
#include "quorvel/base/thread.hpp"

namespace quorvel::goxlr {

namespace {

// Wraps request ids and bodies in numbered frames, exchanges them with the console through the
// driver's vendor requests and checks each answer against its request. A TusbLibrary lists and
// opens units and keeps one watch per open unit; each TusbUnit shares ownership of the library, so
// the library outlives its units, and sends its traffic through its own Framer. Notices take a
// separate path: pump() reads them from the driver, on the watcher thread or when called directly,
// and pushes them to the senders given to open(). Driver calls run inside a catch-all, so an
// exception from the driver comes back as an error value.
constexpr std::string_view log_module = "quorvel_goxlr::hw";
constexpr std::uint8_t request_out = 2;
constexpr std::uint8_t request_in = 3;

// Writes the low byte first into bytes that must already exist; nothing is appended. 0x12345678 at
// 0 gives 78 56 34 12.
void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Runs a vendor call; an exception thrown inside it becomes the "panicked" error.
template <class F>
auto guarded(std::string_view during, F&& call) -> UsbResult<decltype(call())> {
  try {
    // A void call has no value to build the result from, so it is run first and an empty success
    // is returned.
    if constexpr (std::is_void_v<decltype(call())>) {
      call();
      return {};
    } else {
      return call();
    }
  } catch (...) {
    // The second member set to true tells an exception apart from a failed status, whose errors
    // leave it out.
    return std::unexpected(UsbError{panic_text(during), true});
  }
}

// A guarded call that itself returns a result: one result.
template <class T>
UsbResult<T> flatten(UsbResult<UsbResult<T>> r) {
  // The outer error is a caught exception, the inner one an ordinary failure; the caller sees
  // either in the same place.
  if (!r) return std::unexpected(r.error());
  return std::move(*r);
}

}  // namespace

std::string panic_text(std::string_view during) {
  return fmt::format("GoXLR driver API panicked during {}", during);
}

std::vector<std::uint8_t> encode_frame(std::uint32_t id, std::uint16_t index,
                                       std::span<const std::uint8_t> body) {
  // Layout: id in bytes 0 to 3, body length in 4 and 5, index in 6 and 7, then the body. Id
  // 0x804002 with index 5 and 26 body bytes starts 02 40 80 00 1A 00 05 00. The length has 16
  // bits, and send() passes the size of the whole frame in 16 bits too, so header and body
  // together must fit in 65535 bytes.
  std::vector<std::uint8_t> frame(frame_header_size + body.size(), 0);
  put_u32(frame, 0, id);
  put_u16(frame, 4, static_cast<std::uint16_t>(body.size()));
  put_u16(frame, 6, index);
  std::copy(body.begin(), body.end(), frame.begin() + frame_header_size);
  return frame;
}

std::optional<FrameHeader> decode_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < frame_header_size) return std::nullopt;
  FrameHeader h;
  // Each byte is widened to 32 unsigned bits before its shift; as a plain int, a top byte of 0x80
  // or more would be shifted into the sign bit.
  h.id = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
  h.length = static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8);
  h.index = static_cast<std::uint16_t>(bytes[6] | bytes[7] << 8);
  return h;
}

// ---- framing ----------------------------------------------------------------------------------

Framer::Framer(UnitTransport& transport, std::function<void()> between_reads)
    : transport_(transport), between_reads_(std::move(between_reads)) {}

// One request and its answer, with mutex_ held by the caller. Only a matching, complete answer
// stores the index again.
UsbResult<std::vector<std::uint8_t>> Framer::exchange(std::uint32_t id, std::uint16_t index,
                                                      std::span<const std::uint8_t> body) {
  // Whatever goes wrong below leaves the index unset: the next request starts with a reset.
  index_ = index_unset;
  if (auto sent = transport_.send(encode_frame(id, index, body)); !sent) {
    return std::unexpected(sent.error());
  }
  // An empty answer means the console has nothing ready yet, so it is read again, with the pause
  // only between two reads. The first answer with bytes in it ends the loop, whether it is
  // accepted or refused.
  for (int read = 0; read < answer_reads; ++read) {
    if (read > 0 && between_reads_) between_reads_();
    auto answer = transport_.receive(max_answer_size);
    if (!answer) return std::unexpected(answer.error());
    if (answer->empty()) continue;
    const auto header = decode_header(*answer);
    if (!header) {
      return std::unexpected(UsbError{fmt::format("short answer to request {:#x}", id)});
    }
    // An answer to something else is an error and not a reason to read on: console and host are
    // out of step, and the reset before the next request brings them together again.
    if (header->id != id || header->index != index) {
      return std::unexpected(UsbError{
          fmt::format("answer {:#x} with index {} does not match request {:#x} with index {}",
                      header->id, header->index, id, index)});
    }
    // The claimed length must fit in what arrived. With 10 bytes after the header, a claim of 12
    // is refused, while a claim of 6 returns 6 bytes and drops the other 4.
    const std::size_t received = answer->size() - frame_header_size;
    if (header->length > received || header->length > max_answer_body) {
      return std::unexpected(UsbError{fmt::format("answer to request {:#x} claims {} bytes of {}",
                                                  id, header->length, received)});
    }
    index_ = index;
    return std::vector<std::uint8_t>(answer->begin() + frame_header_size,
                                     answer->begin() + frame_header_size + header->length);
  }
  return std::unexpected(UsbError{fmt::format("no answer to request {:#x}", id)});
}

UsbResult<void> Framer::reset() {
  std::lock_guard lock(mutex_);
  // Request 0 with index 0 starts the count again; once it is answered, the next request carries
  // index 1.
  auto answer = exchange(0, 0, {});
  if (!answer) return std::unexpected(answer.error());
  return {};
}

UsbResult<std::vector<std::uint8_t>> Framer::request(std::uint32_t id,
                                                     std::span<const std::uint8_t> body) {
  // Held over the reset and the request together, so that no other thread's frame gets between a
  // request and its answer or takes the same index.
  std::lock_guard lock(mutex_);
  if (index_ == index_unset) {
    auto reset = exchange(0, 0, {});
    // Without a successful reset the request itself is not sent.
    if (!reset) return std::unexpected(reset.error());
  }
  return exchange(id, static_cast<std::uint16_t>(index_ + 1), body);
}

// ---- one unit ---------------------------------------------------------------------------------

class TusbUnit final : public UsbUnit, private UnitTransport {
 public:
  TusbUnit(std::shared_ptr<TusbLibrary> library, TusbHandle handle)
      : library_(std::move(library)),
        handle_(handle),
        framer_(*this, library_->options_.between_reads) {}
  ~TusbUnit() override {
    // The order matters: unwatch() takes the mutex that pump() holds while reading, so once it
    // returns no notification read uses this handle and the handle can be closed.
    library_->unwatch(handle_);
    (void)guarded("close", [&] { return library_->api_.CloseDevice(handle_); });
  }
  TusbUnit(const TusbUnit&) = delete;
  TusbUnit& operator=(const TusbUnit&) = delete;

  UsbResult<void> reset() { return framer_.reset(); }

  UsbResult<UsbProperties> properties() override {
    TusbDeviceProperties p{};
    auto rc =
        guarded("properties", [&] { return library_->api_.GetDeviceProperties(handle_, &p); });
    if (!rc) return std::unexpected(rc.error());
    if (*rc != TUSB_STATUS_SUCCESS) {
      return std::unexpected(
          UsbError{library_->status_error("TUSBAUDIO_GetDeviceProperties", *rc)});
    }
    return UsbProperties{static_cast<std::uint16_t>(p.usb_vendor_id),
                         static_cast<std::uint16_t>(p.usb_product_id)};
  }

  UsbResult<DriverVersion> driver_version() override {
    TusbDriverInfo info{};
    auto rc = guarded("driver information", [&] { return library_->api_.GetDriverInfo(&info); });
    if (!rc) return std::unexpected(rc.error());
    if (*rc != TUSB_STATUS_SUCCESS) {
      return std::unexpected(UsbError{library_->status_error("TUSBAUDIO_GetDriverInfo", *rc)});
    }
    DriverVersion v{{info.driver_major, info.driver_minor}};
    // The build number is added only after a patch number, so the fourth part cannot slip into
    // third place. With both flags the result has four parts, with neither just major and minor.
    if ((info.flags & TUSB_DRIVER_HAS_PATCH) != 0) {
      v.parts.push_back(info.driver_patch);
      if ((info.flags & TUSB_DRIVER_HAS_BUILD) != 0) v.parts.push_back(info.driver_build);
    }
    return v;
  }

  // The name is only used in the log lines of request().
  void set_identifier(std::string identifier) override { identifier_ = std::move(identifier); }

  UsbResult<std::vector<std::uint8_t>> request(std::uint32_t id,
                                               std::span<const std::uint8_t> body) override {
    auto answer = framer_.request(id, body);
    if (!answer) {
      // Logged at debug level and still returned: the caller decides how serious a failed request
      // is.
      base::log::debug(log_module, "{}: request {:#x}: {}", identifier_, id, answer.error().text);
    }
    return answer;
  }

 private:
  UsbResult<void> send(std::span<const std::uint8_t> frame) override {
    auto rc = guarded("request", [&] {
      return library_->api_.ClassVendorRequestOut(handle_, TUSB_RECIPIENT_INTERFACE,
                                                  TUSB_TYPE_VENDOR, request_out, 0, 0, frame.data(),
                                                  static_cast<std::uint16_t>(frame.size()));
    });
    if (!rc) return std::unexpected(rc.error());
    if (*rc != TUSB_STATUS_SUCCESS) {
      return std::unexpected(
          UsbError{library_->status_error("TUSBAUDIO_ClassVendorRequestOut", *rc)});
    }
    return {};
  }

  UsbResult<std::vector<std::uint8_t>> receive(std::size_t max) override {
    std::vector<std::uint8_t> buffer(max, 0);
    std::uint16_t got = 0;
    auto rc = guarded("request", [&] {
      return library_->api_.ClassVendorRequestIn(handle_, TUSB_RECIPIENT_INTERFACE,
                                                 TUSB_TYPE_VENDOR, request_in, 0, 0, buffer.data(),
                                                 static_cast<std::uint16_t>(max), &got);
    });
    if (!rc) return std::unexpected(rc.error());
    // No data is not a failure: the empty vector makes exchange() pause and read again.
    if (*rc == TUSB_STATUS_NO_DATA) return std::vector<std::uint8_t>{};
    if (*rc != TUSB_STATUS_SUCCESS) {
      return std::unexpected(
          UsbError{library_->status_error("TUSBAUDIO_ClassVendorRequestIn", *rc)});
    }
    // The driver's count is capped at the buffer size, so the resize only ever shortens the buffer
    // to the bytes received.
    buffer.resize(std::min<std::size_t>(got, max));
    return buffer;
  }

  // Members are initialised in this order, and framer_ takes its pause function from library_, so
  // library_ has to stay above it.
  std::shared_ptr<TusbLibrary> library_;
  TusbHandle handle_;
  Framer framer_;
  std::string identifier_ = "unit";
};

// ---- the library ------------------------------------------------------------------------------

struct TusbLibrary::Thread {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  bool unit_opened = false;  // a unit was opened since the watcher last looked
  base::Thread thread;
};

namespace {
// How often the watcher reads the open units' notifications: as often as the console worker's
// pass takes the notices in, at most every 8 ms. With no unit open it sleeps until one opens.
constexpr std::chrono::milliseconds watch_period{8};
}  // namespace

UsbResult<std::shared_ptr<TusbLibrary>> make_tusb_library(const TusbApi& api,
                                                          TusbLibraryOptions options) {
  auto ok =
      guarded("version check", [&] { return api.CheckApiVersion(tusb_api_major, tusb_api_minor); });
  if (!ok) return std::unexpected(ok.error());
  if (*ok == 0) {
    // Asked only for the error text. If this call throws as well, the text shows version 0x0.
    const auto version = guarded("version check", [&] { return api.GetApiVersion(); });
    return std::unexpected(
        UsbError{fmt::format("driver API version {:#x} is not supported", version.value_or(0))});
  }
  // Only a missing function gets the 1 ms pause; one that does nothing counts as given and is
  // kept.
  if (!options.between_reads) {
    options.between_reads = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  }
  // The library has to be owned by a shared pointer, because open() hands shared_from_this() to
  // each unit.
  return std::make_shared<TusbLibrary>(api, std::move(options));
}

TusbLibrary::TusbLibrary(const TusbApi& api, TusbLibraryOptions options)
    : api_(api), options_(std::move(options)) {}

TusbLibrary::~TusbLibrary() {
  if (thread_) {
    {
      // The flag is set under the mutex so that the watcher cannot miss it between testing its
      // condition and going to sleep. The join then comes before the members that pump() uses are
      // destroyed.
      std::lock_guard lock(thread_->mutex);
      thread_->stop = true;
    }
    thread_->cv.notify_all();
    thread_->thread.join();
  }
}

// Never throws on account of the driver: when its text call throws or returns null, "unknown
// status" stays. The number is padded to eight hex digits, so 5 prints as 0x00000005.
std::string TusbLibrary::status_error(std::string_view call, TusbStatus status) const {
  std::string text = "unknown status";
  try {
    if (const char* s = api_.StatusCodeStringA(status)) text = s;
  } catch (...) {
  }
  return fmt::format("{} failed: {} ({:#010x})", call, text, status);
}

void TusbLibrary::start_thread() {
  if (thread_ || !options_.notification_thread) return;
  // Created before the thread starts, since the new thread locks thread_->mutex straight away.
  thread_ = std::make_unique<Thread>();
  // The unit watcher: reads the open units' notifications every watch period while a unit is
  // open, and waits for the next open while none is.
  auto spawned = base::spawn_thread("quorvel-goxlr-usb", [this] {
    std::unique_lock lock(thread_->mutex);
    while (!thread_->stop) {
      // Cleared before the units are read, not after. open() adds its watch first and sets the
      // flag second, so a unit that arrives during pump() either is read in that pass or leaves
      // the flag set, and the wait below returns at once.
      thread_->unit_opened = false;
      // Released while the driver is read, so that open() and the destructor can set their flags
      // without waiting for a whole pass.
      lock.unlock();
      const bool any = pump();
      lock.lock();
      if (any) {
        thread_->cv.wait_for(lock, watch_period, [&] { return thread_->stop; });
      } else {
        thread_->cv.wait(lock, [&] { return thread_->stop || thread_->unit_opened; });
      }
    }
  });
  if (spawned) {
    thread_->thread = std::move(*spawned);
  } else {
    base::log::error(log_module, "unit watcher not started: {}", spawned.error().text());
    // With thread_ empty again, the next list_units() tries to start the watcher once more.
    thread_.reset();
  }
}

UsbResult<std::vector<UnitAddress>> TusbLibrary::list_units() {
  return flatten(guarded("enumeration", [&]() -> UsbResult<std::vector<UnitAddress>> {
    if (!thread_ && options_.notification_thread) {
      // Plug-and-play notices wake nothing here (the watcher polls); registering tells the
      // driver that this process follows the units.
      (void)api_.RegisterPnpNotification(nullptr, nullptr, nullptr, 0, 0);
      start_thread();
    }
    const TusbStatus rc = api_.EnumerateDevices();
    if (rc != TUSB_STATUS_SUCCESS) {
      return std::unexpected(UsbError{status_error("TUSBAUDIO_EnumerateDevices", rc)});
    }
    std::vector<UnitAddress> units;
    const std::uint32_t count = api_.GetDeviceCount();
    for (std::uint32_t i = 0; i < count; ++i) {
      TusbHandle handle = nullptr;
      // Each unit is opened just long enough to read its bus and address. One that cannot be
      // opened or read is left out, and the others are still listed.
      if (api_.OpenDeviceByIndex(i, &handle) != TUSB_STATUS_SUCCESS) continue;
      TusbDeviceProperties p{};
      const TusbStatus prc = api_.GetDeviceProperties(handle, &p);
      // Closed before the status is looked at, so the handle is given back on both paths.
      api_.CloseDevice(handle);
      if (prc != TUSB_STATUS_SUCCESS) continue;
      units.push_back(UnitAddress{std::nullopt, p.bus_number, p.device_address});
    }
    return units;
  }));
}

UsbResult<std::unique_ptr<UsbUnit>> TusbLibrary::open(const UnitAddress& address,
                                                      NoticeSender<Disconnect> disconnect,
                                                      NoticeSender<InputChanged> input) {
  auto handle = flatten(guarded("open", [&]() -> UsbResult<TusbHandle> {
    const std::uint32_t count = api_.GetDeviceCount();
    for (std::uint32_t i = 0; i < count; ++i) {
      TusbHandle h = nullptr;
      // Units are found by bus and address, so each one is opened in turn until both match; a
      // handle that does not match is closed before the next is tried.
      if (api_.OpenDeviceByIndex(i, &h) != TUSB_STATUS_SUCCESS) continue;
      TusbDeviceProperties p{};
      if (api_.GetDeviceProperties(h, &p) == TUSB_STATUS_SUCCESS && p.bus_number == address.bus &&
          p.device_address == address.address) {
        const TusbStatus rc =
            api_.RegisterDeviceNotification(h, TUSB_NOTIFY_INPUT | TUSB_NOTIFY_REMOVED, nullptr, 0);
        if (rc != TUSB_STATUS_SUCCESS) {
          // No TusbUnit owns the handle yet, so it has to be closed by hand here.
          api_.CloseDevice(h);
          return std::unexpected(
              UsbError{status_error("TUSBAUDIO_RegisterDeviceNotification", rc)});
        }
        return h;
      }
      api_.CloseDevice(h);
    }
    return std::unexpected(
        UsbError{fmt::format("no unit at bus {} address {}", address.bus, address.address)});
  }));
  if (!handle) return std::unexpected(handle.error());
  {
    std::lock_guard lock(watch_mutex_);
    watches_.push_back(Watch{*handle, std::move(disconnect), std::move(input)});
  }
  if (thread_) {
    {
      std::lock_guard lock(thread_->mutex);
      thread_->unit_opened = true;
    }
    thread_->cv.notify_all();
  }
  // From here the unit owns the handle. If the reset fails, its destructor removes the watch added
  // above and closes the handle.
  auto unit = std::make_unique<TusbUnit>(shared_from_this(), *handle);
  if (auto reset = unit->reset(); !reset) return std::unexpected(reset.error());
  return std::unique_ptr<UsbUnit>(std::move(unit));
}

void TusbLibrary::unwatch(TusbHandle handle) {
  // Has to be declared before the lock: locals are destroyed in reverse order, so the mutex is
  // released first.
  std::vector<Watch> gone;  // senders die outside the lock
  std::lock_guard lock(watch_mutex_);
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (it->handle == handle) {
      gone.push_back(std::move(*it));
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
}

// One pass over the watched units; returns whether at least one is still present, which decides
// how long the watcher sleeps.
bool TusbLibrary::pump() {
  std::lock_guard lock(watch_mutex_);
  for (auto& w : watches_) {
    if (w.gone) continue;
    // At most 64 notices per unit and pass, so that a busy unit cannot keep the others waiting or
    // hold the mutex without end.
    for (int n = 0; n < 64; ++n) {
      std::uint32_t kind = 0;
      std::uint8_t data[64];
      std::uint32_t bytes = 0;
      auto rc = guarded("notification", [&] {
        return api_.ReadDeviceNotification(w.handle, &kind, data, sizeof data, &bytes);
      });
      // An exception counts as a lost unit too, and it is tested first because rc then holds no
      // status to read. The gone mark means Disconnect is pushed once; the entry stays in the list
      // until unwatch().
      if (!rc || *rc == TUSB_STATUS_DEVICE_GONE || *rc == TUSB_STATUS_INVALID_HANDLE ||
          (*rc == TUSB_STATUS_SUCCESS && kind == TUSB_NOTIFY_REMOVED)) {
        w.gone = true;
        w.disconnect.try_push(Disconnect{});
        break;
      }
      if (*rc != TUSB_STATUS_SUCCESS) break;  // nothing more for now
      // The notice carries no data: it only says that something changed, and the receiver has to
      // read the panel itself.
      if (kind == TUSB_NOTIFY_INPUT) w.input.try_push(InputChanged{});
    }
  }
  return std::any_of(watches_.begin(), watches_.end(), [](const Watch& w) { return !w.gone; });
}

}  // namespace quorvel::goxlr
