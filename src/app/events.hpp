#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

namespace morvik {

class App;

inline constexpr std::string_view kEventUpdateProgress = "update:progress";
inline constexpr std::string_view kEventLaunchQueue = "launch:queue";
inline constexpr std::string_view kEventInstallProgress = "install:progress";
inline constexpr std::string_view kEventInstallComplete = "install:complete";
inline constexpr std::string_view kEventIsolatedProgress = "isolated:progress";

// Receives events for the page: the window marshals them to the web view, the headless runner
// prints them, tests collect them. Called from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

// install:progress with index 0: a message, with a count in `total` when it has one.
void emit_install_log(App& app, std::string_view phase, std::string_view text, std::int64_t total);
// install:progress carrying a counter.
void emit_install_progress(App& app, std::string_view phase, std::string_view text, std::int64_t index,
                           std::int64_t total);

}  // namespace morvik
