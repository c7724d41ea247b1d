#include "quorvel/studio/crypto/digest.hpp"

#include <gcrypt.h>

#include "gcrypt_init.hpp"

namespace quorvel::studio::crypto {

Sha256 sha256(std::span<const std::uint8_t> bytes) {
  Sha256 out{};
  detail::gcrypt_ready();
  gcry_md_hash_buffer(GCRY_MD_SHA256, out.data(), bytes.data(), bytes.size());
  return out;
}

Sha256 sha256(std::string_view bytes) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace quorvel::studio::crypto
