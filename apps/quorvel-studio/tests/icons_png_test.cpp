// The PNG writer: checksums against published values, and images read back by a strict reader.
#include <gtest/gtest.h>

#include <string_view>

#include "quorvel/studio/icons/png.hpp"
#include "tests/icons_png_reader.hpp"

namespace quorvel::studio::icons {
namespace {

// A view without a copy: the text must outlive the span, as the string literals here do.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(IconsPng, Checksums) {
  EXPECT_EQ(crc32(bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32(bytes("")), 0u);
  EXPECT_EQ(adler32(bytes("Wikipedia")), 0x11E60398u);
  EXPECT_EQ(adler32(bytes("")), 1u);
  // Long runs of 0xFF exercise the deferred modulo.
  std::vector<std::uint8_t> ff(100000, 0xFF);
  // The same sum worked out plainly, with the modulo taken after every byte, as the reference for
  // the faster version.
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t v : ff) {
    a = (a + v) % 65521;
    b = (b + a) % 65521;
  }
  EXPECT_EQ(adler32(ff), (b << 16) | a);
}

// The 29 bytes are the signature, the length 13, the type and the 13 header bytes. The chunk's CRC
// after them is left to the round trips.
TEST(IconsPng, IhdrOfAOnePixelImageIsExact) {
  auto png = encode_png_rgba(1, 1, std::vector<std::uint8_t>{1, 2, 3, 4});
  ASSERT_TRUE(png);
  const std::vector<std::uint8_t> head{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',  // signature
                                       0,    0,   0,   13,  'I',  'H',  'D',  'R',  0, 0, 0,
                                       1,    0,   0,   0,   1,    8,    6,    0,    0, 0};
  // Fatal, because std::equal would read past the end of a shorter file.
  ASSERT_GE(png->size(), head.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), png->begin()));
}

TEST(IconsPng, RoundTrips) {
  // Sizes around the 65,535-byte limit of one stored block.
  for (auto [w, h] : {std::pair{1u, 1u}, {48u, 48u}, {3u, 7u}, {128u, 128u}, {181u, 90u}}) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    // Neighbouring bytes differ, so exchanged channels or shifted rows would show in the
    // comparison.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7 + i / 5);
    auto png = encode_png_rgba(w, h, px);
    ASSERT_TRUE(png) << png.error();
    std::string fault;
    auto back = testing::read_png(*png, fault);
    ASSERT_TRUE(back) << w << "x" << h << ": " << fault;
    EXPECT_EQ(back->width, w);
    EXPECT_EQ(back->height, h);
    EXPECT_EQ(back->rgba, px);
  }
}

// A 2 by 2 image needs exactly 16 bytes, so both 15 and 17 are refused. 0x80000000 is one more
// than the largest side that PNG allows.
TEST(IconsPng, RefusesBadInput) {
  EXPECT_FALSE(encode_png_rgba(0, 1, {}));
  EXPECT_FALSE(encode_png_rgba(1, 0, {}));
  EXPECT_FALSE(encode_png_rgba(2, 2, std::vector<std::uint8_t>(15)));
  EXPECT_FALSE(encode_png_rgba(2, 2, std::vector<std::uint8_t>(17)));
  EXPECT_FALSE(encode_png_rgba(0x80000000u, 1, {}));
}

}  // namespace
}  // namespace quorvel::studio::icons
