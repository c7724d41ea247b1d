// ASIO driver entries, channel lookup and sample conversions.
#include "quorvel/engine/asio.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include "quorvel/base/text.hpp"
#include "quorvel/os/registry.hpp"

namespace quorvel::engine {

namespace {

constexpr std::u16string_view asio_key = u"SOFTWARE\\ASIO";

}  // namespace

// `index` is the caller's cursor through the subkeys. An entry whose name is not valid UTF-16,
// that cannot be opened or that has no CLSID is stepped over, so nullopt means the end of the key
// and not a bad entry.
std::optional<AsioDriverEntry> read_asio_driver_entry(os::RegistryKey& key, std::uint32_t* index) {
  for (;; ++*index) {
    std::u16string name16;
    const std::int32_t rc = key.enum_subkey(*index, name16);
    if (rc == os::reg_no_more_items) return std::nullopt;
    if (rc != os::reg_success) continue;
    auto name = base::utf16_to_utf8(name16);
    if (!name) continue;
    auto sub = key.open_subkey(name16);
    if (!sub) continue;
    auto clsid = os::read_string_value(*sub, u"CLSID");
    if (!clsid) continue;
    // Returning bypasses the loop's own increment. If entry 2 has no CLSID and entry 3 is good,
    // the call returns entry 3 and leaves the cursor at 4.
    ++*index;
    return AsioDriverEntry{std::move(*name), base::utf16_to_utf8_lossy(*clsid)};
  }
}

std::vector<AsioDriverEntry> list_asio_drivers(os::RegistryKey* key) {
  std::vector<AsioDriverEntry> entries;
  if (key == nullptr) return entries;
  std::uint32_t index = 0;
  while (auto entry = read_asio_driver_entry(*key, &index)) entries.push_back(std::move(*entry));
  return entries;
}

std::vector<AsioDriverEntry> list_asio_drivers() {
  auto key = os::open_local_machine(asio_key);
  return list_asio_drivers(key.get());  // the key closes when `key` goes
}

// The bound matters for fixed-size name fields: text that fills the array has no terminator, and
// the scan must stop at its end.
std::string c_string_text(const char* bytes, std::size_t max_length) {
  std::size_t n = 0;
  while (n < max_length && bytes[n] != '\0') ++n;
  return base::utf8_lossy(std::string_view(bytes, n));
}

// For display only: "Float64LSB" and "Int32LSB16" have names here although asio_sample_width gives
// them no width.
std::string_view asio_sample_type_name(std::int32_t code) {
  switch (code) {
    case 16:
      return "Int16LSB";
    case 17:
      return "Int24LSB";
    case 18:
      return "Int32LSB";
    case 19:
      return "Float32LSB";
    case 20:
      return "Float64LSB";
    case 24:
      return "Int32LSB16";
    case 25:
      return "Int32LSB18";
    case 26:
      return "Int32LSB20";
    case 27:
      return "Int32LSB24";
    default:
      return "other";
  }
}

std::string asio_error_text(AsioError error) {
  return error.text();
}

bool asio_sample_type_supported(std::int32_t code) {
  return asio_sample_width(code) != 0;
}

// Bytes one sample occupies in a device buffer, or 0 for a type that is not converted. A type
// added here also needs a case in asio_read_sample and asio_write_sample, because
// asio_sample_type_supported relies on this width alone.
std::size_t asio_sample_width(std::int32_t code) {
  switch (code) {
    case iasio::int16_lsb:
      return 2;
    case iasio::int24_lsb:
      return 3;
    case iasio::int32_lsb:
    case iasio::float32_lsb:
    case iasio::int32_lsb24:
      return 4;
    default:
      return 0;
  }
}

float asio_read_sample(std::int32_t type, const void* sample) {
  const auto* b = static_cast<const std::uint8_t*>(sample);
  switch (type) {
    case iasio::int16_lsb: {
      std::int16_t v;
      std::memcpy(&v, b, 2);
      return static_cast<float>(v) * 0x1p-15f;
    }
    case iasio::int24_lsb: {
      // The three bytes go into the top of the word so that their sign bit becomes bit 31. Bytes
      // 00 00 40 give 0x40000000, which scales to 0.5.
      const auto u =
          (std::uint32_t{b[0]} << 8) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 24);
      return static_cast<float>(static_cast<std::int32_t>(u)) * 0x1p-31f;
    }
    case iasio::int32_lsb: {
      std::int32_t v;
      std::memcpy(&v, b, 4);
      return static_cast<float>(v) * 0x1p-31f;
    }
    case iasio::float32_lsb: {
      float v;
      std::memcpy(&v, b, 4);
      return v;
    }
    case iasio::int32_lsb24: {
      std::uint32_t v;
      std::memcpy(&v, b, 4);
      // The shift discards the unused top byte and moves bit 23 into the sign position: 0x00400000
      // becomes 0x40000000, again 0.5.
      return static_cast<float>(static_cast<std::int32_t>(v << 8)) * 0x1p-31f;
    }
    default:
      return 0.0f;
  }
}

namespace {

// x * scale clamped to the 32-bit range and truncated toward zero; NaN gives 0.
std::int32_t scaled_int32(float x, double scale) {
  // std::clamp lets NaN through, and converting NaN to an integer is undefined, so it is caught
  // first.
  if (std::isnan(x)) return 0;
  // Computed in double because a float cannot hold 2147483647 exactly. For 0.5 and a scale of
  // 8388607 the product 4194303.5 is cut to 4194303.
  const double v = std::clamp(static_cast<double>(x) * scale, -2147483648.0, 2147483647.0);
  return static_cast<std::int32_t>(v);
}

}  // namespace

// Clamps to [-1, 1] and scales by the largest positive value, so 1.0 and -1.0 become 32767 and
// -32767 in 16 bits. Integer types write NaN as 0, while the float type stores it unchanged. An
// unsupported type leaves the destination untouched.
void asio_write_sample(std::int32_t type, float x, void* sample) {
  auto* b = static_cast<std::uint8_t*>(sample);
  if (!std::isnan(x)) x = std::clamp(x, -1.0f, 1.0f);
  switch (type) {
    case iasio::int16_lsb: {
      std::int16_t v = 0;
      if (!std::isnan(x))
        v = static_cast<std::int16_t>(std::clamp(x * 32767.0f, -32768.0f, 32767.0f));
      std::memcpy(b, &v, 2);
      return;
    }
    case iasio::int24_lsb: {
      // The unsigned conversion keeps the two's complement bits for the shifts: -1.0 gives
      // -8388607, stored as bytes 01 00 80.
      const auto v = static_cast<std::uint32_t>(scaled_int32(x, 8388607.0));
      b[0] = static_cast<std::uint8_t>(v);
      b[1] = static_cast<std::uint8_t>(v >> 8);
      b[2] = static_cast<std::uint8_t>(v >> 16);
      return;
    }
    case iasio::int32_lsb: {
      const std::int32_t v = scaled_int32(x, 2147483647.0);
      std::memcpy(b, &v, 4);
      return;
    }
    case iasio::float32_lsb:
      std::memcpy(b, &x, 4);
      return;
    case iasio::int32_lsb24: {
      // The 24-bit value sits in the low bits with its sign extended through the top byte, which
      // asio_read_sample shifts out again.
      const std::int32_t v = scaled_int32(x, 8388607.0);
      std::memcpy(b, &v, 4);
      return;
    }
    default:
      return;
  }
}

namespace {

// getChannelInfo for one channel; false when the call fails.
bool channel_info(iasio::IAsio& driver, std::int32_t index, bool is_input,
                  iasio::ChannelInfo& info) {
  // The channel number and direction are inputs of the driver call, so they are set after the
  // clearing; fields the driver leaves alone read as zero.
  std::memset(&info, 0, sizeof info);
  info.channel = index;
  info.is_input = is_input ? 1 : 0;
  return driver.get_channel_info(&info) == iasio::ase_ok;
}

}  // namespace

// Returns the first channel with exactly this name, whatever its sample type. Channels whose query
// fails are passed over, and a count of zero or less ends in the "not found" error.
std::expected<SelectedChannel, std::string> find_asio_channel(iasio::IAsio& driver,
                                                              std::string_view name, bool is_input,
                                                              std::int32_t channel_count) {
  for (std::int32_t i = 0; i < channel_count; ++i) {
    iasio::ChannelInfo info;
    if (!channel_info(driver, i, is_input, info)) continue;
    if (c_string_text(info.name, sizeof info.name) == name) return SelectedChannel{i, info.type};
  }
  return std::unexpected(
      fmt::format("{} channel \"{}\" not found", is_input ? "input" : "output", name));
}

// The result follows the order of `names`, and a repeated name selects the same channel again. One
// missing name fails the whole selection.
std::expected<std::vector<SelectedChannel>, std::string> select_asio_channels(
    iasio::IAsio& driver, const std::vector<std::string>& names, bool is_input,
    std::int32_t channel_count) {
  std::vector<SelectedChannel> selected;
  selected.reserve(names.size());
  for (const auto& name : names) {
    auto channel = find_asio_channel(driver, name, is_input, channel_count);
    if (!channel) return std::unexpected(std::move(channel.error()));
    selected.push_back(*channel);
  }
  return selected;
}

// Unlike select_asio_channels, a name without a usable input is left out instead of failing.
// `position` therefore records the place in `names`: if only the second of three names is missing,
// the results carry positions 0 and 2.
std::vector<MeteredInput> find_metered_inputs(iasio::IAsio& driver,
                                              const std::vector<std::string>& names,
                                              std::int32_t input_count) {
  std::vector<MeteredInput> found;
  for (std::size_t position = 0; position < names.size(); ++position) {
    for (std::int32_t i = 0; i < input_count; ++i) {
      iasio::ChannelInfo info;
      if (!channel_info(driver, i, true, info)) continue;
      if (c_string_text(info.name, sizeof info.name) != names[position]) continue;
      // The search goes on after an unsupported type, so a later channel with the same name can
      // still be taken.
      if (!asio_sample_type_supported(info.type)) continue;
      found.push_back(MeteredInput{position, i, info.type});
      break;
    }
  }
  return found;
}

// The order of the groups is what the `first` argument of channel_buffers and metered_buffers
// counts on. With 2 inputs, 2 outputs and 4 second outputs, the groups start at 0, 2 and 4, and
// the metered inputs at 8. The buffer pointers start out null.
std::vector<iasio::BufferInfo> asio_buffer_infos(const std::vector<SelectedChannel>& inputs,
                                                 const std::vector<SelectedChannel>& outputs,
                                                 const std::vector<SelectedChannel>& second_outputs,
                                                 const std::vector<MeteredInput>& metered) {
  std::vector<iasio::BufferInfo> infos;
  infos.reserve(inputs.size() + outputs.size() + second_outputs.size() + metered.size());
  auto add = [&](bool is_input, std::int32_t index) {
    infos.push_back(iasio::BufferInfo{is_input ? 1 : 0, index, {nullptr, nullptr}});
  };
  for (const auto& c : inputs) add(true, c.index);
  for (const auto& c : outputs) add(false, c.index);
  for (const auto& c : second_outputs) add(false, c.index);
  for (const auto& m : metered) add(true, m.index);
  return infos;
}

// Pairs channel i with infos[first + i], so it must run after the driver has filled in the
// pointers. If `infos` ends early the result is shorter than `channels`.
std::vector<ChannelBuffers> channel_buffers(const std::vector<SelectedChannel>& channels,
                                            const std::vector<iasio::BufferInfo>& infos,
                                            std::size_t first) {
  std::vector<ChannelBuffers> out;
  out.reserve(channels.size());
  for (std::size_t i = 0; i < channels.size() && first + i < infos.size(); ++i) {
    const auto& info = infos[first + i];
    // Both halves of the driver's double buffer are kept, together with the type needed to convert
    // their samples.
    out.push_back(ChannelBuffers{{info.buffers[0], info.buffers[1]}, channels[i].sample_type});
  }
  return out;
}

std::vector<MeteredBuffers> metered_buffers(const std::vector<MeteredInput>& inputs,
                                            const std::vector<iasio::BufferInfo>& infos,
                                            std::size_t first) {
  std::vector<MeteredBuffers> out;
  out.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size() && first + i < infos.size(); ++i) {
    const auto& info = infos[first + i];
    // Carries `position` along so that a level can be matched to its requested name even when some
    // names were left out.
    out.push_back(MeteredBuffers{
        {info.buffers[0], info.buffers[1]}, inputs[i].position, inputs[i].sample_type});
  }
  return out;
}

}  // namespace quorvel::engine
