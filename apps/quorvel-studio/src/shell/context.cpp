#include "quorvel/studio/shell/context.hpp"

#include <charconv>

namespace quorvel::studio::shell {

const Asset* AssetRecord::find(std::string_view path) const {
  for (const Asset& a : files) {
    if (a.path == path) return &a;
  }
  return nullptr;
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
    if (digits.size() > 1 && digits[0] == '0')
      return std::unexpected("invalid version: " + std::string(text));
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *parts[i]);
    if (ec != std::errc{} || p != digits.data() + digits.size())
      return std::unexpected("invalid version: " + std::string(text));
    rest = i < 2 ? rest.substr(end + 1) : std::string_view{};
  }
  return v;
}

std::expected<AppContext, std::string> build_app_context(const AssetRecord& assets) {
  auto version = parse_version("1.0.4");
  if (!version) return std::unexpected(version.error());
  AppContext c;
  c.product_name = std::string(product_name);
  c.version = *version;
  c.identifier = std::string(app_identifier);
  c.description = "QUORVEL Studio desktop application.";
  WindowConfig main;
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
  return c;
}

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
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

std::optional<std::string> asset_path_of(std::string_view url) {
  if (!is_own_origin(url)) return std::nullopt;
  std::string_view rest = url.substr(own_origin.size());
  std::size_t cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  if (rest.empty() || rest == "/") return std::string("/index.html");
  // No way out of the page root and no encoded forms: the table holds plain paths only.
  if (rest.find("/../") != std::string_view::npos || rest.ends_with("/..") ||
      rest.find('%') != std::string_view::npos || rest.find('\\') != std::string_view::npos)
    return std::nullopt;
  return std::string(rest);
}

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
