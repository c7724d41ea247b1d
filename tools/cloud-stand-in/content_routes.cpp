#include "content_routes.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <iterator>

#include "quorvel/tools/cloud_stand_in.hpp"

namespace quorvel::tools {

// Points into the map, so the result holds only until the route is set again or cleared; the
// caller keeps its lock while using it. An empty payload that was set still gives a non-null
// pointer.
const std::string* ContentRoutes::payload(const std::string& route) const {
  auto it = signed_.find(route);
  return it == signed_.end() ? nullptr : &it->second;
}

const std::string* ContentRoutes::file(const std::string& route) const {
  auto it = files_.find(route);
  return it == files_.end() ? nullptr : &it->second;
}

namespace {

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(digits[digest[i] >> 4]);
    out.push_back(digits[digest[i] & 15]);
  }
  return out;
}

}  // namespace

void serve_plugin_cases(CloudStandIn& stand_in, const std::filesystem::path& minisign_dir) {
  const std::string vst3 = file_text(minisign_dir / "Plugin.vst3");
  const std::string dll = file_text(minisign_dir / "Plugin.DLL");
  auto sig = [&](const char* name) {
    return CloudStandIn::encode(file_text(minisign_dir / name), Alphabet::standard, true);
  };
  struct Case {
    const char* name;
    const char* file;
    const std::string* body;
    std::string signature;
    // Added to the announced size, not to the body: with -1, a 10-byte file is announced as 9, so
    // the client receives one byte more than it was told.
    long size_delta;
  };
  const Case cases[] = {
      {"good", "Plugin.vst3", &vst3, sig("Plugin.vst3.minisig"), 0},
      {"dll", "Plugin.DLL", &dll, sig("Plugin.DLL.minisig"), 0},
      {"other-name", "Plugin.vst3", &vst3, sig("Plugin.vst3.other-name.minisig"), 0},
      {"legacy", "Plugin.vst3", &vst3, sig("Plugin.vst3.legacy.minisig"), 0},
      {"other-key", "Plugin.vst3", &vst3, sig("Plugin.vst3.other-key.minisig"), 0},
      {"one-more", "Plugin.vst3", &vst3, sig("Plugin.vst3.minisig"), -1},
      {"one-fewer", "Plugin.vst3", &vst3, sig("Plugin.vst3.minisig"), 1},
      {"redirect", "Plugin.vst3", &vst3, sig("Plugin.vst3.minisig"), 0},
      {"reserved", "CON.dll", &dll, sig("Plugin.DLL.minisig"), 0},
      {"traversal", "../evil.dll", &dll, sig("Plugin.DLL.minisig"), 0},
  };
  for (const Case& c : cases) {
    const std::string prefix = std::string("GET /case/") + c.name + "/v1/plugins";
    const long size = static_cast<long>(c.body->size()) + c.size_delta;
    stand_in.set_signed_payload(
        prefix, std::string(R"({"kind":"plugins","items":[{"id":"p1","name":")") + c.file +
                    R"(","size":)" + std::to_string(size) + R"(,"sha256":")" + sha256_hex(*c.body) +
                    R"(","signature":")" + c.signature + R"("}]})");
    stand_in.set_file(prefix + "/p1", *c.body);
  }
  // The fault sits on the file route alone, so the client still gets a valid signed list and meets
  // the redirect when it downloads.
  stand_in.set_fault("GET /case/redirect/v1/plugins/p1", RouteFault{Fault::redirect});
}

}  // namespace quorvel::tools
