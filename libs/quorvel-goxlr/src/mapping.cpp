// Request bodies and the tables behind them.
#include "quorvel/goxlr/mapping.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "quorvel/base/text.hpp"

namespace quorvel::goxlr {

using hal::Fader;
using hal::Knob;
using hal::PanelButton;
using hal::RouteInput;
using hal::RouteOutput;
using hal::VolumeChannel;

// ---- panel and button lights -----------------------------------------------------------------

const std::array<PanelButton, 24> button_positions{
    PanelButton::EffectSelect1,   PanelButton::EffectSelect5,
    PanelButton::SamplerSelectA,  PanelButton::SamplerTopLeft,
    PanelButton::Fader1Mute,      PanelButton::EffectSelect2,
    PanelButton::EffectSelect6,   PanelButton::SamplerSelectB,
    PanelButton::SamplerTopRight, PanelButton::Fader2Mute,
    PanelButton::EffectSelect3,   PanelButton::EffectRobot,
    PanelButton::SamplerSelectC,  PanelButton::SamplerBottomRight,
    PanelButton::Fader3Mute,      PanelButton::EffectSelect4,
    PanelButton::EffectHardTune,  PanelButton::SamplerBottomLeft,
    PanelButton::SamplerClear,    PanelButton::Fader4Mute,
    PanelButton::EffectMegaphone, PanelButton::EffectFx,
    PanelButton::Bleep,           PanelButton::Cough};

// Gives a button's place in button_positions, which serves both as its bit in the pressed mask and
// its byte in the lights body: Fader1Mute is 4, Cough is 23. A button missing from the table gives
// 24, one past the end, so give a new PanelButton a place there before its result is used as an
// index or a shift.
std::size_t button_position(PanelButton button) {
  return static_cast<std::size_t>(
      std::find(button_positions.begin(), button_positions.end(), button) -
      button_positions.begin());
}

// The byte for an unlit button depends on the global lighting flag, so switching lighting changes
// the whole body even when no button changed state.
std::uint8_t unlit_state(const hal::DeviceState& state) {
  return state.lighting ? 0 : 2;
}

std::array<std::uint8_t, 24> button_lights_body(const hal::DeviceState& state) {
  // Tested first in each effect case below, so voice_fx is dereferenced only when it holds a
  // value. With the effects off, the megaphone, robot and hard tune flags light nothing.
  const bool fx_on = state.voice_fx && state.voice_fx->on;
  auto lit = [&](PanelButton b) {
    // A light asked for by the application wins over the device state: its bit in app_lights
    // lights a mute button even while that fader is not muted.
    if ((state.app_lights & hal::light_bit(b)) != 0) return true;
    switch (b) {
      case PanelButton::Fader1Mute:
        return state.fader_muted[0];
      case PanelButton::Fader2Mute:
        return state.fader_muted[1];
      case PanelButton::Fader3Mute:
        return state.fader_muted[2];
      case PanelButton::Fader4Mute:
        return state.fader_muted[3];
      case PanelButton::Cough:
        return state.cough_muted;
      case PanelButton::EffectFx:
        return fx_on;
      case PanelButton::EffectMegaphone:
        return fx_on && state.voice_fx->megaphone;
      case PanelButton::EffectRobot:
        return fx_on && state.voice_fx->robot;
      case PanelButton::EffectHardTune:
        return fx_on && state.voice_fx->hardtune;
      // The sampler, effect select and bleep buttons have no state to read here, so app_lights
      // alone can light them.
      default:
        return false;
    }
  };
  std::array<std::uint8_t, 24> body{};
  for (std::size_t p = 0; p < body.size(); ++p) {
    body[p] = lit(button_positions[p]) ? light_on : unlit_state(state);
  }
  return body;
}

// Lists each channel that has a volume, in the order of state.volumes, with its effective mute. A
// channel without a volume entry is left out even when a fader carries it.
std::vector<std::pair<VolumeChannel, bool>> channel_mute_map(const hal::DeviceState& state) {
  std::vector<std::pair<VolumeChannel, bool>> map;
  for (const auto& [channel, level] : state.volumes) {
    // The cough mute silences the microphone whether or not a fader carries it; the loop is then
    // skipped, as muted is already true.
    bool muted = channel == VolumeChannel::Mic && state.cough_muted;
    for (std::size_t f = 0; f < 4 && !muted; ++f) {
      if (state.fader_channels[f] == channel) {
        // The first fader that carries the channel decides. A later fader on the same channel is
        // not looked at, even if that one is muted.
        muted = state.fader_muted[f];
        break;
      }
    }
    map.emplace_back(channel, muted);
  }
  return map;
}

// Reads the mask from bytes 0 to 2, lowest byte first, the encoders from 4 to 7 and the faders
// from 8 to 11; byte 3 is passed over. Fewer than 12 bytes give no answer at all, and bytes after
// the twelfth are ignored.
std::optional<PanelAnswer> parse_panel(std::span<const std::uint8_t> answer) {
  if (answer.size() < 12) return std::nullopt;
  PanelAnswer p;
  p.pressed_mask = answer[0] | answer[1] << 8 | answer[2] << 16;
  for (std::size_t i = 0; i < 4; ++i) {
    // Encoders are signed, so 0xE8 has to become -24 and not 232; the fader bytes stay unsigned, 0
    // to 255.
    p.encoders[i] = static_cast<std::int8_t>(answer[4 + i]);
    p.faders[i] = answer[8 + i];
  }
  return p;
}

// The inverse of button_position: bit p stands for button_positions[p]. A mask of 0x800010 has
// bits 4 and 23 set and gives Fader1Mute and Cough. Bits from 24 up are ignored.
std::set<PanelButton> pressed_buttons(std::uint32_t mask) {
  std::set<PanelButton> pressed;
  for (std::size_t p = 0; p < 24; ++p) {
    if ((mask >> p) & 1u) pressed.insert(button_positions[p]);
  }
  return pressed;
}

// ---- routing ---------------------------------------------------------------------------------

std::pair<std::uint32_t, std::uint32_t> routing_ids(RouteInput input) {
  // Each input owns two neighbouring ids, an even one and the next, which pair with the first and
  // second body of routing_bodies. An input outside the switch would leave first at 0 and give 0
  // and 1.
  std::uint32_t first = 0;
  switch (input) {
    case RouteInput::Mic:
      first = 0x804002;
      break;
    case RouteInput::LineIn:
      first = 0x804004;
      break;
    case RouteInput::Console:
      first = 0x804006;
      break;
    case RouteInput::System:
      first = 0x804008;
      break;
    case RouteInput::Game:
      first = 0x80400A;
      break;
    case RouteInput::Chat:
      first = 0x80400C;
      break;
    case RouteInput::Music:
      first = 0x80400E;
      break;
    case RouteInput::Samples:
      first = 0x804010;
      break;
  }
  return {first, first + 1};
}

// Builds both bodies of one input from the outputs it feeds. Each call describes the full set: an
// output not in it keeps its zero bytes, so an empty set gives two bodies of zeros.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> routing_bodies(
    const std::set<RouteOutput>& outputs, bool long_routing) {
  // The highest byte written is 4 * index + 3, so the 22-byte form has room for output indexes 0
  // to 4 and the 26-byte form for 0 to 5. A new output must fit both sizes.
  const std::size_t size = long_routing ? 26 : 22;
  std::vector<std::uint8_t> first(size, 0), second(size, 0);
  for (RouteOutput out : outputs) {
    const std::size_t base = 4 * index_of(out);  // Headphones 1/3, BroadcastMix 5/7, ...
    first[base + 1] = 0x20;
    second[base + 3] = 0x20;
  }
  return {std::move(first), std::move(second)};
}

// ---- colour map ------------------------------------------------------------------------------

namespace {

// Offsets in the small map of elements 4..23 (slot 0; slot 1 is 4 bytes on); the large map has
// them 192 bytes further on.
constexpr std::array<std::size_t, 20> button_elements{312, 320, 116, 124, 132, 140, 148,
                                                      156, 304, 280, 288, 296, 216, 224,
                                                      232, 248, 256, 272, 264, 240};

// Writes four bytes in the order blue, green, red, 0xFF, so at + 3 must still lie inside the map;
// there is no check here.
void put_colour(std::vector<std::uint8_t>& map, std::size_t at, const hal::Rgb& c) {
  map[at] = c.blue;
  map[at + 1] = c.green;
  map[at + 2] = c.red;
  map[at + 3] = 0xFF;
}

}  // namespace

// Returns the byte offsets of element e, each the start of a four-byte colour. The order matters:
// colour_map_body gives the first offset one colour and the second another. Element 25 gives 88
// and 92 in the small map, 136 and 140 in the large one.
std::vector<std::size_t> colour_slots(std::size_t e, bool large) {
  if (e <= 3) return {48 + 8 * e, 52 + 8 * e};
  if (e <= 23) {
    const std::size_t at = button_elements[e - 4] + (large ? 192 : 0);
    return {at, at + 4};
  }
  if (e <= 27) {
    const std::size_t f = e - 24;
    // The large map spaces these four elements 56 bytes apart instead of 8, which is why they
    // cannot share the fixed shift of 192 used for the buttons.
    const std::size_t at = large ? 80 + 56 * f : 80 + 8 * f;
    return {at, at + 4};
  }
  // These four have a single slot, at 0, 8, 16 and 24 in both map sizes.
  if (e <= 31) return {8 * (e - 28)};
  if (e <= 35) {
    const std::size_t at = 168 + 12 * (e - 32) + (large ? 192 : 0);
    // Three neighbouring slots with the middle one first. Element 33 in the small map gives 180,
    // 176 and 184; all three receive the same colour, so their order has no effect today.
    return {at, at - 4, at + 4};
  }
  if (e == 36) return {40, 44};
  // Everything above 36 lands here, so a caller that goes past element 37 would overwrite the
  // slots of 37 without notice.
  return {32, 36};
}

// Paints the map by walking the 38 elements, asking colour_slots where each one lives and choosing
// the colour from the element's range. The ranges here must match those in colour_slots, or a
// colour goes to the wrong kind of element. Bytes no element claims stay 0.
std::vector<std::uint8_t> colour_map_body(const hal::Lighting& l, bool large) {
  std::vector<std::uint8_t> map(large ? large_colour_map : small_colour_map, 0);
  for (std::size_t e = 0; e < 38; ++e) {
    const auto slots = colour_slots(e, large);
    for (std::size_t s = 0; s < slots.size(); ++s) {
      hal::Rgb c;
      if (e <= 3) {
        // The second slot takes the colour of an unlit button, not fader_bottom; the fader's two
        // colours go out with elements 24 to 27.
        c = s == 0 ? l.fader_top[e] : l.button_off;
      } else if (e <= 23) {
        c = s == 0 ? l.button_on : l.button_off;
      } else if (e <= 27) {
        c = s == 0 ? l.fader_top[e - 24] : l.fader_bottom[e - 24];
      } else if (e <= 31) {
        c = l.fader_top[e - 28];
      } else if (e <= 35) {
        c = l.encoder;
      } else {
        c = l.accent;
      }
      put_colour(map, slots[s], c);
    }
  }
  return map;
}

// ---- parameters ------------------------------------------------------------------------------

std::vector<std::uint8_t> param_body(std::span<const ParamEntry> entries) {
  std::vector<std::uint8_t> body;
  body.reserve(entries.size() * 8);
  for (const auto& e : entries) {
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(e.key >> (8 * i)));
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(e.value >> (8 * i)));
  }
  return body;
}

// Negative values keep their two's complement bits: -36 travels as 0xFFFFFFDC.
ParamEntry int_entry(std::uint32_t key, std::int32_t value) {
  return {key, static_cast<std::uint32_t>(value)};
}
// Carries the bits of the float, not its rounded value: 1.0 travels as 0x3F800000. The receiver
// cannot tell the two kinds of entry apart, so the key has to be paired with the right function.
ParamEntry float_entry(std::uint32_t key, float value) {
  return {key, std::bit_cast<std::uint32_t>(value)};
}

// Turns a percentage into decibels in 24 steps. 0 gives -6, 50 gives step 12 and so -18, 92 gives
// step 22 and so -28. Step 23, from 96 to 99, jumps to -30, and 100 or more gives -61. A gate that
// is off gives 0.
std::int32_t gate_attenuation_db(const hal::MicFx& fx) {
  if (!fx.gate_on) return 0;
  if (fx.gate_attenuation >= 100) return -61;
  const int i = fx.gate_attenuation * 24 / 100;
  return i <= 22 ? -(6 + i) : -30;
}

float compressor_ratio(std::uint8_t index) {
  static constexpr std::array<float, 15> ratios{1.0f, 1.1f, 1.2f, 1.4f, 1.6f,  1.8f,  2.0f, 2.5f,
                                                3.2f, 4.0f, 5.6f, 8.0f, 16.0f, 32.0f, 64.0f};
  // An index past the table takes the last ratio, 64, instead of reading beyond it. Index 9 gives
  // 4.0.
  return ratios[std::min<std::size_t>(index, ratios.size() - 1)];
}

std::uint32_t knob_effect_key(Knob knob) {
  switch (knob) {
    case Knob::Pitch:
      return 93;
    case Knob::Gender:
      return 96;
    case Knob::Reverb:
      return 118;
    case Knob::Echo:
      return 117;
  }
  return 0;
}

// Scales a knob position to the range its effect key takes; pair it with knob_effect_key for the
// same knob. Pitch passes through unchanged, without a clamp.
std::int32_t knob_effect_value(Knob knob, std::int8_t v, std::uint8_t gender_range) {
  switch (knob) {
    case Knob::Pitch:
      return v;
    case Knob::Gender: {
      const int clamped = std::clamp<int>(v, -24, 24);
      // Dividing by 24.0 keeps the fraction for lround, which rounds halves away from zero:
      // position 12 with range 25 is 12.5 and gives 13, and -12 gives -13.
      return static_cast<std::int32_t>(std::lround(clamped * int{gender_range} / 24.0));
    }
    case Knob::Reverb:
    case Knob::Echo:
      if (v < 0) return -36;
      // Maps 0 to 24 onto -36 to 0, so 12 gives -18. The product is taken before the division; 36
      // / 24 on its own would be cut to 1. Negative positions have already left with the minimum.
      return std::min<int>(v, 24) * 36 / 24 - 36;
  }
  return 0;
}

// Without voice effects the knob still needs a range, and 25 stands in for it.
std::uint8_t gender_range_of(const hal::DeviceState& state) {
  return state.voice_fx ? state.voice_fx->gender_range : 25;
}

// Sends the gain of the selected microphone type alone, under the key index + 1; the gains stored
// for the other types stay unsent. A type without a stored gain sends 0.
std::vector<ParamEntry> mic_input_entries(const hal::DeviceState& state) {
  const auto gain = state.mic_gain_db.find(state.mic_type);
  const std::uint32_t db = gain == state.mic_gain_db.end() ? 0 : gain->second;
  // Multiplying by 65536 puts the gain in the upper 16 bits: 40 dB becomes 0x280000.
  return {{0, state.mic_type == hal::MicType::Condenser ? 1u : 0u},
          {index_of(state.mic_type) + 1, db * 65536u}};
}

// The float form of the microphone settings; mic_fx_effect_entries carries many of the same ones
// as integers under other keys. Here the compressor ratio is the real ratio and the Mini adds the
// first six equaliser bands.
std::vector<ParamEntry> mic_fx_mic_entries(const hal::MicFx& fx, hal::DeviceModel model) {
  std::vector<ParamEntry> e{float_entry(0x30200, fx.gate_threshold),
                            float_entry(0x30900, static_cast<float>(gate_attenuation_db(fx))),
                            float_entry(0x60200, fx.comp_threshold),
                            float_entry(0x60300, compressor_ratio(fx.comp_ratio)),
                            float_entry(0x60700, fx.comp_makeup)};
  if (model == hal::DeviceModel::GoXlrMini) {
    static constexpr std::array<std::uint32_t, 6> keys{0x40001, 0x40004, 0x40007,
                                                       0x50001, 0x50004, 0x50007};
    for (std::size_t b = 0; b < keys.size(); ++b) e.push_back(float_entry(keys[b], fx.eq[b]));
  }
  return e;
}

// Sends the ratio as the raw table index, where mic_fx_mic_entries sends the looked-up ratio. The
// ten equaliser bands go out here for the full-size model alone, in the order of fx.eq, so keys[b]
// must stay aligned with band b.
std::vector<ParamEntry> mic_fx_effect_entries(const hal::MicFx& fx, hal::DeviceModel model) {
  std::vector<ParamEntry> e{int_entry(20, fx.gate_on ? 1 : 0),
                            int_entry(17, fx.gate_threshold),
                            int_entry(21, gate_attenuation_db(fx)),
                            int_entry(317, fx.comp_threshold),
                            int_entry(316, fx.comp_ratio),
                            int_entry(320, fx.comp_makeup),
                            int_entry(11, fx.deesser)};
  if (model == hal::DeviceModel::GoXlrFull) {
    static constexpr std::array<std::uint32_t, 10> keys{295, 249, 276, 298, 279,
                                                        286, 301, 289, 266, 304};
    for (std::size_t b = 0; b < keys.size(); ++b) e.push_back(int_entry(keys[b], fx.eq[b]));
  }
  return e;
}

std::vector<ParamEntry> voice_fx_entries(const hal::DeviceState& state) {
  // A default-made value stands in when there are no voice effects, so the lines below can read fx
  // without testing the optional; on is then 0 and forces all the switches to 0.
  const hal::VoiceFx fx = state.voice_fx.value_or(hal::VoiceFx{});
  const bool has = state.voice_fx.has_value();
  const int on = has && fx.on ? 1 : 0;
  std::vector<ParamEntry> e{int_entry(215, on && fx.megaphone ? 1 : 0),
                            int_entry(334, on && fx.robot ? 1 : 0),
                            int_entry(216, on && fx.hardtune ? 1 : 0),
                            int_entry(213, on),
                            int_entry(214, on),
                            int_entry(336, on),
                            int_entry(337, on)};
  // Knob values are sent even while the effects are off, one entry for each encoder in the state.
  for (const auto& [knob, value] : state.encoders) {
    e.push_back(
        int_entry(knob_effect_key(knob), knob_effect_value(knob, value, gender_range_of(state))));
  }
  return e;
}

// ---- firmware and serial ---------------------------------------------------------------------

std::string FirmwareVersion::text() const {
  return fmt::format("{}.{}.{}.{}", major, minor, patch, build);
}

// Unpacks the first word as 20 bits of major, 4 of minor and 8 of patch: 0x1528 is 1.5.40. The
// build is the second word. Eight bytes are read, but an answer shorter than 24 is refused.
std::optional<FirmwareVersion> parse_firmware(std::span<const std::uint8_t> a) {
  if (a.size() < 24) return std::nullopt;
  // The top byte is widened to unsigned before its shift; as a plain int, a value of 0x80 or more
  // would be shifted into the sign bit.
  const std::uint32_t w = a[0] | a[1] << 8 | a[2] << 16 | std::uint32_t{a[3]} << 24;
  const std::uint32_t build = a[4] | a[5] << 8 | a[6] << 16 | std::uint32_t{a[7]} << 24;
  return FirmwareVersion{w >> 12, (w >> 8) & 0xF, w & 0xFF, build};
}

// The text ends at the first zero byte or after 24 bytes, so a serial that fills the field needs
// no terminator. A leading zero gives an empty serial, not a failure.
std::optional<std::string> parse_serial(std::span<const std::uint8_t> a) {
  if (a.size() < 24) return std::nullopt;
  std::size_t n = 0;
  while (n < 24 && a[n] != 0) ++n;
  return base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(a.data()), n));
}

bool version_at_least(const FirmwareVersion& v, std::uint32_t major, std::uint32_t minor,
                      std::uint32_t patch) {
  // Major 2 and above passes and major 0 fails whatever is asked for, so the numbers passed in
  // matter only for firmware 1.x.
  if (v.major >= 2) return true;
  if (v.major == 0) return false;
  if (v.major != major) return v.major > major;
  // A differing minor settles it before the patch is looked at: 1.4.0 satisfies 1.3.40 although
  // its patch is lower.
  if (v.minor != minor) return v.minor > minor;
  return v.patch >= patch;
}

// Chooses the body size for routing_bodies. The threshold differs by model: firmware 1.4.0 uses
// the short form on the full-size unit and the long form on the others.
bool uses_long_routing(hal::DeviceModel model, const FirmwareVersion& v) {
  return model == hal::DeviceModel::GoXlrFull ? version_at_least(v, 1, 5, 0)
                                              : version_at_least(v, 1, 3, 0);
}

// Chooses the layout for colour_map_body and colour_slots, from 1.3.40 on the full-size model and
// from 1.1.8 otherwise.
bool uses_large_colour_map(hal::DeviceModel model, const FirmwareVersion& v) {
  return model == hal::DeviceModel::GoXlrFull ? version_at_least(v, 1, 3, 40)
                                              : version_at_least(v, 1, 1, 8);
}

// ---- scribble strips -------------------------------------------------------------------------

std::string_view scribble_label(VolumeChannel channel) {
  switch (channel) {
    case VolumeChannel::Mic:
      return "MIC";
    case VolumeChannel::LineIn:
      return "LINE IN";
    case VolumeChannel::Console:
      return "CONSOLE";
    case VolumeChannel::System:
      return "SYSTEM";
    case VolumeChannel::Game:
      return "GAME";
    case VolumeChannel::Chat:
      return "CHAT";
    case VolumeChannel::Sample:
      return "SAMPLE";
    case VolumeChannel::Music:
      return "MUSIC";
    case VolumeChannel::Headphones:
      return "PHONES";
    case VolumeChannel::MicMonitor:
      return "MONITOR";
    case VolumeChannel::LineOut:
      return "LINE OUT";
  }
  return "";
}

namespace {

// Our own 5 x 7 capitals, one row per byte, bit 4 the leftmost column.
constexpr std::array<std::array<std::uint8_t, 7>, 26> capitals{{
    {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},  // A
    {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E},  // B
    {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E},  // C
    {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E},  // D
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F},  // E
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10},  // F
    {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F},  // G
    {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},  // H
    {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E},  // I
    {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C},  // J
    {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11},  // K
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F},  // L
    {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11},  // M
    {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11},  // N
    {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},  // O
    {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10},  // P
    {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D},  // Q
    {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11},  // R
    {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E},  // S
    {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04},  // T
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},  // U
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04},  // V
    {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A},  // W
    {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11},  // X
    {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04},  // Y
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F},  // Z
}};

// A letter covers 10 by 14 pixels at this scale. render_label does not check rows, so a larger
// scale must still fit the strip's height.
constexpr int glyph_scale = 2;
constexpr int glyph_advance = 6 * glyph_scale;  // five columns and one of space

}  // namespace

// Draws one byte per pixel, 0xFF for the background and 0x00 for ink, ready for scribble_body to
// pack. An empty label gives a blank strip.
std::vector<std::uint8_t> render_label(std::string_view label) {
  std::vector<std::uint8_t> image(scribble_width * scribble_height, 0xFF);
  // The space after the last letter is taken off so that the text is truly centred: MIC is 3 * 12
  // - 2 = 34 pixels wide.
  const int width = static_cast<int>(label.size()) * glyph_advance - glyph_scale;
  // A label wider than the strip starts at the left edge, and its right end is cut off by the test
  // on x below.
  const int x0 = std::max(0, (static_cast<int>(scribble_width) - width) / 2);
  const int y0 = (static_cast<int>(scribble_height) - 7 * glyph_scale) / 2;
  for (std::size_t i = 0; i < label.size(); ++i) {
    const char c = label[i];
    // Skipping keeps the gap, since x is worked out from i and not from the number of letters
    // drawn.
    if (c < 'A' || c > 'Z') continue;  // space, and anything the font does not have
    const auto& glyph = capitals[static_cast<std::size_t>(c - 'A')];
    for (int row = 0; row < 7; ++row) {
      for (int col = 0; col < 5; ++col) {
        if (((glyph[row] >> (4 - col)) & 1) == 0) continue;
        for (int dy = 0; dy < glyph_scale; ++dy) {
          for (int dx = 0; dx < glyph_scale; ++dx) {
            const int x = x0 + static_cast<int>(i) * glyph_advance + col * glyph_scale + dx;
            const int y = y0 + row * glyph_scale + dy;
            if (x < static_cast<int>(scribble_width)) image[y * scribble_width + x] = 0x00;
          }
        }
      }
    }
  }
  return image;
}

// Packs eight rows into each byte, with 128 bytes to a band, so the image may be at most 128 wide
// and 64 high and must hold width * height bytes. Bytes outside the image stay 0xFF.
std::vector<std::uint8_t> scribble_body(std::span<const std::uint8_t> image) {
  std::vector<std::uint8_t> body(1024, 0xFF);
  for (std::size_t y = 0; y < scribble_height; ++y) {
    for (std::size_t x = 0; x < scribble_width; ++x) {
      if (image[y * scribble_width + x] != 0xFF) {
        // Ink clears a bit. The pixel at x 10, y 20 is in band 2, byte 10 + 256 = 266, bit 4. Any
        // pixel other than 0xFF counts as ink.
        body[x + 128 * (y / 8)] &= static_cast<std::uint8_t>(~(1u << (y % 8)));
      }
    }
  }
  return body;
}

}  // namespace quorvel::goxlr
