#pragma once
// The application context the shell is built from: identity, the window "main", the content
// security policy, the embedded page, and the updater settings. Also the rules of our own scheme.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::studio::shell {

// The application identifier; it also keys the single-instance guard, which is taken before the
// context is built, so it is a constant here.
inline constexpr std::string_view app_identifier = "com.quorvel.studio";
inline constexpr std::string_view product_name = "VESKO DUO";
inline constexpr std::string_view main_window_label = "main";

// The page is served under our own scheme on a local host name.
inline constexpr std::string_view own_scheme = "quorvel";
inline constexpr std::string_view own_origin = "quorvel://localhost";

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowConfig {
  std::string label;
  std::string url;  // relative to the page root, e.g. "index.html"
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool visible = false;
  bool decorations = true;
  bool resizable = true;
  bool zoom_hotkeys = false;
  Rgba background;
};

// One embedded page file: its path from the page root ("/index.html"), its bytes as stored in
// the program (one brotli stream) and the size of the file as served.
struct Asset {
  std::string_view path;
  std::span<const std::uint8_t> stored;
  std::size_t size = 0;
};

// The file's bytes as served: the stored stream decompressed, which must give exactly `size`
// bytes; anything else is an error.
std::expected<std::vector<std::uint8_t>, std::string> served_bytes(const Asset& asset);

// What the program embeds: the page's files sorted by path, the hashes of its scripts for the
// policy (each "'sha256-…'", sorted), and per HTML file the hashes of its inline scripts.
struct AssetRecord {
  std::vector<Asset> files;
  std::vector<std::string> script_hashes;
  std::map<std::string, std::vector<std::string>, std::less<>> inline_hashes;
  // Exact match on the path; null for any other text.
  const Asset* find(std::string_view path) const;
};

// The page's files as embedded when the program was built.
const AssetRecord& embedded_assets();

struct Version {
  int major = 0, minor = 0, patch = 0;
};

// The shell updater's settings; they exist only in a build given its feed and key.
struct UpdaterSettings {
  std::string endpoint;  // "https://…/update/latest.json"
  std::string pubkey;    // base64 of a minisign public-key file
  bool require_signed_version = true;
  std::string windows_install_mode = "passive";
};

// The build's updater options (empty in a build without them).
struct UpdaterOptions {
  std::string endpoint;
  std::string pubkey;
};

// The updater settings for these options: none when both are empty; an error when only one is
// given, when the feed is not an https address ending "/update/latest.json", or when the key is
// not base64 of a minisign public-key file (a comment line and a key line).
std::expected<std::optional<UpdaterSettings>, std::string> updater_settings(
    const UpdaterOptions& options);

struct AppContext {
  std::string product_name;
  Version version;
  std::string identifier;
  std::string description;
  std::string package_name;
  // The installed program's icons, relative to the application's folder.
  std::vector<std::string> bundle_icons;
  std::vector<WindowConfig> windows;
  std::string csp;
  AssetRecord assets;
  std::optional<std::vector<std::uint8_t>> default_icon_png;
  std::optional<UpdaterSettings> updater;  // none: online updates are not set up in this build
};

// Reads "1.2.3"; anything else is an error.
std::expected<Version, std::string> parse_version(std::string_view text);

// The program's own icon (our drawing, a 64 × 64 PNG embedded when the program is built): the
// context's default window icon, which the tray shows too.
std::span<const std::uint8_t> default_window_icon_png();

// The context of this program, built from the embedded files (and the build's updater options).
std::expected<AppContext, std::string> build_app_context(const AssetRecord& assets);
std::expected<AppContext, std::string> build_app_context(const AssetRecord& assets,
                                                         const UpdaterOptions& updater);

// The policy sent with an HTML file: the context's policy plus a script directive with our
// origin, the global script hashes and the file's inline hashes.
std::string served_csp(const AppContext& context, std::string_view path);

// True for an address on our own scheme and host (the only origin the page may have).
bool is_own_origin(std::string_view url);
// The page path of an address on our origin ("quorvel://localhost/a/b.js?x" -> "/a/b.js"); "/"
// maps to "/index.html". None for any other address.
std::optional<std::string> asset_path_of(std::string_view url);
// The content type served for a path, by its extension.
std::string_view content_type_of(std::string_view path);

}  // namespace quorvel::studio::shell
