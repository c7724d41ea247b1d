// The simulated console behind our vendor API table.
#include "quorvel/goxlr/sim_console.hpp"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "quorvel/base/json.hpp"
#include "quorvel/goxlr/mapping.hpp"
#include "quorvel/goxlr/usb.hpp"

namespace quorvel::goxlr::sim {

namespace json = base::json;

// Describes the settings of a simulated unit for the JSON reader. Each field is marked defaulted,
// so a configuration names just what differs from a plain unit. The record is built once, at the
// first call.
const json::Record& SimUnitConfig::json_record() {
  static const json::Record r = json::record<SimUnitConfig>(
      "SimUnitConfig",
      {
          json::field<&SimUnitConfig::model>("model", json::defaulted),
          json::field<&SimUnitConfig::serial>("serial", json::defaulted),
          json::field<&SimUnitConfig::firmware>("firmware", json::defaulted),
          json::field<&SimUnitConfig::bus>("bus", json::defaulted),
          json::field<&SimUnitConfig::address>("address", json::defaulted),
          json::field<&SimUnitConfig::vendor_id>("vendor_id", json::defaulted),
          json::field<&SimUnitConfig::product_id>("product_id", json::defaulted),
          json::field<&SimUnitConfig::serial_fails>("serial_fails", json::defaulted),
          json::field<&SimUnitConfig::mic_level>("mic_level", json::defaulted),
          json::field<&SimUnitConfig::mic_levels>("mic_levels", json::defaulted),
      });
  return r;
}

json::Result<std::vector<SimUnitConfig>> parse_config(std::string_view text) {
  return json::from_text<std::vector<SimUnitConfig>>(text);
}

// Reads the units from the file named by the environment variable. An unset or empty variable, an
// unreadable file and text that does not parse all end in one default unit; a file holding an
// empty list gives no units.
std::vector<SimUnitConfig> configured_units() {
  const char* path = std::getenv(std::string(config_variable).c_str());
  if (path != nullptr && *path != 0) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (in) {
      if (auto units = parse_config(text.str())) return std::move(*units);
    }
  }
  return {SimUnitConfig{}};
}

namespace {

// One simulated console: its settings, what the program sent it and the state its answers are
// built from. Fields are touched with the bus mutex held.
struct Unit {
  SimUnitConfig config;
  bool plugged = true;
  std::uint32_t generation = 0;  // a replug makes the old handles stale
  // Grows with each well-formed request until take_frames empties it.
  std::vector<Frame> frames;
  std::size_t frame_errors = 0;
  std::uint16_t index = index_unset;                 // the last index the unit saw
  std::optional<std::vector<std::uint8_t>> pending;  // the answer the next read gets
  std::uint32_t pressed = 0;
  std::array<std::int8_t, 4> knobs{};
  std::array<std::uint8_t, 4> faders{};
  // Where a fader's motor is heading; empty when the fader is at rest. Panel requests move it.
  std::array<std::optional<std::uint8_t>, 4> motor{};
  int motor_step = sim::motor_step;
  std::array<std::uint8_t, 4> fader_channel{0, 1, 2, 3};
  std::size_t mic_reading = 0;  // the next of config.mic_levels
  std::deque<std::uint32_t> notices;
  // A fault to inject into the next count requests with this id; an id of 0 matches any request.
  struct PlannedFault {
    Fault fault;
    std::uint32_t id;
    int count;
  };
  std::vector<PlannedFault> faults;
};

// What an open handle refers to: the unit and the generation it had at opening, which unit_of
// compares with the present one.
struct Handle {
  std::size_t unit;
  std::uint32_t generation;
};

// All the simulated units and handles, shared by the driver functions and the test controls under
// one mutex.
struct Bus {
  std::mutex mutex;
  std::vector<Unit> units;
  std::vector<std::size_t> listed;  // the last enumeration
  std::map<std::uintptr_t, Handle> handles;
  // Starts at 1 because the number is turned into a pointer, and 0 would look like a null handle.
  std::uintptr_t next_handle = 1;
  bool throw_in_enumerate = false;
  bool throw_in_open = false;
  bool loaded = false;
};

Bus& bus() {
  static Bus b;
  return b;
}

// The bus, filled from the configuration at first use.
std::unique_lock<std::mutex> locked() {
  std::unique_lock lock(bus().mutex);
  if (!bus().loaded) {
    // Set under the lock, so the configuration is read once even when several threads arrive
    // together.
    bus().loaded = true;
    for (auto& c : configured_units()) bus().units.push_back(Unit{std::move(c)});
  }
  return lock;
}

// Resolves a handle and reports why it fails: unknown or closed handles are invalid, while a
// handle to an unplugged or replugged unit says the device is gone. Call it with the lock held,
// and use the pointer only while holding it.
Unit* unit_of(TusbHandle h, TusbStatus* status) {
  auto& b = bus();
  const auto it = b.handles.find(reinterpret_cast<std::uintptr_t>(h));
  if (it == b.handles.end()) {
    *status = TUSB_STATUS_INVALID_HANDLE;
    return nullptr;
  }
  Unit& u = b.units[it->second.unit];
  // The generation test keeps a handle from before a replug dead even though the unit is plugged
  // in again.
  if (!u.plugged || u.generation != it->second.generation) {
    *status = TUSB_STATUS_DEVICE_GONE;
    return nullptr;
  }
  *status = TUSB_STATUS_SUCCESS;
  return &u;
}

std::uint16_t product_of(const SimUnitConfig& c) {
  if (c.product_id) return *c.product_id;
  return c.model == hal::DeviceModel::GoXlrMini ? 0x8FE4 : 0x8FE0;
}

// Uses up one count of the first planned fault that matches, in the order they were set. The fault
// is copied first, since the erase destroys the entry. A count of 0 or less still fires once.
std::optional<Fault> take_fault(Unit& u, std::uint32_t id) {
  for (auto it = u.faults.begin(); it != u.faults.end(); ++it) {
    if (it->id == 0 || it->id == id) {
      const Fault f = it->fault;
      if (--it->count <= 0) u.faults.erase(it);
      return f;
    }
  }
  return std::nullopt;
}

void put_u32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
}

// What the unit answers to a well-formed request; nothing for a request it fails.
std::optional<std::vector<std::uint8_t>> answer_body(Unit& u, std::uint32_t id,
                                                     const std::vector<std::uint8_t>& body) {
  using namespace goxlr::request;
  // A panel request also drives the motors, so faders move with polling and not with time. From 0
  // to a target of 100 with a step of 30, successive answers show 30, 60, 90 and 100.
  if (id == panel) {
    for (std::size_t f = 0; f < 4; ++f) {
      if (!u.motor[f]) continue;
      const int target = *u.motor[f];
      const int pos = u.faders[f];
      u.faders[f] =
          static_cast<std::uint8_t>(pos + std::clamp(target - pos, -u.motor_step, u.motor_step));
      // At the target the motor lets go, so the fader then rests until a new volume request sets
      // it off.
      if (u.faders[f] == target) u.motor[f].reset();
    }
    std::vector<std::uint8_t> a(12, 0);
    a[0] = static_cast<std::uint8_t>(u.pressed);
    a[1] = static_cast<std::uint8_t>(u.pressed >> 8);
    a[2] = static_cast<std::uint8_t>(u.pressed >> 16);
    for (std::size_t i = 0; i < 4; ++i) {
      a[4 + i] = static_cast<std::uint8_t>(u.knobs[i]);
      a[8 + i] = u.faders[i];
    }
    return a;
  }
  if (id == mic_level) {
    const auto& levels = u.config.mic_levels;
    // With a list of levels, each request takes the next one and starts over after the last; two
    // levels alternate. Without a list the fixed level is repeated.
    const std::uint16_t level =
        levels.empty() ? u.config.mic_level : levels[u.mic_reading++ % levels.size()];
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(level),
                                     static_cast<std::uint8_t>(level >> 8)};
  }
  if (id == firmware) {
    if (!u.config.firmware) return std::nullopt;
    // Parts missing from the text stay 0, so "1.3" is answered as 1.3.0.0.
    unsigned major = 0, minor = 0, patch = 0, build = 0;
    std::sscanf(u.config.firmware->c_str(), "%u.%u.%u.%u", &major, &minor, &patch, &build);
    std::vector<std::uint8_t> a(24, 0);
    // Packs the version the way parse_firmware unpacks it: 1.5.40 becomes 0x1528. Keep the two in
    // step.
    put_u32(a, 0, major << 12 | (minor & 0xF) << 8 | (patch & 0xFF));
    put_u32(a, 4, build);
    return a;
  }
  if (id == serial) {
    if (u.config.serial_fails) return std::nullopt;
    std::vector<std::uint8_t> a(32, 0);
    // At most 24 bytes are copied, the length parse_serial reads; the rest of the answer stays 0.
    std::copy_n(u.config.serial.begin(), std::min<std::size_t>(u.config.serial.size(), 24),
                a.begin());
    return a;
  }
  // Remembers which channel a fader carries, so that a later volume request finds the fader to
  // move.
  if (id >= fader_assignment && id < fader_assignment + 4 && !body.empty()) {
    u.fader_channel[id - fader_assignment] = body[0];
  } else if (id >= volume && id < volume + 11 && body.size() == 1 &&
             u.config.model == hal::DeviceModel::GoXlrFull) {
    // A volume sets a target for each fader that carries the channel; none moves until the next
    // panel request. Units other than the full-size model acknowledge the volume without any
    // motion.
    for (std::size_t f = 0; f < 4; ++f) {
      if (u.fader_channel[f] == id - volume) u.motor[f] = body[0];
    }
  }
  // An empty body is still an answer, and requests with no special handling get it too. That
  // differs from nullopt, which makes the request fail.
  return std::vector<std::uint8_t>{};
}

// ---- the table's functions -------------------------------------------------------------------

std::uint32_t TUSB_CALL get_api_version() {
  return tusb_api_major << 16 | tusb_api_minor;
}
// Accepts the same major and any minor up to the table's own; a caller that needs a newer minor is
// turned down.
std::int32_t TUSB_CALL check_api_version(std::uint32_t major, std::uint32_t minor) {
  return major == tusb_api_major && minor <= tusb_api_minor ? 1 : 0;
}

// Takes a snapshot of the plugged units. Counting and opening both work from it, so a later unplug
// or replug does not shift the indexes until the next call.
TusbStatus TUSB_CALL enumerate_devices() {
  auto lock = locked();
  auto& b = bus();
  // Thrown with the lock held; unwinding releases it, so the simulation stays usable afterwards.
  if (b.throw_in_enumerate) throw std::runtime_error("simulated driver failure");
  b.listed.clear();
  for (std::size_t i = 0; i < b.units.size(); ++i) {
    if (b.units[i].plugged) b.listed.push_back(i);
  }
  return TUSB_STATUS_SUCCESS;
}

std::uint32_t TUSB_CALL get_device_count() {
  auto lock = locked();
  return static_cast<std::uint32_t>(bus().listed.size());
}

// The index counts within the last enumeration, not within all units: with unit 0 unplugged, index
// 0 opens unit 1. Before any enumeration each index is invalid.
TusbStatus TUSB_CALL open_device_by_index(std::uint32_t index, TusbHandle* handle) {
  auto lock = locked();
  auto& b = bus();
  if (index >= b.listed.size()) return TUSB_STATUS_INVALID_INDEX;
  Unit& u = b.units[b.listed[index]];
  // The unit may have been pulled since it was listed.
  if (!u.plugged) return TUSB_STATUS_DEVICE_GONE;
  const std::uintptr_t id = b.next_handle++;
  // Keeping the generation here is what makes the handle stale after a replug. One unit may have
  // several handles open.
  b.handles[id] = Handle{b.listed[index], u.generation};
  *handle = reinterpret_cast<TusbHandle>(id);
  return TUSB_STATUS_SUCCESS;
}

// Does not look at the unit, so a handle to an unplugged unit can still be closed. Closing the
// same handle twice gives invalid handle.
TusbStatus TUSB_CALL close_device(TusbHandle handle) {
  auto lock = locked();
  return bus().handles.erase(reinterpret_cast<std::uintptr_t>(handle)) == 1
             ? TUSB_STATUS_SUCCESS
             : TUSB_STATUS_INVALID_HANDLE;
}

TusbStatus TUSB_CALL get_device_properties(TusbHandle handle, TusbDeviceProperties* p) {
  auto lock = locked();
  TusbStatus status;
  Unit* u = unit_of(handle, &status);
  if (u == nullptr) return status;
  *p = TusbDeviceProperties{};
  p->usb_vendor_id = u->config.vendor_id;
  p->usb_product_id = product_of(u->config);
  p->usb_release = 0x0100;
  p->bus_number = u->config.bus;
  p->device_address = u->config.address;
  return TUSB_STATUS_SUCCESS;
}

TusbStatus TUSB_CALL get_instance_id(TusbHandle handle, char16_t* text, std::uint32_t chars) {
  auto lock = locked();
  TusbStatus status;
  Unit* u = unit_of(handle, &status);
  if (u == nullptr) return status;
  const std::u16string id = u"USB\\VID_1220&PID_8FE0\\SIM";
  // The size is counted in characters and must leave room for the terminating zero, hence <= and
  // not <.
  if (chars <= id.size()) return TUSB_STATUS_BUFFER_TOO_SMALL;
  std::copy(id.begin(), id.end(), text);
  text[id.size()] = 0;
  return TUSB_STATUS_SUCCESS;
}

TusbStatus TUSB_CALL get_config_descriptor(TusbHandle handle, std::uint8_t* buffer,
                                           std::uint32_t size, std::uint32_t* bytes) {
  auto lock = locked();
  TusbStatus status;
  if (unit_of(handle, &status) == nullptr) return status;
  // A bare configuration descriptor: length 9, type 2, total length 9, no interfaces.
  static constexpr std::uint8_t descriptor[9] = {9, 2, 9, 0, 0, 1, 0, 0x80, 250};
  if (size < sizeof descriptor) return TUSB_STATUS_BUFFER_TOO_SMALL;
  std::copy(std::begin(descriptor), std::end(descriptor), buffer);
  *bytes = sizeof descriptor;
  return TUSB_STATUS_SUCCESS;
}

// Needs no handle and takes no lock, since the values are constant.
TusbStatus TUSB_CALL get_driver_info(TusbDriverInfo* info) {
  *info = TusbDriverInfo{
      tusb_api_major, tusb_api_minor, 5, 20, 0, 1, TUSB_DRIVER_HAS_PATCH | TUSB_DRIVER_HAS_BUILD};
  return TUSB_STATUS_SUCCESS;
}

// Takes one frame: checks it, records it, applies a planned fault and leaves the answer for the
// next request_in. The order decides what a test sees, because a request that fails by a planned
// fault is already in frames.
TusbStatus TUSB_CALL request_out(TusbHandle handle, std::uint8_t, std::uint8_t,
                                 std::uint8_t request, std::uint16_t, std::uint16_t,
                                 const std::uint8_t* data, std::uint16_t length) {
  auto lock = locked();
  TusbStatus status;
  Unit* u = unit_of(handle, &status);
  if (u == nullptr) return status;
  if (request != 2) return TUSB_STATUS_REQUEST_FAILED;
  // A new request drops an answer nobody read, even if the request itself turns out to be
  // malformed.
  u->pending.reset();
  const std::vector<std::uint8_t> bytes(data, data + length);
  const auto header = decode_header(bytes);
  // The header must announce exactly the bytes that follow it. A frame that does not is counted as
  // an error and not recorded.
  if (!header || header->length != length - frame_header_size) {
    ++u->frame_errors;
    return TUSB_STATUS_REQUEST_FAILED;
  }
  Frame frame{header->id, header->index,
              std::vector<std::uint8_t>(bytes.begin() + frame_header_size, bytes.end())};
  // Id 0 starts the numbering at 0 and each later frame adds one; the cast wraps 65535 round to 0.
  const std::uint16_t expected = header->id == 0 ? 0 : static_cast<std::uint16_t>(u->index + 1);
  // After start or replug, a frame with another id is an error whatever its index, since no id 0
  // came first. The error is only counted: the frame is still recorded and answered.
  if (header->index != expected || (header->id != 0 && u->index == index_unset)) {
    ++u->frame_errors;
  }
  // Taking over the received index means one skipped number costs one error, not one for each
  // frame after it.
  u->index = header->index;
  u->frames.push_back(frame);
  const auto fault = take_fault(*u, header->id);
  // Fail and Lost leave before answer_body, so the request changes nothing in the unit: no motor
  // is set and no microphone level is used up.
  if (fault == Fault::Fail) return TUSB_STATUS_REQUEST_FAILED;
  // Lost looks like success to the sender; the missing answer shows up as no data at the read.
  if (fault == Fault::Lost) return TUSB_STATUS_SUCCESS;
  auto body = answer_body(*u, header->id, frame.body);
  if (!body) return TUSB_STATUS_REQUEST_FAILED;
  std::uint32_t id = header->id;
  std::uint16_t index = header->index;
  // The faults from here on let the unit carry out the request and spoil only the reply.
  if (fault == Fault::WrongIndex) ++index;
  if (fault == Fault::WrongId) ++id;
  auto answer = encode_frame(id, index, *body);
  if (fault == Fault::Short) answer.resize(8);
  if (fault == Fault::Oversized) {
    answer[4] = 0xFF;  // claims more than it carries
    answer[5] = 0x07;
  }
  u->pending = std::move(answer);
  return TUSB_STATUS_SUCCESS;
}

// Hands over the pending answer once; a second read finds no data. A buffer shorter than the
// answer gets the first part, and the rest is discarded.
TusbStatus TUSB_CALL request_in(TusbHandle handle, std::uint8_t, std::uint8_t, std::uint8_t request,
                                std::uint16_t, std::uint16_t, std::uint8_t* buffer,
                                std::uint16_t length, std::uint16_t* transferred) {
  auto lock = locked();
  TusbStatus status;
  Unit* u = unit_of(handle, &status);
  if (u == nullptr) return status;
  if (request != 3) return TUSB_STATUS_REQUEST_FAILED;
  if (!u->pending) return TUSB_STATUS_NO_DATA;
  const std::size_t n = std::min<std::size_t>(u->pending->size(), length);
  std::copy_n(u->pending->begin(), n, buffer);
  *transferred = static_cast<std::uint16_t>(n);
  u->pending.reset();
  return TUSB_STATUS_SUCCESS;
}

TusbStatus TUSB_CALL register_device_notification(TusbHandle handle, std::uint32_t, void*,
                                                  std::uint32_t) {
  auto lock = locked();
  // Comes before the handle check, so with the switch on even a bad handle throws.
  if (bus().throw_in_open) throw std::runtime_error("simulated driver failure");
  TusbStatus status;
  // The return value is not needed: unit_of has put the outcome in status, and nothing is
  // registered. Notices wait in the unit's queue to be read.
  unit_of(handle, &status);
  return status;
}

TusbStatus TUSB_CALL register_pnp_notification(void*, void*, void*, std::uint32_t, std::uint32_t) {
  return TUSB_STATUS_SUCCESS;
}

TusbStatus TUSB_CALL read_device_notification(TusbHandle handle, std::uint32_t* kind, std::uint8_t*,
                                              std::uint32_t, std::uint32_t* bytes) {
  auto lock = locked();
  TusbStatus status;
  Unit* u = unit_of(handle, &status);
  if (u == nullptr) return status;
  // The normal end of a reading loop: each call hands out one notice, oldest first, until the
  // queue is empty.
  if (u->notices.empty()) return TUSB_STATUS_NO_MORE_ITEMS;
  *kind = u->notices.front();
  *bytes = 0;
  u->notices.pop_front();
  return TUSB_STATUS_SUCCESS;
}

const char* TUSB_CALL status_text(TusbStatus status) {
  switch (status) {
    case TUSB_STATUS_SUCCESS:
      return "success";
    case TUSB_STATUS_INVALID_HANDLE:
      return "invalid handle";
    case TUSB_STATUS_DEVICE_GONE:
      return "device not present";
    case TUSB_STATUS_NO_MORE_ITEMS:
      return "no more items";
    case TUSB_STATUS_BUFFER_TOO_SMALL:
      return "buffer too small";
    case TUSB_STATUS_NO_DATA:
      return "no data";
    case TUSB_STATUS_REQUEST_FAILED:
      return "request failed";
    case TUSB_STATUS_INVALID_INDEX:
      return "invalid device index";
    default:
      return "unknown status";
  }
}

// The caller must hold the lock. A unit number past the end throws std::out_of_range.
Unit& unit_at(std::size_t unit) {
  return bus().units.at(unit);
}

}  // namespace

void reset(std::vector<SimUnitConfig> units) {
  // Locks the mutex directly, as locked() would first load the configured units. Marking the bus
  // loaded keeps them from being added later.
  std::lock_guard lock(bus().mutex);
  auto& b = bus();
  b.loaded = true;
  b.units.clear();
  for (auto& c : units) b.units.push_back(Unit{std::move(c)});
  b.listed.clear();
  // next_handle is left alone, so a handle from before the reset never matches a new one and is
  // reported as invalid.
  b.handles.clear();
  b.throw_in_enumerate = false;
  b.throw_in_open = false;
}

const TusbApi& api() {
  // Filled by position, so the order must be that of the members of TusbApi.
  static const TusbApi table{get_api_version,
                             check_api_version,
                             enumerate_devices,
                             get_device_count,
                             open_device_by_index,
                             close_device,
                             get_device_properties,
                             get_instance_id,
                             get_config_descriptor,
                             get_driver_info,
                             request_out,
                             request_in,
                             register_device_notification,
                             register_pnp_notification,
                             read_device_notification,
                             status_text};
  return table;
}

std::vector<Frame> take_frames(std::size_t unit) {
  auto lock = locked();
  // Takes the frames and leaves an empty list, so each call returns what arrived since the one
  // before.
  return std::exchange(unit_at(unit).frames, {});
}

// Counts the frames of a unit per simulated second. No time passes here by itself; the callbacks
// have to move any clock. Frames already waiting are counted in the first pass, so call
// take_frames beforehand for a clean start.
std::vector<std::size_t> requests_per_second(
    std::size_t unit, int seconds, int passes, const std::function<void()>& pass,
    const std::function<void(int)>& each_second,
    const std::function<void(const std::vector<Frame>&)>& after_pass) {
  std::vector<std::size_t> counts;
  for (int s = 0; s < seconds; ++s) {
    if (each_second) each_second(s);
    std::size_t n = 0;
    for (int p = 0; p < passes; ++p) {
      // Runs without the lock, since the pass calls the driver functions and those lock the mutex
      // themselves.
      pass();
      const std::vector<Frame> frames = take_frames(unit);
      if (after_pass) after_pass(frames);
      n += frames.size();
    }
    counts.push_back(n);
  }
  return counts;
}

// Makes an after_pass callback for requests_per_second. It keeps references, so clock and arrivals
// must outlive it. The time noted is when the frames were collected after a pass, not when each
// was sent.
std::function<void(const std::vector<Frame>&)> note_arrivals(const base::Clock& clock,
                                                             std::uint32_t id,
                                                             std::vector<base::Instant>& arrivals) {
  return [&clock, id, &arrivals](const std::vector<Frame>& frames) {
    for (const Frame& f : frames) {
      if (f.id == id) arrivals.push_back(clock.now());
    }
  };
}

// Checks that retries back off by doubling. The first gap is expected to be 0: with first 100 and
// cap 400 the expected gaps are 0, 100, 200, 400, 400. Fewer than two arrivals give no faults.
std::vector<std::string> doubling_gap_faults(const std::vector<base::Instant>& arrivals,
                                             std::chrono::milliseconds first,
                                             std::chrono::milliseconds cap,
                                             std::chrono::milliseconds late) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  std::vector<std::string> faults;
  milliseconds delay{0};
  for (std::size_t k = 1; k < arrivals.size(); ++k) {
    const auto gap = duration_cast<milliseconds>(arrivals[k] - arrivals[k - 1]);
    // A gap may run over by less than late but may not fall short, so late must be above 0 for any
    // gap to pass.
    if (gap < delay || gap >= delay + late) {
      faults.push_back(fmt::format("gap {}: {} ms, not {} ms", k, gap.count(), delay.count()));
    }
    delay = delay == milliseconds{0} ? first : std::min(delay * 2, cap);
  }
  return faults;
}

std::size_t frame_errors(std::size_t unit) {
  auto lock = locked();
  return unit_at(unit).frame_errors;
}

// Faults queue up behind earlier ones, so two plans for the same id run one after the other.
void set_fault(std::size_t unit, Fault fault, std::uint32_t id, int count) {
  auto lock = locked();
  unit_at(unit).faults.push_back({fault, id, count});
}

void clear_faults(std::size_t unit) {
  auto lock = locked();
  unit_at(unit).faults.clear();
}

void set_throw_in_enumerate(bool on) {
  auto lock = locked();
  bus().throw_in_enumerate = on;
}

void set_throw_in_open(bool on) {
  auto lock = locked();
  bus().throw_in_open = on;
}

void press(std::size_t unit, hal::PanelButton button, bool down) {
  auto lock = locked();
  Unit& u = unit_at(unit);
  const std::uint32_t bit = 1u << button_position(button);
  u.pressed = down ? (u.pressed | bit) : (u.pressed & ~bit);
  // The notice is queued even when the button was already in that state.
  u.notices.push_back(TUSB_NOTIFY_INPUT);
}

void move_fader(std::size_t unit, hal::Fader fader, std::uint8_t position) {
  auto lock = locked();
  Unit& u = unit_at(unit);
  u.faders[index_of(fader)] = position;
  // A hand on the fader ends any motor movement; otherwise the next panel request would pull it
  // back towards the old target.
  u.motor[index_of(fader)].reset();
  u.notices.push_back(TUSB_NOTIFY_INPUT);
}

void set_motor_step(std::size_t unit, int step) {
  auto lock = locked();
  // The step is also used negated as the lower bound of std::clamp, so it must not go below 0. A
  // step of 0 holds the faders still.
  unit_at(unit).motor_step = std::max(step, 0);
}

void turn_knob(std::size_t unit, hal::Knob knob, std::int8_t value) {
  auto lock = locked();
  Unit& u = unit_at(unit);
  u.knobs[index_of(knob)] = value;
  u.notices.push_back(TUSB_NOTIFY_INPUT);
}

std::array<std::uint8_t, 4> fader_positions(std::size_t unit) {
  auto lock = locked();
  return unit_at(unit).faders;
}

// The handles stay in the table and report the device as gone until they are closed. Unread
// answers and notices are lost, as they would be with the cable pulled.
void unplug(std::size_t unit) {
  auto lock = locked();
  Unit& u = unit_at(unit);
  u.plugged = false;
  u.pending.reset();
  u.notices.clear();
}

void replug(std::size_t unit) {
  auto lock = locked();
  Unit& u = unit_at(unit);
  // Leaving early keeps a replug of a connected unit from making its open handles stale.
  if (u.plugged) return;
  u.plugged = true;
  ++u.generation;
  // The numbering starts afresh, so the first frame after this has to carry id 0. Fader positions,
  // recorded frames and planned faults are kept.
  u.index = index_unset;
  u.pressed = 0;
}

// Stale handles count as well until they are closed, so a handle left open across an unplug shows
// up here.
std::size_t open_handles(std::size_t unit) {
  auto lock = locked();
  std::size_t n = 0;
  for (const auto& [id, h] : bus().handles) n += h.unit == unit ? 1 : 0;
  return n;
}

}  // namespace quorvel::goxlr::sim
