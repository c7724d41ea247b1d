#pragma once
// Ed25519 signature verification (RFC 8032) over libgcrypt.
#include <cstdint>
#include <span>

namespace quorvel::studio::crypto {

// Whether `signature` is a valid Ed25519 signature of `message` under the raw 32-byte public key.
// A key that is not 32 bytes long, or a signature that is not 64 bytes long, never verifies.
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

}  // namespace quorvel::studio::crypto
