#pragma once
// The autostart entry: the value "VESKO DUO" under the per-user Run key, holding the quoted
// executable path followed by " --minimized". The key is reached through a small seam: the
// Windows registry in the Windows build, an in-memory key elsewhere.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::studio::shell {

inline constexpr std::string_view autostart_value_name = "VESKO DUO";
inline constexpr std::string_view legacy_autostart_value_name = "QUORVEL Studio";
inline constexpr std::string_view run_key_path = R"(Software\Microsoft\Windows\CurrentVersion\Run)";

// A value as read from the key: text (REG_SZ / REG_EXPAND_SZ / REG_MULTI_SZ, without its trailing
// NULs) or anything else (its type code).
struct RegText {
  std::string text;
};
struct RegOther {
  std::uint32_t type = 0;
};
using RegValue = std::variant<RegText, RegOther>;

// HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run, opened for reading and
// writing. Errors are Windows error codes (ERROR_FILE_NOT_FOUND = 2, ...).
class RunKey {
 public:
  virtual ~RunKey() = default;
  virtual std::expected<RegValue, std::int32_t> read(std::string_view name) = 0;
  virtual std::expected<void, std::int32_t> write_text(std::string_view name,
                                                       std::string_view text) = 0;
  virtual std::expected<void, std::int32_t> remove(std::string_view name) = 0;
};

// The per-user Run key of this platform; an error code when it cannot be opened. With `create`
// a missing key is made first.
std::expected<std::unique_ptr<RunKey>, std::int32_t> open_run_key(bool create = false);
// The text for an error code of the Run key: the system's message for it on Windows; elsewhere,
// where the key is in memory and the system has no messages for such codes, the code named.
std::string run_key_error_text(std::int32_t code);

// An in-memory Run key (the Linux build, and tests), with injectable failures.
class MemoryRunKey final : public RunKey {
 public:
  std::expected<RegValue, std::int32_t> read(std::string_view name) override;
  std::expected<void, std::int32_t> write_text(std::string_view name,
                                               std::string_view text) override;
  std::expected<void, std::int32_t> remove(std::string_view name) override;

  std::map<std::string, RegValue, std::less<>> values;
  std::int32_t fail_write = 0;   // non-zero: every write fails with this code
  std::int32_t fail_remove = 0;  // non-zero: every removal fails with this code
};

// A handle on a MemoryRunKey that lives on: what a fresh open of that one key gives.
class MemoryRunKeyView final : public RunKey {
 public:
  explicit MemoryRunKeyView(MemoryRunKey& key) : key_(key) {}
  std::expected<RegValue, std::int32_t> read(std::string_view name) override;
  std::expected<void, std::int32_t> write_text(std::string_view name,
                                               std::string_view text) override;
  std::expected<void, std::int32_t> remove(std::string_view name) override;

 private:
  MemoryRunKey& key_;
};

// The full path of the running executable, as the operating system reports it.
std::optional<std::string> executable_path();

// `"<path>" --minimized`; an error when the path is unknown.
std::expected<std::string, std::string> autostart_command_line(
    const std::optional<std::string>& exe_path);

std::expected<void, std::int32_t> set_autostart_value(RunKey& key, std::string_view text);

// Moves a legacy autostart value to the current name. Without a legacy text value nothing
// changes. The new value is written before the legacy one is removed, so a failed write keeps
// the user's autostart as it was.
void migrate_autostart(RunKey& key, const std::optional<std::string>& exe_path);

}  // namespace quorvel::studio::shell
