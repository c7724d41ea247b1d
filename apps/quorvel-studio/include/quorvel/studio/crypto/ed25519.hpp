#pragma once
// Ed25519 signature verification (RFC 8032) over libgcrypt.
#include <cstdint>
#include <span>

namespace quorvel::studio::crypto {

// Whether `signature` is a valid Ed25519 signature of `message` under the raw 32-byte public key.
// A key that is not 32 bytes long, or a signature that is not 64 bytes long, never verifies; nor
// does a signature whose s is not below the group order L, a key whose y is not below p, or a key
// of small order (the identity and the points of order 2, 4 and 8).
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

}  // namespace quorvel::studio::crypto
