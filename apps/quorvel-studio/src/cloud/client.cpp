/*
 * Talks to the cloud service and checks what it signs. A request turns transport failures,
 * unreadable JSON and error statuses into one text for the user. Signed answers take a further
 * path: the envelope is pulled from the member "signed", its Ed25519 signature is checked, and the
 * payload must name the expected kind before a caller sees it. The free functions do the checking,
 * so they can be used on an envelope from elsewhere.
 */
#include "quorvel/studio/cloud/client.hpp"

#include "quorvel/base/base64.hpp"
#include "quorvel/base/json_writer.hpp"
#include "quorvel/studio/cloud/device_id.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/crypto/ed25519.hpp"

namespace quorvel::studio::cloud {

namespace json = base::json;

namespace {

// The service of this build. The address is the maker's; the key is the base64 text of the
// DER SubjectPublicKeyInfo of the service's Ed25519 signing key.
constexpr std::string_view service_base_url = "https://cloud.vesko-duo.example";
constexpr std::string_view service_public_key =
    "MCowBQYDK2VwAyEAOyzPro4QjiFg73d/wGzx3O7Ws3unexwLrxLRJq7/7Wk=";
constexpr std::string_view user_agent = "VESKO-DUO/1.0.4";
constexpr std::chrono::seconds connect_limit{8};
constexpr std::chrono::seconds total_limit{20};

}  // namespace

CloudClient CloudClient::make() {
  CloudClient c;
  c.base_url = std::string(service_base_url);
  // A key that does not decode becomes an empty vector, which verify_signed_text refuses for being
  // under 32 bytes; signed answers then fail instead of passing unchecked.
  c.public_key = base::base64_decode(service_public_key).value_or(std::vector<std::uint8_t>{});
  c.studio_dir = app_data_dir() / "studio";
  // Holds either the id or the reason there is none. A failure does not stop the client being
  // made; calls that need the device report it later.
  c.device_id = cloud::device_id();
  c.http_.connect_limit = connect_limit;
  c.http_.total_limit = total_limit;
  c.http_.user_agent = std::string(user_agent);
  return c;
}

// Sends a POST with JSON when there is a body, and otherwise leaves the request's default method.
// Success needs both a 2xx status and a body that parses as JSON.
CloudAnswer CloudClient::request(std::string_view path,
                                 const std::optional<json::Value>& body) const {
  platform::HttpRequest req;
  req.url = base_url + std::string(path);
  if (body) {
    req.method = "POST";
    req.body = json::write(*body);
    req.headers.push_back({"Content-Type", "application/json"});
  }
  auto got = platform::http_read(http_, req, max_answer_bytes);
  if (!got) {
    switch (got.error().kind) {
      case platform::HttpReadFailure::Setup:
        return std::unexpected(got.error().message);
      case platform::HttpReadFailure::TooBig:
        return std::unexpected(std::string(bad_answer_text));
      case platform::HttpReadFailure::Offline:
        return std::unexpected(std::string(offline_text));
    }
  }
  auto value = json::parse(got->body);
  // A reply that is not JSON, such as a login page put in between by a network, is reported as
  // being offline, whatever its status.
  if (!value) return std::unexpected(std::string(offline_text));
  if (got->head.status >= 200 && got->head.status <= 299) return std::move(*value);
  // The service's own "error" text is passed on when it is a string; any other error reply falls
  // back to the offline text.
  const json::Value* error = value->find("error");
  if (error && error->is_string()) return std::unexpected(error->as_string());
  return std::unexpected(std::string(offline_text));
}

CloudAnswer CloudClient::post_as_device(std::string_view path, json::Object body) const {
  if (!device_id) return std::unexpected(device_id.error());
  // Set after the caller's members, so a "device" already in the body is overwritten.
  body["device"] = json::Value(*device_id);
  return request(path, json::Value(std::move(body)));
}

// Returns the payload as the exact text that was signed, for callers that read it into their own
// types. A bad signature and a wrong kind give the same text.
std::expected<std::string, std::string> CloudClient::get_signed_text(std::string_view path,
                                                                     std::string_view kind) const {
  auto answer = request(path, std::nullopt);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto payload = signed_payload_text(*this, *answer, kind);
  if (!payload) return std::unexpected(std::string(bad_answer_text));
  return std::move(*payload);
}

CloudAnswer CloudClient::get_signed(std::string_view path, std::string_view kind) const {
  auto text = get_signed_text(path, kind);
  if (!text) return std::unexpected(std::move(text.error()));
  // The text already parsed once during verification, so the null fallback is not expected to be
  // used.
  return json::parse(*text).value_or(json::Value{});
}

// Accepts both base64 alphabets, with or without padding, by rewriting to the standard one: "-_8"
// becomes "+/8=" before decoding.
std::optional<std::vector<std::uint8_t>> base64_decode_any(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (standard.size() % 4 != 0) standard.push_back('=');
  return base::base64_decode(standard);
}

// The envelope is "payload.signature", both in base64, split at the first dot. The payload is
// decoded only after the signature holds, and must also parse as JSON.
std::optional<std::string> verify_signed_text(std::span<const std::uint8_t> public_key,
                                              std::string_view envelope) {
  const auto dot = envelope.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view a = envelope.substr(0, dot);
  const std::string_view b = envelope.substr(dot + 1);
  if (public_key.size() < 32) return std::nullopt;
  auto signature = base64_decode_any(b);
  if (!signature) return std::nullopt;
  // The signature covers the encoded payload as it was sent, not the decoded bytes, so the text
  // must not be normalized before this check.
  const auto message = std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size());
  // An Ed25519 SubjectPublicKeyInfo ends with the raw key, so the last 32 bytes serve for the DER
  // form and for a bare 32-byte key alike.
  if (!crypto::ed25519_verify(public_key.last(32), message, *signature)) return std::nullopt;
  auto payload = base64_decode_any(a);
  if (!payload) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(payload->data()), payload->size());
  if (!json::parse(text)) return std::nullopt;
  return text;
}

std::optional<json::Value> verify_signed(std::span<const std::uint8_t> public_key,
                                         std::string_view envelope) {
  auto text = verify_signed_text(public_key, envelope);
  if (!text) return std::nullopt;
  return json::parse(*text).value_or(json::Value{});
}

std::optional<std::string> signed_payload_text(const CloudClient& client, const json::Value& answer,
                                               std::string_view kind) {
  const json::Value* text = answer.find("signed");
  if (!text || !text->is_string()) return std::nullopt;
  auto payload = verify_signed_text(client.public_key, text->as_string());
  if (!payload) return std::nullopt;
  auto value = json::parse(*payload);
  // The kind ties a signature to its purpose: a validly signed "news" payload is refused where a
  // "catalog" is expected.
  if (!value || !has_kind(*value, kind)) return std::nullopt;
  return payload;
}

bool has_kind(const json::Value& v, std::string_view kind) {
  const json::Value* k = v.find("kind");
  return k && k->is_string() && k->as_string() == kind;
}

}  // namespace quorvel::studio::cloud
