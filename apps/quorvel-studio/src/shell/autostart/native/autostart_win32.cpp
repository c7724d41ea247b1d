/*
 * Implements the run key on the Windows registry, under the current user's hive. Text crosses the
 * boundary as UTF-8 on the caller's side and UTF-16 on the system's, and failures come back as the
 * system's own codes, which run_key_error_text turns into words.
 */
#include "quorvel/studio/shell/autostart.hpp"

#include <windows.h>

#include <vector>

#include "quorvel/base/files.hpp"
#include "quorvel/base/text.hpp"

namespace quorvel::studio::shell {
namespace {

// Takes over an open handle and closes it when destroyed, so whoever opened the key must not close
// it.
class Win32RunKey final : public RunKey {
 public:
  explicit Win32RunKey(HKEY key) : key_(key) {}
  ~Win32RunKey() override { RegCloseKey(key_); }

  std::expected<RegValue, std::int32_t> read(std::string_view name) override {
    const std::wstring n = base::utf8_to_wide_lossy(name);
    DWORD type = 0, size = 0;
    // The first query asks only for type and size, the second fetches the data. A value that
    // outgrows the buffer in between makes the second call fail, and that code is returned.
    LONG rc = RegQueryValueExW(key_, n.c_str(), nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return std::unexpected(static_cast<std::int32_t>(rc));
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return RegOther{type};
    // One spare character of room. "ab" stored with its terminator takes 6 bytes, so the buffer
    // holds 4 characters; the second query sets bytes to 6, giving 3 characters, and trimming the
    // terminator leaves "ab". Stored text may also lack a terminator, which is why the length
    // comes from bytes.
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD bytes = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    rc = RegQueryValueExW(key_, n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                          &bytes);
    if (rc != ERROR_SUCCESS) return std::unexpected(static_cast<std::int32_t>(rc));
    std::wstring_view text(buf.data(), bytes / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
    return RegText{base::wide_to_utf8_lossy(text)};
  }

  std::expected<void, std::int32_t> write_text(std::string_view name,
                                               std::string_view text) override {
    const std::wstring n = base::utf8_to_wide_lossy(name), t = base::utf8_to_wide_lossy(text);
    // The size is in bytes and includes the terminator: three characters take (3 + 1) * 2 = 8
    // bytes.
    LONG rc = RegSetValueExW(key_, n.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(t.c_str()),
                             static_cast<DWORD>((t.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return std::unexpected(static_cast<std::int32_t>(rc));
    return {};
  }

  std::expected<void, std::int32_t> remove(std::string_view name) override {
    LONG rc = RegDeleteValueW(key_, base::utf8_to_wide_lossy(name).c_str());
    if (rc != ERROR_SUCCESS) return std::unexpected(static_cast<std::int32_t>(rc));
    return {};
  }

 private:
  HKEY key_;
};

}  // namespace

// With create set, a missing key is made; otherwise its absence comes back as an error. Both ways
// ask for read and write access, since the one returned object serves both.
std::expected<std::unique_ptr<RunKey>, std::int32_t> open_run_key(bool create) {
  HKEY key = nullptr;
  const std::wstring path = base::utf8_to_wide_lossy(run_key_path);
  LONG rc = create ? RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr,
                                     REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr, &key,
                                     nullptr)
                   : RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ | KEY_WRITE, &key);
  if (rc != ERROR_SUCCESS) return std::unexpected(static_cast<std::int32_t>(rc));
  return std::make_unique<Win32RunKey>(key);
}

std::string run_key_error_text(std::int32_t code) {
  return base::OsError::from_windows(static_cast<unsigned long>(code)).text();
}

}  // namespace quorvel::studio::shell
