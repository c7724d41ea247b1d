// Reading string values, shared by every registry reader.
#include "quorvel/os/registry.hpp"

namespace quorvel::os {

std::optional<std::u16string> read_string_value(RegistryKey& key, std::u16string_view name) {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  if (key.query_value(name, type, data) != reg_success) return std::nullopt;
  if (type != reg_sz && type != reg_expand_sz && type != reg_multi_sz) return std::nullopt;
  std::u16string units(data.size() / 2, u'\0');  // an odd trailing byte is ignored
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  if (type == reg_multi_sz) {
    for (auto& unit : units) {
      if (unit == u'\0') unit = u'\n';
    }
  }
  return units;
}

}  // namespace quorvel::os
