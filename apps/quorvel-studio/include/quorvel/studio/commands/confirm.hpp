#pragma once
// The yes/no question the commands put to the user before a step that needs consent.
#include <functional>
#include <string_view>

namespace quorvel::studio::commands {

// Asks the user a yes/no question in a native dialog and waits for the answer (title, text).
using ConfirmDialog = std::function<bool(std::string_view title, std::string_view text)>;

}  // namespace quorvel::studio::commands
