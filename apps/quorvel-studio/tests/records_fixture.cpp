#include "records_fixture.hpp"

namespace quorvel::studio::testing {
namespace {

// Under wine the source and build trees' absolute Unix paths are reached through drive Z:.
std::filesystem::path host_path(std::string path) {
#ifdef _WIN32
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
#endif
  return std::filesystem::path(path);
}

}  // namespace

std::filesystem::path fixture_dir() {
  return host_path(QUORVEL_FIXTURE_DIR);
}

std::filesystem::path page_dir() {
  return std::filesystem::path(QUORVEL_PAGE_DIR);
}

std::filesystem::path studio_executable() {
  return host_path(QUORVEL_STUDIO_EXE);
}

std::filesystem::path minisign_dir() {
  return host_path(QUORVEL_MINISIGN_DIR);
}

std::filesystem::path test_bundle(const std::string& name) {
  std::string dir = QVT_PLUGIN_DIR;
  return std::filesystem::path(dir) / (name + ".vst3");
}

}  // namespace quorvel::studio::testing
