/*
 * Turns a failed call's code into an `OsError`, preferring the pending error object's text to the
 * system's, then trimming it and converting it to UTF-8.
 */
#include "native/seam_util.hpp"

#include "quorvel/base/text.hpp"

namespace quorvel::engine::native {

OsError os_error(DeviceSystem& system, HResult code) {
  if (code == 0) return OsError{0, std::string(no_object_message)};
  std::u16string message;
  if (auto description = system.take_error_description(); description && !description->empty()) {
    message = *description;
  } else {
    message = system.system_message(code);
  }
  while (!message.empty()) {
    char16_t c = message.back();
    if (c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r' || c == u' ') {
      message.pop_back();
    } else {
      break;
    }
  }
  // Text that does not convert leaves an empty message; the code is still reported.
  return OsError{code, base::utf16_to_utf8(message).value_or(std::string())};
}

}  // namespace quorvel::engine::native
