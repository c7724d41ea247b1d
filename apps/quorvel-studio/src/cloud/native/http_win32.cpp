// The HTTPS seam over WinHTTP: one session, connection and request per exchange. The system checks
// the server's certificate chain and host name; nothing here relaxes those checks.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <memory>

#include "quorvel/base/text.hpp"
#include "quorvel/studio/cloud/http.hpp"

namespace quorvel::studio::cloud {
namespace {

// unique_ptr skips the deleter for a null handle, so a failed open closes nothing. In
// http_exchange the handles are destroyed in reverse order of creation: request, connection,
// session.
struct HandleCloser {
  void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Turns a Windows error code into UTF-8 text without the line end that system messages carry. If
// no message is found, it falls back to the number, so the result is not empty.
std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS;
  // WinHTTP's own codes live in the message table of winhttp.dll, not in the system's, hence the
  // module handle. With ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
  // which explains the cast and the LocalFree below.
  const DWORD n = FormatMessageW(flags, GetModuleHandleW(L"winhttp.dll"), code, 0,
                                 reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) {
    text = base::wide_to_utf8_lossy(std::wstring_view(buffer, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
      text.pop_back();
  }
  if (buffer != nullptr) LocalFree(buffer);
  if (text.empty()) text = "WinHTTP error " + std::to_string(code);
  return text;
}

// Reads the thread's last error, so call it straight after the failing WinHTTP call, before
// anything else can overwrite the code. In a return statement this runs before the local handles
// are closed.
std::unexpected<HttpError> failure(HttpFailure kind) {
  return std::unexpected(HttpError{kind, error_text(GetLastError())});
}

// Asks twice: first for the size in bytes, then for the text. A header that is missing or can't be
// read gives an empty string.
std::wstring query_text(HINTERNET request, DWORD info) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring out(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, out.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return {};
  // The first size counts the closing null, the second does not. For "OK" the first call asks for
  // 6 bytes, so 3 characters are allocated; the second reports 4 bytes, which cuts the string to
  // 2.
  out.resize(size / sizeof(wchar_t));
  return out;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Blocks until the exchange ends. The status is not judged here: a 404 is returned as a normal
// head unless on_head refuses it. Failures before the head is read are Setup or NoAnswer, later
// ones Broken, and a handler that returns false gives Stopped.
std::expected<HttpHead, HttpError> http_exchange(const HttpOptions& options,
                                                 const HttpRequest& request,
                                                 const HttpHandler& handler) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + options.total_limit;
  // Rounds down to whole milliseconds, so 0.4 ms left counts as 0. Callers must treat 0 as expired
  // and not pass it on, because WinHTTP reads a timeout of 0 as no limit.
  auto remaining_ms = [&]() -> int {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
  };
  auto setup_failed = [](std::string message) {
    return std::unexpected(HttpError{HttpFailure::Setup, std::move(message)});
  };
  if (!request.url.starts_with("https://")) return setup_failed("only https addresses are used");
  const std::wstring url = base::utf8_to_wide_lossy(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks WinHttpCrackUrl to point into url instead of copying.
  // The parts are not null-terminated, so they are copied below by length.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return failure(HttpFailure::Setup);
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The extra info holds the query, "?" included: "/v1/a" and "?b=1" become the target
  // "/v1/a?b=1".
  target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);

  const std::wstring agent = base::utf8_to_wide_lossy(options.user_agent);
  Handle session(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return failure(HttpFailure::Setup);
  const int connect_ms = static_cast<int>(options.connect_limit.count());
  const int total_ms = static_cast<int>(options.total_limit.count());
  // The order is resolve, connect, send, receive. These limits apply to single steps and could add
  // up to more than total_limit, so the deadline is checked again further down.
  if (!WinHttpSetTimeouts(session.get(), connect_ms, connect_ms, total_ms, total_ms))
    return failure(HttpFailure::Setup);
  Handle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return failure(HttpFailure::Setup);
  const std::wstring method = base::utf8_to_wide_lossy(request.method);
  Handle req(WinHttpOpenRequest(connection.get(), method.c_str(), target.c_str(), nullptr,
                                WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                WINHTTP_FLAG_SECURE));
  if (!req) return failure(HttpFailure::Setup);
  // A redirect is not followed; its 3xx status reaches the caller like any other.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetOption(req.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never))
    return failure(HttpFailure::Setup);
  std::wstring headers;
  for (const HttpHeader& h : request.headers)
    headers += base::utf8_to_wide_lossy(h.name + ": " + h.value) + L"\r\n";
  if (!headers.empty() &&
      !WinHttpAddRequestHeaders(req.get(), headers.c_str(), static_cast<DWORD>(-1),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
    return failure(HttpFailure::Setup);

  const DWORD body_size = request.body ? static_cast<DWORD>(request.body->size()) : 0;
  // The API takes a non-const pointer but only reads from it. Passing the whole body with its size
  // as the total length means no separate write call is needed.
  void* body = request.body ? const_cast<char*>(request.body->data()) : WINHTTP_NO_REQUEST_DATA;
  if (!WinHttpSendRequest(req.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, body_size, body_size,
                          0))
    return failure(HttpFailure::NoAnswer);
  // Connecting and sending have used part of the time, so waiting for the answer gets only the
  // rest.
  int left = remaining_ms();
  if (left == 0) return std::unexpected(HttpError{HttpFailure::NoAnswer, "the time limit passed"});
  WinHttpSetOption(req.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &left, sizeof left);
  if (!WinHttpReceiveResponse(req.get(), nullptr)) return failure(HttpFailure::NoAnswer);

  HttpHead head;
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return failure(HttpFailure::NoAnswer);
  head.status = static_cast<int>(status);
  head.reason = base::wide_to_utf8_lossy(query_text(req.get(), WINHTTP_QUERY_STATUS_TEXT));
  const std::string raw =
      base::wide_to_utf8_lossy(query_text(req.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF));
  std::size_t pos = raw.find('\n');  // the status line comes first
  // Each pass takes the text between two line ends. In "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" the first
  // pass sees "A: b\r" and stores "A" and "b"; the second sees "\r", which has no colon and is
  // dropped.
  while (pos != std::string::npos && pos + 1 < raw.size()) {
    const std::size_t next = raw.find('\n', pos + 1);
    const std::string_view line =
        std::string_view(raw).substr(pos + 1, next == std::string::npos ? next : next - pos - 1);
    // Only the first colon splits, so a value such as "10:20" stays whole.
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
      head.headers.push_back({trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1))});
    pos = next;
  }
  if (handler.on_head && !handler.on_head(head))
    return std::unexpected(HttpError{HttpFailure::Stopped, {}});

  std::vector<std::uint8_t> buffer(64 * 1024);
  while (true) {
    left = remaining_ms();
    if (left == 0) return std::unexpected(HttpError{HttpFailure::Broken, "the time limit passed"});
    // Set anew before each read; with one fixed timeout, a server sending small pieces slowly
    // could stretch the exchange far beyond the deadline.
    WinHttpSetOption(req.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &left, sizeof left);
    DWORD got = 0;
    if (!WinHttpReadData(req.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got))
      return failure(HttpFailure::Broken);
    // A successful read of zero bytes marks the end of the body.
    if (got == 0) break;
    // The span points into the buffer that the next read overwrites, so a handler must copy what
    // it wants to keep.
    if (handler.on_piece && !handler.on_piece(std::span(buffer.data(), got)))
      return std::unexpected(HttpError{HttpFailure::Stopped, {}});
  }
  return head;
}

}  // namespace quorvel::studio::cloud
