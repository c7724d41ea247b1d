#pragma once
// Loads the record fixtures that sit beside the tests in the source tree.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quorvel::studio::testing {

// The fixtures folder of the source tree (records_fixture.cpp is told where it is).
std::filesystem::path fixture_dir();

// The page folder as the build put it together (ui/, our drawings, the fonts).
std::filesystem::path page_dir();

// The program's own executable in the build folder.
std::filesystem::path studio_executable();

// Key pairs and files signed by the real minisign tool at build time (a.pub/a.key, b.pub/b.key,
// payload with payload.minisig, payload.legacy.minisig and payload.other-key.minisig).
std::filesystem::path minisign_dir();

// One of our own VST3 test plug-in bundles in the build folder.
std::filesystem::path test_bundle(const std::string& name);

inline std::filesystem::path fixture_path(const std::string& name) {
  return fixture_dir() / name;
}

inline std::string read_fixture(const std::string& name) {
  std::ifstream in(fixture_path(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace quorvel::studio::testing
