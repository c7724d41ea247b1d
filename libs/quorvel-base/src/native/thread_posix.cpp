// Linux thread names: pthread_setname_np keeps at most 15 bytes plus the terminating zero.
#include "quorvel/base/thread.hpp"

#include <pthread.h>

#include <string>

namespace quorvel::base {

std::size_t os_thread_name_limit() {
  return 15;
}

void set_os_thread_name(std::string_view name) {
  const std::string shortened = shorten_thread_name(name, os_thread_name_limit());
  pthread_setname_np(pthread_self(), shortened.c_str());
}

std::string os_thread_name() {
  char buffer[64] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return std::string(buffer);
}

}  // namespace quorvel::base
