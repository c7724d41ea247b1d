#pragma once
// The event log: one line per notable event in logs\events.log in the data folder, each line the
// Unix time in seconds and milliseconds ("1700000000.042"), a space and the event's text. Any
// thread may append; an append never fails its caller. When the file has grown past 262,144
// bytes it is trimmed to its newest lines: at most 2,000 of them, and only as many as fit in
// 131,072 bytes, so that a trim is needed again only after many appends, however long the lines.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "quorvel/base/clock.hpp"

namespace quorvel::studio {

inline constexpr std::size_t event_log_limit_bytes = 262'144;
inline constexpr std::size_t event_log_keep_lines = 2'000;
inline constexpr std::size_t event_log_trim_bytes = event_log_limit_bytes / 2;

// The longest text of one line (after escaping); the rest of a longer text is left out, and the
// line ends in "... (cut at 4096 bytes)".
inline constexpr std::size_t event_log_line_limit = 4'096;

// Appends one line stamped with the system time. Control characters in `text` (line feeds
// included) are written escaped, so one call always gives exactly one line, of at most
// event_log_line_limit bytes of text.
void append_event_log(std::string_view text);
// The same with the time read from `clock` (tests).
void append_event_log(std::string_view text, const base::Clock& clock);

// logs\events.log in the data folder.
std::filesystem::path event_log_path();

// The text as it is written into a line: C0 controls, DEL and C1 controls escaped ("\n", "\r",
// "\t", "\u001b"); everything else unchanged. Past `max_bytes` of output the rest is cut at a
// character's start and replaced by "... (cut at <max_bytes> bytes)".
std::string escape_event_text(std::string_view text, std::size_t max_bytes = SIZE_MAX);

}  // namespace quorvel::studio
