/*
 * Makes an ordinary cloud client and then overwrites its address, key, time limits and certificate
 * file, so it talks to the service a test describes.
 */
#include "quorvel/studio/testing/cloud_client.hpp"

#include "quorvel/base/base64.hpp"

namespace quorvel::studio::cloud {

struct CloudClientAccess {
  static CloudClient make(const testing::TestCloud& service) {
    CloudClient c = CloudClient::make();
    c.base_url = service.base_url;
    // Key text that does not decode gives an empty key instead of an error here.
    c.public_key =
        base::base64_decode(service.public_key_text).value_or(std::vector<std::uint8_t>{});
    c.http_.connect_limit = service.connect_limit;
    c.http_.total_limit = service.total_limit;
    c.http_.ca_file = service.ca_file;
    return c;
  }
};

}  // namespace quorvel::studio::cloud

namespace quorvel::studio::testing {

cloud::CloudClient make_cloud_client(const TestCloud& service) {
  return cloud::CloudClientAccess::make(service);
}

}  // namespace quorvel::studio::testing
