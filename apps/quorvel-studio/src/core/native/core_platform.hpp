#pragma once
// The operating-system file calls live in the base library (quorvel::base::os).
#include "quorvel/base/files.hpp"

namespace quorvel::studio {
namespace core_native = base::os;
}  // namespace quorvel::studio
