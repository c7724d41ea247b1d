#pragma once
// Downloads of the plug-in files that the service offers: the signed list, then for every listed
// file that is missing or differs, the file itself, checked against its announced size and
// SHA-256 and trusted through the built-in digest table or a minisign signature that names it,
// and installed into the default plug-in folder of its kind by a swap through ".new" and ".old".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "quorvel/base/json_fwd.hpp"
#include "quorvel/studio/cloud/client.hpp"
#include "quorvel/studio/core/os_error.hpp"

namespace quorvel::studio {

// One downloadable file of the service's list.
struct ServerPlugin {
  std::string id;
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
  std::string signature;  // base64 of a minisign signature file

  static const base::json::Record& json_record();
  friend bool operator==(const ServerPlugin&, const ServerPlugin&) = default;
};

inline constexpr std::size_t max_plugin_name_bytes = 96;
inline constexpr std::uint64_t max_plugin_file_bytes = 104'857'600;
inline constexpr std::string_view bad_plugin_text = "bad_plugin";

// Whether `name` may be used as an installed file name: 1 to 96 bytes of ASCII letters, digits
// and " _.()+&-", beginning with a letter, a digit or "_", ending ".vst3" or ".dll" (any case),
// and not a name Windows reserves for a device (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or
// without an extension).
bool valid_plugin_file_name(std::string_view name);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// The path with `suffix` (".new", ".old") appended to its whole file name.
std::filesystem::path append_suffix(const std::filesystem::path& path, std::string_view suffix);

// What a download run trusts and where it installs.
struct PluginDownloads {
  // A JSON object from file name to the lower-case SHA-256 of the one build of that file that is
  // accepted without a signature.
  std::string known_plugin_digests;
  // base64 of the minisign public-key file of the program's signing key.
  std::string update_public_key;
  std::filesystem::path vst3_folder;
  std::filesystem::path vst2_folder;
  std::function<std::expected<void, OsError>()> prepare_plugin_folders;
  std::function<void(std::string_view)> append_event_log;
  // Renames over an existing target.
  std::function<std::expected<void, OsError>(const std::filesystem::path& from,
                                             const std::filesystem::path& to)>
      rename;

  // This build's table and key, the default plug-in folders beside the executable, the
  // program's folder preparation and event log.
  static PluginDownloads standard();
};

// Installs every listed file that is missing or differs; the number installed by this call, or
// the first error: get_signed's text for the list, "bad_answer", "offline", "bad_plugin", or
// "<destination>: <system message>". Files installed before an error stay installed.
std::expected<std::uint64_t, std::string> download_plugins(const cloud::CloudClient& client);
std::expected<std::uint64_t, std::string> download_plugins(const cloud::CloudClient& client,
                                                           const PluginDownloads& setup);

}  // namespace quorvel::studio
