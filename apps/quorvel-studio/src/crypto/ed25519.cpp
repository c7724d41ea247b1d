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
// The verdicts are the ones of the library's own check: the key is decoded and tested to lie on
// the curve by the same routines, s and h are used as they stand (neither is reduced), and R is
// compared with the canonical encoding of the result.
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
