/*
 * Turns the compiled-in TOML text into a checked `BrandFile`, or into a `BrandError` that says
 * what is wrong. Control runs one way: `load_brand` parses the text, copies three tables into
 * records through `read_table`, looks for blank values, then checks the form of the app id, and
 * the first failure ends the load. Syntax, type and missing-key faults share one error kind, which
 * owns a copy of the text and, where known, a byte range in it. `BrandCell::get` loads under a
 * mutex and publishes the result through an atomic pointer, so later calls take no lock.
 */
#include "quorvel/brand/brand.hpp"

#include <fmt/format.h>

#include <array>

#include "quorvel/base/fatal.hpp"
#include "quorvel/base/text.hpp"

// Errors are values here; the reader must not throw across this file.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

namespace quorvel::brand {

namespace detail {
// `extern` is needed because a const at namespace scope otherwise has internal linkage. The
// array's bound is unknown here, so `sizeof` cannot give its length and the size is a symbol of
// its own.
extern const unsigned char embedded_brand_text[];
extern const std::size_t embedded_brand_text_size;
}  // namespace detail

std::string_view embedded_brand_text() {
  return {reinterpret_cast<const char*>(detail::embedded_brand_text),
          detail::embedded_brand_text_size};
}

namespace {

// Byte offset of a 1-based line and column (columns count code points) in `text`.
std::size_t byte_offset(std::string_view text, toml::source_index line, toml::source_index column) {
  std::size_t i = 0;
  // The line break itself is stepped over, so `i` ends on the first byte of the wanted line, or at
  // the end of the text when it has fewer lines.
  for (toml::source_index l = 1; l < line && i < text.size(); ++i) {
    if (text[i] == '\n') ++l;
  }
  for (toml::source_index c = 1; c < column && i < text.size() && text[i] != '\n'; ++c) {
    i += base::decode_utf8_step(text, i).length;
  }
  return i;
}

std::optional<std::pair<std::size_t, std::size_t>> span_of(std::string_view text,
                                                           const toml::source_region& region) {
  // toml++ counts lines from 1; a line of 0 marks a position that was not set.
  if (region.begin.line == 0) return std::nullopt;
  const std::size_t first = byte_offset(text, region.begin.line, region.begin.column);
  std::size_t last = first;
  if (region.end.line != 0) last = byte_offset(text, region.end.line, region.end.column);
  // A missing end, or one not after the start, is widened to one byte: 17 in a 19-byte text gives
  // 17..18. At the very end of the text no byte is left to cover and the range stays empty.
  if (last <= first) last = std::min(first + 1, text.size());
  return std::pair{first, std::max(first, last)};
}

// What was found, in the words of a type failure.
std::string describe(const toml::node& node) {
  // Scalars are shown with their value, arrays and tables only by kind. The `as_` results need no
  // null check, since the case has just matched the node's type. Dates, times and date-times share
  // the default.
  switch (node.type()) {
    case toml::node_type::string:
      return fmt::format("string \"{}\"", node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    default:
      return "datetime";
  }
}

BrandError make_parse_error(std::string_view text, std::string message,
                            std::vector<std::string> keys,
                            std::optional<std::pair<std::size_t, std::size_t>> span) {
  BrandError e;
  e.kind = BrandError::Kind::Parse;
  e.parse.message = std::move(message);
  e.parse.input = std::string(text);
  e.parse.keys = std::move(keys);
  e.parse.span = span;
  return e;
}

// `target` points into the record being filled. When an optional key is missing the target is left
// as it was, which in `load_brand` means an empty string.
struct FieldSpec {
  std::string_view key;
  std::string* target;
  bool required;
};

// Reads one table of the document into its record.
std::expected<void, BrandError> read_table(std::string_view text, const toml::table& root,
                                           std::string_view name, std::string_view record,
                                           std::initializer_list<FieldSpec> fields) {
  const toml::node* node = root.get(name);
  if (node == nullptr) {
    // A table that is absent has no place in the text, so neither keys nor a span are given.
    return std::unexpected(make_parse_error(text, fmt::format("missing field `{}`", name), {}, {}));
  }
  const toml::table* table = node->as_table();
  if (table == nullptr) {
    return std::unexpected(make_parse_error(
        text, fmt::format("invalid type: {}, expected struct {}", describe(*node), record),
        {std::string(name)}, span_of(text, node->source())));
  }
  // Types are checked for the keys present before missing keys are looked for: a product table
  // holding only `name = 5` reports the wrong type, not the missing `short_name`. Keys that are
  // not listed are never looked at. Targets may be partly filled on failure; `load_brand` then
  // drops the whole record.
  for (const FieldSpec& f : fields) {
    const toml::node* value = table->get(f.key);
    if (value == nullptr) continue;
    const auto* s = value->as_string();
    if (s == nullptr) {
      return std::unexpected(make_parse_error(
          text, fmt::format("invalid type: {}, expected a string", describe(*value)),
          {std::string(name), std::string(f.key)}, span_of(text, value->source())));
    }
    *f.target = s->get();
  }
  for (const FieldSpec& f : fields) {
    if (f.required && table->get(f.key) == nullptr) {
      // The absent key has no position of its own, so the path and the span are those of its
      // table.
      return std::unexpected(make_parse_error(text, fmt::format("missing field `{}`", f.key),
                                              {std::string(name)}, span_of(text, table->source())));
    }
  }
  return {};
}

bool valid_app_id(std::string_view id) {
  // An empty id has no dot and leaves here, which keeps `front()` and `back()` below from being
  // called on an empty view.
  if (id.find('.') == std::string_view::npos) return false;
  if (id.front() == '.' || id.back() == '.') return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool is_blank(std::string_view text) {
  // An ill-formed byte decodes as U+FFFD, which is no white space.
  for (std::size_t i = 0; i < text.size();) {
    const base::Utf8Step step = base::decode_utf8_step(text, i);
    if (!base::is_white_space(step.value)) return false;
    i += step.length;
  }
  return true;
}

std::string debug_string(const BrandError& error) {
  std::string out;
  // `kind` decides which fields are read; the others carry no meaning for that kind.
  switch (error.kind) {
    case BrandError::Kind::Parse: {
      const TomlError& p = error.parse;
      out = "Parse(Error { message: ";
      out += base::debug_quoted(p.message);
      out += ", input: ";
      if (p.input) {
        out += "Some(";
        out += base::debug_quoted(*p.input);
        out += ")";
      } else {
        out += "None";
      }
      out += ", keys: [";
      for (std::size_t i = 0; i < p.keys.size(); ++i) {
        if (i) out += ", ";
        out += base::debug_quoted(p.keys[i]);
      }
      out += "], span: ";
      out += p.span ? fmt::format("Some({}..{})", p.span->first, p.span->second) : "None";
      out += " })";
      break;
    }
    case BrandError::Kind::Empty:
      out = "Empty(";
      out += base::debug_quoted(error.value);
      out += ")";
      break;
    case BrandError::Kind::InvalidAppId:
      out = "InvalidAppId(";
      out += base::debug_quoted(error.value);
      out += ")";
      break;
  }
  return out;
}

std::expected<BrandFile, BrandError> load_brand(std::string_view text) {
  toml::parse_result parsed = toml::parse(text);
  // With exceptions off the result holds either a table or an error, so `table()` may be used only
  // after this check.
  if (!parsed) {
    const toml::parse_error& e = parsed.error();
    return std::unexpected(
        make_parse_error(text, std::string(e.description()), {}, span_of(text, e.source())));
  }
  const toml::table& root = parsed.table();

  BrandFile b;
  Product& p = b.product;
  Components& c = b.components;
  if (auto r = read_table(text, root, "product", "Product",
                          {{"name", &p.name, true},
                           {"short_name", &p.short_name, true},
                           {"company", &p.company, true},
                           {"app_id", &p.app_id, true},
                           {"website", &p.website, false},
                           {"support_url", &p.support_url, false},
                           {"data_dir", &p.data_dir, false}});
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = read_table(text, root, "components", "Components",
                          {{"engine", &c.engine, true},
                           {"rack", &c.rack, true},
                           {"focus", &c.focus, true},
                           {"steadfin", &c.steadfin, true},
                           {"boost", &c.boost, true}});
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = read_table(text, root, "virtual_devices", "VirtualDevices",
                          {{"prefix", &b.virtual_devices.prefix, true}});
      !r) {
    return std::unexpected(std::move(r.error()));
  }

  // Blank checks in a fixed order; the first blank key is the one reported.
  const std::array<std::pair<std::string_view, const std::string*>, 10> required{{
      {"product.name", &p.name},
      {"product.short_name", &p.short_name},
      {"product.company", &p.company},
      {"product.app_id", &p.app_id},
      {"components.engine", &c.engine},
      {"components.rack", &c.rack},
      {"components.focus", &c.focus},
      {"components.steadfin", &c.steadfin},
      {"components.boost", &c.boost},
      {"virtual_devices.prefix", &b.virtual_devices.prefix},
  }};
  // Runs after all three tables are read, so a wrong type or a missing key anywhere is reported
  // ahead of a blank value. The optional keys are not in the list and may be blank.
  for (const auto& [key, value] : required) {
    if (is_blank(*value)) {
      BrandError e;
      e.kind = BrandError::Kind::Empty;
      e.value = std::string(key);
      return std::unexpected(std::move(e));
    }
  }
  // Comes last, so an app id of white space only is reported as blank and not as malformed.
  if (!valid_app_id(p.app_id)) {
    BrandError e;
    e.kind = BrandError::Kind::InvalidAppId;
    e.value = p.app_id;
    return std::unexpected(std::move(e));
  }
  return b;
}

const BrandFile& BrandCell::get() {
  // The acquire pairs with the release store below: a thread that sees the pointer also sees the
  // finished `BrandFile` behind it.
  if (const BrandFile* v = value_.load(std::memory_order_acquire)) return *v;
  std::unique_lock lock(mutex_);
  // Checked again under the lock, since another thread may have finished the load while this one
  // waited. A second load would overwrite the pointer and leak the first object.
  if (const BrandFile* v = value_.load(std::memory_order_acquire)) return *v;
  loads_.fetch_add(1, std::memory_order_relaxed);
  auto loaded = load_brand(text_);
  if (!loaded) {
    // Nothing is stored: a later caller loads again and fails the same way.
    lock.unlock();
    base::fatal(fmt::format("embedded brand.toml is invalid: {}", debug_string(loaded.error())));
  }
  // The cell owns this object and deletes it in its destructor, so the returned reference is good
  // only while the cell lives.
  const BrandFile* v = new BrandFile(std::move(*loaded));
  value_.store(v, std::memory_order_release);
  return *v;
}

const BrandFile& brand() {
  // Never destroyed: other threads may still read it while the process ends.
  static BrandCell* cell = new BrandCell(embedded_brand_text());
  return cell->get();
}

}  // namespace quorvel::brand
