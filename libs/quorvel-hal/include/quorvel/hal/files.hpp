#pragma once
// The console's two record files in the "goxlr" folder: "buttons.json" (the mute bindings) and
// "state.json" (the saved console state). Both are written through write_json_atomic: a reader,
// or a crash while writing, sees the old file or the new one whole, never a torn one.

#include <expected>
#include <filesystem>
#include <optional>

#include "quorvel/base/files.hpp"
#include "quorvel/hal/bindings.hpp"
#include "quorvel/hal/state.hpp"

namespace quorvel::hal {

// The bindings stored at `path`; the defaults when the file is missing, unreadable, not UTF-8 or
// not one valid MuteBindings.
MuteBindings read_mute_bindings_file(const std::filesystem::path& path);

// Writes the bindings (pretty) over `path`, creating its folder first. A failure is returned for
// the caller to report; the old file is then left as it was.
std::expected<void, base::WriteError> write_mute_bindings_file(const std::filesystem::path& path,
                                                               const MuteBindings& bindings);

// The state saved at `path`, or nothing when there is no valid saved state (missing file,
// invalid JSON, missing keys, out-of-range numbers, trailing text).
std::optional<SavedState> read_saved_state_file(const std::filesystem::path& path);

// Writes `saved` (pretty) over `path`, creating its folder first.
std::expected<void, base::WriteError> write_saved_state_file(const std::filesystem::path& path,
                                                             const SavedState& saved);

}  // namespace quorvel::hal
