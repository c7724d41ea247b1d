// The HTTPS seam over libcurl: one easy handle per exchange.
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "quorvel/studio/platform/http.hpp"

namespace quorvel::studio::platform {
namespace {

// What the libcurl callbacks share with http_exchange through their user pointer. head_done keeps
// on_head from being called twice; stopped tells a refusal by the handler from a transport
// failure, since libcurl reports both as errors.
struct Exchange {
  const HttpHandler* handler = nullptr;
  HttpHead head;
  bool head_done = false;
  bool stopped = false;
};

bool curl_ready() {
  // Global setup runs once, even when several threads arrive together, and a failure is remembered
  // for later calls.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

std::string trim_line(std::string_view s) {
  while (!s.empty() &&
         (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return std::string(s);
}

// Gives the head to the handler once. It is reached from the blank line after the headers, from
// the first body data and after the transfer, and whichever comes first does the work.
bool finish_head(Exchange& x) {
  if (x.head_done) return true;
  x.head_done = true;
  if (x.handler->on_head && !x.handler->on_head(x.head)) {
    x.stopped = true;
    return false;
  }
  return true;
}

// libcurl passes one header line per call, without a closing zero. Returning a count other than
// the one received aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx answer the head starts again).
    x.head = HttpHead{};
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      int status = 0;
      std::size_t i = 0;
      // "HTTP/1.1 404 Not Found" gives status 404 and reason "Not Found". A status line without a
      // reason leaves it empty.
      while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9')
        status = status * 10 + (rest[i++] - '0');
      x.head.status = status;
      x.head.reason = trim_line(rest.substr(i));
    }
    return n;
  }
  if (trim_line(line).empty()) {
    // The blank line after an interim 1xx answer does not finish the head, as the real one is
    // still to come.
    if (x.head.status >= 200 && !finish_head(x)) return 0;
    return n;
  }
  // Splits at the first colon, so a value may contain colons itself. Lines without one are
  // ignored.
  const auto colon = line.find(':');
  if (colon != std::string_view::npos)
    x.head.headers.push_back({trim_line(line.substr(0, colon)), trim_line(line.substr(colon + 1))});
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // Ensures that the handler has accepted the head before it sees any of the body.
  if (!finish_head(x)) return 0;
  if (n == 0) return 0;
  if (x.handler->on_piece &&
      !x.handler->on_piece(std::span(reinterpret_cast<const std::uint8_t*>(data), n))) {
    x.stopped = true;
    return 0;
  }
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::expected<HttpHead, HttpError> http_exchange(const HttpOptions& options,
                                                 const HttpRequest& request,
                                                 const HttpHandler& handler) {
  auto setup_failed = [](std::string message) {
    return std::unexpected(HttpError{HttpFailure::Setup, std::move(message)});
  };
  if (!request.url.starts_with("https://")) return setup_failed("only https addresses are used");
  if (!curl_ready()) return setup_failed("the HTTPS client could not be initialised");
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return setup_failed("the HTTPS client could not be created");
  CURL* c = curl.get();
  Exchange x;
  x.handler = &handler;
  char error_text[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&](const std::string& line) {
    // On success the call returns the head of the list, which still contains the old nodes. The
    // old pointer is therefore released before reset, which would otherwise free nodes still in
    // use. On failure the list stays owned as it was.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  bool ok = true;
  for (const HttpHeader& h : request.headers) ok = ok && add_header(h.name + ": " + h.value);
  // libcurl would otherwise add "Expect: 100-continue" to larger bodies.
  ok = ok && add_header("Expect:");
  if (!ok) return setup_failed("out of memory");

  CURLcode set = CURLE_OK;
  // After the first failure the remaining options are skipped and its code is kept, so one check
  // after them is enough.
  auto opt = [&](CURLoption o, auto v) {
    if (set == CURLE_OK) set = curl_easy_setopt(c, o, v);
  };
  // libcurl writes its detailed message here during the transfer, so the buffer must live until
  // the transfer has ended.
  opt(CURLOPT_ERRORBUFFER, error_text);
  opt(CURLOPT_URL, request.url.c_str());
  opt(CURLOPT_PROTOCOLS_STR, "https");
  // A redirect is handed back as an ordinary answer with its 3xx status.
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time limits, which matters in a process with several
  // threads.
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_limit.count()));
  opt(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_limit.count()));
  opt(CURLOPT_USERAGENT, options.user_agent.c_str());
  if (!options.ca_file.empty()) opt(CURLOPT_CAINFO, options.ca_file.c_str());
  opt(CURLOPT_HTTPHEADER, headers.get());
  opt(CURLOPT_HEADERFUNCTION, &on_header);
  opt(CURLOPT_HEADERDATA, &x);
  opt(CURLOPT_WRITEFUNCTION, &on_body);
  opt(CURLOPT_WRITEDATA, &x);
  if (request.body) {
    opt(CURLOPT_POST, 1L);
    // libcurl does not copy the body, so the request must stay unchanged until the transfer ends.
    // The explicit size lets the body contain zero bytes.
    opt(CURLOPT_POSTFIELDS, request.body->data());
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    // Replaces only the method's name; the body is still sent as set up for a POST.
    if (request.method != "POST") opt(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    opt(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (set != CURLE_OK) return setup_failed(curl_easy_strerror(set));

  const CURLcode done = curl_easy_perform(c);
  // Checked first because a refusal by the handler also makes libcurl return an error, which would
  // pass for a broken transfer.
  if (x.stopped) return std::unexpected(HttpError{HttpFailure::Stopped, {}});
  if (done != CURLE_OK) {
    std::string message = error_text[0] != 0 ? std::string(error_text) : curl_easy_strerror(done);
    // An error after the head was finished means the answer was cut off; before that there was no
    // usable answer.
    return std::unexpected(
        HttpError{x.head_done ? HttpFailure::Broken : HttpFailure::NoAnswer, std::move(message)});
  }
  // Covers a transfer that ended without a callback finishing the head; otherwise this returns
  // true at once.
  if (!finish_head(x)) return std::unexpected(HttpError{HttpFailure::Stopped, {}});
  return std::move(x.head);
}

}  // namespace quorvel::studio::platform
