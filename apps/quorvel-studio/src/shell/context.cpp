/*
 * Puts together the fixed description of the application and answers questions about its embedded
 * pages. build_app_context checks the version and updater options before filling in the window,
 * content policy, icon and assets. For a page request, asset_path_of turns the address into a
 * table path, AssetRecord::find looks it up, served_bytes unpacks it, and content_type_of and
 * served_csp supply what goes with it. Bad input is reported through the return value, as an error
 * text or as an empty result.
 */
#include "quorvel/studio/shell/context.hpp"

#include "quorvel/studio/crypto/minisign.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <charconv>

// The build's updater options (set by the build's QUORVEL_UPDATE_ENDPOINT and
// QUORVEL_UPDATE_PUBKEY; none by default).
#ifndef QUORVEL_UPDATE_ENDPOINT
#define QUORVEL_UPDATE_ENDPOINT ""
#endif
#ifndef QUORVEL_UPDATE_PUBKEY
#define QUORVEL_UPDATE_PUBKEY ""
#endif

namespace quorvel::studio::shell {

const Asset* AssetRecord::find(std::string_view path) const {
  // The table is sorted by path (the build writes it so); a record put together by hand in a
  // test may not be, so an unsorted one is searched through.
  auto less = [](const Asset& a, std::string_view p) { return a.path < p; };
  if (std::is_sorted(files.begin(), files.end(),
                     [](const Asset& a, const Asset& b) { return a.path < b.path; })) {
    auto it = std::lower_bound(files.begin(), files.end(), path, less);
    // lower_bound gives the first path not less than the wanted one, which may be a different
    // file, so equality still has to be checked.
    return it != files.end() && it->path == path ? &*it : nullptr;
  }
  auto it =
      std::find_if(files.begin(), files.end(), [&](const Asset& a) { return a.path == path; });
  return it == files.end() ? nullptr : &*it;
}

std::expected<std::vector<std::uint8_t>, std::string> served_bytes(const Asset& asset) {
  // One more byte of room than the file has, so a stream that gives more shows as damaged.
  std::vector<std::uint8_t> out(asset.size + 1);
  std::size_t got = out.size();
  const BrotliDecoderResult r =
      BrotliDecoderDecompress(asset.stored.size(), asset.stored.data(), &got, out.data());
  // For a 100-byte file the buffer has 101: a stream of 101 bytes decodes but gives the wrong
  // count, a longer one does not fit and fails, and a shorter one is caught by the count too.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || got != asset.size)
    return std::unexpected("embedded file " + std::string(asset.path) + " is damaged");
  out.resize(got);
  return out;
}

// Both options empty means a build without an updater, which is no error. One without the other is
// refused, so a half-configured build fails when its context is built rather than at the first
// update.
std::expected<std::optional<UpdaterSettings>, std::string> updater_settings(
    const UpdaterOptions& o) {
  if (o.endpoint.empty() && o.pubkey.empty()) return std::nullopt;
  if (o.endpoint.empty() || o.pubkey.empty())
    return std::unexpected(std::string("the updater needs both its feed address and its key"));
  const std::string_view scheme = "https://", path = "/update/latest.json";
  // The start and the ending can overlap on a shared slash in just 26 characters. Requiring more
  // than 8 + 19 = 27 rules that out and leaves at least one character for the host.
  if (!o.endpoint.starts_with(scheme) || !o.endpoint.ends_with(path) ||
      o.endpoint.size() <= scheme.size() + path.size() ||
      o.endpoint.find_first_of(" \t\r\n") != std::string::npos)
    return std::unexpected("the update feed is not an https address of /update/latest.json: " +
                           o.endpoint);
  // The text of a minisign public-key file: "untrusted comment: …" then the key line.
  const auto key = crypto::base64_text(o.pubkey);
  if (!key || !key->starts_with("untrusted comment:") || !crypto::parse_minisign_public_key(*key))
    return std::unexpected(std::string("the update key is not a minisign public key"));
  UpdaterSettings s;
  s.endpoint = o.endpoint;
  s.pubkey = o.pubkey;
  return s;
}

std::expected<Version, std::string> parse_version(std::string_view text) {
  Version v;
  int* parts[] = {&v.major, &v.minor, &v.patch};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    std::size_t end = i < 2 ? rest.find('.') : rest.size();
    if (end == std::string_view::npos || end == 0)
      return std::unexpected("invalid version: " + std::string(text));
    std::string_view digits = rest.substr(0, end);
    // A lone 0 is fine, but a leading zero as in "1.04.0" is not.
    if (digits.size() > 1 && digits[0] == '0')
      return std::unexpected("invalid version: " + std::string(text));
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *parts[i]);
    // The number has to use up the whole part, which refuses suffixes such as "4-beta"; a value
    // too large for int sets ec.
    if (ec != std::errc{} || p != digits.data() + digits.size())
      return std::unexpected("invalid version: " + std::string(text));
    rest = i < 2 ? rest.substr(end + 1) : std::string_view{};
  }
  return v;
}

std::expected<AppContext, std::string> build_app_context(const AssetRecord& assets) {
  return build_app_context(assets, UpdaterOptions{QUORVEL_UPDATE_ENDPOINT, QUORVEL_UPDATE_PUBKEY});
}

// An error in the version or the updater options gives no context at all. An absent updater is
// passed on as an empty optional.
std::expected<AppContext, std::string> build_app_context(const AssetRecord& assets,
                                                         const UpdaterOptions& updater) {
  auto version = parse_version("1.0.4");
  if (!version) return std::unexpected(version.error());
  auto update = updater_settings(updater);
  if (!update) return std::unexpected(update.error());
  AppContext c;
  c.product_name = std::string(product_name);
  c.version = *version;
  c.identifier = std::string(app_identifier);
  c.description = "QUORVEL Studio desktop application.";
  c.package_name = "quorvel-studio";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.ico"};
  WindowConfig main;
  // caller_allowed compares page calls with this label, so a window under another label could not
  // use the shell.
  main.label = std::string(main_window_label);
  main.url = "index.html";
  main.title = std::string(product_name);
  main.width = 1320;
  main.height = 920;
  main.min_width = 820;
  main.min_height = 540;
  main.visible = false;  // shown by the setup step unless started with --minimized
  main.decorations = false;
  main.resizable = true;
  main.zoom_hotkeys = false;
  main.background = Rgba{13, 15, 20, 255};
  c.windows.push_back(std::move(main));
  c.csp = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
  c.assets = assets;
  const auto icon = default_window_icon_png();
  c.default_icon_png = std::vector<std::uint8_t>(icon.begin(), icon.end());
  c.updater = std::move(*update);
  return c;
}

// Adds the script rule to the common policy: shared hashes for each page, then those of the inline
// scripts of this path alone. With shared hash A and page hash B the end reads "script-src 'self'
// A B". Hashes are appended as they are, so they must already carry their single quotes. The
// common policy must not have a script-src of its own, because browsers obey the first directive
// of a name.
std::string served_csp(const AppContext& context, std::string_view path) {
  std::string csp = context.csp;
  csp += "; script-src 'self'";
  for (const std::string& h : context.assets.script_hashes) csp += " " + h;
  auto it = context.assets.inline_hashes.find(path);
  if (it != context.assets.inline_hashes.end()) {
    for (const std::string& h : it->second) csp += " " + h;
  }
  return csp;
}

bool is_own_origin(std::string_view url) {
  if (!url.starts_with(own_origin)) return false;
  std::string_view rest = url.substr(own_origin.size());
  // A matching prefix is not enough: a longer host name or an added port would also begin with the
  // origin. What follows must be nothing, or start a path, query or fragment.
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

std::optional<std::string> asset_path_of(std::string_view url) {
  if (!is_own_origin(url)) return std::nullopt;
  std::string_view rest = url.substr(own_origin.size());
  // Query and fragment go first, so "/a.js?v=2" becomes "/a.js", and a bare query after the origin
  // becomes the index page. Any path returned begins with a slash.
  std::size_t cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  if (rest.empty() || rest == "/") return std::string("/index.html");
  // No way out of the page root and no encoded forms: the table holds plain paths only.
  if (rest.find("/../") != std::string_view::npos || rest.ends_with("/..") ||
      rest.find('%') != std::string_view::npos || rest.find('\\') != std::string_view::npos)
    return std::nullopt;
  return std::string(rest);
}

// The match is on the path's ending and is case-sensitive. The order of entries does not matter,
// since "x.json" does not end with ".js". An unknown ending is served as plain bytes.
std::string_view content_type_of(std::string_view path) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry table[] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".css", "text/css"},
      {".png", "image/png"},         {".svg", "image/svg+xml"},  {".woff2", "font/woff2"},
      {".json", "application/json"}, {".ico", "image/x-icon"},
  };
  for (const Entry& e : table) {
    if (path.ends_with(e.ext)) return e.type;
  }
  return "application/octet-stream";
}

}  // namespace quorvel::studio::shell
