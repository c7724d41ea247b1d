// Request bodies from the tables: golden bytes, layouts and value conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <set>

#include "quorvel/goxlr/mapping.hpp"

namespace quorvel::goxlr {
namespace {

using hal::Knob;
using hal::PanelButton;
using hal::RouteOutput;

TEST(Mapping, ButtonPositionsUseEveryButtonOnce) {
  // A set drops repeats, so its size is the number of different buttons in the table.
  std::set<PanelButton> seen(button_positions.begin(), button_positions.end());
  EXPECT_EQ(seen.size(), 24u);
  EXPECT_EQ(button_position(PanelButton::EffectSelect1), 0u);
  EXPECT_EQ(button_position(PanelButton::SamplerTopLeft), 3u);
  EXPECT_EQ(button_position(PanelButton::Fader4Mute), 19u);
  EXPECT_EQ(button_position(PanelButton::Cough), 23u);
  EXPECT_EQ(pressed_buttons(1u << 4 | 1u << 23),
            (std::set<PanelButton>{PanelButton::Fader1Mute, PanelButton::Cough}));
}

TEST(Mapping, ButtonLightsUnlitStateAndAppLights) {
  hal::DeviceState s;
  s.fader_muted[1] = true;
  // Light bits and body positions are separate numberings: this button has bit 19 but position 3,
  // so a mask can't be used as an index into the body.
  s.app_lights = hal::light_bit(PanelButton::SamplerTopLeft);  // bit 19
  auto body = button_lights_body(s);
  EXPECT_EQ(body[3], 1);  // SamplerTopLeft
  EXPECT_EQ(body[9], 1);  // Fader2Mute
  EXPECT_EQ(body[0], 2);  // unlit without a Lighting record
  s.lighting = hal::Lighting{};
  body = button_lights_body(s);
  EXPECT_EQ(body[0], 0);
  // Adding a Lighting record changes the unlit value from 2 to 0, but the two lit buttons, one
  // from the mute and one from app_lights, must stay at 1.
  EXPECT_EQ(std::count(body.begin(), body.end(), 1), 2);
  s.voice_fx = hal::VoiceFx{true, false, true, false, 25};
  body = button_lights_body(s);
  EXPECT_EQ(body[21], 1);  // EffectFx
  EXPECT_EQ(body[11], 1);  // EffectRobot
  EXPECT_EQ(body[20], 0);  // EffectMegaphone off
}

TEST(Mapping, RoutingHalvesAndLengths) {
  EXPECT_EQ(routing_ids(hal::RouteInput::Mic), std::make_pair(0x804002u, 0x804003u));
  EXPECT_EQ(routing_ids(hal::RouteInput::Samples), std::make_pair(0x804010u, 0x804011u));
  EXPECT_EQ(routing_ids(hal::RouteInput::Chat), std::make_pair(0x80400Cu, 0x80400Du));
  // Each output sets one byte to 0x20 in both bodies, two places further on in the second: 5 and
  // 7, 9 and 11, 17 and 19. The long form only appends four zero bytes.
  for (bool long_form : {false, true}) {
    const auto [first, second] =
        routing_bodies({RouteOutput::BroadcastMix, RouteOutput::ChatMic}, long_form);
    // want_second copies want_first while it is still all zeros; the marks are set afterwards,
    // separately for each.
    std::vector<std::uint8_t> want_first(long_form ? 26 : 22, 0), want_second = want_first;
    want_first[5] = want_first[9] = 0x20;
    want_second[7] = want_second[11] = 0x20;
    EXPECT_EQ(first, want_first);
    EXPECT_EQ(second, want_second);
  }
  const auto [first, second] = routing_bodies({RouteOutput::LineOut}, false);
  EXPECT_EQ(first[17], 0x20);
  EXPECT_EQ(second[19], 0x20);
}

TEST(Mapping, ColourMapsHaveNoOverlappingSlots) {
  for (bool large : {false, true}) {
    // Records which element claimed each byte, with -1 for free. If two elements shared a byte,
    // the colour written later would damage the earlier one.
    std::vector<int> owner(large ? large_colour_map : small_colour_map, -1);
    for (std::size_t e = 0; e < 38; ++e) {
      for (std::size_t at : colour_slots(e, large)) {
        // Has to stop the test before the loop below indexes past the end of owner.
        ASSERT_LE(at + 4, owner.size()) << e;
        for (std::size_t i = 0; i < 4; ++i) {
          EXPECT_EQ(owner[at + i], -1) << "element " << e << " byte " << at + i;
          owner[at + i] = static_cast<int>(e);
        }
      }
    }
  }
  EXPECT_EQ(colour_slots(4, false)[0], 312u);
  EXPECT_EQ(colour_slots(4, true)[0], 504u);
  // Slot order matters as well as membership: element 33 lists 180 before 176, and the comparison
  // is by position.
  EXPECT_EQ(colour_slots(33, false), (std::vector<std::size_t>{180, 176, 184}));
  EXPECT_EQ(colour_slots(26, true), (std::vector<std::size_t>{192, 196}));
}

TEST(Mapping, ColourMapBytes) {
  hal::Lighting l;
  // The components run from 1 to 18 without a repeat, so a wrong byte reveals both the colour it
  // came from and whether channels were swapped.
  l.button_on = {1, 2, 3};
  l.button_off = {4, 5, 6};
  l.fader_top[2] = {7, 8, 9};
  l.fader_bottom[2] = {10, 11, 12};
  l.encoder = {13, 14, 15};
  l.accent = {16, 17, 18};
  const auto small = colour_map_body(l, false);
  ASSERT_EQ(small.size(), 328u);
  // Copies four bytes starting at o; the caller must keep o + 4 within the body.
  auto at = [&](const std::vector<std::uint8_t>& m, std::size_t o) {
    return std::vector<std::uint8_t>(m.begin() + o, m.begin() + o + 4);
  };
  EXPECT_EQ(at(small, 312), (std::vector<std::uint8_t>{3, 2, 1, 0xFF}));  // blue, green, red
  EXPECT_EQ(at(small, 316), (std::vector<std::uint8_t>{6, 5, 4, 0xFF}));
  EXPECT_EQ(at(small, 64), (std::vector<std::uint8_t>{9, 8, 7, 0xFF}));      // element 2, slot 0
  EXPECT_EQ(at(small, 100), (std::vector<std::uint8_t>{12, 11, 10, 0xFF}));  // element 26, slot 1
  EXPECT_EQ(at(small, 16), (std::vector<std::uint8_t>{9, 8, 7, 0xFF}));      // element 30
  EXPECT_EQ(at(small, 164), (std::vector<std::uint8_t>{15, 14, 13, 0xFF}));
  EXPECT_EQ(at(small, 32), (std::vector<std::uint8_t>{18, 17, 16, 0xFF}));
  // Bytes outside the slots stay zero, including the fourth, which is 0xFF in a written slot even
  // when the colour is black.
  EXPECT_EQ(at(small, 4), (std::vector<std::uint8_t>{0, 0, 0, 0}));  // no slot
  // The same colours move to other offsets in the large map: the first button colour goes from 312
  // to 504, and element 26's second slot from 100 to 196.
  const auto large = colour_map_body(l, true);
  ASSERT_EQ(large.size(), 520u);
  EXPECT_EQ(at(large, 504), (std::vector<std::uint8_t>{3, 2, 1, 0xFF}));
  EXPECT_EQ(at(large, 196), (std::vector<std::uint8_t>{12, 11, 10, 0xFF}));
}

TEST(Mapping, GateAttenuationAndRatio) {
  hal::MicFx fx;
  fx.gate_attenuation = 25;
  EXPECT_EQ(gate_attenuation_db(fx), 0);  // gate off
  fx.gate_on = true;
  // The pairs sit on both sides of the steps, since the value is looked up and not scaled evenly:
  // 4 gives -6 but 5 gives -7, and 99 gives -30 while 100 drops to -61.
  const std::vector<std::pair<int, int>> table{{0, -6},   {4, -6},   {5, -7},   {8, -7},
                                               {25, -12}, {29, -12}, {92, -28}, {95, -28},
                                               {96, -30}, {99, -30}, {100, -61}};
  for (auto [att, db] : table) {
    fx.gate_attenuation = static_cast<std::uint8_t>(att);
    EXPECT_EQ(gate_attenuation_db(fx), db) << att;
  }
  // The argument is an index from 0 to 14, not the ratio: index 7 means 2.5 and index 14 means 64.
  EXPECT_FLOAT_EQ(compressor_ratio(0), 1.0f);
  EXPECT_FLOAT_EQ(compressor_ratio(7), 2.5f);
  EXPECT_FLOAT_EQ(compressor_ratio(14), 64.0f);
}

TEST(Mapping, KnobEffectValues) {
  struct Case {
    Knob knob;
    // Plain ints keep the table readable; the call narrows them, so value must fit in int8_t and
    // range in uint8_t.
    int value, range, sent;
  };
  // The Gender rows follow value * range / 24, with value capped at 24 and halves rounded away
  // from zero: 12 * 25 / 24 = 12.5 gives 13, and 100 counts as 24. Reverb and Echo rows follow
  // value * 36 / 24 - 36 with value held to 0 to 24: Echo 1 gives -34.5, sent as -35. Pitch passes
  // through.
  const std::vector<Case> cases{
      {Knob::Gender, 12, 25, 13},  {Knob::Gender, -12, 25, -13}, {Knob::Gender, 3, 12, 2},
      {Knob::Gender, 1, 12, 1},    {Knob::Gender, 24, 50, 50},   {Knob::Gender, 100, 50, 50},
      {Knob::Reverb, -1, 25, -36}, {Knob::Reverb, 30, 25, 0},    {Knob::Echo, 0, 25, -36},
      {Knob::Echo, 1, 25, -35},    {Knob::Echo, 2, 25, -33},     {Knob::Echo, 23, 25, -2},
      {Knob::Pitch, -7, 25, -7}};
  for (const auto& c : cases) {
    EXPECT_EQ(knob_effect_value(c.knob, static_cast<std::int8_t>(c.value),
                                static_cast<std::uint8_t>(c.range)),
              c.sent)
        << hal::name_of(c.knob) << " " << c.value;
  }
}

TEST(Mapping, MicFxEntriesPerModel) {
  hal::MicFx fx;
  fx.gate_on = true;
  fx.gate_attenuation = 100;
  fx.comp_ratio = 8;
  fx.eq[0] = -3;
  const auto mini_mic = mic_fx_mic_entries(fx, hal::DeviceModel::GoXlrMini);
  const auto mini_fx = mic_fx_effect_entries(fx, hal::DeviceModel::GoXlrMini);
  const auto full_mic = mic_fx_mic_entries(fx, hal::DeviceModel::GoXlrFull);
  const auto full_fx = mic_fx_effect_entries(fx, hal::DeviceModel::GoXlrFull);
  // The models divide the settings differently between the two tables: the Mini takes more through
  // the microphone entries, the full model more through the effect entries.
  EXPECT_EQ(mini_mic.size(), 11u);
  EXPECT_EQ(mini_fx.size(), 7u);
  EXPECT_EQ(full_mic.size(), 5u);
  EXPECT_EQ(full_fx.size(), 17u);
  // On the full model the gate attenuation goes out twice, as a float here and as an integer in
  // full_fx[2]. Both must carry the converted -61, not the stored 100.
  EXPECT_EQ(full_mic[1], float_entry(0x30900, -61.0f));
  // The compressor setting differs by table: the microphone entry gets the ratio for index 8,
  // which is 3.2, while full_fx[4] gets the index itself.
  EXPECT_EQ(full_mic[3], float_entry(0x60300, 3.2f));
  EXPECT_EQ(full_fx[2], int_entry(21, -61));
  EXPECT_EQ(full_fx[4], int_entry(316, 8));
  EXPECT_EQ(full_fx[7], int_entry(295, -3));
  // The same equaliser band is a float microphone entry on the Mini but an integer effect entry on
  // the full model.
  EXPECT_EQ(mini_mic[5], float_entry(0x40001, -3.0f));
  // Golden bytes of one entry: key then value, little-endian.
  const ParamEntry e = int_entry(21, -61);
  // Negative values are sent in two's complement: -61 is 0xFFFFFFC3, so its low byte C3 comes
  // first.
  EXPECT_EQ(param_body(std::span(&e, 1)),
            (std::vector<std::uint8_t>{21, 0, 0, 0, 0xC3, 0xFF, 0xFF, 0xFF}));
}

TEST(Mapping, MicInputAndVoiceEntries) {
  hal::DeviceState s;
  s.mic_type = hal::MicType::Condenser;
  s.mic_gain_db[hal::MicType::Condenser] = 40;
  // The gain is sent in 1/65536 dB steps, so 40 dB becomes 2,621,440. The key of the second entry
  // depends on the microphone type: 2 for Condenser, 3 for Jack.
  EXPECT_EQ(mic_input_entries(s), (std::vector<ParamEntry>{{0, 1}, {2, 40u * 65536u}}));
  s.mic_type = hal::MicType::Jack;
  // No gain was stored for Jack, so 0 is sent; the Condenser's 40 must not carry over.
  EXPECT_EQ(mic_input_entries(s), (std::vector<ParamEntry>{{0, 0}, {3, 0}}));

  s.encoders[Knob::Gender] = 12;
  auto v = voice_fx_entries(s);  // no VoiceFx: all off, range 25
  ASSERT_EQ(v.size(), 8u);
  EXPECT_EQ(v[3], int_entry(213, 0));
  EXPECT_EQ(v[7], int_entry(96, 13));
  // The last field is the Gender range. With 12 in place of the default 25, the same knob value 12
  // now gives 12 * 12 / 24 = 6 instead of 13.
  s.voice_fx = hal::VoiceFx{true, true, false, true, 12};
  v = voice_fx_entries(s);
  EXPECT_EQ(v[0], int_entry(215, 1));
  EXPECT_EQ(v[1], int_entry(334, 0));
  EXPECT_EQ(v[2], int_entry(216, 1));
  EXPECT_EQ(v[6], int_entry(337, 1));
  EXPECT_EQ(v[7], int_entry(96, 6));
}

TEST(Mapping, FirmwareFlagsAndAnswers) {
  struct Case {
    hal::DeviceModel model;
    FirmwareVersion v;
    bool long_routing, large_map;
  };
  using M = hal::DeviceModel;
  // Rows such as 1.3.39 and 1.3.40 sit on both sides of a limit. Versions must be compared from
  // the major number down: 2.0.0 is newer than 1.3.40 although its minor and patch numbers are
  // smaller.
  const std::vector<Case> cases{
      {M::GoXlrFull, {1, 3, 40}, false, true}, {M::GoXlrFull, {1, 3, 39}, false, false},
      {M::GoXlrFull, {1, 5, 0}, true, true},   {M::GoXlrFull, {2, 0, 0}, true, true},
      {M::GoXlrFull, {0, 9, 0}, false, false}, {M::GoXlrMini, {1, 1, 8}, false, true},
      {M::GoXlrMini, {1, 1, 7}, false, false}, {M::GoXlrMini, {1, 3, 0}, true, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(uses_long_routing(c.model, c.v), c.long_routing) << c.v.text();
    EXPECT_EQ(uses_large_colour_map(c.model, c.v), c.large_map) << c.v.text();
  }
  std::vector<std::uint8_t> fw(24, 0);
  fw[0] = 0x28;  // patch 40
  fw[1] = 0x13;  // minor 3, major 1
  fw[4] = 7;
  EXPECT_EQ(parse_firmware(fw)->text(), "1.3.40.7");
  // One byte less than the 24 accepted above must give no result, not a version read from partial
  // data.
  EXPECT_FALSE(parse_firmware(std::vector<std::uint8_t>(23, 0)));
  std::vector<std::uint8_t> serial(32, 0);
  serial[0] = 'S';
  serial[1] = 0xFF;  // invalid UTF-8
  serial[24] = 'X';  // beyond the text
  // The invalid byte becomes U+FFFD, which is EF BF BD in UTF-8, so a damaged serial still yields
  // valid text.
  EXPECT_EQ(*parse_serial(serial), "S\xEF\xBF\xBD");
  EXPECT_FALSE(parse_panel(std::vector<std::uint8_t>(11, 0)));
}

TEST(Mapping, ScribbleIsCentredAndPacked) {
  EXPECT_EQ(scribble_label(hal::VolumeChannel::Headphones), "PHONES");
  EXPECT_EQ(scribble_label(hal::VolumeChannel::LineOut), "LINE OUT");
  // The bit check further down reads the pixel at (left, top), but the two edges are found
  // separately. It works for labels whose first letter has ink in its top-left corner, as M and L
  // do; keep that in mind when adding one.
  for (auto label : {std::string_view("MIC"), std::string_view("LINE OUT")}) {
    const auto image = render_label(label);
    ASSERT_EQ(image.size(), 128u * 64u);
    // The edges start reversed, so the first dark pixel sets all four, and a blank image keeps
    // left = 128 above right = 0 and fails the ASSERT_LT below.
    std::size_t left = 128, right = 0, top = 64, bottom = 0;
    for (std::size_t y = 0; y < 64; ++y) {
      for (std::size_t x = 0; x < 128; ++x) {
        if (image[y * 128 + x] == 0xFF) continue;
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
    ASSERT_LT(left, right) << label;
    // Compares the left and right margins. A difference of 1 is allowed because an odd width can't
    // be centred exactly in 128 columns; max minus min keeps the unsigned subtraction from
    // wrapping.
    EXPECT_LE(std::max(left, 127 - right) - std::min(left, 127 - right), 1u) << label;
    EXPECT_LE(std::max(top, 63 - bottom) - std::min(top, 63 - bottom), 1u) << label;
    // Packs eight rows into each byte, so 128 * 64 / 8 = 1,024. Pixel (x, y) is bit y % 8 of byte
    // x + 128 * (y / 8): (10, 21) is bit 5 of byte 266.
    const auto body = scribble_body(image);
    ASSERT_EQ(body.size(), 1024u);
    // The top-left dark pixel clears its bit, a white one keeps it.
    EXPECT_EQ(body[left + 128 * (top / 8)] & (1u << (top % 8)), 0u);
    // Byte 0 covers column 0, rows 0 to 7, which a centred label leaves white, so all its bits
    // stay set.
    EXPECT_EQ(body[0], 0xFF);
  }
  const std::vector<std::uint8_t> blank(128 * 64, 0xFF);
  EXPECT_EQ(scribble_body(blank), std::vector<std::uint8_t>(1024, 0xFF));
}

}  // namespace
}  // namespace quorvel::goxlr
