/*
 * Encodes RGBA pixels as a PNG in memory without compressing them, so the result is slightly
 * larger than the pixels. encode_png_rgba checks the sizes first, which keeps the later narrowing
 * to 32 bits in range. It then puts a filter byte before each row, wraps the rows in a zlib stream
 * of stored blocks closed by an Adler-32, and writes the header, data and end chunks, each closed
 * by a CRC-32. Both checksum functions take a previous result, so a sum can be continued over
 * several pieces.
 */
#include "quorvel/studio/icons/png.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace quorvel::studio::icons {
namespace {

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    // Each entry is its index after eight shift steps of the bit-reversed CRC-32 polynomial. Index
    // 128 shifts down to 1 in seven steps, and the eighth makes it 0xEDB88320.
    for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> crc_table = make_crc_table();

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The type is a four-letter literal; its array has five elements because of the closing zero,
// which is not written.
void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5],
               std::span<const std::uint8_t> data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  // The checksum covers the type and the data but not the length before them, so its start is
  // noted after the length is written.
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_u32(out, crc32(std::span(out).subspan(start)));
}

// The largest length of one stored deflate block.
constexpr std::size_t stored_block_max = 65535;

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  // This inversion undoes the one at the end of an earlier call, so passing that call's result
  // continues the sum as if the pieces were one.
  std::uint32_t c = crc ^ 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) c = crc_table[(c ^ b) & 0xFFu] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::uint32_t adler32(std::span<const std::uint8_t> bytes, std::uint32_t adler) {
  constexpr std::uint32_t mod = 65521;
  std::uint32_t a = adler & 0xFFFFu;
  std::uint32_t b = adler >> 16;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // 5552 bytes keep the sums below 2^32 before the reduction.
    const std::size_t end = std::min(bytes.size(), i + 5552);
    for (; i < end; ++i) {
      a += bytes[i];
      b += a;
    }
    a %= mod;
    b %= mod;
  }
  return (b << 16) | a;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgba(
    std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
  constexpr std::uint32_t max_dimension = 0x7FFFFFFFu;  // PNG limit
  if (width == 0 || height == 0) return std::unexpected("empty image");
  if (width > max_dimension || height > max_dimension) return std::unexpected("image too large");
  const std::uint64_t row = std::uint64_t{width} * 4u;
  // Needs 64 bits: even with both sides at the PNG limit the product stays just below 2^64 and
  // cannot wrap.
  const std::uint64_t raw_size = (row + 1u) * height;  // a filter byte before every row
  // Stopping at half the 32-bit range leaves room for the block headers, so the data chunk's
  // length still fits its 32-bit field.
  if (raw_size > std::uint64_t{std::numeric_limits<std::uint32_t>::max()} / 2u)
    return std::unexpected("image too large");
  // An exact match is required, which also keeps the row slices below inside the buffer.
  if (rgba.size() != row * height) return std::unexpected("pixel buffer has the wrong size");

  // Filtered rows (filter type 0, none).
  std::vector<std::uint8_t> raw;
  raw.reserve(static_cast<std::size_t>(raw_size));
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    auto line = rgba.subspan(static_cast<std::size_t>(row * y), static_cast<std::size_t>(row));
    raw.insert(raw.end(), line.begin(), line.end());
  }

  // zlib stream: header (deflate, 32 KiB window, no dictionary, check bits), stored blocks,
  // Adler-32 of the uncompressed data.
  std::vector<std::uint8_t> z;
  // Five header bytes for each full block; the 16 cover the last block's header, the two zlib
  // bytes and the four of the checksum.
  z.reserve(raw.size() + raw.size() / stored_block_max * 5 + 16);
  z.push_back(0x78);
  z.push_back(0x01);
  std::size_t at = 0;
  do {
    // For 70000 raw bytes the first block takes 65535 and the second 4465, and only the second is
    // marked as last.
    const std::size_t n = std::min(stored_block_max, raw.size() - at);
    const bool last = at + n == raw.size();
    z.push_back(last ? 1 : 0);  // BFINAL, BTYPE 00
    // The length goes low byte first and is followed by its complement. For 4465 (0x1171) the four
    // bytes are 71 11 8E EE.
    z.push_back(static_cast<std::uint8_t>(n));
    z.push_back(static_cast<std::uint8_t>(n >> 8));
    z.push_back(static_cast<std::uint8_t>(~n));
    z.push_back(static_cast<std::uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
             raw.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  } while (at < raw.size());
  // The zlib checksum goes high byte first, unlike the block lengths.
  put_u32(z, adler32(raw));

  std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> header;
  put_u32(header, width);
  put_u32(header, height);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // depth, RGBA, deflate, filter 0, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", z);
  put_chunk(png, "IEND", {});
  return png;
}

}  // namespace quorvel::studio::icons
