#include "content_routes.hpp"

namespace quorvel::tools {

const std::string* ContentRoutes::payload(const std::string& route) const {
  auto it = signed_.find(route);
  return it == signed_.end() ? nullptr : &it->second;
}

const std::string* ContentRoutes::file(const std::string& route) const {
  auto it = files_.find(route);
  return it == files_.end() ? nullptr : &it->second;
}

}  // namespace quorvel::tools
