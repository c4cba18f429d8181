#include "shell/headless_runner.hpp"

#include "common/json_text.hpp"

#include <chrono>
#include <future>
#include <thread>

#include "app/app.hpp"
#include "app/dispatcher.hpp"

namespace morvik {

using Line = nlohmann::ordered_json;

void JsonLinePrinter::emit(std::string_view event, const nlohmann::json& payload) {
  print(Line{{"event", event}, {"payload", payload}});
}

void JsonLinePrinter::print(const Line& line) {
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::scoped_lock lock(m_mutex);
  std::fwrite(text.data(), 1, text.size(), m_out);
  std::fputc('\n', m_out);
  std::fflush(m_out);
}

int run_headless(App& app, Dispatcher& dispatcher, const std::shared_ptr<JsonLinePrinter>& printer,
                 const std::string& command, const std::optional<std::string>& json_args) {
  app.attach_event_sink(printer);

  nlohmann::json args = nlohmann::json::object();
  if (json_args) {
    auto parsed = parse_json_bounded(*json_args);
    if (parsed) args = std::move(*parsed);
    if (!parsed) {
      printer->print(Line{{"error", "invalid JSON arguments for command " + command}});
      return 1;
    }
  }

  std::promise<CommandResult> settled;
  auto result = settled.get_future();
  dispatcher.invoke(command, args, [&settled](CommandResult r) { settled.set_value(std::move(r)); });
  const CommandResult outcome = result.get();
  printer->print(outcome ? Line{{"result", *outcome}} : Line{{"error", outcome.error()}});
  // Tasks the command started (an install, say) run to their end; those that would run for as long
  // as the launcher does (the Rich Presence cycle) are told that it is closing.
  // An install started by the command answers at once and goes on as a task: it runs to its end
  // (its install:complete is printed) before the launcher closes, which would cancel it.
  while (app.state().install.busy()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  app.begin_closing();
  app.workers().wait_idle();
  return outcome ? 0 : 1;
}

}  // namespace morvik
