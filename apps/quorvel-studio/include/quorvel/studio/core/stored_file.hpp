#pragma once
// Reading the program's own stored files (settings.json, rack.json) and keeping a damaged one
// aside before it is rewritten, so that nothing the user had is lost without a trace.
#include <filesystem>
#include <string>

namespace quorvel::studio {

enum class StoredState { missing, unreadable, invalid, valid };

struct StoredText {
  StoredState state = StoredState::missing;  // missing, unreadable or valid (text read)
  std::string text;
};

// The whole file as bytes. A file that does not exist (or whose folder cannot be seen) is
// missing; one that exists but cannot be read is unreadable.
StoredText read_stored_text(const std::filesystem::path& path);

// Renames a file that could not be read or parsed to "<name>.bad" (replacing an older one) and
// says so in the event log: "<name> could not be read; it was kept as <name>.bad".
void keep_bad_file_aside(const std::filesystem::path& path);

}  // namespace quorvel::studio
