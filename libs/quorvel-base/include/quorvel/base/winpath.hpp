#pragma once
// Windows path rules as pure functions on UTF-8 texts, the same on every platform.
//
// "\" and "/" both separate names (inside verbatim "\\?\" paths only "\" does). A path may start
// with a prefix: a drive ("C:"), a UNC share ("\\server\share"), a device ("\\.\COM1") or a
// verbatim form ("\\?\C:", "\\?\UNC\server\share", "\\?\name"). The rules for components,
// joining, parents, names, extensions and comparison are those of Rust's std::path on Windows.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::base::winpath {

inline constexpr char separator = '\\';

constexpr bool is_separator(char c) {
  return c == '\\' || c == '/';
}

// In comparisons the kinds order as listed.
enum class PrefixKind : std::uint8_t {
  Verbatim,      // \\?\name
  VerbatimUnc,   // \\?\UNC\server\share
  VerbatimDisk,  // \\?\C:
  DeviceNs,      // \\.\name
  Unc,           // \\server\share
  Disk,          // C:
};

struct Prefix {
  PrefixKind kind;
  std::string_view text;    // the whole prefix as written
  std::string_view first;   // Verbatim, DeviceNs: the name; Unc kinds: the server
  std::string_view second;  // Unc kinds: the share (may be empty for VerbatimUnc)
  char drive = 0;           // disk kinds: the drive letter in upper case
};

// In comparisons the kinds order as listed.
enum class ComponentKind : std::uint8_t { Prefix, RootDir, CurDir, ParentDir, Normal };

struct Component {
  ComponentKind kind;
  std::string_view text;  // as written ("\" for the root, "." and ".." for the dot kinds)
  Prefix prefix{};        // set when kind is Prefix
};

std::optional<Prefix> parse_prefix(std::string_view path);

// The path's components: the prefix, the root, a leading "." (only at the very start of a path
// without prefix), then ".." and names; empty names (repeated or trailing separators) and "."
// elsewhere do not count (verbatim paths keep every "." as CurDir).
std::vector<Component> components(std::string_view path);

// A root: a separator after the prefix, or a prefix other than a plain drive ("\\server\share").
bool has_root(std::string_view path);
// Absolute: a prefix and a root ("C:\x", "\\server\share", "\\?\x"); "C:x" and "\x" are not.
bool is_absolute(std::string_view path);

bool is_unc(std::string_view path);       // \\server\share or \\?\UNC\server\share
bool is_device(std::string_view path);    // \\.\name
bool is_verbatim(std::string_view path);  // any \\?\ form

// `base` followed by `part` with a separator between them when needed. A `part` with a prefix or
// an absolute `part` replaces `base`; a `part` with a root but no prefix ("\x") keeps only the
// prefix of `base`.
std::string join(std::string_view base, std::string_view part);
std::string join(std::string_view base, std::initializer_list<std::string_view> parts);

// The path without its last component, or none when the path ends in a prefix or a root or is
// empty. The parent of a single relative name is the empty path.
std::optional<std::string_view> parent(std::string_view path);
// The last component when it is a name (not "..", not a root or prefix).
std::optional<std::string_view> file_name(std::string_view path);
// The file name without its extension. A leading dot belongs to the stem (".hidden" is a stem
// without extension); the extension is the text after the last dot ("a.tar.gz" gives "gz").
std::optional<std::string_view> file_stem(std::string_view path);
std::optional<std::string_view> extension(std::string_view path);

// Component-wise comparison: repeated and trailing separators do not count, names compare by
// code point with case, drive letters without case.
std::strong_ordering compare(std::string_view a, std::string_view b);
bool equal(std::string_view a, std::string_view b);
// A hash that agrees with `equal`.
std::size_t hash(std::string_view path);

// Component-wise equality the way Windows compares file names: without regard to case, code point
// by code point through the simple upper-case mapping.
bool equal_ignore_case(std::string_view a, std::string_view b);

// Whether Windows takes a file name as one of its devices rather than a file: CON, PRN, AUX, NUL,
// CONIN$, CONOUT$, COM0 to COM9, LPT0 to LPT9, and COM and LPT with a superscript digit (COM¹,
// COM², COM³, LPT¹, LPT², LPT³), in any case, whatever extension follows and with spaces before
// the extension not counted ("nul.txt", "Com1 .dll").
bool is_reserved_name(std::string_view name);

// Function objects for ordered and hashed containers keyed by path texts.
struct Less {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return compare(a, b) < 0; }
};
struct Equal {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return equal(a, b); }
};
struct Hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view path) const { return hash(path); }
};

}  // namespace quorvel::base::winpath
