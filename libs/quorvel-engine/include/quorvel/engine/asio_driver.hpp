#pragma once
// Loading an ASIO driver by its registered name, and the probe that reads what the system needs to
// know about a driver on a thread of its own.
//
// ASIO drivers are apartment-threaded COM objects: a driver is created, used and released on the
// thread that loaded it, which joined a single-threaded apartment for it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/clock.hpp"
#include "quorvel/engine/asio.hpp"
#include "quorvel/engine/asio_iasio.hpp"
#include "quorvel/engine/error.hpp"

namespace quorvel::engine {

// The registry name of the console's ASIO driver.
inline constexpr std::string_view goxlr_asio_driver_name = "GoXLR ASIO Driver";

struct AsioBufferSize {
  std::int32_t minimum = 0;
  std::int32_t maximum = 0;
  std::int32_t preferred = 0;
  std::int32_t granularity = 0;
  bool operator==(const AsioBufferSize&) const = default;
};

struct AsioChannelEntry {
  std::int32_t index = 0;
  bool is_input = false;
  std::string name;
  std::int32_t sample_type = 0;
  std::string sample_type_name;
  bool operator==(const AsioChannelEntry&) const = default;
};

struct AsioDriverInfo {
  std::string name;
  std::int32_t version = 0;
  AsioBufferSize buffer_sizes;
  std::optional<std::int32_t> input_latency;
  std::optional<std::int32_t> output_latency;
  double sample_rate = 0.0;
  std::vector<AsioChannelEntry> channels;  // inputs, then outputs
};

// A loaded and initialised driver, owned by the thread that loaded it.
class AsioDriver {
 public:
  // Looks the name up (byte for byte) among the installed drivers, joins a single-threaded
  // apartment on the calling thread, creates the driver in-process and initialises it.
  static std::expected<AsioDriver, AsioError> load(std::string_view name);
  // Loads the driver, reads everything about it and releases it, all on the calling thread.
  static std::expected<AsioDriverInfo, AsioError> info(std::string_view name);

  AsioDriver(AsioDriver&& other) noexcept;
  AsioDriver& operator=(AsioDriver&& other) noexcept;
  AsioDriver(const AsioDriver&) = delete;
  AsioDriver& operator=(const AsioDriver&) = delete;
  // Releases the interface, then leaves the apartment when this load joined it.
  ~AsioDriver();

  iasio::IAsio& driver() const { return *driver_; }
  std::expected<AsioBufferSize, AsioError> buffer_size() const;

 private:
  AsioDriver(iasio::IAsio* driver, bool joined) : driver_(driver), joined_apartment_(joined) {}
  void reset();
  iasio::IAsio* driver_ = nullptr;
  bool joined_apartment_ = false;
};

// How long the program waits for a driver thread before it gives up on a driver that hangs.
struct AsioWaits {
  base::Duration deadline = std::chrono::seconds(10);
  const base::Clock* clock = nullptr;  // null: the real clock
};

// The lock that guards the process's one driver slot: the probe and the start of the ASIO stream
// take it only to look at and claim the slot, never while a driver call runs.
std::mutex& asio_process_lock();

// Called with the process lock held: true while a probe's driver thread has not ended (it holds a
// driver instance, or is loading one).
bool asio_probe_in_flight();

// Runs `AsioDriver::info` on a fresh unnamed thread and waits for it up to the deadline; the
// caller never joins an apartment. At most one probe runs at a time: a caller that comes while
// one runs waits for its answer (up to its own deadline). A thread that ends abnormally gives
// Other("driver thread panicked"). When a probe does not answer within a caller's deadline, the
// thread is left to end by itself and keeps the driver until then: this and every later probe
// give Other("driver did not answer") at once, without loading another instance, until it ends.
// While the ASIO stream of the process exists no second driver instance is loaded: Other("driver
// is in use").
std::expected<AsioDriverInfo, AsioError> probe_asio_driver(std::string_view name,
                                                           AsioWaits waits = {});

// While it lives, the next `probe_asio_driver` of `name` on the thread that made it answers `info`
// at once instead of loading the driver again: a graph build that has just probed the driver
// starts the voice path over it without a second probe. Only that one probe is answered so.
class AsioProbeAnswered {
 public:
  AsioProbeAnswered(std::string name, AsioDriverInfo info);
  AsioProbeAnswered(const AsioProbeAnswered&) = delete;
  AsioProbeAnswered& operator=(const AsioProbeAnswered&) = delete;
  ~AsioProbeAnswered();
};

}  // namespace quorvel::engine
