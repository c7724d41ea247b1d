#pragma once
// Test support: a firmware table whose motherboard reports no usable serial.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "quorvel/os/firmware_sim.hpp"

namespace quorvel::studio::testing {

// The built-in baseboard's serial "QSB-2026-0001" becomes "0000000000000" (undone by
// os::sim::reset_firmware_table).
inline void junk_board_serial() {
  auto raw = os::sim::builtin_firmware_table();
  const std::string serial = "QSB-2026-0001";
  auto at = std::search(raw.begin(), raw.end(), serial.begin(), serial.end());
  ASSERT_NE(at, raw.end());
  std::fill(at, at + static_cast<std::ptrdiff_t>(serial.size()), '0');
  os::sim::set_firmware_table(raw);
}

}  // namespace quorvel::studio::testing
