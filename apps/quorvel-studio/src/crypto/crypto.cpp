#include "quorvel/studio/crypto/crypto.hpp"

#include "gcrypt_init.hpp"

#include <gcrypt.h>

#include <cstring>
#include <mutex>
#include <new>

namespace quorvel::studio::crypto {
namespace {

using detail::gcrypt_ready;

// An open cipher handle, closed at the end of its scope (which also wipes the key schedule).
class Cipher {
 public:
  Cipher() {
    if (gcry_cipher_open(&handle_, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0) != 0)
      handle_ = nullptr;
  }
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  ~Cipher() {
    if (handle_ != nullptr) gcry_cipher_close(handle_);
  }
  gcry_cipher_hd_t get() const { return handle_; }

 private:
  gcry_cipher_hd_t handle_ = nullptr;
};

// Key, nonce and additional data into a fresh handle.
bool prepare(const Cipher& c, const Key& key, const Nonce& nonce,
             std::span<const std::uint8_t> aad) {
  if (c.get() == nullptr) return false;
  if (gcry_cipher_setkey(c.get(), key.data(), key.size()) != 0) return false;
  if (gcry_cipher_setiv(c.get(), nonce.data(), nonce.size()) != 0) return false;
  return gcry_cipher_authenticate(c.get(), aad.data(), aad.size()) == 0;
}

}  // namespace

void wipe(void* data, std::size_t size) noexcept {
  if (data == nullptr || size == 0) return;
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
  // Keeps the stores above from being treated as dead.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

SecretBytes::SecretBytes(std::size_t size)
    : data_(size ? new std::uint8_t[size]() : nullptr), size_(size) {}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

SecretBytes::SecretBytes(std::string_view bytes) : SecretBytes(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  release();
}

void SecretBytes::release() noexcept {
  wipe(data_, size_);
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
}

bool equal_constant_time(std::span<const std::uint8_t> a,
                         std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  unsigned diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned>(a[i] ^ b[i]);
  return diff == 0;
}

std::expected<void, CryptoError> pbkdf2_hmac_sha256(std::span<const std::uint8_t> password,
                                                    std::span<const std::uint8_t> salt,
                                                    std::uint32_t iterations,
                                                    std::span<std::uint8_t> out) {
  if (!gcrypt_ready()) return std::unexpected(CryptoError::Unavailable);
  if (iterations == 0 || out.empty()) return std::unexpected(CryptoError::BadInput);
  // libgcrypt reads the password through a pointer that must not be null, even when empty.
  static const std::uint8_t nothing = 0;
  const void* pw = password.empty() ? &nothing : password.data();
  const void* s = salt.empty() ? &nothing : salt.data();
  if (gcry_kdf_derive(pw, password.size(), GCRY_KDF_PBKDF2, GCRY_MD_SHA256, s, salt.size(),
                      iterations, out.size(), out.data()) != 0) {
    wipe(out.data(), out.size());
    return std::unexpected(CryptoError::BadInput);
  }
  return {};
}

std::expected<Tag, CryptoError> aes256_gcm_encrypt(const Key& key, const Nonce& nonce,
                                                   std::span<const std::uint8_t> aad,
                                                   std::span<const std::uint8_t> plaintext,
                                                   std::span<std::uint8_t> out) {
  if (!gcrypt_ready()) return std::unexpected(CryptoError::Unavailable);
  if (out.size() != plaintext.size()) return std::unexpected(CryptoError::BadInput);
  Cipher c;
  if (!prepare(c, key, nonce, aad)) return std::unexpected(CryptoError::BadInput);
  gcry_cipher_final(c.get());
  if (gcry_cipher_encrypt(c.get(), out.data(), out.size(), plaintext.data(), plaintext.size()) != 0)
    return std::unexpected(CryptoError::BadInput);
  Tag tag{};
  if (gcry_cipher_gettag(c.get(), tag.data(), tag.size()) != 0)
    return std::unexpected(CryptoError::BadInput);
  return tag;
}

std::expected<void, CryptoError> aes256_gcm_decrypt(const Key& key, const Nonce& nonce,
                                                    std::span<const std::uint8_t> aad,
                                                    std::span<const std::uint8_t> ciphertext,
                                                    const Tag& tag, std::span<std::uint8_t> out) {
  if (!gcrypt_ready()) return std::unexpected(CryptoError::Unavailable);
  if (out.size() != ciphertext.size()) return std::unexpected(CryptoError::BadInput);
  auto fail = [&](CryptoError e) {
    wipe(out.data(), out.size());
    return std::unexpected(e);
  };
  Cipher c;
  if (!prepare(c, key, nonce, aad)) return fail(CryptoError::BadInput);
  gcry_cipher_final(c.get());
  if (gcry_cipher_decrypt(c.get(), out.data(), out.size(), ciphertext.data(), ciphertext.size()) !=
      0)
    return fail(CryptoError::BadInput);
  // The tag over what was decrypted, compared with the stored one in constant time.
  Tag computed{};
  if (gcry_cipher_gettag(c.get(), computed.data(), computed.size()) != 0)
    return fail(CryptoError::BadInput);
  const bool same = equal_constant_time(computed, tag);
  wipe(computed.data(), computed.size());
  if (!same) return fail(CryptoError::TagMismatch);
  return {};
}

}  // namespace quorvel::studio::crypto
