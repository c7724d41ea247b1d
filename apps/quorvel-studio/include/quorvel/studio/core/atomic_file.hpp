#pragma once
// The writer of every JSON file lives in the base library; the application uses it by these names.
#include "quorvel/base/files.hpp"
#include "quorvel/studio/core/os_error.hpp"

namespace quorvel::studio {
using base::atomic_temp_path;
using base::replace_file_contents;
using base::write_json_atomic;
using base::WriteError;
namespace detail {
using base::detail::BeforeRenameHook;
using base::detail::set_before_rename_hook;
}  // namespace detail
}  // namespace quorvel::studio
