// The HTTPS seam over WinHTTP: one session, connection and request per exchange. The system checks
// the server's certificate chain and host name; nothing here relaxes those checks.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <memory>

#include "quorvel/base/text.hpp"
#include "quorvel/studio/platform/http.hpp"

namespace quorvel::studio::platform {
namespace {

struct HandleCloser {
  // unique_ptr skips the deleter for null, so a handle that was never opened is not closed.
  void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  // WinHTTP's own messages are in its DLL rather than the system table, so both are searched.
  // Inserts are ignored because no arguments are supplied for them.
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS;
  // With the allocate flag the function stores a pointer to its own buffer, hence the cast of the
  // pointer's address. That buffer must be freed with LocalFree.
  const DWORD n = FormatMessageW(flags, GetModuleHandleW(L"winhttp.dll"), code, 0,
                                 reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) {
    text = base::wide_to_utf8_lossy(std::wstring_view(buffer, n));
    // System messages end with a line break, which would disturb a text they are put into.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
      text.pop_back();
  }
  if (buffer != nullptr) LocalFree(buffer);
  if (text.empty()) text = "WinHTTP error " + std::to_string(code);
  return text;
}

// Must be called straight after the failed call, before another Windows call replaces the thread's
// last error.
std::unexpected<HttpError> failure(HttpFailure kind) {
  return std::unexpected(HttpError{kind, error_text(GetLastError())});
}

// Reads one header text in two calls, the first for the size and the second for the characters. An
// absent header or a failure gives an empty string.
std::wstring query_text(HINTERNET request, DWORD info) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  // The sizing call is expected to fail with exactly this error; another one means there is
  // nothing to read.
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring out(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, out.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return {};
  // The first size is in bytes and includes the closing zero, the second excludes it. For "OK" the
  // buffer gets 3 characters and is cut to 2.
  out.resize(size / sizeof(wchar_t));
  return out;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The carriage return is removed here because header_lines splits at the line feed alone.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until the exchange's deadline, 0 once it has passed.
int remaining_ms(Clock::time_point deadline) {
  // The conversion drops fractions, so with 0.7 ms left the deadline counts as passed.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Where a request goes: the host, its port and the path with the query.
struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;
};

std::expected<Target, HttpError> crack_target(const std::string& address) {
  // WinHttpCrackUrl would accept plain http as well, so the scheme is checked beforehand.
  if (!address.starts_with("https://"))
    return std::unexpected(HttpError{HttpFailure::Setup, "only https addresses are used"});
  const std::wstring url = base::utf8_to_wide_lossy(address);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 asks for a pointer into the url string instead of a copy. These parts have no
  // closing zero, so they are copied by length while url is still alive.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return failure(HttpFailure::Setup);
  Target target;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The extra part begins at the question mark: /a?b=1 arrives as /a and ?b=1 and is joined again
  // for the request.
  target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  return target;
}

// The three handles of one exchange; the request closes first, the session last.
struct Exchange {
  Handle session;
  Handle connection;
  Handle request;
};

// Joins the headers into one block, each ended by CR LF, and adds them in a single call. An empty
// list makes no call at all.
std::expected<void, HttpError> add_headers(HINTERNET req, const std::vector<HttpHeader>& list) {
  std::wstring headers;
  for (const HttpHeader& h : list)
    headers += base::utf8_to_wide_lossy(h.name + ": " + h.value) + L"\r\n";
  if (!headers.empty() &&
      !WinHttpAddRequestHeaders(req, headers.c_str(), static_cast<DWORD>(-1),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
    return failure(HttpFailure::Setup);
  return {};
}

// Session, connection and request, with the time limits, no redirects and the headers.
std::expected<void, HttpError> open_exchange(const HttpOptions& options, const HttpRequest& request,
                                             const Target& target, Exchange& x) {
  const std::wstring agent = base::utf8_to_wide_lossy(options.user_agent);
  x.session.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!x.session) return failure(HttpFailure::Setup);
  const int connect_ms = static_cast<int>(options.connect_limit.count());
  const int total_ms = static_cast<int>(options.total_limit.count());
  // The four limits are for resolving, connecting, sending and receiving. Each applies to its own
  // step, so together they could exceed the total; the deadline in the later steps tightens the
  // receiving ones.
  if (!WinHttpSetTimeouts(x.session.get(), connect_ms, connect_ms, total_ms, total_ms))
    return failure(HttpFailure::Setup);
  x.connection.reset(WinHttpConnect(x.session.get(), target.host.c_str(), target.port, 0));
  if (!x.connection) return failure(HttpFailure::Setup);
  const std::wstring method = base::utf8_to_wide_lossy(request.method);
  // The secure flag is what makes this request use TLS; the port alone would not.
  x.request.reset(WinHttpOpenRequest(x.connection.get(), method.c_str(), target.path.c_str(),
                                     nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                     WINHTTP_FLAG_SECURE));
  if (!x.request) return failure(HttpFailure::Setup);
  // A redirect reaches the caller as an ordinary answer, as it does with libcurl.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetOption(x.request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never))
    return failure(HttpFailure::Setup);
  return add_headers(x.request.get(), request.headers);
}

// Sends the request with its body and waits, within the time left, for the answer's head.
std::expected<void, HttpError> send_request(HINTERNET req, const HttpRequest& request,
                                            Clock::time_point deadline) {
  const DWORD body_size = request.body ? static_cast<DWORD>(request.body->size()) : 0;
  // WinHTTP takes a non-const pointer but only reads from it, so casting away const does not
  // change the request.
  void* body = request.body ? const_cast<char*>(request.body->data()) : WINHTTP_NO_REQUEST_DATA;
  // The size is given twice, as the bytes sent now and as the total length, because the whole body
  // goes out in this call.
  if (!WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, body_size, body_size, 0))
    return failure(HttpFailure::NoAnswer);
  int left = remaining_ms(deadline);
  // Sending may have used up the time, so the wait for the answer gets only what is left.
  if (left == 0) return std::unexpected(HttpError{HttpFailure::NoAnswer, "the time limit passed"});
  WinHttpSetOption(req, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &left, sizeof left);
  if (!WinHttpReceiveResponse(req, nullptr)) return failure(HttpFailure::NoAnswer);
  return {};
}

// The "Name: value" lines of the raw head, after its status line.
std::vector<HttpHeader> header_lines(const std::string& raw) {
  std::vector<HttpHeader> headers;
  // pos stays on the line feed before the line to be read. In "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" it
  // starts at 16, and the next line feed at 22 gives the five characters "A: b\r". The closing
  // blank line has no colon and adds nothing.
  std::size_t pos = raw.find('\n');  // the status line comes first
  while (pos != std::string::npos && pos + 1 < raw.size()) {
    const std::size_t next = raw.find('\n', pos + 1);
    const std::string_view line =
        std::string_view(raw).substr(pos + 1, next == std::string::npos ? next : next - pos - 1);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
      headers.push_back({trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1))});
    pos = next;
  }
  return headers;
}

std::expected<HttpHead, HttpError> read_head(HINTERNET req) {
  HttpHead head;
  DWORD status = 0, size = sizeof status;
  // The number flag returns the status as a DWORD, so no text has to be parsed.
  if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return failure(HttpFailure::NoAnswer);
  head.status = static_cast<int>(status);
  // A missing reason text is no failure; it stays empty.
  head.reason = base::wide_to_utf8_lossy(query_text(req, WINHTTP_QUERY_STATUS_TEXT));
  head.headers =
      header_lines(base::wide_to_utf8_lossy(query_text(req, WINHTTP_QUERY_RAW_HEADERS_CRLF)));
  return head;
}

// Hands the body to the handler piece by piece, each read within the time left.
std::expected<void, HttpError> read_body(HINTERNET req, const HttpHandler& handler,
                                         Clock::time_point deadline) {
  // Each read overwrites this buffer, so a handler that wants to keep a piece must copy it before
  // returning.
  std::vector<std::uint8_t> buffer(64 * 1024);
  while (true) {
    // Worked out again before each read. A fixed limit per read would start anew each time and let
    // a slow server stretch the exchange past its total.
    int left = remaining_ms(deadline);
    // Reported as Broken rather than NoAnswer because the head has already arrived.
    if (left == 0) return std::unexpected(HttpError{HttpFailure::Broken, "the time limit passed"});
    WinHttpSetOption(req, WINHTTP_OPTION_RECEIVE_TIMEOUT, &left, sizeof left);
    DWORD got = 0;
    if (!WinHttpReadData(req, buffer.data(), static_cast<DWORD>(buffer.size()), &got))
      return failure(HttpFailure::Broken);
    // A successful read of zero bytes marks the end of the body.
    if (got == 0) break;
    if (handler.on_piece && !handler.on_piece(std::span(buffer.data(), got)))
      return std::unexpected(HttpError{HttpFailure::Stopped, {}});
  }
  return {};
}

}  // namespace

std::expected<HttpHead, HttpError> http_exchange(const HttpOptions& options,
                                                 const HttpRequest& request,
                                                 const HttpHandler& handler) {
  // Set before the handles are opened, so the time spent on that counts towards the total limit.
  const auto deadline = Clock::now() + options.total_limit;
  auto target = crack_target(request.url);
  if (!target) return std::unexpected(std::move(target.error()));
  Exchange x;
  if (auto opened = open_exchange(options, request, *target, x); !opened)
    return std::unexpected(std::move(opened.error()));
  if (auto sent = send_request(x.request.get(), request, deadline); !sent)
    return std::unexpected(std::move(sent.error()));
  auto head = read_head(x.request.get());
  if (!head) return head;
  // The handler judges the head before the body is read. If it refuses, leaving the function
  // closes the handles and the rest of the answer is dropped.
  if (handler.on_head && !handler.on_head(*head))
    return std::unexpected(HttpError{HttpFailure::Stopped, {}});
  if (auto body = read_body(x.request.get(), handler, deadline); !body)
    return std::unexpected(std::move(body.error()));
  return head;
}

}  // namespace quorvel::studio::platform
