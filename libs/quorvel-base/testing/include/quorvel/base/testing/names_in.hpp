#pragma once
// The names in a folder as UTF-8 text, sorted, for a test to compare with the names it expects.
// A name that is not valid Unicode shows U+FFFD where it is ill-formed; a folder that cannot be
// read throws, which fails the test with the system's text.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvel/base/path_text.hpp"

namespace quorvel::base::testing {

inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    out.push_back(path_to_utf8_lossy(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quorvel::base::testing
