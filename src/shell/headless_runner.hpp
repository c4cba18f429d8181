#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/events.hpp"

namespace morvik {

class App;
class Dispatcher;

// Prints events (and the runner's closing line) as JSON, one object per line.
class JsonLinePrinter final : public EventSink {
 public:
  explicit JsonLinePrinter(std::FILE* out) : m_out(out) {}
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void print(const nlohmann::ordered_json& line);

 private:
  std::mutex m_mutex;
  std::FILE* m_out;
};

// Runs one command without a window, with `printer` attached as the app's event sink. Standard
// output gets {"event": name, "payload": value} for each event, then {"result": value} or
// {"error": text}. Returns once the command has resolved and every task it started has ended:
// 0 after a result, 1 after a rejection.
int run_headless(App& app, Dispatcher& dispatcher, const std::shared_ptr<JsonLinePrinter>& printer, const std::string& command,
                 const std::optional<std::string>& json_args);

}  // namespace morvik
