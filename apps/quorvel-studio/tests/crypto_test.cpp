// The crypto module against published vectors: PBKDF2-HMAC-SHA-256 (RFC 7914, section 11), the
// AES-256 test cases 13 to 16 of the published GCM paper (McGrew and Viega), and a long key
// derivation checked against OpenSSL (Linux).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/base/hex.hpp"
#include "quorvel/studio/crypto/crypto.hpp"

#ifndef _WIN32
#include <openssl/evp.h>
#endif

namespace quorvel::studio::crypto {
namespace {

// A bad digit string is recorded with ADD_FAILURE because the ASSERT macros need a void function.
// The test then goes on with a vector of half the text's length: 24 digits give 12 bytes, an empty
// string none.
std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out(h.size() / 2);
  if (!base::decode_hex(h, out)) ADD_FAILURE() << "not hexadecimal: " << h;
  return out;
}

// The span borrows the characters without copying, so the text must outlive it. A C string's
// terminator is left out: "passwd" is 6 bytes.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(CryptoPbkdf2, Rfc7914Vectors) {
  struct Case {
    const char* password;
    const char* salt;
    std::uint32_t iterations;
    const char* key;
  };
  const Case cases[] = {
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d"
       "77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51"
       "c9b3176a272bdebba1d078478f62b397f33c8d"},
  };
  for (const Case& c : cases) {
    // The derived length is taken from the size of this buffer. 64 bytes span two 32-byte SHA-256
    // blocks, so the joining of blocks is checked too.
    std::vector<std::uint8_t> out(64);
    ASSERT_TRUE(pbkdf2_hmac_sha256(bytes(c.password), bytes(c.salt), c.iterations, out));
    EXPECT_EQ(out, hex(c.key)) << c.password;
  }
}

struct GcmCase {
  const char* key;
  const char* nonce;
  const char* plaintext;
  const char* aad;
  const char* ciphertext;
  const char* tag;
};

constexpr const char* k15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
constexpr const char* p15 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b5"
    "25b16aedf5aa0de657ba637b391aafd255";
constexpr const char* c15 =
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10568288"
    "38"
    "c5f61e6393ba7a0abcc9f662898015ad";

// Case 16 repeats case 15 without the last four bytes of plaintext and ciphertext: 60 bytes are
// three full blocks and one of 12, which exercises a partial last block. Its 20 bytes of
// additional data end in a partial block as well (16 + 4).
const GcmCase gcm_cases[] = {
    // 13: empty plaintext, zero key and nonce.
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    // 14: one zero block.
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
    // 15: four blocks.
    {k15, "cafebabefacedbaddecaf888", p15, "", c15, "b094dac5d93471bdec1a502270e3cc6c"},
    // 16: 60 bytes with additional authenticated data.
    {k15, "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b"
     "5"
     "25b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828"
     "8"
     "38c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(CryptoGcm, PublishedCases13To16) {
  for (const GcmCase& c : gcm_cases) {
    Key key{};
    Nonce nonce{};
    Tag want_tag{};
    auto k = hex(c.key), n = hex(c.nonce), t = hex(c.tag);
    // std::copy does not check the size of its target, so the key, nonce and tag of a new case
    // must decode to exactly the size of these arrays.
    std::copy(k.begin(), k.end(), key.begin());
    std::copy(n.begin(), n.end(), nonce.begin());
    std::copy(t.begin(), t.end(), want_tag.begin());
    const auto plain = hex(c.plaintext), aad = hex(c.aad), cipher = hex(c.ciphertext);

    std::vector<std::uint8_t> out(plain.size());
    auto tag = aes256_gcm_encrypt(key, nonce, aad, plain, out);
    ASSERT_TRUE(tag);
    EXPECT_EQ(out, cipher) << c.tag;
    EXPECT_EQ(*tag, want_tag);

    // The 0xAA filling shows whether decryption wrote anything: case 14's plaintext is all zero,
    // and a zeroed buffer would match it untouched.
    std::vector<std::uint8_t> back(cipher.size(), 0xAA);
    ASSERT_TRUE(aes256_gcm_decrypt(key, nonce, aad, cipher, want_tag, back));
    EXPECT_EQ(back, plain);

    // A flipped tag bit, or changed additional data, is refused and leaves no plaintext.
    Tag flipped = want_tag;
    // Only the lowest bit of the last byte changes, 0x8b to 0x8a in case 13, so a comparison that
    // stops short of the end would accept this tag.
    flipped[15] ^= 0x01;
    // The buffer still holds the plaintext of the successful call. After the refill, zeros can
    // only come from the refused call; in case 13 the buffer is empty and the check holds
    // trivially.
    std::fill(back.begin(), back.end(), 0xAA);
    EXPECT_EQ(aes256_gcm_decrypt(key, nonce, aad, cipher, flipped, back),
              std::unexpected(CryptoError::TagMismatch));
    EXPECT_EQ(back, std::vector<std::uint8_t>(back.size(), 0));
    const std::vector<std::uint8_t> other_aad = {0x01};
    EXPECT_EQ(aes256_gcm_decrypt(key, nonce, other_aad, cipher, want_tag, back),
              std::unexpected(CryptoError::TagMismatch));
  }
}

TEST(CryptoHelpers, ConstantTimeCompareWipeAndRandom) {
  // The second value differs from the first only in its last byte and the third is a prefix of it,
  // so comparing just the shared length would be noticed. The results are checked here, not the
  // timing.
  const std::vector<std::uint8_t> a = {1, 2, 3}, b = {1, 2, 4}, c = {1, 2};
  EXPECT_TRUE(equal_constant_time(a, a));
  EXPECT_FALSE(equal_constant_time(a, b));
  EXPECT_FALSE(equal_constant_time(a, c));

  SecretBytes s(std::string_view("secret"));
  EXPECT_EQ(s.view(), "secret");
  SecretBytes moved = std::move(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(moved.view(), "secret");
  std::array<std::uint8_t, 4> buf = {9, 9, 9, 9};
  wipe(buf.data(), buf.size());
  EXPECT_EQ(buf, (std::array<std::uint8_t, 4>{}));

  // Both arrays start as zeros, so a source that reports success without writing fails the
  // comparison below.
  std::array<std::uint8_t, 28> r1{}, r2{};
  ASSERT_TRUE(system_random(r1));
  ASSERT_TRUE(system_random(r2));
  EXPECT_NE(r1, r2);
}

// Tokens as the page bridge (16 bytes) and the staging folders (8 bytes) take them: two
// lower-case hexadecimal digits a byte, a new value every time.
TEST(CryptoRandom, HexTokensHaveTwoDigitsAByteAndDiffer) {
  for (const std::size_t bytes : {std::size_t{1}, std::size_t{8}, std::size_t{16}}) {
    SCOPED_TRACE(bytes);
    const auto a = random_hex_token(bytes);
    const auto b = random_hex_token(bytes);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 2 * bytes);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
    // Two random one-byte tokens agree once in 256 draws, which would make the test fail by
    // chance, so only the longer ones are compared.
    if (bytes >= 8) {
      EXPECT_NE(*a, *b);
    }
  }
  // Zero bytes give an empty string, which is a value and not the nullopt of a failed source.
  EXPECT_EQ(random_hex_token(0), std::string());
}

// The update folder, the driver package folder and the support nonce draw from a source they are
// given: its bytes in order, and nothing when it fails or is missing.
TEST(CryptoRandom, HexTokensFromAGivenSource) {
  const RandomSource counting = [](std::span<std::uint8_t> out) {
    // Starting at 0xF0 makes the two digits of each byte differ, so "f0f1f2" shows digit order,
    // letter case and byte order together.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xF0 + i);
    return true;
  };
  EXPECT_EQ(random_hex_token(3, counting), "f0f1f2");
  EXPECT_EQ(random_hex_token(16, [](std::span<std::uint8_t>) { return false; }), std::nullopt);
  EXPECT_EQ(random_hex_token(16, RandomSource()), std::nullopt);
}

#ifndef _WIN32
TEST(CryptoPbkdf2, SealingStrengthAgreesWithOpenSsl) {
  // The last two bytes are one non-ASCII character in UTF-8, so values above 0x7F reach both
  // implementations and the length passed is 31 bytes, not 30 characters.
  const std::string_view password = "correct horse battery staple \xc3\xa9";
  const std::vector<std::uint8_t> salt = hex("000102030405060708090a0b0c0d0e0f");
  std::vector<std::uint8_t> ours(32), theirs(32);
  ASSERT_TRUE(pbkdf2_hmac_sha256(bytes(password), salt, 600'000, ours));
  ASSERT_EQ(
      PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), 600'000, EVP_sha256(), 32, theirs.data()),
      1);
  EXPECT_EQ(ours, theirs);
}
#endif

}  // namespace
}  // namespace quorvel::studio::crypto
