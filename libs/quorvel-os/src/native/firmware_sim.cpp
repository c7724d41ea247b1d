// The simulated firmware table: one SMBIOS table held in memory, answered the way
// GetSystemFirmwareTable answers (the size for a short buffer, else the bytes written).
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

#include "quorvel/os/firmware.hpp"
#include "quorvel/os/firmware_sim.hpp"

namespace quorvel::os {
namespace {

void add_structure(std::vector<std::uint8_t>& t, std::uint8_t type,
                   std::vector<std::uint8_t> formatted,
                   std::initializer_list<std::string_view> strings) {
  t.push_back(type);
  t.push_back(static_cast<std::uint8_t>(formatted.size() + 2));
  t.insert(t.end(), formatted.begin(), formatted.end());
  for (std::string_view s : strings) {
    t.insert(t.end(), s.begin(), s.end());
    t.push_back(0);
  }
  if (strings.size() == 0) t.push_back(0);
  t.push_back(0);
}

struct SimFirmware {
  std::mutex mutex;
  std::optional<std::vector<std::uint8_t>> raw = sim::builtin_firmware_table();
  std::uint32_t growth = 0;
};

SimFirmware& firmware() {
  static SimFirmware instance;
  return instance;
}

}  // namespace

namespace sim {

std::vector<std::uint8_t> builtin_firmware_table() {
  std::vector<std::uint8_t> table;
  // Type 0 (BIOS): handle, vendor 1, version 2, start segment, date 3, ROM size.
  add_structure(table, 0, {0x00, 0x00, 1, 2, 0x00, 0xF0, 3, 0x0F},
                {"Quorvel", "1.0", "01/01/2026"});
  // Type 1 (system): handle, manufacturer 1, product 2, version 3, serial 4.
  add_structure(table, 1, {0x01, 0x00, 1, 2, 3, 4}, {"Quorvel", "Simulated PC", "1", "SIM-PC-01"});
  // Type 2 (baseboard): handle, manufacturer 1, product 2, version 3, serial 4, asset tag 5.
  add_structure(table, 2, {0x02, 0x00, 1, 2, 3, 4, 5, 0x09, 6, 0x03, 0x00, 0x0A, 0x00},
                {"Quorvel", "SIM-B1", "1.0", "QSB-2026-0001", "none", "Board"});
  add_structure(table, 127, {0x7F, 0x00}, {});
  std::vector<std::uint8_t> raw{0, 3, 4, 0};
  const auto n = static_cast<std::uint32_t>(table.size());
  for (int i = 0; i < 4; ++i) raw.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  raw.insert(raw.end(), table.begin(), table.end());
  return raw;
}

void set_firmware_table(std::optional<std::vector<std::uint8_t>> raw) {
  std::lock_guard lock(firmware().mutex);
  firmware().raw = std::move(raw);
}

void reset_firmware_table() {
  std::lock_guard lock(firmware().mutex);
  firmware().raw = builtin_firmware_table();
  firmware().growth = 0;
}

void set_firmware_growth(std::uint32_t extra) {
  std::lock_guard lock(firmware().mutex);
  firmware().growth = extra;
}

}  // namespace sim

std::uint32_t get_system_firmware_table(std::uint32_t provider, std::uint32_t table_id,
                                        std::span<std::uint8_t> buffer) {
  SimFirmware& fw = firmware();
  std::lock_guard lock(fw.mutex);
  if (provider != firmware_provider_rsmb || table_id != 0 || !fw.raw) return 0;
  const auto size = static_cast<std::uint32_t>(fw.raw->size());
  if (buffer.empty()) return size;
  if (fw.growth != 0)
    return size + fw.growth;  // grew since the size query: a bigger buffer is needed
  if (buffer.size() < size) return size;
  std::copy(fw.raw->begin(), fw.raw->end(), buffer.begin());
  return size;
}

}  // namespace quorvel::os
