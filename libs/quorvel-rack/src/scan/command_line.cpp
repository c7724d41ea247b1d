// The Windows command line of a child: quoting that standard argument parsing undoes.
#include "quorvel/rack/scan_process.hpp"

namespace quorvel::rack {

namespace {

void append_argument(std::string& out, std::string_view arg) {
  bool quote = arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
  if (!quote) {
    out.append(arg);
    return;
  }
  out.push_back('"');
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');  // before the closing quote
  out.push_back('"');
}

}  // namespace

std::string windows_command_line(std::string_view program, std::span<const std::string> args) {
  // The program name is parsed without escapes: it is taken up to the next quote.
  std::string out = "\"";
  out.append(program);
  out.push_back('"');
  for (const std::string& a : args) {
    out.push_back(' ');
    append_argument(out, a);
  }
  return out;
}

}  // namespace quorvel::rack
