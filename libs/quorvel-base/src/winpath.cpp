/*
 * Splits, joins, compares and hashes Windows paths as plain text, without asking the file system.
 * parse_prefix recognises the drive, share, device or verbatim start of a path; Parsed adds the
 * root, and its items() yields the components with their offsets. Nearly all other functions work
 * on that list, so they agree on what counts as a separator, a root or a skipped ".". Verbatim
 * paths follow stricter rules throughout: only a backslash separates, and "." is a component of
 * its own.
 */
#include "quorvel/base/winpath.hpp"

#include <algorithm>
#include <utility>

#include "quorvel/base/text.hpp"

namespace quorvel::base::winpath {
namespace {

bool is_ascii_alpha(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
// Drive letters are stored in upper case through this, which is why "c:" and "C:" compare and hash
// alike.
char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The text up to the first separator (only "\" in verbatim paths) and the text after it.
std::pair<std::string_view, std::string_view> next_name(std::string_view s, bool verbatim) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (verbatim ? s[i] == '\\' : is_separator(s[i])) return {s.substr(0, i), s.substr(i + 1)};
  }
  return {s, {}};
}

// A component together with the offset where it starts in the path.
struct Item {
  Component component;
  // Byte offset that parent() cuts at. The root implied by a bare "\\server\share" has no byte of
  // its own and gets the offset just past the prefix.
  std::size_t start;
};

// One parsed path: its prefix and root, from which the components are read.
struct Parsed {
  std::string_view path;
  std::optional<Prefix> prefix;
  std::size_t prefix_len = 0;
  bool verbatim = false;
  // True only if a separator byte really follows the prefix. Lengths are computed from this and
  // not from has_root(), which also counts implied roots.
  bool physical_root = false;

  explicit Parsed(std::string_view p) : path(p), prefix(parse_prefix(p)) {
    if (prefix) {
      prefix_len = prefix->text.size();
      verbatim = prefix->kind == PrefixKind::Verbatim || prefix->kind == PrefixKind::VerbatimUnc ||
                 prefix->kind == PrefixKind::VerbatimDisk;
    }
    physical_root = prefix_len < path.size() && is_separator(path[prefix_len]);
  }

  bool is_sep(char c) const { return verbatim ? c == '\\' : is_separator(c); }
  // A drive is the one prefix that does not imply a root: "C:x" depends on the drive's current
  // folder, while "\\server\share" is rooted as it stands.
  bool has_root() const { return physical_root || (prefix && prefix->kind != PrefixKind::Disk); }
  // A root alone is not enough: "\x" still depends on the current drive.
  bool is_absolute() const { return has_root() && prefix.has_value(); }

  // Whether the first `end` bytes begin with a "." that stands for the current folder.
  bool include_cur_dir(std::size_t end) const {
    if (has_root() || end <= prefix_len || path[prefix_len] != '.') return false;
    // The first test also guards the index: the next byte is read only when `end` lies beyond it.
    // ".\x" passes, ".x" does not.
    return end == prefix_len + 1 || is_sep(path[prefix_len + 1]);
  }

  // Length of the prefix, root and leading "." of the first `end` bytes.
  std::size_t len_before_body(std::size_t end) const {
    return prefix_len + (physical_root ? 1 : 0) + (include_cur_dir(end) ? 1 : 0);
  }

  // Reads the components from left to right without resolving "..". "C:\a\.\b" gives the prefix at
  // 0, the root at 2, "a" at 3 and "b" at 7; the "." at 5 is skipped.
  std::vector<Item> items() const {
    std::vector<Item> out;
    if (prefix) out.push_back({{ComponentKind::Prefix, prefix->text, *prefix}, 0});
    std::size_t pos = prefix_len;
    if (physical_root) {
      out.push_back({{ComponentKind::RootDir, path.substr(pos, 1)}, pos});
      ++pos;
    } else if (prefix && prefix->kind != PrefixKind::Disk && !verbatim) {
      // "\\server\share" and "\\.\name" are rooted even without a separator after them.
      out.push_back({{ComponentKind::RootDir, "\\"}, pos});
    } else if (!prefix && include_cur_dir(path.size())) {
      out.push_back({{ComponentKind::CurDir, path.substr(0, 1)}, 0});
      pos = 1;
    }
    while (pos < path.size()) {
      std::size_t end = pos;
      while (end < path.size() && !is_sep(path[end])) ++end;
      const std::string_view name = path.substr(pos, end - pos);
      if (name == "..") {
        out.push_back({{ComponentKind::ParentDir, name}, pos});
      } else if (name == ".") {
        if (verbatim) out.push_back({{ComponentKind::CurDir, name}, pos});
      } else if (!name.empty()) {
        // Doubled and trailing separators produce empty names, which are dropped, so "a\\b\" has
        // the same components as "a\b".
        out.push_back({{ComponentKind::Normal, name}, pos});
      }
      pos = end + 1;
    }
    return out;
  }
};

// Compares only the fields that the kind uses, never the prefix text, so "//srv/sh" and "\\srv\sh"
// are equal.
std::strong_ordering compare_prefix(const Prefix& a, const Prefix& b) {
  if (a.kind != b.kind) return a.kind <=> b.kind;
  switch (a.kind) {
    case PrefixKind::VerbatimDisk:
    case PrefixKind::Disk:
      return a.drive <=> b.drive;
    case PrefixKind::Verbatim:
    case PrefixKind::DeviceNs:
      return a.first.compare(b.first) <=> 0;
    case PrefixKind::VerbatimUnc:
    case PrefixKind::Unc:
      if (auto c = a.first.compare(b.first) <=> 0; c != 0) return c;
      return a.second.compare(b.second) <=> 0;
  }
  return std::strong_ordering::equal;
}

std::strong_ordering compare_component(const Component& a, const Component& b) {
  if (a.kind != b.kind) return a.kind <=> b.kind;
  if (a.kind == ComponentKind::Prefix) return compare_prefix(a.prefix, b.prefix);
  if (a.kind == ComponentKind::Normal) return a.text.compare(b.text) <=> 0;
  // A root, "." or ".." carries no further data; a root written "/" equals one written "\".
  return std::strong_ordering::equal;
}

// Equality of two names the way Windows matches file names: code point by code point through the
// simple upper-case mapping. Ill-formed bytes only match the same bytes.
bool equal_fold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const Utf8Step sa = decode_utf8_step(a, i);
    const Utf8Step sb = decode_utf8_step(b, j);
    if (sa.valid && sb.valid) {
      if (simple_uppercase(sa.value) != simple_uppercase(sb.value)) return false;
    } else if (sa.valid != sb.valid || a.substr(i, sa.length) != b.substr(j, sb.length)) {
      return false;
    }
    // The offsets advance separately because the two cases of a letter can differ in length:
    // U+2C65 takes three bytes, its upper case U+023A two.
    i += sa.length;
    j += sb.length;
  }
  return i == a.size() && j == b.size();
}

// The stem and extension of a file name.
std::pair<std::string_view, std::optional<std::string_view>> split_at_dot(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A leading dot does not start an extension, so ".profile" is all stem. The last dot decides
  // otherwise: "a.tar.gz" splits into "a.tar" and "gz".
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string_view component_text(const Component& c) {
  switch (c.kind) {
    case ComponentKind::Prefix:
      return c.text;
    case ComponentKind::RootDir:
      return "\\";
    case ComponentKind::CurDir:
      return ".";
    case ComponentKind::ParentDir:
      return "..";
    case ComponentKind::Normal:
      return c.text;
  }
  return {};
}

// Appends `part` to `self` in place. `part` must not point into `self`, which may be cleared or
// reallocated before `part` is read for the append.
void push(std::string& self, std::string_view part) {
  const Parsed base(self);
  bool need_sep = !self.empty() && !is_separator(self.back());
  // "C:" followed by "x" is "C:x", relative to the drive's current folder.
  if (base.prefix && base.prefix_len == self.size() && base.prefix->kind == PrefixKind::Disk) {
    need_sep = false;
  }
  const Parsed next(part);
  // Any prefix in the part replaces the base, even a drive without a root: "C:\a" joined with
  // "D:x" is "D:x".
  if (next.is_absolute() || next.prefix) {
    self.clear();
  } else if (base.verbatim && !part.empty()) {
    // Verbatim paths are taken literally by Windows, so "." and ".." are resolved here.
    std::vector<Component> out;
    for (const Item& item : base.items()) out.push_back(item.component);
    for (const Item& item : next.items()) {
      const Component& c = item.component;
      switch (c.kind) {
        case ComponentKind::RootDir:
          // A verbatim base always has its prefix as the first component, so this keeps just that:
          // "\\?\C:\a" with "\b" becomes "\\?\C:\b".
          out.resize(1);
          out.push_back(c);
          break;
        case ComponentKind::CurDir:
          break;
        case ComponentKind::ParentDir:
          // Only an ordinary name can be removed, so extra ".." parts stop at the root or prefix:
          // "\\?\C:\a" with "..\..\b" gives "\\?\C:\b".
          if (!out.empty() && out.back().kind == ComponentKind::Normal) out.pop_back();
          break;
        default:
          out.push_back(c);
      }
    }
    // Built in a separate string because the base was parsed as views into `self`, which must stay
    // unchanged until the loop is done.
    std::string result;
    bool sep = false;
    for (const Component& c : out) {
      if (sep && c.kind != ComponentKind::RootDir) result.push_back(separator);
      result.append(component_text(c));
      sep = c.kind == ComponentKind::Prefix
                ? c.prefix.kind != PrefixKind::Disk && !c.prefix.text.empty()
                : c.kind != ComponentKind::RootDir;
    }
    self = std::move(result);
    return;
  } else if (next.has_root()) {
    // "\x" keeps the drive or share of the base.
    self.resize(base.prefix_len);
  } else if (need_sep) {
    // This also happens for an empty part, so joining "a" with "" gives "a\".
    self.push_back(separator);
  }
  self.append(part);
}

constexpr std::uint64_t fnv_offset = 14695981039346656037ull;
constexpr std::uint64_t fnv_prime = 1099511628211ull;

void hash_bytes(std::uint64_t& h, std::string_view bytes) {
  for (char c : bytes) {
    // Without the cast, a byte of 0x80 or above could be sign-extended and flip the upper bits of
    // the hash as well.
    h ^= static_cast<unsigned char>(c);
    h *= fnv_prime;
  }
}

void hash_byte(std::uint64_t& h, std::uint8_t b) {
  h ^= b;
  h *= fnv_prime;
}

}  // namespace

// The order of the tests matters: verbatim and device forms also begin with two separators and
// would otherwise be read as a server and share.
std::optional<Prefix> parse_prefix(std::string_view path) {
  const auto sep_at = [&](std::size_t i) { return i < path.size() && is_separator(path[i]); };
  if (sep_at(0) && sep_at(1)) {
    if (path.starts_with("\\\\?\\")) {  // verbatim forms are recognised with backslashes only
      const std::string_view rest = path.substr(4);
      if (rest.size() >= 4 && rest.starts_with("UNC") && is_separator(rest[3])) {
        const auto [server, after] = next_name(rest.substr(4), true);
        const auto [share, ignored] = next_name(after, true);
        // The 8 covers "\\?\UNC\", and the 1 is the separator before a share that is present:
        // "\\?\UNC\srv\sh\f" has a prefix of 8 + 3 + 1 + 2 = 14 bytes.
        const std::size_t len = 8 + server.size() + (share.empty() ? 0 : 1 + share.size());
        return Prefix{PrefixKind::VerbatimUnc, path.substr(0, len), server, share};
      }
      // The drive must be followed by a backslash or the end. "\\?\C:x" fails this and becomes a
      // plain verbatim prefix with the name "C:x".
      if (rest.size() >= 2 && is_ascii_alpha(rest[0]) && rest[1] == ':' &&
          (rest.size() == 2 || rest[2] == '\\')) {
        return Prefix{PrefixKind::VerbatimDisk, path.substr(0, 6), {}, {}, ascii_upper(rest[0])};
      }
      const auto [name, ignored] = next_name(rest, true);
      return Prefix{PrefixKind::Verbatim, path.substr(0, 4 + name.size()), name, {}};
    }
    if (path.size() >= 4 && path[2] == '.' && is_separator(path[3])) {
      const auto [name, ignored] = next_name(path.substr(4), false);
      return Prefix{PrefixKind::DeviceNs, path.substr(0, 4 + name.size()), name, {}};
    }
    const auto [server, after] = next_name(path.substr(2), false);
    const auto [share, ignored] = next_name(after, false);
    // Without both names there is no prefix, and "\\server" is read as a root followed by the name
    // "server".
    if (server.empty() || share.empty()) return std::nullopt;
    // The 3 counts the two leading separators and the one between the names, so "\\srv\sh" is 3 +
    // 3 + 2 = 8 bytes.
    return Prefix{PrefixKind::Unc, path.substr(0, 3 + server.size() + share.size()), server, share};
  }
  if (path.size() >= 2 && is_ascii_alpha(path[0]) && path[1] == ':') {
    return Prefix{PrefixKind::Disk, path.substr(0, 2), {}, {}, ascii_upper(path[0])};
  }
  return std::nullopt;
}

std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  for (const Item& item : Parsed(path).items()) out.push_back(item.component);
  return out;
}

bool has_root(std::string_view path) {
  return Parsed(path).has_root();
}
bool is_absolute(std::string_view path) {
  return Parsed(path).is_absolute();
}

bool is_unc(std::string_view path) {
  const auto p = parse_prefix(path);
  return p && (p->kind == PrefixKind::Unc || p->kind == PrefixKind::VerbatimUnc);
}

bool is_device(std::string_view path) {
  const auto p = parse_prefix(path);
  return p && p->kind == PrefixKind::DeviceNs;
}

bool is_verbatim(std::string_view path) {
  return Parsed(path).verbatim;
}

std::string join(std::string_view base, std::string_view part) {
  std::string out(base);
  push(out, part);
  return out;
}

// Parts are pushed one after another, so a later absolute part discards what came before: "a" with
// "b", "C:\c" and "d" gives "C:\c\d".
std::string join(std::string_view base, std::initializer_list<std::string_view> parts) {
  std::string out(base);
  for (std::string_view part : parts) push(out, part);
  return out;
}

// Returns a view into `path`, or nothing when the path is empty or ends at its prefix or root. A
// single relative name such as "a" has the empty path as its parent.
std::optional<std::string_view> parent(std::string_view path) {
  const Parsed p(path);
  const std::vector<Item> items = p.items();
  if (items.empty()) return std::nullopt;
  const Item& last = items.back();
  const ComponentKind kind = last.component.kind;
  if (kind == ComponentKind::Prefix || kind == ComponentKind::RootDir) return std::nullopt;

  // Drop the last component and the separator before it ...
  const std::size_t body = p.len_before_body(path.size());
  // For "C:\a\.\b" the last name starts at 7, so `end` becomes 6; the loop below then drops the
  // "." and its separator, leaving "C:\a". In "C:\a" the name starts right at the body, and the
  // root separator is kept.
  std::size_t end = last.start > body ? last.start - 1 : last.start;
  if (last.start < body) end = 0;  // the leading "." of ".\x" or "."
  // ... then trailing separators and "." names, never the prefix, root or leading ".".
  while (true) {
    // Computed anew each round, because whether a leading "." counts depends on how much of the
    // path is left.
    const std::size_t floor = p.len_before_body(end);
    if (end <= floor) break;
    std::size_t cut = end;
    while (cut > floor && !p.is_sep(path[cut - 1])) --cut;
    const std::string_view name = path.substr(cut, end - cut);
    if (!name.empty() && !(name == "." && !p.verbatim)) break;
    end = cut > floor ? cut - 1 : floor;
  }
  return path.substr(0, end);
}

// Trailing separators and a skipped "." do not hide the name: "a\" and "a\." both give "a". A path
// ending in ".." or a root has none.
std::optional<std::string_view> file_name(std::string_view path) {
  const std::vector<Item> items = Parsed(path).items();
  if (items.empty() || items.back().component.kind != ComponentKind::Normal) return std::nullopt;
  return items.back().component.text;
}

std::optional<std::string_view> file_stem(std::string_view path) {
  const auto name = file_name(path);
  if (!name) return std::nullopt;
  return split_at_dot(*name).first;
}

// "a." has an empty extension, while "a" has none at all.
std::optional<std::string_view> extension(std::string_view path) {
  const auto name = file_name(path);
  if (!name) return std::nullopt;
  return split_at_dot(*name).second;
}

// Orders by component, not by byte: "a\b" comes before "a.b" because "a" sorts before "a.b",
// although "." is the smaller byte. If one path runs out first, it comes first.
std::strong_ordering compare(std::string_view a, std::string_view b) {
  const std::vector<Item> x = Parsed(a).items();
  const std::vector<Item> y = Parsed(b).items();
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_component(x[i].component, y[i].component); c != 0) return c;
  }
  return x.size() <=> y.size();
}

bool equal(std::string_view a, std::string_view b) {
  return compare(a, b) == 0;
}

// Feeds in the same fields that compare() looks at, so equal paths hash alike. It keeps letter
// case in names and therefore does not fit equal_ignore_case as the equality of a hash table.
std::size_t hash(std::string_view path) {
  std::uint64_t h = fnv_offset;
  for (const Item& item : Parsed(path).items()) {
    const Component& c = item.component;
    hash_byte(h, static_cast<std::uint8_t>(c.kind));
    if (c.kind == ComponentKind::Prefix) {
      hash_byte(h, static_cast<std::uint8_t>(c.prefix.kind));
      hash_bytes(h, c.prefix.first);
      // Marks where the first name ends, so that "ab" with "c" and "a" with "bc" feed different
      // bytes.
      hash_byte(h, 0);
      hash_bytes(h, c.prefix.second);
      hash_byte(h, static_cast<std::uint8_t>(c.prefix.drive));
    } else if (c.kind == ComponentKind::Normal) {
      hash_bytes(h, c.text);
    }
    // Ends each component. This byte does not occur in well-formed UTF-8, so it cannot be confused
    // with part of such a name.
    hash_byte(h, 0xFF);
  }
  return static_cast<std::size_t>(h);
}

bool equal_ignore_case(std::string_view a, std::string_view b) {
  const std::vector<Item> x = Parsed(a).items();
  const std::vector<Item> y = Parsed(b).items();
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const Component& p = x[i].component;
    const Component& q = y[i].component;
    if (p.kind != q.kind) return false;
    if (p.kind == ComponentKind::Normal && !equal_fold(p.text, q.text)) return false;
    // The drives can be compared directly, since parse_prefix has already put them in upper case.
    if (p.kind == ComponentKind::Prefix &&
        (p.prefix.kind != q.prefix.kind || p.prefix.drive != q.prefix.drive ||
         !equal_fold(p.prefix.first, q.prefix.first) ||
         !equal_fold(p.prefix.second, q.prefix.second))) {
      return false;
    }
  }
  return true;
}

// Expects a single name, not a path. Only the text before the first dot counts, less trailing
// spaces, so "nul.tar.gz" and "NUL .txt" are both reserved.
bool is_reserved_name(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (equal_fold(stem, device)) return true;
  }
  if (stem.size() < 4 ||
      (!equal_fold(stem.substr(0, 3), "COM") && !equal_fold(stem.substr(0, 3), "LPT")))
    return false;
  const std::string_view number = stem.substr(3);
  // Exactly one digit may follow: "COM1" is reserved, "COM10" is not. The superscript digits below
  // take two bytes each, so they do not reach this test.
  if (number.size() == 1) return number[0] >= '0' && number[0] <= '9';
  // U+00B9, U+00B2 and U+00B3 in UTF-8.
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace quorvel::base::winpath
