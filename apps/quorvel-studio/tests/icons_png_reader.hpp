/*
 * Turns the bytes of a PNG back into plain RGBA rows. read_png walks the chunks after the
 * signature, joins the IDAT data into one zlib stream, has inflate_stored unpack it, and then
 * strips the filter byte from each row. The first fault stops the work, and its short name is left
 * in fault for the test's message. The checksums are computed with crc32 and adler32 from the
 * writer's own header, so this reader shows that a file is consistent, while the functions
 * themselves need separate tests against known values.
 */
#pragma once
// A strict reader of the PNG files our writer makes (RGBA, 8 bits, stored deflate blocks, filter
// type 0), for tests: it checks the signature, every chunk's CRC, the zlib header and Adler-32,
// and returns the pixels.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvel/studio/icons/png.hpp"

namespace quorvel::studio::icons::testing {

// Rows run from top to bottom without filter bytes, so rgba holds width * height * 4 bytes.
struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Reads four bytes, highest first, with no bounds check: the caller must know that at + 4 is
// within b. The bytes are widened before shifting because a value of 0x80 or more shifted by 24
// does not fit a signed int.
inline std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// The zlib stream `z` made of stored blocks only, unpacked into `raw` and checked against its
// Adler-32; false with `fault` set at the first fault.
inline bool inflate_stored(const std::vector<std::uint8_t>& z, std::vector<std::uint8_t>& raw,
                           std::string& fault) {
  // Six bytes are the two of the header and the four of the checksum. The low four bits must be 8
  // for deflate, the two bytes as one number must divide by 31 (0x78 0x01 is 30721, 31 * 991), and
  // bit 0x20 would announce a preset dictionary.
  if (z.size() < 6 || (z[0] & 0x0F) != 8 || ((z[0] << 8) | z[1]) % 31 != 0 || (z[1] & 0x20) != 0) {
    fault = "zlib header";
    return false;
  }
  std::size_t p = 2;
  for (;;) {
    // A stored block starts with five bytes: the flags, the length and its complement. Bits 1 and
    // 2 of the flags are the block type, 0 for stored.
    if (p + 5 > z.size() || (z[p] & 0x06) != 0) {
      fault = "not a stored block";
      return false;
    }
    const bool last = (z[p] & 1) != 0;
    // Deflate stores its lengths low byte first, unlike the PNG fields that be32 reads.
    const std::uint16_t len = static_cast<std::uint16_t>(z[p + 1] | (z[p + 2] << 8));
    const std::uint16_t nlen = static_cast<std::uint16_t>(z[p + 3] | (z[p + 4] << 8));
    // ~len is computed as an int, so it is cut back to 16 bits before comparing: a length of 5
    // needs 0xFFFA beside it.
    if (static_cast<std::uint16_t>(~len) != nlen || p + 5 + len > z.size()) {
      fault = "stored block length";
      return false;
    }
    raw.insert(raw.end(), z.begin() + static_cast<std::ptrdiff_t>(p + 5),
               z.begin() + static_cast<std::ptrdiff_t>(p + 5 + len));
    p += 5 + len;
    if (last) break;
  }
  // Exactly four bytes must remain, so trailing data is a fault too. The size test stands first to
  // keep be32 within the vector.
  if (p + 4 != z.size() || be32(z, p) != adler32(raw)) {
    fault = "adler32";
    return false;
  }
  return true;
}

// Fails with a description of the first fault.
inline std::optional<DecodedPng> read_png(const std::vector<std::uint8_t>& png,
                                          std::string& fault) {
  static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (png.size() < 8 || !std::equal(signature, signature + 8, png.begin())) {
    fault = "signature";
    return std::nullopt;
  }
  DecodedPng out;
  std::vector<std::uint8_t> z;
  bool ended = false;
  std::size_t at = 8;
  int index = 0;
  while (at + 12 <= png.size() && !ended) {
    const std::uint32_t length = be32(png, at);
    // A chunk that runs past the end leaves ended false, so a cut-off file is reported as the
    // fault "IEND".
    if (at + 12 + length > png.size()) break;
    const std::string type(png.begin() + static_cast<std::ptrdiff_t>(at + 4),
                           png.begin() + static_cast<std::ptrdiff_t>(at + 8));
    // The CRC covers the type and the data but not the length field, hence the start at at + 4 and
    // the four extra bytes.
    std::span<const std::uint8_t> typed(png.data() + at + 4, length + 4);
    if (crc32(typed) != be32(png, at + 8 + length)) {
      fault = "crc of " + type;
      return std::nullopt;
    }
    const std::uint8_t* data = png.data() + at + 8;
    if (index == 0 && type != "IHDR") {
      fault = "first chunk";
      return std::nullopt;
    }
    if (type == "IHDR") {
      std::vector<std::uint8_t> h(data, data + length);
      // The length is tested first, so the fields at 8 to 12 exist when they are read: depth 8,
      // colour type 6 (RGBA), and 0 for compression, filter and interlace.
      if (length != 13 || h[8] != 8 || h[9] != 6 || h[10] != 0 || h[11] != 0 || h[12] != 0) {
        fault = "IHDR fields";
        return std::nullopt;
      }
      out.width = be32(h, 0);
      out.height = be32(h, 4);
    } else if (type == "IDAT") {
      z.insert(z.end(), data, data + length);
    } else if (type == "IEND") {
      // The end chunk must be empty and be the last thing in the file.
      ended = length == 0 && at + 12 == png.size();
    }
    at += 12 + length;
    ++index;
  }
  if (!ended) {
    fault = "IEND";
    return std::nullopt;
  }
  std::vector<std::uint8_t> raw;
  if (!inflate_stored(z, raw, fault)) return std::nullopt;
  const std::size_t row = std::size_t{out.width} * 4;
  // Each row has one filter byte in front, so a 2 by 2 image unpacks to (8 + 1) * 2 = 18 bytes.
  // This check also keeps the row loop below inside raw.
  if (raw.size() != (row + 1) * out.height) {
    fault = "image data size";
    return std::nullopt;
  }
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const std::size_t start = y * (row + 1);
    if (raw[start] != 0) {
      fault = "filter type";
      return std::nullopt;
    }
    out.rgba.insert(out.rgba.end(), raw.begin() + static_cast<std::ptrdiff_t>(start + 1),
                    raw.begin() + static_cast<std::ptrdiff_t>(start + 1 + row));
  }
  return out;
}

}  // namespace quorvel::studio::icons::testing
