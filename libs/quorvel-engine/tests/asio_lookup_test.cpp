// Sample conversions, channel lookup and buffer lists of the ASIO layer, and the driver list read
// from a registry key.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "quorvel/engine/asio.hpp"
#include "quorvel/os/registry.hpp"

namespace qe = quorvel::engine;
namespace ia = quorvel::engine::iasio;

namespace {

// ---- conversions -------------------------------------------------------------------------

std::int64_t written(std::int32_t type, float x) {
  // Prefilled so that a sample that was not written, or only in part, shows up as a wrong number
  // instead of a plausible zero.
  std::uint8_t bytes[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  qe::asio_write_sample(type, x, bytes);
  switch (type) {
    case ia::int16_lsb: {
      std::int16_t v;
      std::memcpy(&v, bytes, 2);
      return v;
    }
    case ia::int24_lsb: {
      // The three bytes go into the top of a 32-bit word so that the shift back down extends the
      // sign. Bytes 01 00 80 give 0x80000100, and shifting right by 8 gives -8388607.
      const std::int32_t v = static_cast<std::int32_t>((std::uint32_t{bytes[0]} << 8) |
                                                       (std::uint32_t{bytes[1]} << 16) |
                                                       (std::uint32_t{bytes[2]} << 24));
      return v >> 8;
    }
    // Also serves int32_lsb24, whose value sits in the low 24 bits and must be sign-extended
    // through the top byte for this plain read to give -8388607.
    default: {
      std::int32_t v;
      std::memcpy(&v, bytes, 4);
      return v;
    }
  }
}

// The expected value is 64 bits wide so that one table can hold every integer type.
struct WriteCase {
  std::int32_t type;
  float x;
  std::int64_t expected;
};

// Input is clamped to -1..1 and scaled by the largest positive value, so -1.0 gives -32767 and
// never -32768. The fraction is dropped: 0.5 * 32767 = 16383.5 becomes 16383. NaN is written as 0
// for the integer types.
TEST(AsioConversion, OutputTable) {
  const float nan = std::nanf("");
  const WriteCase cases[] = {
      {ia::int16_lsb, 1.5f, 32767},      {ia::int16_lsb, -1.0f, -32767},
      {ia::int16_lsb, nan, 0},           {ia::int16_lsb, 0.5f, 16383},
      {ia::int24_lsb, 1.5f, 8388607},    {ia::int24_lsb, -1.0f, -8388607},
      {ia::int24_lsb, nan, 0},           {ia::int32_lsb, -1.0f, -2147483647},
      {ia::int32_lsb, 1.5f, 2147483647}, {ia::int32_lsb, nan, 0},
      {ia::int32_lsb24, 1.5f, 8388607},  {ia::int32_lsb24, -1.0f, -8388607},
      {ia::int32_lsb24, nan, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.type, c.x), c.expected) << "type " << c.type << " x " << c.x;
  }
}

TEST(AsioConversion, FloatKeepsNanAndOtherTypesAreNotWritten) {
  float out = 0.0f;
  // Unlike the integer types, float output lets NaN through, though it is still clamped: 1.5
  // becomes 1.0.
  qe::asio_write_sample(ia::float32_lsb, std::nanf(""), &out);
  EXPECT_TRUE(std::isnan(out));
  qe::asio_write_sample(ia::float32_lsb, 1.5f, &out);
  EXPECT_EQ(out, 1.0f);
  // Eight bytes, the width of a double, so a write of the unsupported type would stay inside the
  // array and be noticed at either end.
  std::uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  qe::asio_write_sample(20, 0.5f, bytes);  // Float64LSB is not converted
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[7], 8);
}

TEST(AsioConversion, InputTable) {
  // Reading divides by 2^23, not by 2^23 - 1 as writing multiplies, so the lowest code, -8388608,
  // is exactly -1.0.
  const std::uint8_t i24_min[3] = {0x00, 0x00, 0x80};
  EXPECT_EQ(qe::asio_read_sample(ia::int24_lsb, i24_min), -1.0f);
  const std::uint8_t i24_half[3] = {0x00, 0x00, 0x40};
  EXPECT_EQ(qe::asio_read_sample(ia::int24_lsb, i24_half), 0.5f);
  // The top byte is zero, yet the result is negative: the sign is taken from bit 23, not bit 31.
  const std::int32_t i32_24 = 0x00800000;
  EXPECT_EQ(qe::asio_read_sample(ia::int32_lsb24, &i32_24), -1.0f);
  // The top byte is ignored. The low 24 bits are 0x400000 = 4194304, and 4194304 / 8388608 = 0.5.
  const std::int32_t i32_24_high_junk = static_cast<std::int32_t>(0x7F400000);
  EXPECT_EQ(qe::asio_read_sample(ia::int32_lsb24, &i32_24_high_junk), 0.5f);
  const std::int16_t i16 = -32768;
  EXPECT_EQ(qe::asio_read_sample(ia::int16_lsb, &i16), -1.0f);
  const std::int32_t i32 = 1 << 30;
  EXPECT_EQ(qe::asio_read_sample(ia::int32_lsb, &i32), 0.5f);
  const float f = -0.25f;
  EXPECT_EQ(qe::asio_read_sample(ia::float32_lsb, &f), -0.25f);
  // A type that is not converted reads as silence, whatever the buffer holds.
  const double d = 0.5;
  EXPECT_EQ(qe::asio_read_sample(20, &d), 0.0f);
}

TEST(AsioConversion, TypeNamesAndWidths) {
  // Codes 0 and 28 and the gap 21 to 23 check that unlisted codes fall back to "other".
  const std::pair<std::int32_t, std::string_view> names[] = {
      {16, "Int16LSB"},   {17, "Int24LSB"},   {18, "Int32LSB"},   {19, "Float32LSB"},
      {20, "Float64LSB"}, {21, "other"},      {22, "other"},      {23, "other"},
      {24, "Int32LSB16"}, {25, "Int32LSB18"}, {26, "Int32LSB20"}, {27, "Int32LSB24"},
      {0, "other"},       {28, "other"}};
  for (const auto& [code, name] : names) EXPECT_EQ(qe::asio_sample_type_name(code), name) << code;
  EXPECT_EQ(qe::asio_sample_width(17), 3u);
  EXPECT_EQ(qe::asio_sample_width(16), 2u);
  EXPECT_EQ(qe::asio_sample_width(27), 4u);
  // Having a name does not mean being supported: width 0 marks a type that is not converted.
  EXPECT_EQ(qe::asio_sample_width(20), 0u);
}

TEST(AsioText, CStringText) {
  // No terminator at all, so the given length has to stop the read.
  const char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(qe::c_string_text(full, 4), "abcd");
  const char cut[6] = {'a', 'b', '\0', 'x', 'y', '\0'};
  EXPECT_EQ(qe::c_string_text(cut, 6), "ab");
  // A byte that is not valid UTF-8 becomes U+FFFD. The expected literal is split because "b" is a
  // hex digit and would otherwise be taken into the \xBD escape.
  const char bad[3] = {'a', '\xff', 'b'};
  EXPECT_EQ(qe::c_string_text(bad, 3),
            "a\xEF\xBF\xBD"
            "b");
}

// ---- channel lookup over a scripted driver ------------------------------------------------

struct FakeChannel {
  std::string name;  // up to 32 bytes; exactly 32 leaves no terminator
  std::int32_t type = ia::int32_lsb;
  bool fails = false;
};

// The lookups are answered by get_channel_info from the two lists; the remaining methods return
// fixed results. The reference count is not kept and release deletes nothing, so tests can hold
// the object on the stack.
class FakeDriver final : public ia::IAsio {
 public:
  std::vector<FakeChannel> inputs, outputs;
  int info_calls = 0;

  std::int32_t query_interface(const ia::Guid&, void**) override { return -1; }
  std::uint32_t add_ref() override { return 1; }
  std::uint32_t release() override { return 1; }
  ia::AsioBool init(void*) override { return 1; }
  void get_driver_name(char* name) override { std::strcpy(name, "fake"); }
  std::int32_t get_driver_version() override { return 1; }
  void get_error_message(char* text) override { text[0] = 0; }
  ia::AsioResult start() override { return 0; }
  ia::AsioResult stop() override { return 0; }
  ia::AsioResult get_channels(std::int32_t* in, std::int32_t* out) override {
    *in = static_cast<std::int32_t>(inputs.size());
    *out = static_cast<std::int32_t>(outputs.size());
    return 0;
  }
  ia::AsioResult get_latencies(std::int32_t*, std::int32_t*) override { return -1000; }
  ia::AsioResult get_buffer_size(std::int32_t*, std::int32_t*, std::int32_t*,
                                 std::int32_t*) override {
    return -1000;
  }
  ia::AsioResult can_sample_rate(double) override { return -1000; }
  ia::AsioResult get_sample_rate(double*) override { return -1000; }
  ia::AsioResult set_sample_rate(double) override { return -1000; }
  ia::AsioResult get_clock_sources(ia::ClockSource*, std::int32_t*) override { return -1000; }
  ia::AsioResult set_clock_source(std::int32_t) override { return -1000; }
  ia::AsioResult get_sample_position(ia::Samples64*, ia::Samples64*) override { return -1000; }
  ia::AsioResult get_channel_info(ia::ChannelInfo* info) override {
    // Counted before any check, so calls that fail are included in the total.
    ++info_calls;
    auto& list = info->is_input != 0 ? inputs : outputs;
    // The channel number is relative to its direction: the same number can name both an input and
    // an output.
    if (info->channel < 0 || info->channel >= static_cast<std::int32_t>(list.size())) return -1000;
    const auto& c = list[static_cast<std::size_t>(info->channel)];
    if (c.fails) return -998;
    info->type = c.type;
    std::memset(info->name, 'Z', sizeof info->name);  // garbage past the terminator
    std::memcpy(info->name, c.name.data(), std::min<std::size_t>(c.name.size(), 32));
    // "Mic L" gets its terminator at index 5, with 'Z' after it. A name of 32 bytes fills the
    // field and gets none.
    if (c.name.size() < 32) info->name[c.name.size()] = '\0';
    return 0;
  }
  ia::AsioResult create_buffers(ia::BufferInfo*, std::int32_t, std::int32_t,
                                const ia::Callbacks*) override {
    return -1000;
  }
  ia::AsioResult dispose_buffers() override { return 0; }
  ia::AsioResult control_panel() override { return 0; }
  ia::AsioResult future(std::int32_t, void*) override { return -1000; }
  ia::AsioResult output_ready() override { return -1000; }
};

std::int32_t count(const std::vector<FakeChannel>& list) {
  return static_cast<std::int32_t>(list.size());
}

TEST(AsioLookup, DuplicateNameTakesLowerChannel) {
  FakeDriver d;
  d.inputs = {{"Mic L", ia::int24_lsb}, {"Mic R"}, {"Mic L", ia::int16_lsb}};
  auto found = qe::find_asio_channel(d, "Mic L", true, count(d.inputs));
  ASSERT_TRUE(found.has_value());
  // The type comes from the chosen channel too: int24 of channel 0, not int16 of channel 2.
  EXPECT_EQ(*found, (qe::SelectedChannel{0, ia::int24_lsb}));
}

TEST(AsioLookup, CaseCountsAndDirectionIsNamed) {
  FakeDriver d;
  d.outputs = {{"Mic L"}};
  auto found = qe::find_asio_channel(d, "mic l", false, count(d.outputs));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), "output channel \"mic l\" not found");
  d.inputs = {{"x"}};
  EXPECT_EQ(qe::find_asio_channel(d, "y", true, 1).error(), "input channel \"y\" not found");
}

TEST(AsioLookup, ThirtyTwoByteNamesAndInvalidUtf8) {
  FakeDriver d;
  const std::string name32(32, 'N');
  // The first two names differ only in the 32nd byte, so the longer one must not be mistaken for
  // the shorter.
  d.inputs = {{name32.substr(0, 31)}, {name32}, {"Bad\xff"}};
  auto full = qe::find_asio_channel(d, name32, true, count(d.inputs));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->index, 1);  // compared in full, not cut at 31
  // Names are decoded before they are compared, so the invalid byte is found under its replacement
  // character.
  auto replaced = qe::find_asio_channel(d, "Bad\xEF\xBF\xBD", true, count(d.inputs));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->index, 2);
}

TEST(AsioLookup, FailingChannelIsPassedOver) {
  FakeDriver d;
  // Both channels are called "A" and the first returns an error, so the search must go on to the
  // next instead of giving up.
  d.outputs = {{"A", ia::int32_lsb, true}, {"A", ia::int16_lsb}};
  auto found = qe::find_asio_channel(d, "A", false, count(d.outputs));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->index, 1);
}

TEST(AsioLookup, SelectionStopsAtFirstMissingName) {
  FakeDriver d;
  d.inputs = {{"L"}, {"R"}};
  auto ok = qe::select_asio_channels(d, {"R", "L"}, true, 2);
  ASSERT_TRUE(ok.has_value());
  // The result follows the order of the requested names, not of the channels: "R" is channel 1 and
  // comes first.
  EXPECT_EQ(*ok, (std::vector<qe::SelectedChannel>{{1, ia::int32_lsb}, {0, ia::int32_lsb}}));
  // Clears the calls made by the selection above. Searching for "Q" then asks about both channels,
  // which makes 2.
  d.info_calls = 0;
  auto bad = qe::select_asio_channels(d, {"Q", "L"}, true, 2);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "input channel \"Q\" not found");
  EXPECT_EQ(d.info_calls, 2);  // "L" was never looked at
}

TEST(AsioLookup, MeteredInputsSkipMissingAndUnsupported) {
  FakeDriver d;
  // Type 20 is not converted, so the first "Game" is passed over in favour of channel 2.
  d.inputs = {{"Game", 20}, {"Chat"}, {"Game", ia::int16_lsb}};
  auto found = qe::find_metered_inputs(d, {"Music", "Game", "Chat"}, count(d.inputs));
  // Each result holds the position in the list of names, then the channel, then the type: "Game"
  // is name 1 on channel 2, "Chat" is name 2 on channel 1. "Music" has no channel and is left out
  // without an error, but the positions of the others do not shift.
  EXPECT_EQ(found, (std::vector<qe::MeteredInput>{{1, 2, ia::int16_lsb}, {2, 1, ia::int32_lsb}}));
  EXPECT_TRUE(qe::find_metered_inputs(d, {"Game"}, 0).empty());
}

TEST(AsioLookup, BufferInfosAndRanges) {
  const std::vector<qe::SelectedChannel> in{{0, 18}, {1, 18}}, out{{0, 17}, {1, 17}}, none;
  auto infos = qe::asio_buffer_infos(in, out, none, {});
  ASSERT_EQ(infos.size(), 4u);
  // Pairs of is_input and channel number: inputs come before outputs, each in the order selected.
  const std::pair<int, int> expected[] = {{1, 0}, {1, 1}, {0, 0}, {0, 1}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(infos[i].is_input, expected[i].first);
    EXPECT_EQ(infos[i].channel_num, expected[i].second);
    EXPECT_EQ(infos[i].buffers[0], nullptr);
  }
  const std::vector<qe::SelectedChannel> second{{4, 19}};
  const std::vector<qe::MeteredInput> metered{{3, 7, 16}};
  // The order is inputs, outputs, the second selection, then metered inputs: 2 + 2 + 1 + 1 = 6
  // entries. The offsets passed further down depend on it.
  infos = qe::asio_buffer_infos(in, out, second, metered);
  ASSERT_EQ(infos.size(), 6u);
  EXPECT_EQ(infos[4].channel_num, 4);
  EXPECT_EQ(infos[5].is_input, 1);
  EXPECT_EQ(infos[5].channel_num, 7);
  // Stands in for the driver handing out buffers: entry i gets the two addresses 2i and 2i + 1, so
  // a result shows which entry it came from.
  static int halves[12];
  for (std::size_t i = 0; i < infos.size(); ++i) {
    infos[i].buffers[0] = &halves[2 * i];
    infos[i].buffers[1] = &halves[2 * i + 1];
  }
  // The offset 2 skips the two inputs. Output 1 is then entry 3, whose halves are 6 and 7.
  auto outs = qe::channel_buffers(out, infos, 2);
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[1].buffers[0], &halves[6]);
  EXPECT_EQ(outs[1].buffers[1], &halves[7]);
  EXPECT_EQ(outs[1].sample_type, 17);
  // The metered input is the last entry, number 5, so its first half is 10. Its position, 3, is
  // carried over from the selection.
  auto meters = qe::metered_buffers(metered, infos, 5);
  ASSERT_EQ(meters.size(), 1u);
  EXPECT_EQ(meters[0].buffers[0], &halves[10]);
  EXPECT_EQ(meters[0].position, 3u);
  EXPECT_EQ(meters[0].sample_type, 16);
}

// ---- driver list over a scripted registry key --------------------------------------------

struct FakeKey final : quorvel::os::RegistryKey {
  struct Sub {
    std::u16string name;
    bool opens = true;
    bool has_clsid = true;
    std::uint32_t type = quorvel::os::reg_sz;
    std::u16string text;
    std::int32_t enum_rc = 0;
  };
  std::vector<Sub> subs;
  // Null for the top key. An opened subkey points at the element in its parent's list, so the
  // parent must outlive it and its list must not change meanwhile.
  const Sub* self = nullptr;

  std::int32_t enum_subkey(std::uint32_t index, std::u16string& name) override {
    if (index >= subs.size()) return quorvel::os::reg_no_more_items;
    // The name is filled in even when enum_rc reports a failure, so a caller that ignores the
    // result would pick up the entry.
    name = subs[index].name;
    return subs[index].enum_rc;
  }
  std::unique_ptr<quorvel::os::RegistryKey> open_subkey(std::u16string_view name) override {
    for (const auto& s : subs) {
      if (s.name == name && s.opens) {
        auto k = std::make_unique<FakeKey>();
        k->self = &s;
        return k;
      }
    }
    return nullptr;
  }
  std::int32_t query_value(std::u16string_view name, std::uint32_t& type,
                           std::vector<std::uint8_t>& data) override {
    if (self == nullptr || !self->has_clsid || name != u"CLSID") return 2;
    type = self->type;
    data.clear();
    // The registry hands out raw bytes, so each UTF-16 unit is split low byte first.
    for (char16_t c : self->text) {
      data.push_back(static_cast<std::uint8_t>(c));
      data.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return 0;
  }
};

TEST(AsioRegistry, EntriesQualifyOrAreSkipped) {
  FakeKey key;
  // Strings with embedded zeros are given an explicit length, as they would otherwise end at the
  // first one: "{ABC}" plus two zeros is 7. The entry with a lone surrogate in its key name is
  // dropped, while one in the class id is only replaced.
  key.subs = {
      {u"GoXLR ASIO Driver", true, true, quorvel::os::reg_sz, std::u16string(u"{ABC}\0\0", 7)},
      {u"Numeric", true, true, quorvel::os::reg_dword, u"\x0001\x0000"},
      {u"NoClsid", true, false},
      {u"Closed", false},
      {u"Broken\xD800", true, true, quorvel::os::reg_sz, u"{X}"},
      {u"EnumFails", true, true, quorvel::os::reg_sz, u"{Y}", 234},
      {u"Multi", true, true, quorvel::os::reg_multi_sz, std::u16string(u"a\0b\0\0", 5)},
      {u"Malformed", true, true, quorvel::os::reg_expand_sz, u"not a guid\xDC00"},
  };
  // Entries that follow the one failing to enumerate are still listed, so a failure skips that
  // entry and does not end the walk. Trailing zeros are removed, and the zero inside the
  // multi-string becomes a line break.
  auto list = qe::list_asio_drivers(&key);
  EXPECT_EQ(list, (std::vector<qe::AsioDriverEntry>{{"GoXLR ASIO Driver", "{ABC}"},
                                                    {"Multi", "a\nb"},
                                                    {"Malformed", "not a guid\xEF\xBF\xBD"}}));
  EXPECT_TRUE(qe::list_asio_drivers(nullptr).empty());
}

}  // namespace
