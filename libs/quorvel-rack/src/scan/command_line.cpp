// The Windows command line of a child: quoting that standard argument parsing undoes.
#include "quorvel/rack/scan_process.hpp"

#include "quorvel/base/command_line.hpp"

namespace quorvel::rack {

namespace {

void append_argument(std::string& out, std::string_view arg) {
  const bool quote = arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
  out.append(quote ? base::quote_windows_argument(arg) : std::string(arg));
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
