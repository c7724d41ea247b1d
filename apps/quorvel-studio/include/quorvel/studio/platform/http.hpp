#pragma once
// The HTTPS seam: one exchange per call on a client made for it (nothing pooled or reused), with a
// connect limit and a limit for the whole exchange, redirects never followed, a fixed user agent,
// and the server's certificate and host name always checked. The answer's status, reason and
// headers arrive first, then the body in pieces; either handler can stop the exchange.
// Linux: libcurl (native/http_posix.cpp). Windows: WinHTTP (native/http_win32.cpp).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::studio::platform {

struct HttpOptions {
  std::chrono::milliseconds connect_limit{8000};
  // From the start of connecting until the last byte of the answer.
  std::chrono::milliseconds total_limit{20000};
  std::string user_agent;
  // Certificate authorities to trust instead of the system's (Linux; the Windows client trusts
  // the system's certificate stores). Empty: the system's.
  std::filesystem::path ca_file;
};

struct HttpHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // https only
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;  // sent as it is
};

struct HttpHead {
  int status = 0;
  std::string reason;
  std::vector<HttpHeader> headers;  // in the order received

  // The first header of that name (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpFailure : std::uint8_t {
  Setup,     // the client could not be made or given its settings
  NoAnswer,  // no answer: name lookup, connection, secure handshake, sending, a time limit
  Broken,    // the answer broke off after its head: connection lost, a time limit
  Stopped,   // a handler asked to stop
};

struct HttpError {
  HttpFailure kind = HttpFailure::NoAnswer;
  std::string message;  // the client's own description
};

struct HttpHandler {
  // The answer's head, once (also for an answer without body); false stops the exchange.
  std::function<bool(const HttpHead&)> on_head;
  // One piece of the body; false stops the exchange.
  std::function<bool(std::span<const std::uint8_t>)> on_piece;
};

// One exchange; the answer's head when the whole body was delivered.
std::expected<HttpHead, HttpError> http_exchange(const HttpOptions& options,
                                                 const HttpRequest& request,
                                                 const HttpHandler& handler);

// The whole answer in memory, with a cap on the body.
struct HttpAnswer {
  HttpHead head;
  std::string body;
};
enum class HttpReadFailure : std::uint8_t { Setup, Offline, TooBig };
struct HttpReadError {
  HttpReadFailure kind = HttpReadFailure::Offline;
  std::string message;
};
// Reads the body into memory; an answer whose body would pass `max_body` bytes is stopped
// (TooBig), whatever its status.
std::expected<HttpAnswer, HttpReadError> http_read(const HttpOptions& options,
                                                   const HttpRequest& request,
                                                   std::size_t max_body);

}  // namespace quorvel::studio::platform
