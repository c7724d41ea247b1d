/*
 * Looks up headers by name and gathers a streamed answer into one string of limited size, reducing
 * the failures of http_exchange to those a caller without streaming needs.
 */
#include "quorvel/studio/platform/http.hpp"

#include "quorvel/base/text.hpp"

namespace quorvel::studio::platform {

std::optional<std::string_view> HttpHead::header(std::string_view name) const {
  // The first match wins when a header is repeated. The returned view is into this head and must
  // not outlive it.
  for (const HttpHeader& h : headers) {
    if (base::equal_ascii_nocase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::expected<HttpAnswer, HttpReadError> http_read(const HttpOptions& options,
                                                   const HttpRequest& request,
                                                   std::size_t max_body) {
  std::string body;
  bool too_big = false;
  HttpHandler handler;
  handler.on_head = [](const HttpHead&) { return true; };
  handler.on_piece = [&](std::span<const std::uint8_t> piece) {
    // The body never exceeds max_body, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, a piece of 2 fits and one of 3 ends the exchange.
    if (piece.size() > max_body - body.size()) {
      too_big = true;
      return false;
    }
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  };
  auto head = http_exchange(options, request, handler);
  // Must come before the check of head: the refused piece also makes the exchange fail, and would
  // be reported as Offline.
  if (too_big) return std::unexpected(HttpReadError{HttpReadFailure::TooBig, {}});
  if (!head) {
    if (head.error().kind == HttpFailure::Setup)
      return std::unexpected(HttpReadError{HttpReadFailure::Setup, head.error().message});
    return std::unexpected(HttpReadError{HttpReadFailure::Offline, head.error().message});
  }
  return HttpAnswer{std::move(*head), std::move(body)};
}

}  // namespace quorvel::studio::platform
