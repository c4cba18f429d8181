#pragma once

#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/command_table.hpp"

namespace morvik {

class App;

// A command's answer: a JSON value, or a rejection text for the page.
using CommandResult = std::expected<nlohmann::json, std::string>;
using CommandHandler = std::function<CommandResult(App& app, const nlohmann::json& args)>;
using Completion = std::function<void(CommandResult result)>;

// Routes the page's commands: checks the name and the arguments against the command table,
// then runs the handler on the calling (UI) thread or on the worker pool.
class Dispatcher {
 public:
  explicit Dispatcher(App& app) : m_app(app) {}

  // Registers the handler of a command of the table. A name outside the table or registered
  // twice is a programming error and stops the process.
  void add(std::string_view name, CommandHandler handler);
  [[nodiscard]] bool has(std::string_view name) const;

  // Sync commands complete before this returns; background commands complete later on a
  // worker thread. Rejections of the shell itself (unknown command, bad arguments) complete at once.
  void invoke(std::string_view name, const nlohmann::json& args, Completion done);

 private:
  struct Entry {
    const CommandDefinition* definition;
    CommandHandler handler;
  };

  App& m_app;
  std::map<std::string, Entry, std::less<>> m_entries;
};

// The shell's own check of a call's arguments; the error is the rejection text.
[[nodiscard]] std::expected<void, std::string> validate_arguments(const CommandDefinition& definition, const nlohmann::json& args);

}  // namespace morvik
