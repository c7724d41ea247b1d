/*
 * Ignores argc and argv and splits the process's wide command line instead, converting each
 * argument to UTF-8; a failed split gives an empty list.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "quorvel/base/command_line.hpp"
#include "quorvel/base/text.hpp"

namespace quorvel::base {

std::vector<std::string> command_line_arguments(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  if (LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n)) {
    for (int i = 0; i < n; ++i) out.push_back(wide_to_utf8_lossy(w[i]));
    LocalFree(w);
  }
  return out;
}

}  // namespace quorvel::base
