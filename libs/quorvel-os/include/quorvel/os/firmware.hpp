#pragma once
// The system's firmware tables, cut at the call the device identity makes: Windows'
// GetSystemFirmwareTable (native/firmware_win32.cpp). The Linux stand-in (native/firmware_sim.cpp)
// answers the same call from a built-in synthetic SMBIOS table that tests replace
// (firmware_sim.hpp).
#include <cstdint>
#include <span>

namespace quorvel::os {

// The raw SMBIOS provider, 'RSMB' as a 32-bit signature.
inline constexpr std::uint32_t firmware_provider_rsmb = 0x52534D42;

// As GetSystemFirmwareTable: with an empty buffer (or one too small), the size the table needs;
// otherwise the number of bytes written into `buffer`. 0 when the table cannot be read.
std::uint32_t get_system_firmware_table(std::uint32_t provider, std::uint32_t table_id,
                                        std::span<std::uint8_t> buffer);

}  // namespace quorvel::os
