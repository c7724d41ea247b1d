#include "quorvel/studio/core/event_log.hpp"

#include <fmt/format.h>

#include <mutex>
#include <system_error>
#include <vector>

#include "core/native/core_platform.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/studio/core/atomic_file.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/core/os_error.hpp"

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
  auto read = core_native::read_regular_file(path);
  if (!read || !*read) return false;
  out = std::move(**read);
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
  std::string line = fmt::format("{}.{:03} ", unix_ms / 1000, unix_ms % 1000);
  line += escape_event_text(text);
  line.push_back('\n');

  std::lock_guard lock(event_log_mutex());
  (void)create_folders(folder);
  trim(file);
  (void)core_native::append_to_file(file, line);
}

}  // namespace

std::string escape_event_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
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
