#include "app/dispatcher.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/app.hpp"

namespace morvik {
namespace {

std::string_view type_name(ArgType type) {
  switch (type) {
    case ArgType::string: return "a string";
    case ArgType::number: return "a number";
    case ArgType::object: return "an object";
    case ArgType::any: return "a value";
  }
  return "a value";
}

bool has_type(const nlohmann::json& value, ArgType type) {
  switch (type) {
    case ArgType::string: return value.is_string();
    case ArgType::number: return value.is_number();
    case ArgType::object: return value.is_object();
    case ArgType::any: return true;
  }
  return false;
}

[[noreturn]] void programming_error(std::string_view what, std::string_view name) {
  std::fprintf(stderr, "dispatcher: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(name.size()), name.data());
  std::abort();
}

CommandResult run_guarded(App& app, const std::string& name, const CommandHandler& handler,
                          const nlohmann::json& args) {
  try {
    return handler(app, args);
  } catch (const std::exception& e) {
    // A handler bug must not take the launcher down; the page sees a rejection instead.
    app.log().write("[shell] command " + name + " failed: " + e.what());
    return std::unexpected("command " + name + " failed: " + e.what());
  }
}

}  // namespace

std::expected<void, std::string> validate_arguments(const CommandDefinition& definition, const nlohmann::json& args) {
  const std::string command(definition.name);
  if (!args.is_null() && !args.is_object()) {
    return std::unexpected("invalid arguments for command " + command + ": expected an object");
  }
  for (const ArgumentDefinition& arg : definition.args) {
    const std::string name(arg.name);
    const bool present = args.is_object() && args.contains(name);
    const nlohmann::json* value = present ? &args.at(name) : nullptr;
    const bool absent = value == nullptr || (value->is_null() && arg.type != ArgType::any);
    if (absent) {
      if (arg.presence == Presence::optional) continue;
      return std::unexpected("missing required argument " + name + " for command " + command);
    }
    if (!has_type(*value, arg.type)) {
      return std::unexpected("invalid argument " + name + " for command " + command + ": expected " +
                             std::string(type_name(arg.type)));
    }
  }
  return {};
}

void Dispatcher::add(std::string_view name, CommandHandler handler) {
  const CommandDefinition* definition = find_command_definition(name);
  if (definition == nullptr) programming_error("command outside the command table", name);
  if (m_entries.contains(name)) programming_error("command registered twice", name);
  m_entries.emplace(std::string(name), Entry{definition, std::move(handler)});
}

bool Dispatcher::has(std::string_view name) const { return m_entries.contains(name); }

void Dispatcher::invoke(std::string_view name, const nlohmann::json& args, Completion done) {
  const auto it = m_entries.find(name);
  if (it == m_entries.end()) {
    done(std::unexpected("command " + std::string(name) + " not found"));
    return;
  }
  const Entry& entry = it->second;
  if (auto valid = validate_arguments(*entry.definition, args); !valid) {
    done(std::unexpected(std::move(valid.error())));
    return;
  }
  const nlohmann::json call_args = args.is_null() ? nlohmann::json::object() : args;
  if (entry.definition->mode == Mode::sync) {
    done(run_guarded(m_app, it->first, entry.handler, call_args));
    return;
  }
  m_app.workers().submit([app = &m_app, name = it->first, handler = entry.handler, call_args,
                          done = std::move(done)] { done(run_guarded(*app, name, handler, call_args)); });
}

}  // namespace morvik
