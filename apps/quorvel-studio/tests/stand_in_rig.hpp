#pragma once
// Test support for commands against the loopback stand-in service: the rig's cloud clients for
// it, and a firmware table whose board serial is a placeholder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "commands_rig.hpp"
#include "quorvel/os/firmware_sim.hpp"
#include "quorvel/studio/testing/cloud_client.hpp"
#include "quorvel/tools/cloud_stand_in.hpp"

namespace quorvel::studio::testing {

// Every call of the rig's commands gets a fresh client of `stand_in`.
inline void use_stand_in(CommandRig& rig, const tools::CloudStandIn& stand_in) {
  rig.dispatcher->services().cloud_client = [&stand_in] {
    return make_cloud_client({stand_in.base_url(), stand_in.public_key_text(), stand_in.ca_file(),
                              std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)});
  };
}

// The built-in baseboard's serial "QSB-2026-0001" becomes "0000000000000" (reset the table with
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
