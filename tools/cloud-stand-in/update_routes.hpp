#pragma once
// The stand-in's update feed and release files (the stand-in's own module).
#include <httplib.h>

#include <map>
#include <mutex>
#include <string>

#include "quorvel/tools/cloud_stand_in.hpp"

namespace quorvel::tools {

class UpdateRoutes {
 public:
  // Whether the request is one of these routes; then `res` holds the answer.
  bool handle(const httplib::Request& req, httplib::Response& res);
  void set_feed(std::string json);
  void set_file(std::string name, std::string bytes, UpdateFileOptions options);

 private:
  struct File {
    std::string bytes;
    UpdateFileOptions options;
  };
  std::mutex mutex_;
  std::string feed_;
  std::map<std::string, File, std::less<>> files_;
};

}  // namespace quorvel::tools
