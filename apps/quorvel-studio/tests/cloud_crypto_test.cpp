// The crypto module's digest and signature check against published vectors.
#include <gtest/gtest.h>

#include "quorvel/studio/cloud/device_id.hpp"
#include "quorvel/studio/crypto/digest.hpp"
#include "quorvel/studio/crypto/ed25519.hpp"
#include "quorvel/studio/crypto/random.hpp"

namespace quorvel::studio::crypto {
namespace {

std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Crypto, Sha256) {
  EXPECT_EQ(cloud::hex_lower(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(cloud::hex_lower(sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(cloud::hex_lower(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(cloud::hex_lower(sha256(std::string(1000000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// RFC 8032 section 7.1, tests 1 to 3 and SHA(abc).
struct Vector {
  const char* key;
  const char* message;
  const char* signature;
};
const Vector rfc8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
    {"ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fee"
     "b"
     "bd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e"
     "0"
     "303dca179c138ac17ad9bef1177331a704"},
};

TEST(Crypto, Ed25519Rfc8032) {
  for (const Vector& v : rfc8032) {
    const auto key = unhex(v.key), message = unhex(v.message), sig = unhex(v.signature);
    EXPECT_TRUE(ed25519_verify(key, message, sig)) << v.signature;
    for (std::size_t bit : {0u, 255u, 511u}) {
      auto flipped = sig;
      flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(ed25519_verify(key, message, flipped)) << bit;
    }
    auto other = message;
    other.push_back(0);
    EXPECT_FALSE(ed25519_verify(key, other, sig));
    // Wrong lengths never verify.
    EXPECT_FALSE(ed25519_verify(std::span(key).first(31), message, sig));
    EXPECT_FALSE(ed25519_verify(key, message, std::span(sig).first(63)));
  }
}

TEST(Crypto, SystemRandom) {
  std::array<std::uint8_t, 16> a{}, b{};
  ASSERT_TRUE(system_random(a));
  ASSERT_TRUE(system_random(b));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quorvel::studio::crypto
