#pragma once
// Reading the program's own stored files (settings.json, rack.json, sampler.json, scan-cache.json)
// and keeping a damaged one aside before it is rewritten, so that nothing the user had is lost
// without a trace.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::studio {

enum class StoredState { missing, unreadable, invalid, valid };

struct StoredText {
  StoredState state = StoredState::missing;  // missing, unreadable or valid (text read)
  std::string text;
};

// The whole file as bytes; never throws. A file that does not exist (or whose folder does not)
// is missing. Anything else that is not a readable regular file of that name (a folder, a link, a
// pipe, a file that cannot be read) is unreadable; such an entry is never waited on.
StoredText read_stored_text(const std::filesystem::path& path);

// How many damaged copies of one file are kept; older ones are removed.
inline constexpr std::size_t kept_bad_files = 5;

// Renames a file (or whatever stands in its place) that could not be read or parsed to
// "<name>.<unix ms>.bad", a name no earlier copy has, removes all but the newest kept_bad_files
// such copies, and says so in the event log: "<name> could not be read; it was kept as
// <name>.<unix ms>.bad". Returns the new path, or nullopt when the rename failed (also logged).
std::optional<std::filesystem::path> keep_bad_file_aside(const std::filesystem::path& path);

}  // namespace quorvel::studio
