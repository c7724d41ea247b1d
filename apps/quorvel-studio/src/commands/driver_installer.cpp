/*
 * Reports whether the driver is present and bundled, and installs the bundled package on request.
 * An install first takes a busy flag, then runs as a job that reads the package once, compares its
 * SHA-256 with the expected text, asks the user, writes those same bytes into a private folder and
 * passes that copy to the installer. The flag is shared with the job, so a second request is
 * turned away while one is under way. Failures come back as error text, success as JSON text.
 */
#include "quorvel/studio/commands/driver_installer.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "bodies.hpp"
#include "quorvel/base/files.hpp"
#include "quorvel/base/hex.hpp"
#include "quorvel/base/log.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/crypto/digest.hpp"
#include "quorvel/studio/crypto/random.hpp"

namespace fs = std::filesystem;

namespace quorvel::studio::commands {
namespace {

constexpr std::string_view confirm_title = "GoXLR driver";
constexpr std::string_view confirm_question =
    "Install the GoXLR driver 5.72.0 now? Windows will ask for administrator rights.";

// Exit codes of Windows Installer. 3010 also means the install succeeded, so it needs its own case
// and must not reach the default branch, which reports an error.
constexpr std::uint32_t exit_success = 0;
constexpr std::uint32_t exit_restart_required = 3010;
constexpr std::uint32_t exit_user_cancelled = 1602;

constexpr std::string_view log_target = "quorvel_studio::goxlr";

// One install's copy of the checked package bytes, in a folder of its own that only the user and
// the administrators can open; both are removed when the copy goes.
class PackageCopy {
 public:
  PackageCopy(const PackageCopy&) = delete;
  PackageCopy& operator=(const PackageCopy&) = delete;
  ~PackageCopy() {
    // The file first (also one that was only partly written), then its folder.
    for (const fs::path* entry : {&file_, &folder_}) {
      std::error_code ec;
      // remove returns false without an error when the entry does not exist, so a file that was
      // never created logs nothing. It deletes a folder only when empty, which is why the file
      // goes first.
      if (!fs::remove(*entry, ec) && ec)
        base::log::warn(log_target, "the driver package copy was not removed: {}: {}",
                        base::path_to_utf8_lossy(*entry), base::OsError::from(ec).text());
    }
  }

  // A new folder with a random name in the data folder, holding `bytes` under `name`.
  static std::expected<std::unique_ptr<PackageCopy>, std::string> make(const fs::path& name,
                                                                       std::string_view bytes) {
    const fs::path parent = app_data_dir();
    if (auto made = base::create_folders(parent); !made)
      return std::unexpected(fmt::format("{}: {}", base::path_to_utf8_lossy(parent), made.error().text()));
    const std::optional<std::string> token = crypto::random_hex_token(16);
    if (!token) return std::unexpected(std::string("the system's random source failed"));
    const fs::path folder = parent / ("driver-install-" + *token);
    if (auto made = platform::make_private_folder(folder); !made)
      return std::unexpected(fmt::format("{}: {}", base::path_to_utf8_lossy(folder), made.error().text()));
    // The owner exists before the write starts, so a failed write below returns through the
    // destructor and leaves no partial file or folder. Plain new is used because make_unique
    // cannot reach the private constructor.
    std::unique_ptr<PackageCopy> copy(new PackageCopy(folder, folder / name));
    auto written = base::os::write_new_file(copy->file_, bytes, true);
    // A result that holds false means the name was already taken, and is reported as EEXIST; other
    // failures carry their own error.
    if (!written || !*written) {
      const base::OsError error = written ? base::OsError::from_errno(EEXIST) : written.error();
      return std::unexpected(fmt::format("{}: {}", base::path_to_utf8_lossy(copy->file_), error.text()));
    }
    return copy;
  }

  const fs::path& file() const { return file_; }

 private:
  PackageCopy(fs::path folder, fs::path file)
      : folder_(std::move(folder)), file_(std::move(file)) {}
  fs::path folder_;
  fs::path file_;
};

}  // namespace

// Empty both when the resolver finds nothing and when the path is not a regular file, so callers
// treat the two alike.
std::optional<fs::path> bundled_driver_package(const platform::ResourceResolver& resolve) {
  auto path = resolve(driver_package_resource);
  if (!path) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec) || ec) return std::nullopt;
  return std::move(*path);
}

std::string goxlr_driver_json(const DriverServices& services) {
  // Without a driver_api_present callback the driver counts as not installed.
  const bool installed = services.driver_api_present && services.driver_api_present();
  const bool bundled = bundled_driver_package(services.resolve_resource).has_value();
  // Doubled braces print as single ones. The version goes in unescaped, so it must hold no quote
  // or backslash.
  return fmt::format(R"({{"installed":{},"bundled":{},"version":"{}"}})", installed, bundled,
                     driver_package_version);
}

CommandAnswer install_driver_package(const DriverServices& services, const fs::path& package) {
  auto read = base::os::read_regular_file(package, std::size_t{1} << 30);
  // A read that succeeds but holds no bytes object is reported as ENOENT; a real read error keeps
  // its own text.
  if (!read || !*read) {
    const base::OsError error = read ? base::OsError::from_errno(ENOENT) : read.error();
    return std::unexpected(fmt::format("{}: {}", base::path_to_utf8_lossy(package), error.text()));
  }
  const crypto::Sha256 digest = crypto::sha256(**read);
  // This compares text, so expected_sha256 must be lowercase hex; the same digest in capitals
  // would be refused.
  if (base::hex_lower(digest) != services.expected_sha256)
    return std::unexpected(std::string(driver_package_changed_text));

  // A missing confirm callback counts as a refusal, so nothing is installed without a yes.
  if (!(services.confirm && services.confirm(confirm_title, confirm_question)))
    return std::unexpected(std::string(driver_install_cancelled_text));
  // The installer gets the bytes that were checked, never the package file read again.
  auto copy = PackageCopy::make(package.filename(), **read);
  if (!copy) return std::unexpected(std::move(copy.error()));
  // copy must stay in scope until run returns, because its destructor deletes the file the
  // installer is reading.
  auto ended =
      services.installer->run(platform::installer_parameters(base::path_to_wide((*copy)->file())));
  if (!ended) {
    return std::unexpected(fmt::format(
        "Windows did not start the driver install ({}). Was the administrator prompt declined?",
        ended.error()));
  }
  // An outer error means the installer did not start; an empty inner value means it started but
  // its exit code is unknown, so neither success nor failure can be claimed.
  if (!*ended) return std::unexpected(std::string(driver_install_unread_text));
  switch (**ended) {
    case exit_success:
      return std::string(R"("installed")");
    case exit_restart_required:
      return std::string(R"("installed; restart Windows to finish")");
    case exit_user_cancelled:
      return std::unexpected(std::string(driver_install_cancelled_text));
    default:
      // Code 1603, for example, matches no case above and gives "Windows Installer stopped with
      // code 1603" plus the log hint.
      return std::unexpected(
          fmt::format("Windows Installer stopped with code {} (log: %TEMP%\\MSI*.log)", **ended));
  }
}

namespace body {

CommandAnswer goxlr_driver(CommandCall& call) {
  return goxlr_driver_json(call.services->driver);
}

CommandAnswer install_goxlr_driver(CommandCall& call) {
  const DriverServices& services = call.services->driver;
  auto package = bundled_driver_package(services.resolve_resource);
  if (!package) return std::unexpected(std::string(driver_package_missing_text));
  // exchange returns the previous value, so of two racing calls just one sees false and goes on.
  // The loser returns before it has a mark, and so cannot clear the winner's flag.
  if (services.installing->exchange(true))
    return std::unexpected(std::string(driver_install_busy_text));
  // The mark is cleared when the job is gone, whether it ran or the pool refused it.
  std::shared_ptr<void> mark(nullptr, [flag = services.installing](void*) { flag->store(false); });
  // Capturing services by value gives the job its own DriverServices instead of a reference into
  // call. The lambda never reads mark; holding it is enough, since a shared_ptr built with a
  // deleter runs it even for a null pointer.
  return answer_from_job(call, log_target,
                         [services, package = std::move(*package), mark = std::move(mark)] {
                           return install_driver_package(services, package);
                         });
}

}  // namespace body
}  // namespace quorvel::studio::commands
