/*
 * Derives an Ed25519 key pair from a 32-byte seed and signs messages with it, alone or as envelope
 * text. The constructor sets up the curve context, secret scalar, prefix and public key once, and
 * the const methods then work from these. Ed25519 encodes numbers little-endian while libgcrypt
 * scans and prints them big-endian, so values are reversed wherever they cross between the two. A
 * libgcrypt failure caught by a check throws std::runtime_error.
 */
#pragma once
// An Ed25519 signer for tests (RFC 8032, section 5.1.6), built on libgcrypt's curve operations so
// that it signs messages of any length on both platforms (the library's own signing carries the
// message in an S-expression and cannot take 64 KiB). Its output is checked against the RFC's
// vectors and, on Linux, against OpenSSL.
#include <gcrypt.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/base64.hpp"

namespace quorvel::studio::testing {

class Ed25519Signer {
 public:
  using Bytes = std::vector<std::uint8_t>;

  explicit Ed25519Signer(std::span<const std::uint8_t> seed) {
    need(seed.size() == 32, "seed size");
    // This call also initialises libgcrypt, so it has to come before the other library calls.
    need(gcry_check_version(nullptr) != nullptr, "libgcrypt");
    need(gcry_mpi_ec_new(&ctx_, nullptr, "Ed25519") == 0, "curve");
    std::array<std::uint8_t, 64> h{};
    gcry_md_hash_buffer(GCRY_MD_SHA512, h.data(), seed.data(), seed.size());
    // Clearing the low three bits makes the scalar a multiple of 8, the curve's cofactor. The next
    // two lines clear bit 255 and set bit 254: a top byte of 0x00 becomes 0x40, and 0xFF becomes
    // 0x7F.
    h[0] &= 248;
    h[31] &= 127;
    h[31] |= 64;
    scalar_ = from_le(std::span(h).first(32));
    std::copy(h.begin() + 32, h.end(), prefix_.begin());
    public_key_ = times_base(scalar_);
  }
  Ed25519Signer(const Ed25519Signer&) = delete;
  Ed25519Signer& operator=(const Ed25519Signer&) = delete;
  ~Ed25519Signer() {
    gcry_mpi_release(scalar_);
    gcry_ctx_release(ctx_);
  }

  const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }

  // The encoding of k·B for a little-endian scalar k (of up to 64 bytes).
  std::array<std::uint8_t, 32> base_multiple(std::span<const std::uint8_t> k_le) const {
    gcry_mpi_t k = from_le(k_le);
    const auto out = times_base(k);
    gcry_mpi_release(k);
    return out;
  }

  // The result is R followed by S, 32 bytes each, with S = (k * scalar + r) mod n. r comes from
  // the secret prefix and the message, so equal messages give equal signatures; k also binds R and
  // the public key, in that order.
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const {
    const auto r_hash = hash({prefix_, message});
    gcry_mpi_t r = from_le(r_hash);
    const auto big_r = times_base(r);
    const auto k_hash = hash({big_r, public_key_, message});
    gcry_mpi_t k = from_le(k_hash);
    gcry_mpi_t n = gcry_mpi_ec_get_mpi("n", ctx_, 1);
    gcry_mpi_t s = gcry_mpi_new(0);
    gcry_mpi_mulm(s, k, scalar_, n);
    gcry_mpi_addm(s, s, r, n);
    std::array<std::uint8_t, 64> out{};
    std::copy(big_r.begin(), big_r.end(), out.begin());
    const auto s_le = to_le(s);
    std::copy(s_le.begin(), s_le.end(), out.begin() + 32);
    for (gcry_mpi_t m : {r, k, n, s}) gcry_mpi_release(m);
    return out;
  }
  std::array<std::uint8_t, 64> sign(std::string_view message) const {
    return sign(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  }

  // A signed envelope as the service sends it: base64 of the payload, ".", base64 of the
  // signature over that base64 text.
  std::string envelope(std::string_view payload) const {
    const std::string a = base::base64_encode(payload);
    const auto sig = sign(a);
    return a + "." +
           base::base64_encode(
               std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
  }

 private:
  static void need(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("Ed25519 test signer: ") + what);
  }
  static std::array<std::uint8_t, 64> hash(
      std::initializer_list<std::span<const std::uint8_t>> in) {
    gcry_md_hd_t md = nullptr;
    need(gcry_md_open(&md, GCRY_MD_SHA512, 0) == 0, "SHA-512");
    for (auto part : in) gcry_md_write(md, part.data(), part.size());
    std::array<std::uint8_t, 64> out{};
    // The digest lies in memory owned by the handle, so it is copied out before the handle is
    // closed.
    std::copy_n(gcry_md_read(md, GCRY_MD_SHA512), 64, out.begin());
    gcry_md_close(md);
    return out;
  }
  // The caller owns the returned number and must release it. The bytes {0x01, 0x02} are reversed
  // to {0x02, 0x01} and read as 513.
  static gcry_mpi_t from_le(std::span<const std::uint8_t> le) {
    std::vector<std::uint8_t> be(le.rbegin(), le.rend());
    gcry_mpi_t m = nullptr;
    need(gcry_mpi_scan(&m, GCRYMPI_FMT_USG, be.data(), be.size(), nullptr) == 0, "scan");
    return m;
  }
  static std::array<std::uint8_t, 32> to_le(gcry_mpi_t m) {
    std::array<std::uint8_t, 32> be{};
    std::size_t n = 0;
    // The first print only measures, as leading zero bytes are dropped. The second aligns the
    // number to the right: a value of 5 has n = 1, lands in be[31] and ends up in le[0].
    need(gcry_mpi_print(GCRYMPI_FMT_USG, nullptr, 0, &n, m) == 0 && n <= 32, "size");
    need(gcry_mpi_print(GCRYMPI_FMT_USG, be.data() + 32 - n, n, &n, m) == 0, "print");
    std::array<std::uint8_t, 32> le{};
    std::reverse_copy(be.begin(), be.end(), le.begin());
    return le;
  }
  std::array<std::uint8_t, 32> times_base(gcry_mpi_t k) const {
    gcry_mpi_point_t g = gcry_mpi_ec_get_point("g", ctx_, 1);
    gcry_mpi_point_t p = gcry_mpi_point_new(0);
    gcry_mpi_ec_mul(p, k, g, ctx_);
    gcry_mpi_t x = gcry_mpi_new(0), y = gcry_mpi_new(0);
    need(gcry_mpi_ec_get_affine(x, y, p, ctx_) == 0, "affine");
    auto out = to_le(y);
    // A point is encoded as y with the lowest bit of x on top. y is below 2^255, so the top bit of
    // the last byte is free for it.
    if (gcry_mpi_test_bit(x, 0)) out[31] |= 0x80;
    gcry_mpi_release(x);
    gcry_mpi_release(y);
    gcry_mpi_point_release(p);
    gcry_mpi_point_release(g);
    return out;
  }

  gcry_ctx_t ctx_ = nullptr;
  gcry_mpi_t scalar_ = nullptr;
  std::array<std::uint8_t, 32> prefix_{};
  std::array<std::uint8_t, 32> public_key_{};
};

}  // namespace quorvel::studio::testing
