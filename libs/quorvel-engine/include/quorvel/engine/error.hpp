#pragma once
// The audio engine's error values and the stream direction.
//
// Every engine operation returns its result or an `EngineError`; callers outside the engine show
// only its display text (`EngineError::text`). The ASIO layer has its own `AsioError`, which leaves
// that layer as its display text carried inside `EngineError::Asio`.
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::engine {

// Direction of a stream or endpoint.
enum class Direction : std::uint8_t { Render = 0, Capture = 1 };

// "Render" or "Capture".
std::string_view direction_name(Direction direction);

// A failed Windows call: its HRESULT and the message that belongs to it (the description of the
// error-information object the call left behind, else the system's text for the code, with trailing
// white space removed; may be empty).
struct OsError {
  std::int32_t code = 0;
  std::string message;
  bool operator==(const OsError&) const = default;
};

// "message (0x8889000A)", or the code alone when the message is empty. The code is always eight
// upper-case hexadecimal digits.
std::string os_error_text(const OsError& error);

class EngineError {
 public:
  // In this order; the numbers are part of the engine's interface.
  enum class Kind : std::uint8_t {
    NotFound = 0,
    Ambiguous = 1,
    Format = 2,
    DeviceInUse = 3,
    ExclusiveNotAllowed = 4,
    Os = 5,
    ThreadGone = 6,
    Asio = 7,
  };

  static EngineError not_found(std::string what) { return {Kind::NotFound, std::move(what)}; }
  static EngineError ambiguous(std::string names) { return {Kind::Ambiguous, std::move(names)}; }
  static EngineError format(std::string sentence) { return {Kind::Format, std::move(sentence)}; }
  static EngineError device_in_use() { return {Kind::DeviceInUse, {}}; }
  static EngineError exclusive_not_allowed() { return {Kind::ExclusiveNotAllowed, {}}; }
  static EngineError os(OsError error) {
    EngineError e{Kind::Os, std::move(error.message)};
    e.code_ = error.code;
    return e;
  }
  static EngineError thread_gone() { return {Kind::ThreadGone, {}}; }
  static EngineError asio(std::string text) { return {Kind::Asio, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The text payload (NotFound, Ambiguous, Format, Asio) or the Windows message (Os); else empty.
  const std::string& payload() const { return payload_; }
  // The Windows error of an `Os` error (code 0 and empty message for the other kinds).
  OsError os_error() const { return kind_ == Kind::Os ? OsError{code_, payload_} : OsError{}; }

  // The display text passed to the page, the log and the event log.
  std::string text() const;
  // Variant name, with the payload in parentheses when there is one: NotFound("x"), Os(0x88890019).
  std::string debug() const;

  bool operator==(const EngineError&) const = default;

 private:
  EngineError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::int32_t code_ = 0;
  std::string payload_;
};

// Errors of the ASIO driver layer.
class AsioError {
 public:
  enum class Kind : std::uint32_t {
    NotInstalled = 0,
    LoadFailed = 1,
    InitFailed = 2,
    CallFailed = 3,
    Other = 4,
  };

  static AsioError not_installed(std::string driver) {
    return {Kind::NotInstalled, std::move(driver), 0};
  }
  static AsioError load_failed(std::int32_t hresult) { return {Kind::LoadFailed, {}, hresult}; }
  static AsioError init_failed(std::string message) {
    return {Kind::InitFailed, std::move(message), 0};
  }
  // `call` is one of "getChannels", "getBufferSize", "getSampleRate", "getChannelInfo".
  static AsioError call_failed(std::string call, std::int32_t result) {
    return {Kind::CallFailed, std::move(call), result};
  }
  static AsioError other(std::string text) { return {Kind::Other, std::move(text), 0}; }

  Kind kind() const { return kind_; }
  const std::string& payload() const { return text_; }
  std::int32_t code() const { return code_; }
  std::string text() const;

  bool operator==(const AsioError&) const = default;

 private:
  AsioError(Kind kind, std::string text, std::int32_t code)
      : kind_(kind), text_(std::move(text)), code_(code) {}
  Kind kind_;
  std::string text_;
  std::int32_t code_;
};

}  // namespace quorvel::engine
