#pragma once
// Routes whose answers tests set whole: a signed payload for a GET path ("/v1/plugins",
// "/v1/filters/<id>") or the raw bytes of a file ("/v1/plugins/<id>"). The stand-in's fault
// switches apply to them as to every route.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace quorvel::tools {

class CloudStandIn;

class ContentRoutes {
 public:
  void set_signed(std::string route, std::string payload) {
    signed_[std::move(route)] = std::move(payload);
  }
  void set_file(std::string route, std::string bytes) {
    files_[std::move(route)] = std::move(bytes);
  }
  void clear() {
    signed_.clear();
    files_.clear();
  }
  // The payload to sign for `route`, if one is set.
  const std::string* payload(const std::string& route) const;
  // The file's bytes for `route`, if one is set.
  const std::string* file(const std::string& route) const;

 private:
  std::map<std::string, std::string> signed_;
  std::map<std::string, std::string> files_;
};

// Plug-in download cases under "/case/<name>" (a client whose base address ends so asks there),
// built from the files that the test run signed with minisign in `minisign_dir`: "good" and
// "dll" (signed files), "other-name", "legacy", "other-key" (signatures that must be refused),
// "one-more" and "one-fewer" (a body one byte longer or shorter than announced), "redirect",
// "reserved" (CON.dll) and "traversal" (../evil.dll).
void serve_plugin_cases(CloudStandIn& stand_in, const std::filesystem::path& minisign_dir);

}  // namespace quorvel::tools
