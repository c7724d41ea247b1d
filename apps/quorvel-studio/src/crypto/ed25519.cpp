#include "quorvel/studio/crypto/ed25519.hpp"

#include <gcrypt.h>

#include <algorithm>
#include <array>
#include <memory>

#include "gcrypt_init.hpp"

// The check is RFC 8032's equation, computed with the library's curve operations: encode(s·B −
// h·A) must equal R, with h = SHA-512(R ‖ A ‖ M) read little-endian. The message only ever goes
// into the hash, which takes any length; the library's own signature check would carry it in an
// S-expression, whose atoms end the process once they reach 64 KiB.
//
// Beyond the library's own check, as RFC 8032 (section 5.1.7) and the usual verifiers have it: s
// must be below the group order L (s + L would verify as s does), the key's y must be below p (its
// only encoding), and a key of small order (the identity, the points of order 2, 4 and 8) is
// refused, since a signature under such a key verifies for many messages without any secret. The
// key is otherwise decoded and tested to lie on the curve by the library's routines, h is used as
// it stands, and R is compared with the canonical encoding of the result.
namespace quorvel::studio::crypto {
namespace {

struct MpiFree {
  void operator()(gcry_mpi_t m) const { gcry_mpi_release(m); }
};
struct PointFree {
  void operator()(gcry_mpi_point_t p) const { gcry_mpi_point_release(p); }
};
struct CtxFree {
  void operator()(gcry_ctx_t c) const { gcry_ctx_release(c); }
};
using Mpi = std::unique_ptr<gcry_mpi, MpiFree>;
using Point = std::unique_ptr<gcry_mpi_point, PointFree>;
using Ctx = std::unique_ptr<gcry_context, CtxFree>;

Point new_point() {
  return Point(gcry_mpi_point_new(0));
}

// An unsigned integer from little-endian bytes.
Mpi from_little_endian(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 64> big{};
  std::reverse_copy(bytes.begin(), bytes.end(), big.begin());
  gcry_mpi_t m = nullptr;
  if (gcry_mpi_scan(&m, GCRYMPI_FMT_USG, big.data(), bytes.size(), nullptr) != 0) return nullptr;
  return Mpi(m);
}

// The 32-byte encoding of an affine point: y little-endian, the parity of x in the top bit.
bool encode_point(gcry_mpi_t x, gcry_mpi_t y, std::array<std::uint8_t, 32>& out) {
  std::array<std::uint8_t, 32> big{};
  std::size_t n = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, nullptr, 0, &n, y) != 0 || n > big.size()) return false;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, big.data() + (big.size() - n), n, &n, y) != 0) return false;
  std::reverse_copy(big.begin(), big.end(), out.begin());
  if (gcry_mpi_test_bit(x, 0)) out[31] |= 0x80;
  return true;
}

using Bytes32 = std::array<std::uint8_t, 32>;

// Little-endian constants: the group order L = 2^252 + 27742317777372353535851937790883648493
// and the field prime p = 2^255 - 19.
constexpr Bytes32 order_l = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                             0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                             0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
constexpr Bytes32 prime_p = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                             0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                             0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};

// Whether the little-endian number `a` is below `bound`.
bool below(const Bytes32& a, const Bytes32& bound) {
  for (std::size_t i = a.size(); i-- > 0;) {
    if (a[i] != bound[i]) return a[i] < bound[i];
  }
  return false;
}

Bytes32 bytes32(std::span<const std::uint8_t> in) {
  Bytes32 out{};
  std::copy_n(in.begin(), out.size(), out.begin());
  return out;
}

// The key's y coordinate: its encoding without the sign bit of x.
Bytes32 key_y(std::span<const std::uint8_t> key) {
  Bytes32 y = bytes32(key);
  y[31] &= 0x7f;
  return y;
}

// Whether the key (with a canonical y) is one of the eight points of small order: the identity
// (y = 1), the point of order 2 (y = p - 1), the two of order 4 (y = 0) and the four of order 8
// (y = y8 or p - y8), whatever the sign bit says.
bool small_order(std::span<const std::uint8_t> key) {
  static constexpr Bytes32 zero{};
  static constexpr Bytes32 one{1};
  static constexpr Bytes32 p_minus_one = {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
  static constexpr Bytes32 y8 = {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
                                 0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
                                 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05};
  static constexpr Bytes32 p_minus_y8 = {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f,
                                         0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
                                         0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6,
                                         0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a};
  const Bytes32 y = key_y(key);
  for (const Bytes32* small : {&zero, &one, &p_minus_one, &y8, &p_minus_y8}) {
    if (y == *small) return true;
  }
  return false;
}

// Whether the key's y coordinate is below 2^192 or is p - 1: the library's curve arithmetic ends
// the process on a value that short (the identity and the points of order 2 and 4 among them), so
// such keys are refused before it. No signer's key is one of them but by a chance of 2^-63.
bool y_ends_the_library(std::span<const std::uint8_t> key) {
  std::array<std::uint8_t, 32> y{};
  std::copy(key.begin(), key.end(), y.begin());
  y[31] &= 0x7f;  // the sign of x
  std::array<std::uint8_t, 32> p_minus_one{};
  p_minus_one.fill(0xff);
  p_minus_one[0] = 0xec;
  p_minus_one[31] = 0x7f;
  return std::all_of(y.begin() + 24, y.end(), [](std::uint8_t b) { return b == 0; }) ||
         y == p_minus_one;
}

}  // namespace

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  if (!detail::gcrypt_ready()) return false;
  const auto r_bytes = signature.first(32);
  const auto s_bytes = signature.subspan(32);
  if (!below(bytes32(s_bytes), order_l)) return false;
  if (!below(key_y(public_key), prime_p) || small_order(public_key)) return false;

  gcry_ctx_t raw_ctx = nullptr;
  if (gcry_mpi_ec_new(&raw_ctx, nullptr, "Ed25519") != 0) return false;
  const Ctx ctx(raw_ctx);

  // The key: decoded (x recovered from y and its sign bit) and on the curve.
  if (y_ends_the_library(public_key)) return false;
  const Mpi encoded(gcry_mpi_set_opaque_copy(nullptr, public_key.data(), 256));
  const Point a = new_point();
  if (!encoded || !a || gcry_mpi_ec_decode_point(a.get(), encoded.get(), ctx.get()) != 0)
    return false;
  if (!gcry_mpi_ec_curve_point(a.get(), ctx.get())) return false;

  // h = SHA-512(R ‖ A ‖ M), as a 512-bit little-endian number.
  gcry_buffer_t parts[3] = {};
  parts[0].size = parts[0].len = r_bytes.size();
  parts[0].data = const_cast<std::uint8_t*>(r_bytes.data());
  parts[1].size = parts[1].len = public_key.size();
  parts[1].data = const_cast<std::uint8_t*>(public_key.data());
  static std::uint8_t nothing = 0;
  parts[2].size = parts[2].len = message.size();
  parts[2].data = message.empty() ? &nothing : const_cast<std::uint8_t*>(message.data());
  std::array<std::uint8_t, 64> digest{};
  if (gcry_md_hash_buffers(GCRY_MD_SHA512, 0, digest.data(), parts, 3) != 0) return false;
  const Mpi h = from_little_endian(digest);
  const Mpi s = from_little_endian(s_bytes);
  if (!h || !s) return false;

  const Point base(gcry_mpi_ec_get_point("g", ctx.get(), 1));
  const Point sb = new_point(), ha = new_point(), sum = new_point();
  if (!base || !sb || !ha || !sum) return false;
  gcry_mpi_ec_mul(sb.get(), s.get(), base.get(), ctx.get());
  gcry_mpi_ec_mul(ha.get(), h.get(), a.get(), ctx.get());
  gcry_mpi_ec_sub(sum.get(), sb.get(), ha.get(), ctx.get());

  const Mpi x(gcry_mpi_new(0)), y(gcry_mpi_new(0));
  if (gcry_mpi_ec_get_affine(x.get(), y.get(), sum.get(), ctx.get()) != 0) return false;
  std::array<std::uint8_t, 32> expected_r{};
  if (!encode_point(x.get(), y.get(), expected_r)) return false;
  return std::equal(expected_r.begin(), expected_r.end(), r_bytes.begin());
}

}  // namespace quorvel::studio::crypto
