#pragma once
// The console's requests: ids, the layout of every body, and the tables that turn the state model
// into bytes (button positions, routing halves, the colour map, effect and mic parameters, knob
// values, scribble labels). Plain functions; no I/O.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/hal/caps.hpp"
#include "quorvel/hal/effects.hpp"
#include "quorvel/hal/enums.hpp"
#include "quorvel/hal/lighting.hpp"
#include "quorvel/hal/state.hpp"

namespace quorvel::goxlr {

namespace request {
inline constexpr std::uint32_t reset = 0x000000;
inline constexpr std::uint32_t channel_state = 0x809000;     // + channel
inline constexpr std::uint32_t volume = 0x806000;            // + channel
inline constexpr std::uint32_t knob = 0x80A000;              // + knob
inline constexpr std::uint32_t fader_assignment = 0x805000;  // + fader
inline constexpr std::uint32_t fader_display = 0x814000;     // + fader
inline constexpr std::uint32_t scribble = 0x802000;          // + fader
inline constexpr std::uint32_t button_lights = 0x808000;
inline constexpr std::uint32_t colour_map = 0x803000;
inline constexpr std::uint32_t effect_params = 0x801000;
inline constexpr std::uint32_t mic_params = 0x80B000;
inline constexpr std::uint32_t panel = 0x800000;
inline constexpr std::uint32_t mic_level = 0x80C000;
inline constexpr std::uint32_t firmware = 0x80F000;
inline constexpr std::uint32_t serial = 0x80F001;
}  // namespace request

template <class E>
constexpr std::uint32_t index_of(E e) {
  return static_cast<std::uint32_t>(e);
}

// ---- panel and button lights -----------------------------------------------------------------

// The button at position p of the lights body and of the pressed mask.
extern const std::array<hal::PanelButton, 24> button_positions;
std::size_t button_position(hal::PanelButton button);

inline constexpr std::uint8_t light_on = 1;
// The unlit state: 0 with a Lighting record in the state, 2 without.
std::uint8_t unlit_state(const hal::DeviceState& state);
std::array<std::uint8_t, 24> button_lights_body(const hal::DeviceState& state);

// Per channel in `volumes`: whether its mute state is on (cough for Mic, or the mute of the first
// fader that carries the channel).
std::vector<std::pair<hal::VolumeChannel, bool>> channel_mute_map(const hal::DeviceState& state);

struct PanelAnswer {
  std::uint32_t pressed_mask = 0;  // 24 bits
  std::array<std::int8_t, 4> encoders{};
  std::array<std::uint8_t, 4> faders{};
};
std::optional<PanelAnswer> parse_panel(std::span<const std::uint8_t> answer);
std::set<hal::PanelButton> pressed_buttons(std::uint32_t mask);

// ---- routing ---------------------------------------------------------------------------------

std::pair<std::uint32_t, std::uint32_t> routing_ids(hal::RouteInput input);
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> routing_bodies(
    const std::set<hal::RouteOutput>& outputs, bool long_routing);

// ---- colour map ------------------------------------------------------------------------------

inline constexpr std::size_t small_colour_map = 328;
inline constexpr std::size_t large_colour_map = 520;
// The byte offsets of every colour slot of an element (0..37) in the map of that size.
std::vector<std::size_t> colour_slots(std::size_t element, bool large);
std::vector<std::uint8_t> colour_map_body(const hal::Lighting& lighting, bool large);

// ---- parameters ------------------------------------------------------------------------------

struct ParamEntry {
  std::uint32_t key = 0;
  std::uint32_t value = 0;  // the four value bytes (a signed or unsigned integer, or float bits)
  friend bool operator==(const ParamEntry&, const ParamEntry&) = default;
};
std::vector<std::uint8_t> param_body(std::span<const ParamEntry> entries);
ParamEntry int_entry(std::uint32_t key, std::int32_t value);
ParamEntry float_entry(std::uint32_t key, float value);

std::int32_t gate_attenuation_db(const hal::MicFx& fx);
float compressor_ratio(std::uint8_t index);
std::uint32_t knob_effect_key(hal::Knob knob);
std::int32_t knob_effect_value(hal::Knob knob, std::int8_t value, std::uint8_t gender_range);
// The gender range the state gives (25 without a VoiceFx record).
std::uint8_t gender_range_of(const hal::DeviceState& state);

std::vector<ParamEntry> mic_input_entries(const hal::DeviceState& state);
std::vector<ParamEntry> mic_fx_mic_entries(const hal::MicFx& fx, hal::DeviceModel model);
std::vector<ParamEntry> mic_fx_effect_entries(const hal::MicFx& fx, hal::DeviceModel model);
std::vector<ParamEntry> voice_fx_entries(const hal::DeviceState& state);

// ---- firmware and serial ---------------------------------------------------------------------

struct FirmwareVersion {
  std::uint32_t major = 0, minor = 0, patch = 0, build = 0;
  std::string text() const;  // "1.3.40.0"
};
std::optional<FirmwareVersion> parse_firmware(std::span<const std::uint8_t> answer);
std::optional<std::string> parse_serial(std::span<const std::uint8_t> answer);
// Whether a version reaches major.minor.patch (part by part; a major of 2 or more always does,
// a major of 0 never).
bool version_at_least(const FirmwareVersion& v, std::uint32_t major, std::uint32_t minor,
                      std::uint32_t patch);
bool uses_long_routing(hal::DeviceModel model, const FirmwareVersion& v);
bool uses_large_colour_map(hal::DeviceModel model, const FirmwareVersion& v);

// ---- scribble strips -------------------------------------------------------------------------

std::string_view scribble_label(hal::VolumeChannel channel);
inline constexpr std::size_t scribble_width = 128;
inline constexpr std::size_t scribble_height = 64;
// A grey image, one byte per pixel, 0xFF white: the label in black, centred.
std::vector<std::uint8_t> render_label(std::string_view label);
// The 1,024-byte body: every byte 0xFF, a non-white pixel (x, y) clearing bit y mod 8 of byte
// x + 128 * (y div 8).
std::vector<std::uint8_t> scribble_body(std::span<const std::uint8_t> image);

}  // namespace quorvel::goxlr
