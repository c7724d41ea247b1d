/*
 * Reads one flat JSON object into a map and writes text as a JSON string literal. A cursor moves
 * over a borrowed text; a step that cannot read its part gives nullopt, and the first such failure
 * ends the whole parse, so a caller gets a complete object or none. The getters hand out a value
 * only when it holds the asked type, with no conversion between types.
 */
#include "shell/flat_json.hpp"

#include <charconv>
#include <cstdint>

namespace quorvel::studio::shell::flat_json {
namespace {

// Holds a view, so the parsed text must outlive it. `i` is the next unread byte and never passes
// s.size().
struct Reader {
  std::string_view s;
  std::size_t i = 0;
  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  // On a mismatch the white space stays skipped but the other character is left unread, so the
  // caller can try another one.
  bool eat(char c) {
    ws();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // The lead byte tells the length and each further byte carries six bits: 0x20AC becomes E2 82
  // AC. Surrogate halves must be kept out by the caller, as string() does.
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  // The length test comes first because the pointers below reach four bytes ahead. from_chars may
  // stop early, so the end is compared too: "12G4" is refused.
  std::optional<std::uint32_t> hex4() {
    if (i + 4 > s.size()) return std::nullopt;
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 4, v, 16);
    if (ec != std::errc{} || p != s.data() + i + 4) return std::nullopt;
    i += 4;
    return v;
  }
  std::optional<std::string> string() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (i < s.size()) {
      char c = s[i++];
      if (c == '"') return out;
      // JSON wants control characters escaped, so a raw line break inside a string fails the
      // parse.
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i >= s.size()) return std::nullopt;
      char e = s[i++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::nullopt;
          // Characters above 0xFFFF come as two escapes, high half first. D83D DE00 gives 0x10000
          // + (0x3D << 10) + 0x200 = 0x1F600; a half without its partner is refused.
          if (*cp >= 0xD800 && *cp < 0xDC00) {
            if (i + 2 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
            i += 2;
            auto lo = hex4();
            if (!lo || *lo < 0xDC00 || *lo >= 0xE000) return std::nullopt;
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00);
          } else if (*cp >= 0xDC00 && *cp < 0xE000) {
            return std::nullopt;
          }
          put_utf8(out, *cp);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }
  std::optional<Value> value() {
    ws();
    if (i >= s.size()) return std::nullopt;
    if (s[i] == '"') {
      auto t = string();
      if (!t) return std::nullopt;
      return Value(std::move(*t));
    }
    // Matches by prefix: "truex" gives true here, and the x left over then fails in parse_object,
    // which expects a comma or a brace.
    for (auto [word, v] :
         {std::pair<std::string_view, Value>{"true", true}, {"false", false}, {"null", nullptr}}) {
      if (s.substr(i, word.size()) == word) {
        i += word.size();
        return v;
      }
    }
    // Takes the whole run of number characters and requires from_chars to use it up, so "1.2.3"
    // fails. A bracket or brace gives an empty run, which is how nested values are refused.
    std::size_t start = i;
    while (i < s.size() && (s[i] == '-' || s[i] == '+' || s[i] == '.' || s[i] == 'e' ||
                            s[i] == 'E' || (s[i] >= '0' && s[i] <= '9')))
      ++i;
    double d = 0;
    auto [p, ec] = std::from_chars(s.data() + start, s.data() + i, d);
    if (start == i || ec != std::errc{} || p != s.data() + i) return std::nullopt;
    return Value(d);
  }
};

}  // namespace

std::optional<Object> parse_object(std::string_view text) {
  Reader r{text};
  Object o;
  if (!r.eat('{')) return std::nullopt;
  if (!r.eat('}')) {
    // After a comma the loop needs another key, so {"a":1,} is refused. For a repeated key the
    // last value stays.
    do {
      auto key = r.string();
      if (!key || !r.eat(':')) return std::nullopt;
      auto v = r.value();
      if (!v) return std::nullopt;
      o.insert_or_assign(std::move(*key), std::move(*v));
    } while (r.eat(','));
    if (!r.eat('}')) return std::nullopt;
  }
  r.ws();
  // Anything but white space after the closing brace makes the text invalid.
  if (r.i != text.size()) return std::nullopt;
  return o;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(hex[u >> 4]);
          out.push_back(hex[u & 15]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::optional<std::string> get_text(const Object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (auto* t = std::get_if<std::string>(&it->second)) return *t;
  return std::nullopt;
}

std::optional<double> get_number(const Object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (auto* d = std::get_if<double>(&it->second)) return *d;
  return std::nullopt;
}

// A missing key and a value of another type, such as 1 or "true", both read as false.
bool get_flag(const Object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return false;
  auto* b = std::get_if<bool>(&it->second);
  return b != nullptr && *b;
}

}  // namespace quorvel::studio::shell::flat_json
