// Gzip tar reading with zlib and a reader of the ustar layout (no libarchive for this target).
#include <zlib.h>

#include <cstring>

#include "quorvel/studio/focus/deep_filter.hpp"

namespace quorvel::studio::focus {

namespace {

std::expected<std::vector<std::uint8_t>, std::string> gunzip(std::span<const std::uint8_t> in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer rather than a zlib
  // one.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::unexpected(std::string("zlib init"));
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[65536];
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return std::unexpected(std::string("not a gzip tar: bad gzip data"));
    }
    out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
    // All input is used and output room is left, yet the stream has not ended, so the data was cut
    // short. A full chunk instead means more output may be waiting, and the loop goes on.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      return std::unexpected(std::string("not a gzip tar: truncated gzip data"));
    }
  }
  inflateEnd(&z);
  return out;
}

// Stops at the first byte that is not an octal digit, so a NUL or space ends the number: "1750"
// gives 1000. Twelve digits need at most 36 bits and cannot overflow.
std::uint64_t octal(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n && p[i] >= '0' && p[i] <= '7'; ++i) v = v * 8 + (p[i] - '0');
  return v;
}

// A name that fills its whole field has no terminating NUL, hence the bound.
std::string field(const std::uint8_t* p, std::size_t n) {
  std::size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

}  // namespace

std::expected<std::map<std::string, std::vector<std::uint8_t>>, std::string> read_gzip_tar(
    std::span<const std::uint8_t> bytes) {
  auto tar = gunzip(bytes);
  if (!tar) return std::unexpected(tar.error());
  std::map<std::string, std::vector<std::uint8_t>> members;
  std::size_t at = 0;
  while (at + 512 <= tar->size()) {
    const std::uint8_t* h = tar->data() + at;
    if (h[0] == 0) break;  // end blocks
    std::string name = field(h, 100);
    const std::string prefix = field(h + 345, 155);
    if (std::memcmp(h + 257, "ustar", 5) == 0 && !prefix.empty()) name = prefix + "/" + name;
    const std::uint64_t size = octal(h + 124, 12);
    const char type = static_cast<char>(h[156]);
    at += 512;
    // Compared by subtraction because at is already known to be within the data, while adding a
    // huge size to it could wrap.
    if (size > tar->size() - at)
      return std::unexpected(std::string("not a gzip tar: truncated member"));
    if (type == '0' || type == 0) {
      members[name] = std::vector<std::uint8_t>(tar->begin() + at, tar->begin() + at + size);
    }
    // Member data is padded to whole 512-byte blocks: a size of 1000 advances 1024, and 0 advances
    // nothing. Skipped types advance too, keeping the next header aligned.
    at += (size + 511) / 512 * 512;
  }
  return members;
}

}  // namespace quorvel::studio::focus
