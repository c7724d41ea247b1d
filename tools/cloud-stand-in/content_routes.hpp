#pragma once
// Routes whose answers tests set whole: a signed payload for a GET path ("/v1/plugins",
// "/v1/filters/<id>") or the raw bytes of a file ("/v1/plugins/<id>"). The stand-in's fault
// switches apply to them as to every route.
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace quorvel::tools {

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

}  // namespace quorvel::tools
