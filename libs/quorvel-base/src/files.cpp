#include "quorvel/base/files.hpp"

#include <atomic>

#include <fmt/format.h>


namespace quorvel::base {

namespace {

OsError make(int code, bool windows_code) {
  return OsError{
      code, fmt::format("{} (os error {})", os::system_message(code, windows_code), code)};
}

}  // namespace

OsError OsError::from_errno(int code) {
  return make(code, false);
}

#ifdef _WIN32
OsError OsError::from_windows(unsigned long code) {
  return make(static_cast<int>(code), true);
}
#endif

OsError OsError::from(const std::error_code& ec) {
#ifdef _WIN32
  // The standard library reports Windows API failures in the system category and C library
  // failures in the generic one.
  if (ec.category() == std::system_category())
    return from_windows(static_cast<unsigned long>(ec.value()));
#endif
  return from_errno(ec.value());
}

std::expected<void, OsError> create_folders(const std::filesystem::path& folder) {
  // Top down from the first missing ancestor, with the system's own error for the step that
  // fails. A folder that exists (also one made meanwhile by another writer) is no error.
  if (folder.empty() || os::is_folder(folder)) return {};
  auto made = os::make_folder(folder);
  if (made || os::is_folder(folder)) return {};
  const auto parent = folder.parent_path();
  if (parent.empty() || parent == folder) return made;
  if (auto up = create_folders(parent); !up) return up;
  made = os::make_folder(folder);
  if (made || os::is_folder(folder)) return {};
  return made;
}



namespace {

std::atomic<detail::BeforeRenameHook> before_rename_hook{nullptr};
std::atomic<unsigned long long> temp_sequence{0};

}  // namespace

void detail::set_before_rename_hook(BeforeRenameHook hook) {
  before_rename_hook.store(hook);
}

std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
  // The process id keeps writers of different processes apart, the sequence those of one process.
  const auto n = temp_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
  auto name = target.stem();
  name += fmt::format(".{}-{}.json.tmp", os::process_id(), n);
  return target.parent_path() / name;
}

std::expected<void, WriteError> replace_file_contents(const std::filesystem::path& target,
                                                      std::string_view bytes) {
  const auto temp = atomic_temp_path(target);
  auto fail = [&](OsError e) -> std::expected<void, WriteError> {
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    return std::unexpected(WriteError{std::move(e.message)});
  };
  if (auto w = os::write_file_flushed(temp, bytes); !w) return fail(std::move(w.error()));
  if (auto hook = before_rename_hook.load()) hook(temp);
  if (auto r = os::replace_file(temp, target); !r) return fail(std::move(r.error()));
  return {};
}

}  // namespace quorvel::base
