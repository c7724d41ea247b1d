// The crypto module's digest and signature check against published vectors; Ed25519 beyond them:
// the same verdicts as libgcrypt's own check on edge cases (non-canonical values, small-order and
// invalid points), and messages of any length in signed answers and minisign files (the library's
// own check ends the process from 64 KiB).
#include <gcrypt.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "ed25519_signer.hpp"
#include "quorvel/base/base64.hpp"
#include "quorvel/base/hex.hpp"
#include "quorvel/studio/cloud/client.hpp"
#include "quorvel/studio/crypto/minisign.hpp"

#include "quorvel/studio/crypto/digest.hpp"
#include "quorvel/studio/crypto/ed25519.hpp"
#include "quorvel/studio/crypto/random.hpp"

#ifndef _WIN32
#include <openssl/evp.h>
#endif

namespace quorvel::studio::crypto {
namespace {

std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out(hex.size() / 2);
  if (!base::decode_hex(hex, out)) ADD_FAILURE() << "not hexadecimal: " << hex;
  return out;
}

TEST(Crypto, Sha256) {
  EXPECT_EQ(base::hex_lower(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(base::hex_lower(sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(base::hex_lower(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(base::hex_lower(sha256(std::string(1000000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// RFC 8032 section 7.1, tests 1 to 3 and SHA(abc), with their secret keys.
struct Vector {
  const char* seed;
  const char* key;
  const char* message;
  const char* signature;
};
const Vector rfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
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

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// libgcrypt's own signature check, for messages far below its 64 KiB limit.
bool library_verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> sig) {
  gcry_sexp_t k = nullptr, d = nullptr, s = nullptr;
  bool ok = gcry_sexp_build(&k, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))",
                            static_cast<int>(key.size()), key.data()) == 0 &&
            gcry_sexp_build(&d, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                            static_cast<int>(message.size()), message.data()) == 0 &&
            gcry_sexp_build(&s, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, sig.data(), 32,
                            sig.data() + 32) == 0 &&
            gcry_pk_verify(s, d, k) == 0;
  gcry_sexp_release(k);
  gcry_sexp_release(d);
  gcry_sexp_release(s);
  return ok;
}

// Little-endian sum of two 32-byte numbers (the carry out of the top byte is dropped).
Bytes add_le(const Bytes& a, const Bytes& b) {
  Bytes out(32);
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned v = a[i] + b[i] + carry;
    out[i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  return out;
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The group order L, little-endian.
const Bytes order_l = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

TEST(Ed25519, TestSignerMatchesRfc8032) {
  for (const Vector& v : rfc8032) {
    const testing::Ed25519Signer signer(unhex(v.seed));
    EXPECT_EQ(Bytes(signer.public_key().begin(), signer.public_key().end()), unhex(v.key));
    const auto sig = signer.sign(unhex(v.message));
    EXPECT_EQ(Bytes(sig.begin(), sig.end()), unhex(v.signature)) << v.seed;
  }
}

// Keys and signatures at the edges, each checked by both verifiers on short messages: the same
// verdicts, except where RFC 8032 refuses what the library takes (s not below L, a key whose y is
// not below p, a key of small order), which never verifies here.
TEST(Ed25519, SameVerdictsAsTheLibraryOnEdgeCasesBarTheRefusedOnes) {
  const Vector& v = rfc8032[0];
  const testing::Ed25519Signer signer(unhex(v.seed));
  const Bytes good = unhex(v.signature);
  const Bytes r(good.begin(), good.begin() + 32), s(good.begin() + 32, good.end());
  Bytes s_top = s;
  s_top[31] |= 0x80;
  const Bytes zero(32, 0);
  Bytes one(32, 0);
  one[0] = 1;
  const auto s_times_b = signer.base_multiple(s);
  const Bytes sb(s_times_b.begin(), s_times_b.end());

  struct Key {
    const char* what;
    Bytes key;
    // The library's own check ends the process on these: they never verify.
    bool library_aborts = false;
    // Of small order or with y not below p: they never verify here.
    bool refused = false;
  };
  const Key keys[] = {
      {"the signer's key", unhex(v.key)},
      {"identity", one, true},
      {"identity with the sign bit",
       unhex("01000000000000000000000000000000000000000000000000000000"
             "00000080"),
       true},
      {"order 2 (y = -1)",
       unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), true},
      {"order 4 (y = 0)", zero, true},
      {"order 8", unhex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"), false,
       true},
      {"order 8, other sign",
       unhex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"), false, true},
      {"y = p (non-canonical 0)",
       unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false, true},
      {"y = p + 1 (non-canonical 1)",
       unhex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false, true},
      {"y = 2 (no point)",
       unhex("0200000000000000000000000000000000000000000000000000000000000000"), true},
      {"all ones", Bytes(32, 0xff), false, true},
  };
  struct Sig {
    const char* what;
    Bytes sig;
    // s is not below L: never verifies here.
    bool refused = false;
  };
  const Sig sigs[] = {
      {"genuine", good},
      {"S + L (non-canonical S)", concat(r, add_le(s, order_l)), true},
      {"S with its top bit", concat(r, s_top), true},
      {"R = S·B", concat(sb, s)},
      {"R = S·B, S + L", concat(sb, add_le(s, order_l)), true},
      {"identity R, zero S", concat(one, zero)},
      {"zero R, zero S", concat(zero, zero)},
      {"non-canonical R", concat(unhex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffff"
                                       "ffffff7f"),
                                 zero)},
  };
  const Bytes messages[] = {Bytes{}, bytes_of("abc"), Bytes(1000, 0x5a)};
  for (const Key& k : keys) {
    for (const Sig& g : sigs) {
      for (const Bytes& m : messages) {
        if (k.library_aborts || k.refused || g.refused) {
          EXPECT_FALSE(ed25519_verify(k.key, m, g.sig)) << k.what << " / " << g.what;
          continue;
        }
        EXPECT_EQ(ed25519_verify(k.key, m, g.sig), library_verify(k.key, m, g.sig))
            << k.what << " / " << g.what << " / " << m.size() << " bytes";
      }
    }
  }
}

// s + L verifies as s does in the library's own check (s is not reduced): refused here, for every
// vector of RFC 8032, while the vectors themselves still verify.
TEST(Ed25519, SPlusTheGroupOrderIsRefused) {
  for (const Vector& v : rfc8032) {
    const auto key = unhex(v.key), message = unhex(v.message), sig = unhex(v.signature);
    const Bytes r(sig.begin(), sig.begin() + 32), s(sig.begin() + 32, sig.end());
    const Bytes s_plus_l = concat(r, add_le(s, order_l));
    EXPECT_TRUE(ed25519_verify(key, message, sig)) << v.signature;
    EXPECT_TRUE(library_verify(key, message, s_plus_l)) << "the library takes s + L";
    EXPECT_FALSE(ed25519_verify(key, message, s_plus_l)) << v.signature;
  }
}

// Under a key of small order, R = s·B verifies for every message whose h is a multiple of the
// key's order, with no secret at all: a forgery. Each such key is refused, in every encoding.
TEST(Ed25519, KeysOfSmallOrderAreRefused) {
  const testing::Ed25519Signer signer(unhex(rfc8032[0].seed));
  const Bytes sig = unhex(rfc8032[0].signature);
  const Bytes s(sig.begin() + 32, sig.end());
  const auto r_point = signer.base_multiple(s);
  const Bytes r(r_point.begin(), r_point.end());
  struct Key {
    const char* what;
    const char* hex;
    unsigned order;
  };
  const Key keys[] = {
      {"identity", "0100000000000000000000000000000000000000000000000000000000000000", 1},
      {"order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", 2},
      {"order 4", "0000000000000000000000000000000000000000000000000000000000000000", 4},
      {"order 4, other sign", "0000000000000000000000000000000000000000000000000000000000000080",
       4},
      {"order 8 (a)", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", 8},
      {"order 8 (b)", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", 8},
      {"order 8 (c)", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", 8},
      {"order 8 (d)", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", 8},
  };
  for (const Key& k : keys) {
    const Bytes key = unhex(k.hex);
    int forged = 0;
    for (int i = 0; forged < 3 && i < 1000; ++i) {
      const Bytes message = bytes_of("forged " + std::to_string(i));
      // h = SHA-512(R ‖ A ‖ M) little-endian; its residue modulo 8 is in the lowest byte.
      const Bytes hashed = concat(concat(r, key), message);
      std::array<std::uint8_t, 64> h{};
      gcry_md_hash_buffer(GCRY_MD_SHA512, h.data(), hashed.data(), hashed.size());
      if (h[0] % k.order != 0) continue;
      ++forged;
      const Bytes forgery = concat(r, s);
      // The library's check accepts the forgery (it ends the process on the keys of order below 8).
      if (k.order == 8) {
        EXPECT_TRUE(library_verify(key, message, forgery)) << k.what;
      }
      EXPECT_FALSE(ed25519_verify(key, message, forgery)) << k.what << " / " << i;
    }
    EXPECT_EQ(forged, 3) << k.what;
  }
}

// Messages of 64 KiB, 1 MiB and 16 MiB: made here, each case one check.
const std::size_t large_sizes[] = {64 * 1024, 1024 * 1024, 16 * 1024 * 1024};

std::string large_text(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>('a' + x % 26);
  }
  return out;
}

TEST(Ed25519, SignedAnswersOfAnyLength) {
  const testing::Ed25519Signer signer(unhex(rfc8032[1].seed));
  for (std::size_t size : large_sizes) {
    // The envelope's A is `size` base64 characters: a JSON payload of three quarters of that.
    std::string payload = R"({"kind":"filter","state":")";
    payload += large_text(size / 4 * 3 - payload.size() - 2);
    payload += "\"}";
    const std::string envelope = signer.envelope(payload);
    ASSERT_EQ(envelope.find('.'), size);
    auto text = cloud::verify_signed_text(signer.public_key(), envelope);
    ASSERT_TRUE(text) << size;
    EXPECT_EQ(text->size(), payload.size());
    EXPECT_TRUE(*text == payload) << size;

    // One bit of the message, or of the signature, flipped.
    std::string message_flipped = envelope;
    message_flipped[size / 2] ^= 0x01;
    EXPECT_FALSE(cloud::verify_signed_text(signer.public_key(), message_flipped)) << size;
    auto sig = signer.sign(envelope.substr(0, size));
    sig[63] ^= 0x10;
    const std::string sig_flipped =
        envelope.substr(0, size + 1) +
        base::base64_encode(std::string_view(reinterpret_cast<const char*>(sig.data()), 64));
    EXPECT_FALSE(cloud::verify_signed_text(signer.public_key(), sig_flipped)) << size;
  }
}

// A minisign signature ("ED": the file's BLAKE2b-512 is signed) with its trusted comment.
std::string minisign_text(const testing::Ed25519Signer& signer,
                          const std::array<std::uint8_t, 8>& id, std::string_view file,
                          const std::string& comment) {
  std::array<std::uint8_t, 64> digest{};
  gcry_md_hash_buffer(GCRY_MD_BLAKE2B_512, digest.data(), file.data(), file.size());
  const auto sig = signer.sign(digest);
  Bytes line = {'E', 'D'};
  line.insert(line.end(), id.begin(), id.end());
  line.insert(line.end(), sig.begin(), sig.end());
  Bytes global(sig.begin(), sig.end());
  global.insert(global.end(), comment.begin(), comment.end());
  const auto global_sig = signer.sign(global);
  return "untrusted comment: test\n" + base::base64_encode(line) + "\ntrusted comment: " + comment +
         "\n" + base::base64_encode(std::span<const std::uint8_t>(global_sig)) + "\n";
}

TEST(Ed25519, MinisignFilesAndLongTrustedComments) {
  const testing::Ed25519Signer signer(unhex(rfc8032[2].seed));
  const std::array<std::uint8_t, 8> id = {1, 2, 3, 4, 5, 6, 7, 8};
  MinisignPublicKey key;
  key.key_id = id;
  key.key = signer.public_key();
  const std::string comment = "version:1.0.5\t" + large_text(65'470 - 14);
  ASSERT_EQ(comment.size(), 65'470u);
  for (std::size_t size : large_sizes) {
    std::string file = large_text(size);
    const auto sig = parse_minisign_signature(minisign_text(signer, id, file, comment));
    ASSERT_TRUE(sig) << sig.error();
    auto ok = minisign_verify(key, *sig, bytes_of(file));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->size(), comment.size());

    struct Case {
      const char* what;
      MinisignSignature sig;
      std::string file;
      std::string error;
    };
    MinisignSignature sig_bit = *sig, global_bit = *sig, comment_bit = *sig;
    sig_bit.signature[5] ^= 0x01;
    global_bit.global_signature[40] ^= 0x80;
    comment_bit.trusted_comment[30'000] ^= 0x01;
    std::string file_bit = file;
    file_bit[size - 1] ^= 0x01;
    const Case cases[] = {
        {"file bit", *sig, file_bit, "The signature verification failed"},
        {"signature bit", sig_bit, file, "The trusted comment's signature verification failed"},
        {"global signature bit", global_bit, file,
         "The trusted comment's signature verification failed"},
        {"trusted comment bit", comment_bit, file,
         "The trusted comment's signature verification failed"},
    };
    for (const Case& c : cases) {
      auto r = minisign_verify(key, c.sig, bytes_of(c.file));
      ASSERT_FALSE(r) << c.what << " " << size;
      EXPECT_EQ(r.error(), c.error) << c.what << " " << size;
    }
  }
}

#ifndef _WIN32
// The test signer agrees with OpenSSL on a long message (Ed25519 signatures are deterministic).
TEST(Ed25519, TestSignerAgreesWithOpenSsl) {
  const Bytes seed = unhex(rfc8032[3].seed);
  const testing::Ed25519Signer signer(seed);
  const std::string message = large_text(1024 * 1024 + 3);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  ASSERT_NE(k, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::array<std::uint8_t, 64> theirs{};
  std::size_t len = theirs.size();
  const bool ok =
      EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k) == 1 &&
      EVP_DigestSign(ctx, theirs.data(), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(k);
  ASSERT_TRUE(ok);
  EXPECT_EQ(signer.sign(message), theirs);
}
#endif

}  // namespace
}  // namespace quorvel::studio::crypto
