#pragma once
// A small PNG writer for 8-bit RGBA images. The image data is stored in uncompressed deflate
// blocks (any PNG reader takes them; icons are small), so no compression library is needed on
// either platform.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace quorvel::studio::icons {

// CRC-32 (ISO 3309, as PNG chunks use it) and Adler-32 (zlib streams).
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);
std::uint32_t adler32(std::span<const std::uint8_t> bytes, std::uint32_t adler = 1);

// A PNG file of colour type 6 (RGBA), 8 bits per sample, not interlaced; `rgba` holds the rows
// top to bottom, four bytes per pixel. Fails for an empty or oversized image or a pixel buffer of
// the wrong size.
std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgba(
    std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba);

}  // namespace quorvel::studio::icons
