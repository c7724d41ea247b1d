#include "quorvel/studio/platform/installer_start.hpp"

namespace quorvel::studio::platform {
namespace {

// This system has no Windows Installer: the start fails as it does on Windows when the program
// is not there (ERROR_FILE_NOT_FOUND).
class MissingInstaller final : public DriverInstaller {
 public:
  std::expected<std::optional<std::uint32_t>, std::string> run(const std::wstring&) override {
    return std::unexpected(start_failure_text("The system cannot find the file specified.", 2));
  }
};

}  // namespace

// Mode 0700: the user alone (the administrator, root, needs no grant).
std::expected<void, base::OsError> make_private_folder(const std::filesystem::path& path) {
  return base::os::make_folder(path);
}

std::unique_ptr<DriverInstaller> make_system_driver_installer() {
  return std::make_unique<MissingInstaller>();
}

}  // namespace quorvel::studio::platform
