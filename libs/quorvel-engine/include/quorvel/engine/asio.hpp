#pragma once
// ASIO driver entries, channel lookup and sample conversions.
//
// Installed drivers are the subkeys of HKEY_LOCAL_MACHINE "SOFTWARE\ASIO" with a string "CLSID"
// value. Channels are picked by their driver names: strictly for voice channels (a missing name is
// an error), leniently for extra metered inputs (a missing name is left out).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/engine/asio_iasio.hpp"
#include "quorvel/engine/error.hpp"

namespace quorvel::os {
class RegistryKey;
}

namespace quorvel::engine {

struct AsioDriverEntry {
  std::string name;
  std::string clsid;
  bool operator==(const AsioDriverEntry&) const = default;
};

struct SelectedChannel {
  std::int32_t index = 0;
  std::int32_t sample_type = 0;
  bool operator==(const SelectedChannel&) const = default;
};

struct MeteredInput {
  std::size_t position = 0;
  std::int32_t index = 0;
  std::int32_t sample_type = 0;
  bool operator==(const MeteredInput&) const = default;
};

struct ChannelBuffers {
  void* buffers[2] = {nullptr, nullptr};
  std::int32_t sample_type = 0;
};

struct MeteredBuffers {
  void* buffers[2] = {nullptr, nullptr};
  std::size_t position = 0;
  std::int32_t sample_type = 0;
};

// The next qualifying subkey of an opened "SOFTWARE\ASIO" key, starting at `*index` (advanced past
// the subkeys read); nothing at the end of the enumeration.
std::optional<AsioDriverEntry> read_asio_driver_entry(os::RegistryKey& key, std::uint32_t* index);

// Every installed driver in enumeration order; empty when the key is missing or unreadable.
std::vector<AsioDriverEntry> list_asio_drivers();
std::vector<AsioDriverEntry> list_asio_drivers(os::RegistryKey* key);

// The bytes up to the first zero byte or `max_length`, as UTF-8 with U+FFFD for invalid sequences.
std::string c_string_text(const char* bytes, std::size_t max_length);

// "Int16LSB", "Int24LSB", ... or "other".
std::string_view asio_sample_type_name(std::int32_t code);

// The display text of an ASIO error.
std::string asio_error_text(AsioError error);

// True for the five sample types the engine converts.
bool asio_sample_type_supported(std::int32_t code);
// Bytes per sample of a supported type (2, 3 or 4); 0 for other types.
std::size_t asio_sample_width(std::int32_t code);
// One driver sample as a float; 0 for unsupported types.
float asio_read_sample(std::int32_t type, const void* sample);
// Writes one float as a driver sample (clamped to [-1, 1]; NaN gives 0 on integer types);
// unsupported types are left unwritten.
void asio_write_sample(std::int32_t type, float x, void* sample);

// Looks `name` up among the driver's channels of one direction.
std::expected<SelectedChannel, std::string> find_asio_channel(iasio::IAsio& driver,
                                                              std::string_view name, bool is_input,
                                                              std::int32_t channel_count);
// Every name in order, or the first error text.
std::expected<std::vector<SelectedChannel>, std::string> select_asio_channels(
    iasio::IAsio& driver, const std::vector<std::string>& names, bool is_input,
    std::int32_t channel_count);
// The extra metered inputs that exist with a supported sample type.
std::vector<MeteredInput> find_metered_inputs(iasio::IAsio& driver,
                                              const std::vector<std::string>& names,
                                              std::int32_t input_count);
// createBuffers list: inputs, outputs, second outputs, metered inputs.
std::vector<iasio::BufferInfo> asio_buffer_infos(const std::vector<SelectedChannel>& inputs,
                                                 const std::vector<SelectedChannel>& outputs,
                                                 const std::vector<SelectedChannel>& second_outputs,
                                                 const std::vector<MeteredInput>& metered);
std::vector<ChannelBuffers> channel_buffers(const std::vector<SelectedChannel>& channels,
                                            const std::vector<iasio::BufferInfo>& infos,
                                            std::size_t first);
std::vector<MeteredBuffers> metered_buffers(const std::vector<MeteredInput>& inputs,
                                            const std::vector<iasio::BufferInfo>& infos,
                                            std::size_t first);

}  // namespace quorvel::engine
