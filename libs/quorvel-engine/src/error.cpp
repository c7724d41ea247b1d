/*
 * Turns engine and ASIO errors into text. Each error holds a kind plus whatever that kind needs,
 * and a switch on the kind picks the wording, so a new kind needs a case in each switch over it.
 * EngineError has two forms, a sentence for people and a compact one that names the kind; both use
 * os_error_text for system errors.
 */
#include "quorvel/engine/error.hpp"

#include <fmt/format.h>

namespace quorvel::engine {

std::string_view direction_name(Direction direction) {
  return direction == Direction::Render ? "Render" : "Capture";
}

std::string os_error_text(const OsError& error) {
  // The cast makes a negative code print as its eight-digit bit pattern: -2147467259 gives
  // 0x80004005.
  std::string code = fmt::format("0x{:08X}", static_cast<std::uint32_t>(error.code));
  if (error.message.empty()) return code;
  return fmt::format("{} ({})", error.message, code);
}

std::string EngineError::text() const {
  switch (kind_) {
    case Kind::NotFound:
      return fmt::format("audio device not found: {}", payload_);
    case Kind::Ambiguous:
      return fmt::format("device name is ambiguous: {}", payload_);
    case Kind::Format:
      return fmt::format("unsupported format: {}", payload_);
    case Kind::DeviceInUse:
      return "endpoint is in use exclusively by another application";
    case Kind::ExclusiveNotAllowed:
      return "exclusive mode is disabled for this endpoint in Windows sound settings";
    case Kind::Os:
      return fmt::format("WASAPI: {}", os_error_text(os_error()));
    case Kind::ThreadGone:
      return "audio thread ended unexpectedly";
    case Kind::Asio:
      return fmt::format("ASIO: {}", payload_);
  }
  // Reached only for a kind outside the cases above, since each of them returns.
  return {};
}

// The {:?} format quotes and escapes the payload, so a device called Mic gives NotFound("Mic") and
// control characters stay visible.
std::string EngineError::debug() const {
  switch (kind_) {
    case Kind::NotFound:
      return fmt::format("NotFound({:?})", payload_);
    case Kind::Ambiguous:
      return fmt::format("Ambiguous({:?})", payload_);
    case Kind::Format:
      return fmt::format("Format({:?})", payload_);
    case Kind::DeviceInUse:
      return "DeviceInUse";
    case Kind::ExclusiveNotAllowed:
      return "ExclusiveNotAllowed";
    case Kind::Os:
      return fmt::format("Os({})", os_error_text(os_error()));
    case Kind::ThreadGone:
      return "ThreadGone";
    case Kind::Asio:
      return fmt::format("Asio({:?})", payload_);
  }
  return {};
}

std::string AsioError::text() const {
  switch (kind_) {
    case Kind::NotInstalled:
      return fmt::format("ASIO driver \"{}\" is not installed", text_);
    case Kind::LoadFailed:
      return fmt::format("ASIO driver could not be loaded (0x{:08x})",
                         static_cast<std::uint32_t>(code_));
    case Kind::InitFailed:
      return fmt::format("ASIO driver did not start: {}", text_);
    // Here the code prints as a signed decimal, unlike the hexadecimal load failure: -1000 appears
    // as (-1000).
    case Kind::CallFailed:
      return fmt::format("ASIO call {} failed ({})", text_, code_);
    case Kind::Other:
      return fmt::format("ASIO: {}", text_);
  }
  return {};
}

}  // namespace quorvel::engine
