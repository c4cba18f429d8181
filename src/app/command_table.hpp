#pragma once

#include <span>
#include <string_view>

namespace morvik {

enum class ArgType { string, number, object, any };
enum class Presence { required, optional };  // optional arguments may be absent or null
enum class Mode { sync, background };

struct ArgumentDefinition {
  std::string_view name;
  ArgType type;
  Presence presence;
};

struct CommandDefinition {
  std::string_view name;
  std::span<const ArgumentDefinition> args;
  Mode mode;
  std::string_view owner;  // the module that implements the command
};

// Every command the page may call. A command only answers once its module has registered a
// handler with the dispatcher; until then the page gets the unknown-command rejection.
[[nodiscard]] std::span<const CommandDefinition> command_table();
[[nodiscard]] const CommandDefinition* find_command_definition(std::string_view name);

}  // namespace morvik
