#pragma once
// Minisign signature verification (Ed25519 over the file's BLAKE2b-512 digest).
//
// A public-key file is an "untrusted comment:" line and a key line (base64 of "Ed", the 8-byte
// key id and the 32-byte key). A signature file is four lines: an "untrusted comment:" line, the
// signature line (base64 of the algorithm, the key id and the 64-byte signature), a
// "trusted comment: " line and the global signature line (base64 of 64 bytes signing the
// signature followed by the trusted comment's text). Only the prehashed algorithm "ED" is
// accepted; the legacy "Ed" form, which signs the file's bytes themselves, is refused.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::studio::crypto {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  std::array<std::uint8_t, 2> algorithm{};
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The text a base64 value decodes to, when it decodes and the result is UTF-8; otherwise none.
// Keys and signatures travel as base64 of their files' text.
std::optional<std::string> base64_text(std::string_view base64);

// Reads a public-key file's text (or its key line alone). Errors: "invalid minisign public key".
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);

// Reads a signature file's text. Errors: "invalid minisign signature".
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// Checks `signature` for `data` under `key`, in this order: the algorithm (legacy refused), the
// key id, the global signature over the trusted comment, then the signature of the file's digest.
// Gives the trusted comment on success, so that what the caller reads from it is signed. Errors:
// "legacy minisign signatures are not accepted", "unsupported minisign signature algorithm",
// "The signature was created with a different key than the one provided",
// "The trusted comment's signature verification failed", "The signature verification failed".
std::expected<std::string, std::string> minisign_verify(const MinisignPublicKey& key,
                                                        const MinisignSignature& signature,
                                                        std::span<const std::uint8_t> data);

// The value of the first tab-separated field of a trusted comment that begins with `prefix`
// ("version:" gives what follows it), or none.
std::optional<std::string_view> trusted_comment_field(std::string_view trusted_comment,
                                                      std::string_view prefix);

// Whether one tab-separated field of a trusted comment is exactly `field`.
bool trusted_comment_has(std::string_view trusted_comment, std::string_view field);

}  // namespace quorvel::studio::crypto
