#include "records_fixture.hpp"

namespace quorvel::studio::testing {

std::filesystem::path fixture_dir() {
  std::string dir = QUORVEL_FIXTURE_DIR;
#ifdef _WIN32
  // Under wine the source tree's absolute Unix path is reached through drive Z:.
  if (!dir.empty() && dir[0] == '/') dir = "Z:" + dir;
#endif
  return std::filesystem::path(dir);
}

std::filesystem::path page_dir() {
  return std::filesystem::path(QUORVEL_PAGE_DIR);
}

std::filesystem::path studio_executable() {
  std::string file = QUORVEL_STUDIO_EXE;
#ifdef _WIN32
  if (!file.empty() && file[0] == '/') file = "Z:" + file;
#endif
  return std::filesystem::path(file);
}

std::filesystem::path test_bundle(const std::string& name) {
  std::string dir = QVT_PLUGIN_DIR;
  return std::filesystem::path(dir) / (name + ".vst3");
}

}  // namespace quorvel::studio::testing
