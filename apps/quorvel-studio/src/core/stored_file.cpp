#include "quorvel/studio/core/stored_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "core/native/core_platform.hpp"
#include "quorvel/base/clock.hpp"
#include "quorvel/base/files.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/studio/core/event_log.hpp"

namespace quorvel::studio {

namespace {

constexpr std::size_t stamp_digits = 13;  // milliseconds since 1970, until the year 2286
constexpr std::string_view bad_ending = ".bad";  // what every copy kept aside ends in

// Whether `file` is "<name>.<13 digits>.bad".
bool is_bad_copy_of(const std::string& file, const std::string& name) {
  if (file.size() != name.size() + 1 + stamp_digits + bad_ending.size()) return false;
  return file.starts_with(name) && is_kept_aside_name(file);
}

void remove_old_bad_copies(const std::filesystem::path& folder, const std::string& name) {
  std::vector<std::filesystem::path> copies;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (is_bad_copy_of(base::path_to_utf8_lossy(it->path().filename()), name))
      copies.push_back(it->path());
  }
  if (copies.size() <= kept_bad_files) return;
  // Equal lengths: the order of the names is the order of their time stamps.
  std::sort(copies.begin(), copies.end());
  for (std::size_t i = 0; i + kept_bad_files < copies.size(); ++i) {
    std::filesystem::remove_all(copies[i], ec);
  }
}

}  // namespace

bool is_kept_aside_name(std::string_view file) {
  if (file.size() < 1 + stamp_digits + bad_ending.size() + 1 || !file.ends_with(bad_ending))
    return false;
  const std::size_t dot = file.size() - bad_ending.size() - stamp_digits - 1;
  const std::string_view stamp = file.substr(dot + 1, stamp_digits);
  return file[dot] == '.' && stamp.find_first_not_of("0123456789") == std::string_view::npos;
}

StoredText read_stored_text(const std::filesystem::path& path, std::size_t max_bytes) {
  StoredText out;
  try {
    auto read = core_native::read_regular_file(path, max_bytes);
    if (!read) {
      out.state = StoredState::unreadable;
    } else if (*read) {
      out.state = StoredState::valid;
      out.text = std::move(**read);
    }
  } catch (...) {
    // Out of memory on a huge file: it counts as unreadable.
    out = StoredText{StoredState::unreadable, {}};
  }
  return out;
}

std::expected<std::filesystem::path, std::string> move_bad_file_aside(
    const std::filesystem::path& path) {
  const std::string file_name = base::path_to_utf8_lossy(path.filename());
  // The name as it is on disk, with the stamp and ".bad" after it.
  const auto bad_name = [&](std::uint64_t stamp) {
    std::filesystem::path bad = path;
    bad += fmt::format(".{:0{}}{}", stamp, stamp_digits, bad_ending);
    return bad;
  };
  // Where a copy of that name exists, the next millisecond.
  auto stamp = take_free_stamp(base::real_clock().unix_ms(), 1000, [&](std::uint64_t s) {
    return core_native::rename_new(path, bad_name(s));
  });
  if (!stamp) return std::unexpected(stamp.error().text());
  if (!*stamp) return std::unexpected(std::string());
  remove_old_bad_copies(path.parent_path(), file_name);
  return bad_name(**stamp);
}

std::expected<std::filesystem::path, std::string> set_bad_candidate_aside(
    const std::filesystem::path& path) {
  std::filesystem::path bad = path;
  bad += bad_ending;
  if (auto moved = base::os::replace_file(path, bad, /*wait_for_sharing=*/false); !moved)
    return std::unexpected(std::move(moved.error().message));
  return bad;
}

std::optional<std::filesystem::path> keep_bad_file_aside(const std::filesystem::path& path) {
  const std::string name = base::path_to_utf8_lossy(path.filename());
  auto moved = move_bad_file_aside(path);
  if (!moved) {
    append_event_log(
        moved.error().empty()
            ? fmt::format("{} could not be read and was not kept aside", name)
            : fmt::format("{} could not be read and was not kept aside: {}", name, moved.error()));
    return std::nullopt;
  }
  append_event_log(fmt::format("{} could not be read; it was kept as {}", name,
                               base::path_to_utf8_lossy(moved->filename())));
  return *moved;
}

}  // namespace quorvel::studio
