#include "quorvel/studio/shell/native_host.hpp"

namespace quorvel::studio::shell {

// The Windows web view host is not part of this build: the shell refuses to build, and the
// program ends with the fatal build error after its worker threads were started.
std::expected<std::unique_ptr<Host>, std::string> make_native_host(NativeHostOptions) {
  return std::unexpected(std::string("this Windows build has no web view host"));
}

}  // namespace quorvel::studio::shell
