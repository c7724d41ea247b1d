#include "quorvel/os/explorer.hpp"

namespace quorvel::os {

std::string quoted_argument(std::string_view text) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(2 * backslashes, '\\');
  out.push_back('"');
  return out;
}

std::string explorer_command_line(std::string_view explorer_path, std::string_view folder) {
  return quoted_argument(explorer_path) + " " + quoted_argument(folder);
}

}  // namespace quorvel::os
