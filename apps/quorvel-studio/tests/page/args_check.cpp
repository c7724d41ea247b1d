// Test tool (never shipped): runs page calls through the real dispatcher's argument readers and
// nothing else. Each line on standard input is {"cmd": "<command>", "args": <the page's object>};
// each answer line is "ok", "unknown command" or the reader's refusal text.
#include "quorvel/base/json.hpp"
#include "quorvel/base/json_writer.hpp"
#include "quorvel/studio/commands/args.hpp"
#include "quorvel/studio/commands/dispatcher.hpp"

#include <iostream>
#include <string>

using namespace quorvel;

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto v = base::json::parse(line);
    const base::json::Value* cmd = v && v->is_object() ? v->find("cmd") : nullptr;
    const base::json::Value* args = v && v->is_object() ? v->find("args") : nullptr;
    const studio::commands::CommandSpec* spec =
        cmd && cmd->is_string() ? studio::commands::find_command(cmd->as_string()) : nullptr;
    if (spec == nullptr) {
      std::cout << "unknown command" << std::endl;
      continue;
    }
    auto body = studio::commands::arg_body(args ? base::json::write(*args) : "{}", false);
    auto read = studio::commands::read_args(body, spec->name, spec->args);
    std::cout << (read ? std::string("ok") : read.error()) << std::endl;
  }
  return 0;
}
