#pragma once
// Test handle of the simulated firmware table (Linux builds only).
#ifndef _WIN32
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvel::os::sim {

// Replaces the "RSMB" answer: the whole buffer the system would return (the 8-byte header and the
// structure table). None makes every call answer 0; reset_firmware_table() brings back the
// built-in table.
void set_firmware_table(std::optional<std::vector<std::uint8_t>> raw);
void reset_firmware_table();
// The table grows by `extra` bytes between the size query and the read, so the read reports more
// than the buffer holds (0: no growth).
void set_firmware_growth(std::uint32_t extra);

// The built-in table: BIOS, system and baseboard structures and the end-of-table structure.
std::vector<std::uint8_t> builtin_firmware_table();

}  // namespace quorvel::os::sim
#endif
