// Test tool (never shipped): runs page calls through the real dispatcher's argument readers and
// nothing else. Each line on standard input is {"cmd": "<command>", "args": <the page's object>};
// each answer line is "ok", "unknown command" or the reader's refusal text. With --table it
// prints the command table's arguments instead: {"<command>": {"<key>": "<type>"}}, the types
// in the page's words ('text', 'text?', 'number', 'bool', 'json').
#include "quorvel/base/json.hpp"
#include "quorvel/base/json_writer.hpp"
#include "quorvel/studio/commands/args.hpp"
#include "quorvel/studio/commands/dispatcher.hpp"

#include <iostream>
#include <string>
#include <string_view>
#include <utility>

using namespace quorvel;
using studio::commands::ArgType;

namespace {

// How the page's typed call sends a value the reader takes as each type: numbers of any width go
// as numbers, lists and free values as JSON.
const char* page_type(ArgType type) {
  static constexpr std::pair<ArgType, const char*> words[] = {
      {ArgType::Text, "text"},     {ArgType::TextOrNull, "text?"}, {ArgType::Bool, "bool"},
      {ArgType::Number, "number"}, {ArgType::Number64, "number"},  {ArgType::Unsigned, "number"},
      {ArgType::U32, "number"},    {ArgType::I32, "number"},       {ArgType::TextList, "json"},
      {ArgType::U32List, "json"},  {ArgType::AnyJson, "json"},
  };
  for (const auto& [t, word] : words)
    if (t == type) return word;
  return "?";
}

void print_table() {
  base::json::Object table;
  for (const studio::commands::CommandSpec& spec : studio::commands::command_table()) {
    base::json::Object args;
    for (const studio::commands::ArgSpec& a : spec.args)
      args.emplace(std::string(a.key), base::json::Value(std::string(page_type(a.type))));
    table.emplace(std::string(spec.name), base::json::Value(std::move(args)));
  }
  std::cout << base::json::write(base::json::Value(std::move(table))) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--table") {
    print_table();
    return 0;
  }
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
    auto read = studio::commands::read_arg_values(body, spec->name, spec->args);
    std::cout << (read ? std::string("ok") : read.error()) << std::endl;
  }
  return 0;
}
