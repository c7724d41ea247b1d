#pragma once
// The program's cryptography over libgcrypt: PBKDF2 with HMAC-SHA-256, AES-256-GCM with
// additional authenticated data and a constant-time tag check, the operating system's random
// source behind a replaceable function, and buffers for secrets that are wiped when they go.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>

#include "quorvel/studio/crypto/random.hpp"

namespace quorvel::studio::crypto {

enum class CryptoError : std::uint8_t {
  Unavailable,  // libgcrypt could not be set up
  BadInput,     // a key, nonce or output of the wrong size, or an input the library refused
  TagMismatch,  // the authentication tag does not match: wrong key or changed bytes
};

inline constexpr std::size_t aes256_key_size = 32;
inline constexpr std::size_t gcm_nonce_size = 12;
inline constexpr std::size_t gcm_tag_size = 16;

using Key = std::array<std::uint8_t, aes256_key_size>;
using Nonce = std::array<std::uint8_t, gcm_nonce_size>;
using Tag = std::array<std::uint8_t, gcm_tag_size>;

// Overwrites `size` bytes at `data` with zeros in a way the compiler keeps.
void wipe(void* data, std::size_t size) noexcept;

// A fixed-size byte buffer for a secret (a key, a password copy, a plaintext); its bytes are
// wiped when it is destroyed or moved from.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  explicit SecretBytes(std::string_view bytes);
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<std::uint8_t> span() noexcept { return {data_, size_}; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  void release() noexcept;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Equal contents, in time that depends only on the sizes.
bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// PBKDF2 (RFC 8018) with HMAC-SHA-256; fills all of `out`.
std::expected<void, CryptoError> pbkdf2_hmac_sha256(std::span<const std::uint8_t> password,
                                                    std::span<const std::uint8_t> salt,
                                                    std::uint32_t iterations,
                                                    std::span<std::uint8_t> out);

// AES-256-GCM (NIST SP 800-38D) with a 12-byte nonce and a 16-byte tag. `out` must have the size
// of the input.
std::expected<Tag, CryptoError> aes256_gcm_encrypt(const Key& key, const Nonce& nonce,
                                                   std::span<const std::uint8_t> aad,
                                                   std::span<const std::uint8_t> plaintext,
                                                   std::span<std::uint8_t> out);
// Decrypts into `out` and checks the tag in constant time; on TagMismatch (or any failure) `out`
// is wiped.
std::expected<void, CryptoError> aes256_gcm_decrypt(const Key& key, const Nonce& nonce,
                                                    std::span<const std::uint8_t> aad,
                                                    std::span<const std::uint8_t> ciphertext,
                                                    const Tag& tag, std::span<std::uint8_t> out);

inline RandomSource system_random_source() {
  return [](std::span<std::uint8_t> out) { return system_random(out); };
}

}  // namespace quorvel::studio::crypto
