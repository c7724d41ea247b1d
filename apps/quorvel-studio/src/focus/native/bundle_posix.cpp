// Gzip tar reading through libarchive.
#include <archive.h>
#include <archive_entry.h>

#include "quorvel/studio/focus/deep_filter.hpp"

namespace quorvel::studio::focus {

// Walks the archive entry by entry and returns regular files keyed by their path in it. Any header
// status other than success or end of archive fails the whole read, so a partial map is never
// returned.
std::expected<std::map<std::string, std::vector<std::uint8_t>>, std::string> read_gzip_tar(
    std::span<const std::uint8_t> bytes) {
  // Frees the archive handle on every return path, including the early error returns.
  struct Reader {
    archive* a = archive_read_new();
    ~Reader() { archive_read_free(a); }
  } reader;
  archive_read_support_filter_gzip(reader.a);
  archive_read_support_format_tar(reader.a);
  if (archive_read_open_memory(reader.a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::unexpected(std::string("not a gzip tar: ") + archive_error_string(reader.a));
  }
  std::map<std::string, std::vector<std::uint8_t>> members;
  archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(reader.a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) {
      const char* why = archive_error_string(reader.a);
      return std::unexpected(std::string("not a gzip tar: ") + (why ? why : "read error"));
    }
    // Directories, links and the like are left out; the next header read skips whatever data they
    // carry.
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    std::vector<std::uint8_t> data;
    std::uint8_t chunk[16384];
    for (;;) {
      // Zero marks the end of this entry, not of the archive.
      const la_ssize_t n = archive_read_data(reader.a, chunk, sizeof chunk);
      if (n < 0)
        return std::unexpected(std::string("not a gzip tar: ") + archive_error_string(reader.a));
      if (n == 0) break;
      data.insert(data.end(), chunk, chunk + n);
    }
    // A path that occurs twice keeps the later contents.
    members[archive_entry_pathname(entry)] = std::move(data);
  }
  return members;
}

}  // namespace quorvel::studio::focus
