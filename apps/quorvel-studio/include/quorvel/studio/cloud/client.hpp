#pragma once
// The context of every exchange with the maker's service, built afresh for each command or job
// and never cached: the device id, the service's address and signing key, the studio folder, and
// the HTTPS limits. The exchanges: a JSON request, the same with the device id added, and a GET
// whose answer must carry a payload signed with the service's Ed25519 key.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/json_value.hpp"
#include "quorvel/studio/platform/http.hpp"

namespace quorvel::studio::cloud {

inline constexpr std::string_view offline_text = "offline";
inline constexpr std::string_view bad_answer_text = "bad_answer";
// Answers larger than this are refused.
inline constexpr std::size_t max_answer_bytes = 16 * 1024 * 1024;

// An exchange's answer, or its error text ("offline", "bad_answer", a device-id error, the
// service's own code, or the HTTPS client's description of a set-up failure).
using CloudAnswer = std::expected<base::json::Value, std::string>;

class CloudClient {
 public:
  // The service's address, key and limits of this build; the device id read from the firmware.
  static CloudClient make();

  // 64 lower-case hex digits, or "no_board_serial".
  std::expected<std::string, std::string> device_id;
  // Without a trailing "/"; request paths are appended as they are.
  std::string base_url;
  // The decoded key text (a DER SubjectPublicKeyInfo); empty when it did not decode.
  std::vector<std::uint8_t> public_key;
  std::filesystem::path studio_dir;

  // GET without a body, POST with one (compact JSON, keys in byte order).
  CloudAnswer request(std::string_view path, const std::optional<base::json::Value>& body) const;
  // POST of `body` with its member "device" set to the device id; the device-id error when there
  // is none (nothing is sent).
  CloudAnswer post_as_device(std::string_view path, base::json::Object body) const;
  // GET whose answer's signed payload must be an object of that `kind`; the payload.
  CloudAnswer get_signed(std::string_view path, std::string_view kind) const;
  // The same, giving the payload's decoded text (for readers that refuse a key given twice).
  std::expected<std::string, std::string> get_signed_text(std::string_view path,
                                                          std::string_view kind) const;

  // The HTTPS settings of this client, for callers that fetch files themselves.
  const platform::HttpOptions& http_options() const { return http_; }

 private:
  friend struct CloudClientAccess;
  CloudClient() = default;
  platform::HttpOptions http_;
};

// The payload of a signed envelope "A.B": the Ed25519 signature B over the characters of A is
// checked with the last 32 bytes of `public_key` before A is decoded and parsed; none when
// anything fails.
std::optional<base::json::Value> verify_signed(std::span<const std::uint8_t> public_key,
                                               std::string_view envelope);

// The same, giving the payload's decoded text, which parses as one JSON value.
std::optional<std::string> verify_signed_text(std::span<const std::uint8_t> public_key,
                                              std::string_view envelope);

// Base64 in either alphabet, padding optional (the standard decoder's leniency otherwise).
std::optional<std::vector<std::uint8_t>> base64_decode_any(std::string_view text);

// The payload text of a signed answer (an object with a text member `signed` that verifies)
// when the payload is an object of that `kind`; none otherwise.
std::optional<std::string> signed_payload_text(const CloudClient& client,
                                               const base::json::Value& answer,
                                               std::string_view kind);
// Whether `v` is an object whose member `kind` is the text `kind`, byte for byte.
bool has_kind(const base::json::Value& v, std::string_view kind);

}  // namespace quorvel::studio::cloud
