#pragma once
// The test drivers' standard output: one JSON object a line, whole lines from any thread.
#include "quorvel/base/json_writer.hpp"

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvel::test_drivers {

inline void print_line(const std::string& line) {
  static std::mutex out_mutex;
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A text as a JSON string.
inline std::string quote(std::string_view s) {
  std::string out;
  base::json::append_escaped(out, s);
  return out;
}

}  // namespace quorvel::test_drivers
