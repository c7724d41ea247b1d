/*
 * Gives a fixed text for each ReplyError; a value outside the named cases reads as a closed
 * channel.
 */
#include "quorvel/base/reply.hpp"

namespace quorvel::base {

std::string_view reply_error_text(ReplyError error) {
  switch (error) {
    case ReplyError::Timeout:
      return "timed out waiting for a reply";
    case ReplyError::Closed:
      return "the reply channel closed without a reply";
  }
  return "the reply channel closed without a reply";
}

}  // namespace quorvel::base
