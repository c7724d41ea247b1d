#include "quorvel/studio/core/event_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/native/core_platform.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/studio/core/atomic_file.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/core/os_error.hpp"
#include "quorvel/studio/core/stored_file.hpp"
#include "quorvel/studio/records/session_status.hpp"

namespace quorvel::studio {

namespace {

// One lock for every append of the process: a line is never interleaved with another, and a trim
// never drops a line that another thread appends meanwhile. Never destroyed, so that threads that
// still log while the process ends find it.
std::mutex& event_log_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

bool read_whole(const std::filesystem::path& path, std::string& out) {
  StoredText read = read_stored_text(path);
  if (read.state != StoredState::valid) return false;
  out = std::move(read.text);
  return true;
}

// Rewrites the file with its last lines, each ending in one line feed. The new content goes to a
// temporary file that then replaces the log, so a failure or a crash midway leaves the old file.
void trim(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size <= event_log_limit_bytes) return;

  std::string raw;
  if (!read_whole(file, raw)) return;
  // A file that is not valid UTF-8 is still trimmed, its bad bytes replaced, rather than left to
  // grow without end.
  const std::string content = base::is_valid_utf8(raw) ? std::move(raw) : base::utf8_lossy(raw);

  std::vector<std::string_view> lines;
  std::string_view rest = content;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    rest.remove_prefix(nl + 1);
  }
  const std::size_t first =
      lines.size() > event_log_keep_lines ? lines.size() - event_log_keep_lines : 0;
  std::string out;
  out.reserve(content.size() + 1);
  for (std::size_t i = first; i < lines.size(); ++i) {
    out.append(lines[i]);
    out.push_back('\n');
  }

  // No waiting on a log that someone holds open: the trim is skipped and tried at the next append.
  (void)replace_file_contents(file, out, /*wait_for_sharing=*/false);
}

void append(std::string_view text, std::uint64_t unix_ms) {
  const auto folder = app_data_dir() / "logs";
  const auto file = folder / "events.log";
  const std::string stamp = fmt::format("{}.{:03} ", unix_ms / 1000, unix_ms % 1000);
  std::string line = stamp + escape_event_text(text, event_log_line_limit);
  line.push_back('\n');

  std::lock_guard lock(event_log_mutex());
  (void)create_folders(folder);
  trim(file);
  if (core_native::append_to_file(file, line)) return;
  // Something that is no regular file in the log's place (a folder, a pipe) is kept aside, and
  // the log starts afresh with a line that says so.
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(file, ec).type();
  // (A link is left where it is and nothing is written through it.)
  if (ec || type == std::filesystem::file_type::not_found ||
      type == std::filesystem::file_type::regular || type == std::filesystem::file_type::symlink)
    return;
  auto kept = move_bad_file_aside(file);
  if (!kept) return;
  const std::string note = stamp + fmt::format("events.log could not be read; it was kept as {}\n",
                                               path_display_text(kept->filename()));
  (void)core_native::append_to_file(file, note + line);
}

}  // namespace

std::string escape_event_text(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (out.size() >= max_bytes) {
      // Cut at the start of a character, never inside one.
      std::size_t cut = std::min(max_bytes, out.size());
      std::size_t lead = cut;
      while (lead > 0 && (static_cast<unsigned char>(out[lead - 1]) & 0xC0) == 0x80) --lead;
      if (lead > 0) {
        const auto c0 = static_cast<unsigned char>(out[lead - 1]);
        const std::size_t length = c0 >= 0xF0 ? 4 : c0 >= 0xE0 ? 3 : c0 >= 0xC0 ? 2 : 1;
        if (lead - 1 + length > cut) cut = lead - 1;
      }
      out.resize(cut);
      out += fmt::format("... (cut at {} bytes)", max_bytes);
      break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";  // so that an escaped line feed and a written "\n" differ
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04x}", c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F (NEL among them) end lines for some readers.
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::filesystem::path event_log_path() {
  return app_data_dir() / "logs" / "events.log";
}

void append_event_log(std::string_view text, const base::Clock& clock) {
  // The clock is read once, before anything else; an instant before 1970 reads as 0.
  try {
    append(text, clock.unix_ms());
  } catch (...) {
    // Never fails its caller (out of memory included).
  }
}

void append_event_log(std::string_view text) {
  append_event_log(text, base::real_clock());
}

}  // namespace quorvel::studio
