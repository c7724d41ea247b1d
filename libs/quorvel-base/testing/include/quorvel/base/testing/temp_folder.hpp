#pragma once
// A private folder for one test, below the test run's temporary folder (TMPDIR; TMP or TEMP on
// Windows), removed with everything in it when the object goes. On Linux the folder is made by
// mkdtemp: a name no one else holds, mode 0700, so no other user can see into it or plant a link
// there.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "quorvel/base/path_text.hpp"

#ifdef _WIN32
#include <random>
#else
#include <cstdlib>
#endif

namespace quorvel::base::testing {

class TempFolder {
 public:
  // A fresh folder named `prefix` followed by a dash and a random part.
  explicit TempFolder(std::string_view prefix = "quorvel-test") : path_(make_unique(prefix)) {}

  // The folder of this fixed name, made afresh (a folder left by an earlier run is removed first),
  // for a test whose other processes must find the same folder by its name.
  static TempFolder named(std::string_view name) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() / name;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    std::filesystem::create_directory(path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    return TempFolder(Adopt{}, path);
  }

  TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path_ / relative;
  }

 private:
  struct Adopt {};
  TempFolder(Adopt, std::filesystem::path path) : path_(std::move(path)) {}

  static std::filesystem::path make_unique(std::string_view prefix) {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
#ifdef _WIN32
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::filesystem::path path =
          base / (std::string(prefix) + "-" + std::to_string(random()) + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(path, ec)) return path;
    }
    throw std::runtime_error("cannot make a temporary folder in " + path_to_utf8_lossy(base));
#else
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).native();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot make a temporary folder in " + path_to_utf8_lossy(base));
    return pattern;
#endif
  }

  std::filesystem::path path_;
};

}  // namespace quorvel::base::testing
