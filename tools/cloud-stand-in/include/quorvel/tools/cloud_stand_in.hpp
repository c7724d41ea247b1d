#pragma once
// A local stand-in for the maker's cloud service, for tests and the simulated run: an HTTPS
// server on 127.0.0.1 (a port the system picks) with a certificate of a test authority made per
// run, answers signed with a test Ed25519 key (signed here with OpenSSL, independently of the
// program's verifier), every route of the service with a fault switch, and every request
// recorded as received.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::tools {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names as the client sent them
  std::string body;

  std::optional<std::string> header(std::string_view name) const;  // ASCII case ignored
};

// What a route does instead of its service answer.
enum class Fault : std::uint8_t {
  none,
  error_code,       // status 404 (or `status`), body {"error": <error_code>}
  error_number,     // status 404, body {"error": 42}
  html,             // status 200, an HTML page
  empty,            // status 200, empty body
  json_null,        // status 200, body null
  redirect,         // status 302 to another address, body {"error": <error_code>}
  slow,             // the service answer after `delay`
  broken,           // announces the whole answer, sends half of it and closes
  at_cap,           // the service answer padded with spaces to exactly `cap` bytes
  over_cap,         // the same, one byte more
  unsigned_answer,  // {"payload": ...} without `signed`
  signed_number,    // {"signed": 42}
  bad_signature,    // the envelope with one character of its signature changed
  wrong_kind,       // a correctly signed payload of kind `kind`
  array_payload,    // a correctly signed JSON array
  stale_nonce,      // support list: the nonce of the request before
  upper_nonce,      // support list: the request's nonce in upper case
  no_nonce,         // support list: no nonce
};

struct RouteFault {
  Fault fault = Fault::none;
  int status = 404;
  std::string error_code = "not_found";
  std::string kind;                    // for wrong_kind
  std::chrono::milliseconds delay{0};  // for slow
  std::size_t cap = 16 * 1024 * 1024;  // for at_cap / over_cap
  int cap_status = 200;                // the status of at_cap / over_cap
};

enum class Alphabet : std::uint8_t { standard, url_safe };

// How a release file is sent: in pieces of `piece` bytes, with its length announced unless
// `chunked`.
struct UpdateFileOptions {
  std::size_t piece = 16 * 1024;
  bool chunked = false;
};

class CloudStandIn {
 public:
  CloudStandIn();
  ~CloudStandIn();
  CloudStandIn(const CloudStandIn&) = delete;
  CloudStandIn& operator=(const CloudStandIn&) = delete;

  // "https://127.0.0.1:<port>".
  std::string base_url() const;
  // A second server with a certificate of an authority nobody trusts.
  std::string untrusted_base_url() const;
  // A listener that accepts connections and never answers.
  std::string silent_base_url() const;
  // The test authority's certificate (PEM), in the stand-in's private folder.
  std::filesystem::path ca_file() const;
  std::string ca_pem() const;
  // The signing key's public half: base64 of its DER SubjectPublicKeyInfo (60 characters).
  std::string public_key_text() const;

  // The Ed25519 signature of `message` (64 bytes).
  std::vector<std::uint8_t> sign(std::string_view message) const;
  // base64 of `bytes` in that alphabet, with or without "=" padding.
  static std::string encode(std::string_view bytes, Alphabet alphabet, bool padding);
  // The envelope "A.B" of a payload text: A its base64, B the signature over A's characters.
  std::string envelope(std::string_view payload, Alphabet alphabet = Alphabet::standard,
                       bool padding = true) const;

  // The service's content (JSON texts, set by tests).
  void set_catalog(std::string filters_json);
  void set_news(std::string items_json);
  void set_messages(std::string items_json);
  void set_pair_answer(std::string json);
  void set_publish_answer(std::string json);
  void set_support_send_answer(std::string json);
  // The update feed: "GET /update/latest.json" answers this text (404 until it is set), and
  // "GET /update/files/<name>" the file set under that name (404 for another). The same can be set
  // over "POST /stand-in/update/feed" and "POST /stand-in/update/files/<name>" (the program's
  // users).
  void set_update_feed(std::string json);
  void set_update_file(std::string name, std::string bytes, UpdateFileOptions options = {});
  // A route that answers the signed envelope of `payload_json` ("GET /v1/plugins",
  // "GET /v1/filters/f1"), or the bytes of a file ("GET /v1/plugins/p1").
  void set_signed_payload(std::string route, std::string payload_json);
  void set_file(std::string route, std::string bytes);
  // Any route ("GET /v1/news", "POST /v1/support/list", ...): a fault instead of its answer.
  void set_fault(std::string route, RouteFault fault);
  void clear_faults();

  // Every request received so far, in order.
  std::vector<RecordedRequest> requests() const;
  void clear_requests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::tools
