/*
 * Turns the saved state of the EQ in a rack into an XML preset file in that plug-in's preset
 * folder. write_eq_preset asks eq_preset_text for the document and writes it only when the folder
 * is missing or empty, so presets already there are left alone. The text is built from the PARAM
 * elements found in the decoded state, and those whose id or value fails the checks are dropped. A
 * missing EQ or unreadable state ends the work silently, while file system trouble goes to the
 * event log.
 */
#include "quorvel/studio/plugins/eq_preset.hpp"

#include "quorvel/base/base64.hpp"
#include "quorvel/base/files.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/studio/core/event_log.hpp"
#include "quorvel/studio/core/os_error.hpp"
#include "quorvel/studio/records/filter.hpp"

namespace quorvel::studio {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view param_open = "<PARAM id=\"";
constexpr std::string_view value_open = "\" value=\"";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Ids are copied into the XML unescaped, so characters such as quotes, ampersands and angle
// brackets must not pass.
bool usable_id(std::string_view id) {
  for (char c : id) {
    const bool ok = c == ' ' || is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// The whole text must be a number, with no spaces around it. "-inf", "5." and ".5" pass; "." has
// no digit and "1e" has no exponent digits, so both fail.
bool reads_as_number(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  for (std::string_view word : {"inf", "infinity", "nan"})
    if (base::equal_ascii_nocase(text, word)) return true;
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == text.size();
}

std::optional<std::string> eq_preset_text(std::span<const RackSlot> slots) {
  const RackSlot* eq = nullptr;
  for (const RackSlot& slot : slots) {
    if (same_class_id(slot.cid, eq_class_id)) {
      eq = &slot;
      break;
    }
  }
  if (eq == nullptr) return std::nullopt;
  auto blob = base::base64_decode(eq->state_b64);
  if (!blob) return std::nullopt;
  // The state may hold bytes that are not UTF-8; the lossy conversion keeps them from spoiling the
  // output.
  const std::string state =
      base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));

  std::string lines;
  std::size_t at = state.find(param_open);
  while (at != std::string::npos) {
    const std::size_t start = at + param_open.size();
    const std::size_t next = state.find(param_open, start);
    // The piece ends where the next PARAM begins, so an element without a value can't borrow its
    // neighbour's.
    const std::string_view piece = std::string_view(state).substr(
        start, next == std::string::npos ? std::string::npos : next - start);
    // Moved on before the checks, because the continue below would otherwise repeat the same
    // element forever.
    at = next;
    const std::size_t value_at = piece.find(value_open);
    // A broken element gives up the whole preset, whereas an unusable id or value further down
    // skips only that parameter.
    if (value_at == std::string_view::npos) return std::nullopt;
    const std::size_t value_start = value_at + value_open.size();
    const std::size_t value_end = piece.find('"', value_start);
    if (value_end == std::string_view::npos) return std::nullopt;
    const std::string_view id = piece.substr(0, value_at);
    // For the piece Gain" value="0.5"/> value_at is 4, value_start is 4 + 9 = 13 and value_end is
    // 16, which gives the id Gain and the value 0.5.
    const std::string_view value = piece.substr(value_start, value_end - value_start);
    if (!usable_id(id) || !reads_as_number(value)) continue;
    lines += "    <PARAM id=\"";
    lines += id;
    lines += "\" value=\"";
    lines += value;
    lines += "\"/>\n";
  }
  if (lines.empty()) return std::nullopt;
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<Preset>\n  <Info Name=\"";
  out += eq_preset_name;
  out += "\" Position=\"1\"/>\n  <Parameters>\n";
  out += lines;
  out += "  </Parameters>\n</Preset>\n";
  return out;
}

void write_eq_preset(std::span<const RackSlot> slots, const fs::path& base) {
  auto text = eq_preset_text(slots);
  if (!text) return;
  const fs::path folder = base / "VST3 Presets" / "Vedare" / "EQ";
  // A pipe, a device or a socket (or any other file) where a folder belongs is named at once.
  for (const fs::path& p :
       {base, base / "VST3 Presets", base / "VST3 Presets" / "Vedare", folder}) {
    std::error_code st_ec;
    const fs::file_status st = fs::status(p, st_ec);
    // A path that does not exist yet passes here and is created below.
    if (fs::exists(st) && !fs::is_directory(st)) {
      append_event_log("EQ preset: " + base::path_to_utf8_lossy(p) + " is not a folder");
      return;
    }
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // Any entry at all stops the write. A missing folder sets ec instead and goes on to be created.
  if (!ec && it != fs::directory_iterator()) return;
  if (auto made = create_folders(folder); !made) {
    append_event_log("EQ preset: " + made.error().message);
    return;
  }
  // A new file only: an entry that appeared meanwhile is left as it is.
  auto written =
      base::os::write_new_file(folder / (std::string(eq_preset_name) + ".xml"), *text, true);
  if (!written) append_event_log("EQ preset: " + written.error().message);
}

}  // namespace quorvel::studio
