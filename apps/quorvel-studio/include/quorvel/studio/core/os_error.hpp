#pragma once
// File errors and folder creation live in the base library; the application uses them by these names.
#include "quorvel/base/files.hpp"

namespace quorvel::studio {
using base::create_folders;
using base::OsError;
}  // namespace quorvel::studio
