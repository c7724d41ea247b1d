// Quoting one argument for a Windows program's command line.
#include "quorvel/base/command_line.hpp"

namespace quorvel::base {

namespace {

template <class Char>
std::basic_string<Char> quoted(std::basic_string_view<Char> argument) {
  std::basic_string<Char> out(1, Char('"'));
  std::size_t backslashes = 0;
  for (const Char c : argument) {
    if (c == Char('\\')) {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: there each one is doubled and the quote escaped.
    out.append(c == Char('"') ? 2 * backslashes + 1 : backslashes, Char('\\'));
    backslashes = 0;
    out.push_back(c);
  }
  // The closing quote follows: the trailing backslashes are doubled so that it stays a quote.
  out.append(2 * backslashes, Char('\\'));
  out.push_back(Char('"'));
  return out;
}

}  // namespace

std::string quote_windows_argument(std::string_view argument) {
  return quoted(argument);
}

std::wstring quote_windows_argument(std::wstring_view argument) {
  return quoted(argument);
}

}  // namespace quorvel::base
