#pragma once
// Test support for commands against the loopback stand-in service: the rig's cloud clients for
// it (and, from firmware_fixture.hpp, a firmware table whose board serial is a placeholder).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "commands_rig.hpp"
#include "firmware_fixture.hpp"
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

}  // namespace quorvel::studio::testing
