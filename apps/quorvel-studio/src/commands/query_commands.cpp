// The query and utility commands: the session's status, the endpoint lists, the console's ASIO
// channel pairs, the page's event-log lines and the two plug-in folders.
#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "bodies.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/engine/endpoints.hpp"
#include "quorvel/rack/module.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/core/settings.hpp"
#include "quorvel/studio/platform/launcher.hpp"
#include "quorvel/studio/session/graph_build.hpp"
#include "quorvel/studio/session/session.hpp"

namespace json = quorvel::base::json;
namespace fs = std::filesystem;

namespace quorvel::studio::commands::body {
namespace {

constexpr std::size_t log_line_chars = 300;

// The friendly names of one direction in byte order (stable; duplicates kept).
std::vector<std::string> endpoint_names(const std::vector<engine::EndpointInfo>& list,
                                        engine::Direction direction) {
  std::vector<std::string> names;
  for (const engine::EndpointInfo& e : list) {
    if (e.direction == direction) names.push_back(e.name);
  }
  std::stable_sort(names.begin(), names.end());
  return names;
}

void append_names(std::string& out, const std::vector<std::string>& names) {
  out += '[';
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ',';
    json::append_escaped(out, names[i]);
  }
  out += ']';
}

// The first `count` characters of a text (whole characters, not bytes).
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t offset = 0;
  for (std::size_t n = 0; n < count && offset < text.size(); ++n)
    offset += base::decode_utf8_step(text, offset).length;
  return text.substr(0, offset);
}

// A folder the user chose: an existing absolute folder, stored in its canonical form; an empty
// text goes back to the default folder. Anything else is refused and the settings stay.
CommandAnswer set_folder(std::string_view text, std::optional<fs::path> Settings::*field) {
  std::optional<fs::path> chosen;
  if (!text.empty()) {
    const fs::path path = base::utf8_to_path_lossy(text);
    std::error_code ec;
    fs::path canonical;
    if (path.is_absolute()) canonical = fs::canonical(path, ec);
    if (!path.is_absolute() || ec || !is_existing_folder(canonical))
      return std::unexpected(fmt::format("{} is not an existing folder", text));
    chosen = std::move(canonical);
  }
  auto written = update_settings([&](Settings& s) { s.*field = chosen; });
  if (!written) return std::unexpected(written.error().text());
  return std::string("null");
}

// Shows a folder in the file manager: its canonical path as the one argument.
CommandAnswer show_folder(CommandCall& call, const fs::path& folder) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec || !is_existing_folder(canonical))
    return std::unexpected(fmt::format("{} does not exist", base::path_to_utf8_lossy(folder)));
  auto started = call.services->launcher->start(platform::SystemProgram::Explorer, canonical);
  if (!started) return std::unexpected(std::move(started.error()));
  return std::string("null");
}

}  // namespace

bool is_existing_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec) && !ec;
}

CommandAnswer status(CommandCall& call) {
  // The copy is taken under the status lock; the text is written after it is released.
  const SessionStatus copy = call.session->status();
  auto text = json::to_answer(copy);
  if (!text) return std::unexpected(text.error().text());
  return std::move(*text);
}

CommandAnswer devices(CommandCall& call) {
  auto list = call.services->list_endpoints();
  if (!list) return std::unexpected(list.error().text());
  std::string out = "{\"inputs\":";
  append_names(out, endpoint_names(*list, engine::Direction::Capture));
  out += ",\"outputs\":";
  append_names(out, endpoint_names(*list, engine::Direction::Render));
  out += '}';
  return out;
}

CommandAnswer asio_channel(CommandCall&, const AsioChannelArgs& a) {
  const bool capture = !a.output;
  return std::string(goxlr_asio_pair(a.name, capture) ? "true" : "false");
}

CommandAnswer log_event(CommandCall& call, const LineArgs& a) {
  // The event log escapes control characters, so the page's text stays on its one line.
  call.services->append_event_log("ui: " + std::string(first_chars(a.line, log_line_chars)));
  return std::string("null");
}

CommandAnswer set_filters_folder(CommandCall&, const PathArgs& a) {
  return set_folder(a.path, &Settings::filters_dir);
}

CommandAnswer set_vst2_folder(CommandCall&, const PathArgs& a) {
  return set_folder(a.path, &Settings::vst2_dir);
}

CommandAnswer open_filters_folder(CommandCall& call) {
  const fs::path folder = filters_folder();
  if (auto made = create_folders(folder); !made)
    return std::unexpected(fmt::format("{}: {}", base::path_to_utf8_lossy(folder), made.error().text()));
  return show_folder(call, folder);
}

CommandAnswer open_vst2_folder(CommandCall& call) {
  return show_folder(call, vst2_folder());
}

}  // namespace quorvel::studio::commands::body
