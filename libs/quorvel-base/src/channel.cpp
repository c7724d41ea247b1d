/*
 * Gives the receive errors of a channel their fixed English texts; a value outside the enumeration
 * reads as closed.
 */
#include "quorvel/base/channel.hpp"

namespace quorvel::base {

std::string_view recv_error_text(RecvError error) {
  switch (error) {
    case RecvError::Timeout:
      return "timed out waiting on channel";
    case RecvError::Empty:
      return "receiving on an empty channel";
    case RecvError::Closed:
      return "receiving on a closed channel";
  }
  return "receiving on a closed channel";
}

}  // namespace quorvel::base
