#pragma once
// The simulated console: GoXLR and GoXLR Mini units behind our vendor API table (tusbaudio.hpp).
// Each unit checks the frames it gets (header, length, command index), answers the panel, level,
// firmware and serial requests, keeps every frame for tests, moves its motorised faders towards
// the levels it is sent, and can be pressed, moved, turned, unplugged and replugged, or made to
// fail. The Linux build runs the console layer against it; the Windows test library exports it.
//
// The units come from a JSON file named by QUORVEL_GOXLR_SIM (an array of unit records, below);
// without it there is one GoXLR.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/clock.hpp"
#include "quorvel/base/json_error.hpp"
#include "quorvel/base/json_fwd.hpp"
#include "quorvel/goxlr/tusbaudio.hpp"
#include "quorvel/hal/enums.hpp"

namespace quorvel::goxlr::sim {

inline constexpr std::string_view config_variable = "QUORVEL_GOXLR_SIM";

struct SimUnitConfig {
  hal::DeviceModel model = hal::DeviceModel::GoXlrFull;
  std::string serial = "S220202153DI7";
  // "major.minor.patch.build"; null: the firmware request fails.
  std::optional<std::string> firmware = std::string("1.5.0.0");
  std::uint8_t bus = 1;
  std::uint8_t address = 7;
  std::uint16_t vendor_id = 0x1220;
  // The model's product id when null.
  std::optional<std::uint16_t> product_id;
  bool serial_fails = false;
  std::uint16_t mic_level = 1234;
  // A microphone someone speaks into: each reading of the mic level answers the next of these,
  // over and over (the console layer reads it every 50 ms). Empty: `mic_level` at every reading.
  std::vector<std::uint16_t> mic_levels;
  static const base::json::Record& json_record();
};

// The units of a configuration text, or the reader's error.
base::json::Result<std::vector<SimUnitConfig>> parse_config(std::string_view text);
// The units named by QUORVEL_GOXLR_SIM, or one GoXLR (also when the file cannot be read).
std::vector<SimUnitConfig> configured_units();

// A fresh bus with these units plugged in; every fault and record cleared.
void reset(std::vector<SimUnitConfig> units);
// The vendor API table of the simulated driver.
const TusbApi& api();

struct Frame {
  std::uint32_t id = 0;
  std::uint16_t index = 0;
  std::vector<std::uint8_t> body;
  friend bool operator==(const Frame&, const Frame&) = default;
};
// The frames a unit got since the last take, oldest first.
std::vector<Frame> take_frames(std::size_t unit);
// Requests the unit got in each of `seconds` seconds of the caller's time: a second is `passes`
// calls of `pass`, each of which lets its share of the second go by; `each_second` runs at the
// start of every second, `after_pass` gets the frames of each pass. The frames are taken.
std::vector<std::size_t> requests_per_second(
    std::size_t unit, int seconds, int passes, const std::function<void()>& pass,
    const std::function<void(int)>& each_second = {},
    const std::function<void(const std::vector<Frame>&)>& after_pass = {});
// An `after_pass` for requests_per_second that notes, on `clock`, when frames with request id
// `id` arrived (the time after the pass that sent them).
std::function<void(const std::vector<Frame>&)> note_arrivals(const base::Clock& clock,
                                                             std::uint32_t id,
                                                             std::vector<base::Instant>& arrivals);
// The gaps between the `arrivals` of a request that failed and is sent again, at once after the
// first failure and then after a delay that starts at `first` and doubles up to `cap`: each gap
// must be that delay, late by less than `late`. The gaps that are not ("gap 3: 104 ms, not
// 200 ms"); empty when all are.
std::vector<std::string> doubling_gap_faults(const std::vector<base::Instant>& arrivals,
                                             std::chrono::milliseconds first,
                                             std::chrono::milliseconds cap,
                                             std::chrono::milliseconds late);
// Frames whose header, length or index was wrong.
std::size_t frame_errors(std::size_t unit);

enum class Fault { None, Fail, Short, Oversized, Lost, WrongIndex, WrongId };
// The unit answers the next `count` requests with request id `id` (any id when 0) so.
void set_fault(std::size_t unit, Fault fault, std::uint32_t id = 0, int count = 1);
// A fault that stays until it is cleared (a request the unit does not know, say).
inline constexpr int for_ever = 1 << 30;
// The unit answers every request well again.
void clear_faults(std::size_t unit);
// A C++ exception thrown inside the driver's enumeration or open.
void set_throw_in_enumerate(bool on);
void set_throw_in_open(bool on);

void press(std::size_t unit, hal::PanelButton button, bool down);
// A hand moves the fader (the motor lets go).
void move_fader(std::size_t unit, hal::Fader fader, std::uint8_t position);
void turn_knob(std::size_t unit, hal::Knob knob, std::int8_t value);
std::array<std::uint8_t, 4> fader_positions(std::size_t unit);
// How far a motorised fader travels per panel reading.
inline constexpr int motor_step = 64;
// From now on the unit's motors move a fader `step` per panel reading (motor_step after a reset;
// 0: the motors are blocked and never take a fader anywhere).
void set_motor_step(std::size_t unit, int step);
void unplug(std::size_t unit);
void replug(std::size_t unit);
// Handles of the unit opened and not closed.
std::size_t open_handles(std::size_t unit);

}  // namespace quorvel::goxlr::sim
