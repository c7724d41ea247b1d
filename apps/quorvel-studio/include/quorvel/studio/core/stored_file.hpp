#pragma once
// The one reader of the program's own stored files, and keeping a damaged one aside before it is
// rewritten, so that nothing the user had is lost without a trace. Every file the program keeps in
// its data folder is read through read_stored_text: studio\settings.json, rack.json,
// sampler.json, scan-cache.json, vesko-applied.json, the rack snapshots and the console photos in
// "devices"; goxlr\state.json, buttons.json and premute.json; logs\events.log (for its trim).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quorvel::studio {

enum class StoredState { missing, unreadable, invalid, valid };

struct StoredText {
  StoredState state = StoredState::missing;  // missing, unreadable or valid (text read)
  std::string text;
};

// The largest stored file that is read (the rack with its plug-in states is the largest); a
// larger one is unreadable.
inline constexpr std::size_t stored_file_limit = std::size_t{256} << 20;
// The limit for the small records (console state, button behaviour, markers).
inline constexpr std::size_t small_stored_file_limit = std::size_t{1} << 20;

// The whole file as bytes; never throws. A file that does not exist (or whose folder does not)
// is missing. Anything else that is not a readable regular file of that name of at most
// `max_bytes` (a folder, a link, a pipe, a device, a file that cannot be read) is unreadable; such
// an entry is never waited on.
StoredText read_stored_text(const std::filesystem::path& path,
                            std::size_t max_bytes = stored_file_limit);

// How many damaged copies of one file are kept; older ones are removed.
inline constexpr std::size_t kept_bad_files = 5;

// Renames a file (or whatever stands in its place) that could not be read or parsed to
// "<name>.<unix ms>.bad", a name no earlier copy has, removes all but the newest kept_bad_files
// such copies, and says so in the event log: "<name> could not be read; it was kept as
// <name>.<unix ms>.bad". Returns the new path, or nullopt when the rename failed (also logged).
std::optional<std::filesystem::path> keep_bad_file_aside(const std::filesystem::path& path);

// The same without the line in the event log (for the event log itself): the new path, or the
// reason it could not be moved.
std::expected<std::filesystem::path, std::string> move_bad_file_aside(
    const std::filesystem::path& path);

// Whether a file name is that of a copy kept aside: "<name>.<13 digits>.bad".
bool is_kept_aside_name(std::string_view file_name);

// Takes a file that could not be used out of a set of candidates (an undo snapshot, say), where
// only the latest bad copy of a name is worth keeping: renames it to "<name>.bad" in one step,
// over an earlier copy of that name. The new path, or the system's error text.
std::expected<std::filesystem::path, std::string> set_bad_candidate_aside(
    const std::filesystem::path& path);

// Takes the first free name of a run of names stamped with consecutive numbers (a time in seconds
// or milliseconds): `take(stamp)` takes the name of that stamp in one step that fails on a taken
// name (creating the file, renaming to it), answering true when it took it, false when the name
// is taken, or an error. Tries `first` and the stamps after it, `tries` in all. The stamp taken,
// nullopt when every name was taken, or the first error.
template <class Take>
auto take_free_stamp(std::uint64_t first, int tries, Take&& take)
    -> std::expected<std::optional<std::uint64_t>,
                     typename std::invoke_result_t<Take&, std::uint64_t>::error_type> {
  for (int i = 0; i < tries; ++i, ++first) {
    auto taken = take(first);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) return first;
  }
  return std::nullopt;
}

// Reads one stored record: `parse` turns the file's text into the record (a std::expected or a
// std::optional; a parse that throws counts as a failure). The record when the file holds one;
// nullopt when it is missing, and also when it cannot be read or parsed, in which case it is kept
// aside (keep_bad_file_aside) so that the caller's defaults can be written in its place.
template <class T, class Parse>
std::optional<T> read_stored_file(const std::filesystem::path& path, Parse&& parse,
                                  std::size_t max_bytes = stored_file_limit) {
  StoredText stored = read_stored_text(path, max_bytes);
  if (stored.state == StoredState::missing) return std::nullopt;
  if (stored.state == StoredState::valid) {
    try {
      auto parsed = std::forward<Parse>(parse)(std::string_view(stored.text));
      if (parsed) return std::optional<T>(std::move(*parsed));
    } catch (const std::exception&) {
      // Counts as a damaged file.
    }
  }
  (void)keep_bad_file_aside(path);
  return std::nullopt;
}

}  // namespace quorvel::studio
