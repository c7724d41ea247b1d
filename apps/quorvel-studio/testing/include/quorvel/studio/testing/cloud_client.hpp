#pragma once
// Test support: cloud clients for another service than the build's own (a stand-in on loopback),
// with its own key, limits and certificate authority. Only test programs link this.
#include <chrono>
#include <filesystem>
#include <string>

#include "quorvel/studio/cloud/client.hpp"

namespace quorvel::studio::testing {

struct TestCloud {
  std::string base_url;
  std::string public_key_text;  // base64, as the build's constant is written
  std::filesystem::path ca_file;
  std::chrono::milliseconds connect_limit{8000};
  std::chrono::milliseconds total_limit{20000};
};

// A client made as CloudClient::make makes one (the device id from the firmware table, the
// studio folder from the data folder), for that service.
cloud::CloudClient make_cloud_client(const TestCloud& service);

}  // namespace quorvel::studio::testing
