#pragma once
// Loads the record fixtures that sit beside the tests in the source tree.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quorvel::studio::testing {

inline std::filesystem::path fixture_path(const std::string& name) {
  std::string here = __FILE__;
#ifdef _WIN32
  // Under wine the source tree's absolute Unix path is reached through drive Z:.
  if (!here.empty() && here[0] == '/') here = "Z:" + here;
#endif
  return std::filesystem::path(here).parent_path() / "fixtures" / name;
}

inline std::string read_fixture(const std::string& name) {
  std::ifstream in(fixture_path(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace quorvel::studio::testing
