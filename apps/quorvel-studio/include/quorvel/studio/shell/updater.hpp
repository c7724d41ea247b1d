#pragma once
// The shell's updater: reads the signed release feed, offers a release newer than the running
// version, downloads it with a callback per received piece, verifies it against the feed's
// minisign key and starts its installer.
//
// The feed is a JSON object with "version", "notes", "pub_date" and per-platform "url" and
// "signature" under "platforms" (or "url" and "signature" at its top level). The download is kept
// in memory and verified there; only then is it written into a fresh private folder under a random
// name and its format checked (a Windows Installer package or a Windows program). The exit hook
// runs after that, then the installer is started by its full path with our own fixed arguments and
// the process ends. Nothing taken from the feed becomes part of a command line.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/studio/crypto/minisign.hpp"
#include "quorvel/studio/crypto/random.hpp"
#include "quorvel/studio/platform/http.hpp"
#include "quorvel/studio/shell/context.hpp"

namespace quorvel::studio::shell {

// The builder's answer when the settings name no feed.
inline constexpr std::string_view no_endpoints_text = "Updater does not have any endpoints set.";
inline constexpr std::string_view insecure_endpoint_text =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view invalid_release_text =
    "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view invalid_binary_text = "invalid updater binary format";
// This build's entry of the feed's "platforms" object.
std::string_view update_platform();

// A semantic version: major.minor.patch, an optional pre-release ("-…") and build ("+…") part.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers
  std::string build;
  std::string text() const;
};
// Reads a version; leading "v" characters are ignored.
std::optional<SemVer> parse_semver(std::string_view text);
// Precedence: the numbers, then a pre-release below its release, identifiers compared in turn
// (numeric ones as numbers, below alphanumeric ones); the build part is not compared.
int compare_semver(const SemVer& a, const SemVer& b);

// An RFC 3339 date-time ("2025-03-01T09:30:00Z", "…T14:05:07.25+02:00") in display form
// ("2025-03-01 9:30:00.0 +00:00:00"); none when it is not such a date-time.
std::optional<std::string> display_date(std::string_view rfc3339);

// The reason phrase of a status code, "<unknown status code>" for one without.
std::string_view status_reason(int status);

enum class InstallerKind : std::uint8_t { Msi, Exe };
// A Windows Installer package (a compound file) or a Windows program (an "MZ" header whose offset
// leads to a "PE\0\0" signature); none for anything else.
std::optional<InstallerKind> installer_kind(std::string_view bytes);

// The program started for an installer and its arguments, all fixed by us: a package through the
// system's msiexec with "/i" and "/passive", a program itself with "/passive".
struct InstallerCommand {
  InstallerKind kind = InstallerKind::Exe;
  std::filesystem::path program;
  std::vector<std::filesystem::path> arguments;
  friend bool operator==(const InstallerCommand&, const InstallerCommand&) = default;
};
InstallerCommand installer_command(InstallerKind kind, const std::filesystem::path& file,
                                   const std::filesystem::path& msiexec);

// Starts an installer and lets it run on its own; the system's text when it cannot.
class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;
  virtual std::expected<void, std::string> start(const InstallerCommand& command) = 0;
};
// Windows: CreateProcessW on the program with the arguments quoted for its command line; a
// program that needs elevation is started as Windows asks for it (ShellExecuteExW, "runas").
// Elsewhere there is no installer to run: the stand-in starts the program mapped to msiexec (none
// by default) or the downloaded file itself, and fails as the system does for a file it cannot
// start.
std::unique_ptr<InstallerLauncher> make_system_installer_launcher();
// Windows: "msiexec.exe" in the system folder. Elsewhere: the stand-in's path for it.
std::filesystem::path system_msiexec_path();
// Starts the application again (its own executable, no arguments) and ends this process.
[[noreturn]] void restart_application();

// Everything the updater reaches outside itself.
using HttpExchange = std::function<std::expected<platform::HttpHead, platform::HttpError>(
    const platform::HttpOptions&, const platform::HttpRequest&, const platform::HttpHandler&)>;
struct UpdaterPlatform {
  HttpExchange exchange;
  platform::HttpOptions feed_http;      // the feed request
  platform::HttpOptions download_http;  // the download (a longer limit for the whole exchange)
  std::shared_ptr<InstallerLauncher> launcher;
  std::filesystem::path msiexec;
  // The installer's private folder is made in here (the per-user data folder).
  std::filesystem::path work_parent;
  crypto::RandomSource random;
  std::function<void(int code)> exit_process;
};
// The real program's: the HTTPS seam with these limits, the system launcher, the data folder.
UpdaterPlatform system_updater_platform(const platform::HttpOptions& http);

// Downloads larger than this are refused.
inline constexpr std::uint64_t max_update_bytes = std::uint64_t{1} << 30;

struct Release {
  std::string version;  // as parsed, without leading "v"
  std::optional<std::string> notes;
  std::optional<std::string> date;  // display form
  std::string url;
  std::string signature;  // base64 of the signature file
};

// One received piece: its length and the total the answer announced, if any.
using DownloadProgress = std::function<void(std::size_t piece, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  // The feed's release when it is newer than the running version; none when it is not.
  std::expected<std::optional<Release>, std::string> check() const;
  // The release file, verified against its signature (which must name the release's version).
  std::expected<std::string, std::string> download(const Release& release,
                                                   const DownloadProgress& progress) const;
  // Writes the verified file into a fresh private folder, checks its format, runs the exit hook,
  // starts the installer and ends the process. Returns only when ending did not happen (an error
  // when a step failed; when the installer did not start, after the start-failed hook).
  std::expected<void, std::string> install(std::string_view bytes) const;

 private:
  friend class UpdaterBuilder;
  Updater() = default;
  std::string endpoint_;
  crypto::MinisignPublicKey key_;
  SemVer current_;
  bool require_signed_version_ = true;
  std::vector<platform::HttpHeader> headers_;
  std::function<void()> before_exit_;
  std::function<void()> start_failed_;
  std::shared_ptr<const UpdaterPlatform> platform_;
};

struct UpdaterBuildError {
  bool no_endpoints = false;
  std::string text;
};

class UpdaterBuilder {
 public:
  UpdaterBuilder(std::optional<UpdaterSettings> settings, Version current,
                 UpdaterPlatform platform);
  // Sent on every request; one of the same name is replaced.
  UpdaterBuilder& header(std::string name, std::string value);
  // Called just before an installer starts.
  UpdaterBuilder& on_before_exit(std::function<void()> hook);
  // Called when the installer could not be started after the exit hook ran: the program goes on
  // and undoes what the hook did.
  UpdaterBuilder& on_start_failed(std::function<void()> hook);
  std::expected<Updater, UpdaterBuildError> build() const;

 private:
  std::optional<UpdaterSettings> settings_;
  Version current_;
  UpdaterPlatform platform_;
  std::vector<platform::HttpHeader> headers_;
  std::function<void()> before_exit_;
  std::function<void()> start_failed_;
};

}  // namespace quorvel::studio::shell
