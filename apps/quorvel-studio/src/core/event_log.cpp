#include "quorvel/studio/core/event_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "core/native/core_platform.hpp"
#include "quorvel/base/log.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/studio/core/atomic_file.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/core/os_error.hpp"
#include "quorvel/studio/core/stored_file.hpp"

namespace quorvel::studio {

namespace {

// One lock for every append of the process: a line is never interleaved with another, and a trim
// never drops a line that another thread appends meanwhile. Never destroyed, so that threads that
// still log while the process ends find it.
std::mutex& event_log_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

constexpr std::string_view log_target = "quorvel_studio::event_log";

// The newest whole lines of the log that fit in event_log_trim_bytes, at most
// event_log_keep_lines of them, each ending in one line feed. Only the end of the file is read:
// no kept line can begin further back than that.
std::optional<std::string> newest_lines(core_native::RegularFile& file) {
  const std::uint64_t size = file.size();
  // Every kept line loses at most a carriage return: the raw bytes of the kept lines are at most
  // the budget plus one byte a line, and one byte more shows whether the first of them is whole.
  const std::uint64_t tail =
      std::min<std::uint64_t>(size, event_log_trim_bytes + event_log_keep_lines + 1);
  if (!file.seek(size - tail)) return std::nullopt;
  std::string raw(static_cast<std::size_t>(tail), '\0');
  std::size_t got = 0;
  while (got < raw.size()) {
    auto n = file.read(raw.data() + got, raw.size() - got);
    if (!n) return std::nullopt;
    if (*n == 0) break;  // cut shorter meanwhile
    got += *n;
  }
  raw.resize(got);
  std::string_view text = raw;
  if (tail < size) {
    // The piece before the first line feed is the end of an older line.
    const auto nl = text.find('\n');
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  // A file that is not valid UTF-8 is still trimmed, its bad bytes replaced, rather than left to
  // grow without end.
  std::string lossy;
  if (!base::is_valid_utf8(text)) {
    lossy = base::utf8_lossy(text);
    text = lossy;
  }
  std::vector<std::string_view> lines;
  std::size_t bytes = 0;
  while (!text.empty() && lines.size() < event_log_keep_lines) {
    // The last line: from after the line feed before it to the end (without its line feed).
    std::string_view body = text;
    if (body.ends_with('\n')) body.remove_suffix(1);
    const auto nl = body.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? body : body.substr(nl + 1);
    text = nl == std::string_view::npos ? std::string_view() : body.substr(0, nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (bytes + line.size() + 1 > event_log_trim_bytes) break;
    bytes += line.size() + 1;
    lines.push_back(line);
  }
  std::string out;
  out.reserve(bytes);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    out.append(*it);
    out.push_back('\n');
  }
  return out;
}

// Once the log has grown past its limit, rewrites it with its newest lines: at most 2,000, and
// no more than fit in event_log_trim_bytes, so that the file ends well under the limit and the
// next trim is many appends away whatever the lines' lengths. The new content goes to a
// temporary file that then replaces the log, so a failure or an end of the process midway leaves
// the old file. It is not flushed to the disk: a trim costs a read and a write of a few hundred
// KiB, not a wait for the disk at every few appends of long lines.
void trim(const std::filesystem::path& path) {
  // One metadata query on every append; the file is opened only when it is over the limit.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size <= event_log_limit_bytes) return;
  auto file = core_native::open_regular_file(path, /*follow_links=*/false);
  if (!file || file->size() <= event_log_limit_bytes) return;
  auto out = newest_lines(*file);
  if (!out) return;
  *file = {};
  // No waiting on a log that someone holds open: the trim is skipped and tried at the next append.
  (void)replace_file_contents(path, *out, /*wait_for_sharing=*/false, /*flush=*/false);
}

// Says once per process, in the diagnostic log, that events are being lost.
void report_lost_events(const std::filesystem::path& file, const base::OsError& error) {
  static bool reported = false;  // under the event log's lock
  if (std::exchange(reported, true)) return;
  base::log::error(log_target, "the event log {} cannot be written, events are lost: {}",
                   base::path_to_utf8_lossy(file), error.text());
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
  auto appended = core_native::append_to_file(file, line);
  if (appended) return;
  if (!appended.error().bad_entry) return report_lost_events(file, appended.error().error);
  // What stands in the log's place cannot take the line (a file the user may not write, a link,
  // a folder, a pipe): it is kept aside, never followed, and the log starts afresh with a line
  // that says so.
  auto kept = move_bad_file_aside(file);
  if (!kept) {
    return report_lost_events(
        file,
        base::OsError{0, kept.error().empty() ? appended.error().error.text() : kept.error()});
  }
  const std::string note = stamp + fmt::format("events.log could not be read; it was kept as {}\n",
                                               base::path_to_utf8_lossy(kept->filename()));
  if (auto again = core_native::append_to_file(file, note + line); !again)
    report_lost_events(file, again.error().error);
}

}  // namespace

std::string escape_event_text(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (out.size() >= max_bytes) {
      // Cut at the start of a character, never inside one.
      out.resize(base::utf8_prefix(out, max_bytes).size());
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
