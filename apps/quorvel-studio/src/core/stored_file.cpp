#include "quorvel/studio/core/stored_file.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "core/native/core_platform.hpp"
#include "quorvel/studio/core/event_log.hpp"
#include "quorvel/studio/records/session_status.hpp"

namespace quorvel::studio {

StoredText read_stored_text(const std::filesystem::path& path) {
  StoredText out;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) return out;
  std::ifstream in(path, std::ios::binary);
  if (in) out.text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  out.state = (!in || in.bad()) ? StoredState::unreadable : StoredState::valid;
  if (out.state == StoredState::unreadable) out.text.clear();
  return out;
}

void keep_bad_file_aside(const std::filesystem::path& path) {
  const std::string name = path_display_text(path.filename());
  auto bad = path;
  bad += ".bad";
  if (auto moved = core_native::replace_file(path, bad); moved) {
    append_event_log(fmt::format("{} could not be read; it was kept as {}.bad", name, name));
  } else {
    append_event_log(
        fmt::format("{} could not be read and was not kept aside: {}", name, moved.error().text()));
  }
}

}  // namespace quorvel::studio
