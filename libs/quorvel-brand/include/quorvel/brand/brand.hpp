#pragma once
// The brand file: the product, component and virtual-device names and the name of the per-user
// data folder. The text is compiled into the program; `brand()` reads and checks it once, at its
// first use, and keeps the result for the life of the process.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::brand {

struct Product {
  std::string name;
  std::string short_name;
  std::string company;
  std::string app_id;
  std::string website;      // empty when missing
  std::string support_url;  // empty when missing
  std::string data_dir;     // empty when missing; may be blank
};

struct Components {
  std::string engine;
  std::string rack;
  std::string focus;
  std::string steadfin;
  std::string boost;
};

struct VirtualDevices {
  std::string prefix;
};

struct BrandFile {
  Product product;
  Components components;
  VirtualDevices virtual_devices;
};

// What the TOML reader (or the reading of the document into `BrandFile`) reported.
struct TomlError {
  std::string message;
  std::optional<std::string> input;                         // the text that was read
  std::vector<std::string> keys;                            // path of keys at the fault
  std::optional<std::pair<std::size_t, std::size_t>> span;  // byte range [first, second)
};

// A failed load. It has no display text of its own: it is shown only through `debug_string`.
struct BrandError {
  enum class Kind : std::uint8_t { Parse, Empty, InvalidAppId };
  Kind kind = Kind::Parse;
  TomlError parse;    // Parse
  std::string value;  // Empty: the dotted name of the blank key; InvalidAppId: the app_id text
};

// "Parse(Error { message: .., input: .., keys: [..], span: .. })", "Empty(\"product.name\")",
// "InvalidAppId(\"x\")".
std::string debug_string(const BrandError& error);

// Empty or made only of Unicode white space (the White_Space property).
bool is_blank(std::string_view text);

std::expected<BrandFile, BrandError> load_brand(std::string_view text);

// The compiled-in brand text.
std::string_view embedded_brand_text();

// The process-wide brand file, loaded from the compiled-in text on the first call. An invalid text
// ends the process with "embedded brand.toml is invalid: " and the error's debug form (exit 101).
const BrandFile& brand();

// One lazily loaded brand file: the first caller loads while every other caller waits; a success
// is kept for good, a failure is fatal and not remembered. `brand()` holds one of these over the
// compiled-in text; tests make their own.
class BrandCell {
 public:
  explicit BrandCell(std::string_view text) : text_(text) {}
  BrandCell(const BrandCell&) = delete;
  BrandCell& operator=(const BrandCell&) = delete;
  ~BrandCell() { delete value_.load(std::memory_order_acquire); }

  const BrandFile& get();
  // How many loads were run (tests).
  int loads() const { return loads_.load(std::memory_order_relaxed); }

 private:
  std::string_view text_;
  std::mutex mutex_;
  std::atomic<const BrandFile*> value_{nullptr};
  std::atomic<int> loads_{0};
};

}  // namespace quorvel::brand
