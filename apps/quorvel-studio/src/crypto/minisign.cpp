#include "quorvel/studio/crypto/minisign.hpp"

#include <gcrypt.h>

#include <algorithm>
#include <ranges>
#include <vector>

#include "gcrypt_init.hpp"
#include "quorvel/base/base64.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/studio/crypto/ed25519.hpp"

namespace quorvel::studio::crypto {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::string_view bad_key = "invalid minisign public key";
constexpr std::string_view bad_signature = "invalid minisign signature";

// The text's lines without their line ends ("\n" or "\r\n"); a final line end adds no line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// A base64 line of exactly `size` bytes. Blanks inside a line are not part of the format.
std::optional<std::vector<std::uint8_t>> decode_exact(std::string_view line, std::size_t size) {
  if (line.empty() || line.find_first_of(" \t\f") != std::string_view::npos) return std::nullopt;
  auto bytes = base::base64_decode(line);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

// A trusted comment's tab-separated fields.
auto fields_of(std::string_view comment) {
  return comment | std::views::split('\t') |
         std::views::transform([](auto r) { return std::string_view(r.begin(), r.end()); });
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& to, std::span<const std::uint8_t> from) {
  std::copy_n(from.begin(), N, to.begin());
}

}  // namespace

std::optional<std::string> base64_text(std::string_view base64) {
  auto bytes = base::base64_decode(base64);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  const auto lines = lines_of(text);
  std::size_t at = 0;
  if (lines.size() == 2 && lines[0].starts_with(untrusted_prefix))
    at = 1;
  else if (lines.size() != 1)
    return std::unexpected(std::string(bad_key));
  auto bytes = decode_exact(lines[at], 42);
  if (!bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return std::unexpected(std::string(bad_key));
  MinisignPublicKey key;
  copy_into(key.key_id, std::span(*bytes).subspan(2, 8));
  copy_into(key.key, std::span(*bytes).subspan(10, 32));
  return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) ||
      !lines[2].starts_with(trusted_prefix))
    return std::unexpected(std::string(bad_signature));
  auto sig = decode_exact(lines[1], 74);
  auto global = decode_exact(lines[3], 64);
  if (!sig || !global) return std::unexpected(std::string(bad_signature));
  MinisignSignature out;
  copy_into(out.algorithm, std::span(*sig).subspan(0, 2));
  copy_into(out.key_id, std::span(*sig).subspan(2, 8));
  copy_into(out.signature, std::span(*sig).subspan(10, 64));
  out.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  copy_into(out.global_signature, std::span(*global));
  return out;
}

std::expected<std::string, std::string> minisign_verify(const MinisignPublicKey& key,
                                                        const MinisignSignature& signature,
                                                        std::span<const std::uint8_t> data) {
  if (signature.algorithm[0] == 'E' && signature.algorithm[1] == 'd')
    return std::unexpected(std::string("legacy minisign signatures are not accepted"));
  if (signature.algorithm[0] != 'E' || signature.algorithm[1] != 'D')
    return std::unexpected(std::string("unsupported minisign signature algorithm"));
  if (signature.key_id != key.key_id)
    return std::unexpected(
        std::string("The signature was created with a different key than the one provided"));

  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (!ed25519_verify(key.key, global_message, signature.global_signature))
    return std::unexpected(std::string("The trusted comment's signature verification failed"));

  std::array<std::uint8_t, 64> digest{};
  if (!detail::gcrypt_ready())
    return std::unexpected(std::string("The signature verification failed"));
  gcry_md_hash_buffer(GCRY_MD_BLAKE2B_512, digest.data(), data.data(), data.size());
  if (!ed25519_verify(key.key, digest, signature.signature))
    return std::unexpected(std::string("The signature verification failed"));
  return signature.trusted_comment;
}

std::optional<std::string_view> trusted_comment_field(std::string_view trusted_comment,
                                                      std::string_view prefix) {
  for (std::string_view field : fields_of(trusted_comment))
    if (field.starts_with(prefix)) return field.substr(prefix.size());
  return std::nullopt;
}

bool trusted_comment_has(std::string_view trusted_comment, std::string_view field) {
  return std::ranges::any_of(fields_of(trusted_comment),
                             [&](std::string_view f) { return f == field; });
}

}  // namespace quorvel::studio::crypto
