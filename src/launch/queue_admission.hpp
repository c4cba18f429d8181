#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"

namespace morvik {

class Clock;
class LaunchQueue;
class Log;

inline constexpr std::string_view kQueueCancelledText = "Anulowano oczekiwanie w kolejce.";

// What one admission talks to: the backend (through the API client, which follows no redirect),
// the launch queue cell, the clock its waits run on, the log, and where `launch:queue` goes.
struct AdmissionContext {
  HttpClient& http;
  std::string base_url;  // "{base}" of the backend
  std::chrono::milliseconds timeout{10'000};
  LaunchQueue& queue;
  Clock& clock;
  Log& log;
  std::function<void(const nlohmann::json& payload)> emit_queue;  // the launch:queue event
  std::stop_token stop;  // the launch ending (the player logging out, the window closing)
};

struct Admitted {
  std::string play_token;
  std::optional<std::string> ticket;  // the ticket still held, to give back if the start fails
};

struct AdmissionFailure {
  std::string message;     // what the player reads
  bool cancelled = false;  // the player left the queue: the message is kQueueCancelledText
};

using AdmissionResult = std::expected<Admitted, AdmissionFailure>;

// Asks the server whether the player may join now, waits in its queue while it is full (telling the
// page the place through `launch:queue`), and gives the ticket back on every way out but admission.
// `session` goes as x-session; `body` is the launch check body the launch sequence built.
[[nodiscard]] AdmissionResult admit(AdmissionContext& context, const std::string& session, const nlohmann::json& body);

// Gives a held ticket back; the outcome is ignored (the server forgets it in time anyway).
void give_back_ticket(AdmissionContext& context, const std::string& session, const std::string& ticket);

}  // namespace morvik
