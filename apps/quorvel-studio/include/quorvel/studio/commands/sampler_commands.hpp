#pragma once
// The sampler status reply's shared writer. The page's sampler commands themselves are rows of
// the command table (command_table.hpp); their bodies live with the dispatcher.
#include <string_view>

#include "quorvel/base/json_writer.hpp"

namespace quorvel::studio::commands {

// Writes the member "folder" of an object being written.
void write_folder_field(base::json::Writer& w, std::string_view folder);

}  // namespace quorvel::studio::commands
