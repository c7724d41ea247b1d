/*
 * Keeps the program's start-at-login entry: it builds the command line, writes it through a RunKey
 * and moves an entry from the legacy name to the current one. The in-memory key behaves like the
 * registry for a missing value, so the same logic runs without one.
 */
#include "quorvel/studio/shell/autostart.hpp"

#include "quorvel/base/files.hpp"
#include "quorvel/base/path_text.hpp"

namespace quorvel::studio::shell {

namespace {
// The system's code for a missing registry value, so callers see the same error from either kind
// of key.
constexpr std::int32_t error_file_not_found = 2;
}

std::optional<std::string> executable_path() {
  auto path = base::os::executable_path();
  if (!path) return std::nullopt;
  return base::path_to_utf8_lossy(*path);
}

std::expected<RegValue, std::int32_t> MemoryRunKeyView::read(std::string_view name) {
  return key_.read(name);
}

std::expected<void, std::int32_t> MemoryRunKeyView::write_text(std::string_view name,
                                                               std::string_view text) {
  return key_.write_text(name, text);
}

std::expected<void, std::int32_t> MemoryRunKeyView::remove(std::string_view name) {
  return key_.remove(name);
}

std::expected<RegValue, std::int32_t> MemoryRunKey::read(std::string_view name) {
  auto it = values.find(name);
  if (it == values.end()) return std::unexpected(error_file_not_found);
  return it->second;
}

// A non-zero fail_write is returned before anything changes, which lets a failed write be
// simulated. Otherwise the text replaces whatever value was there, of any type.
std::expected<void, std::int32_t> MemoryRunKey::write_text(std::string_view name,
                                                           std::string_view text) {
  if (fail_write != 0) return std::unexpected(fail_write);
  values.insert_or_assign(std::string(name), RegText{std::string(text)});
  return {};
}

std::expected<void, std::int32_t> MemoryRunKey::remove(std::string_view name) {
  if (fail_remove != 0) return std::unexpected(fail_remove);
  auto it = values.find(name);
  if (it == values.end()) return std::unexpected(error_file_not_found);
  values.erase(it);
  return {};
}

// The quotes keep a path with spaces in one piece: C:\My Apps\q.exe becomes "C:\My Apps\q.exe"
// --minimized. An unknown or empty path is an error, so no entry without a program is written.
std::expected<std::string, std::string> autostart_command_line(
    const std::optional<std::string>& exe_path) {
  if (!exe_path || exe_path->empty()) return std::unexpected(std::string("program path unknown"));
  return "\"" + *exe_path + "\" --minimized";
}

std::expected<void, std::int32_t> set_autostart_value(RunKey& key, std::string_view text) {
  return key.write_text(autostart_value_name, text);
}

// The new entry is written before the old one is removed, so a failure in between leaves at least
// one. Without a legacy text value nothing is touched, so repeated calls do no harm; if the
// removal fails, the next call simply writes the same line again and retries.
void migrate_autostart(RunKey& key, const std::optional<std::string>& exe_path) {
  auto legacy = key.read(legacy_autostart_value_name);
  if (!legacy || !std::holds_alternative<RegText>(*legacy)) return;
  auto line = autostart_command_line(exe_path);
  if (!line) return;
  if (!set_autostart_value(key, *line)) return;  // keep the legacy entry: it still starts us
  (void)key.remove(legacy_autostart_value_name);
}

}  // namespace quorvel::studio::shell
