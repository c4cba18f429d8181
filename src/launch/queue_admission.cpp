#include "launch/queue_admission.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "api/server_api.hpp"
#include "app/launch_queue.hpp"
#include "app/log.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"

namespace morvik {
namespace {

using nlohmann::json;

constexpr std::string_view kSessionExpired = "Sesja wygasła. Zaloguj się ponownie przez Discord.";
constexpr std::string_view kNoAccess = "Nie masz obecnie dostępu do serwera.";
constexpr std::string_view kServiceUnavailable = "Usługa logowania jest niedostępna. Spróbuj ponownie za minutę.";
constexpr std::string_view kFilesOutdated =
    "Pliki klienta są nieaktualne. Naciśnij przycisk ponownie, aby je zaktualizować i uruchomić grę.";
constexpr std::string_view kLoadOrderDiffers =
    "Kolejność ładowania dodatków różni się od serwera. Wybierz Napraw listę modów w ustawieniach.";
constexpr std::string_view kInvalidQueueState = "Serwer zwrócił nieprawidłowy stan kolejki. Spróbuj ponownie.";
constexpr std::string_view kPlaceExpired = "Miejsce w kolejce wygasło. Kliknij Graj, aby dołączyć ponownie.";
constexpr std::string_view kPollFailed = "Nie udało się sprawdzić miejsca w kolejce. Spróbuj ponownie.";

constexpr auto kRetryWait = std::chrono::milliseconds(5000);
constexpr std::uint64_t kShortestWaitMs = 250;
constexpr std::uint64_t kLongestWaitMs = 10'000;

// A non-negative integer, also when written as 3.0; nothing for negatives, fractions and the rest.
std::optional<std::uint64_t> count_of(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    return number >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(number)) : std::nullopt;
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (number >= 0 && number <= 9.0e15 && std::floor(number) == number) return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

bool passable(const json& value) { return value.is_string() && is_passable_token(value.get_ref<const std::string&>()); }

AdmissionFailure failure(std::string_view message) { return AdmissionFailure{std::string(message), false}; }
AdmissionFailure cancelled() { return AdmissionFailure{std::string(kQueueCancelledText), true}; }

// One admission from the first reply on: the ticket held and whether a reply was evaluated, so
// that every way out ends the same.
class Admission {
 public:
  Admission(AdmissionContext& context, const std::string& session) : m_context(context), m_session(session) {}

  AdmissionResult run(json reply) {
    bool retrying = false;
    while (true) {
      auto step = evaluate(reply, retrying);
      if (step) return finish(std::move(*step));
      // evaluate() returned the time to wait before the next poll.
      const WaitOutcome waited = m_context.queue.wait(m_context.clock, m_context.stop, m_wait);
      if (waited != WaitOutcome::timed_out) return finish(std::unexpected(cancelled()));
      auto polled = json_post(m_context.http, m_context.base_url + "/api/launch-check/queue", json{{"ticket", *m_ticket}},
                              headers(), m_context.timeout);
      if (polled) {
        reply = std::move(*polled);
        retrying = false;
        continue;
      }
      const long status = polled.error().status;
      std::optional<std::string_view> message;
      if (status == 401) {
        message = kSessionExpired;
      } else if (status == 403) {
        message = kNoAccess;
      } else if (status == 404 || status == 409 || status == 410) {
        message = kPlaceExpired;
      } else if (status == 0 || (status >= 200 && status <= 299) || status == 429 || (status >= 500 && status <= 599)) {
        retrying = true;  // no answer, an unreadable one or a busy server: the same place again, later
        continue;
      } else {
        message = kPollFailed;
      }
      const bool player_left = m_context.queue.state() == QueueState::cancel_requested;
      return finish(std::unexpected(player_left ? cancelled() : failure(*message)));
    }
  }

 private:
  // The admission's outcome, or nothing with m_wait set when the queue goes on.
  std::optional<AdmissionResult> evaluate(const json& reply, bool retrying) {
    LaunchQueue& queue = m_context.queue;
    const bool queued = json_member(reply, "queued") == true;
    // A newer ticket is held before anything else: a cancel that arrived while this reply was on
    // its way must give back the place the server holds now, not the one before.
    if (queued && passable(json_member(reply, "ticket"))) m_ticket = json_member(reply, "ticket").get<std::string>();
    if (queue.state() == QueueState::cancel_requested) return std::unexpected(cancelled());
    if (!queued && json_member(reply, "ok") == false) {
      return std::unexpected(failure(json_member(reply, "filesOk") == false ? kFilesOutdated : kLoadOrderDiffers));
    }
    if (!queued) {
      const json& token = json_member(reply, "playToken");
      if (passable(token)) {
        if (queue.admit()) return Admitted{token.get<std::string>(), m_ticket};
        return std::unexpected(cancelled());
      }
      if (queue.state() == QueueState::cancel_requested) return std::unexpected(cancelled());
      return std::unexpected(failure(kInvalidQueueState));
    }
    if (!passable(json_member(reply, "ticket"))) return std::unexpected(failure(kInvalidQueueState));
    queue.enter();
    if (queue.state() == QueueState::cancel_requested) return std::unexpected(cancelled());
    const auto position = count_of(json_member(reply, "position"));
    const auto total = count_of(json_member(reply, "total"));
    const auto retry_after = count_of(json_member(reply, "retryAfterMs"));
    if (!position || !total || !retry_after || *position < 1 || *position > *total) {
      return std::unexpected(failure(kInvalidQueueState));
    }
    m_context.emit_queue(json{{"position", *position}, {"total", *total}});
    m_wait = retrying ? kRetryWait : std::chrono::milliseconds(std::clamp(*retry_after, kShortestWaitMs, kLongestWaitMs));
    return std::nullopt;
  }

  AdmissionResult finish(AdmissionResult result) {
    if (!result && m_ticket) give_back_ticket(m_context, m_session, *m_ticket);
    m_context.emit_queue(nullptr);
    return result;
  }

  [[nodiscard]] HttpHeaders headers() const { return {{"x-session", m_session}}; }

  AdmissionContext& m_context;
  const std::string& m_session;
  std::optional<std::string> m_ticket;
  std::chrono::milliseconds m_wait{0};
};

}  // namespace

AdmissionResult admit(AdmissionContext& context, const std::string& session, const json& body) {
  const std::string url = context.base_url + "/api/launch-check";
  // The session travels only over HTTPS, or to the backend on this computer (the demo, the tests).
  if (!may_carry_session(url)) {
    context.log.write("[launch] launch-check unavailable (the session is never sent without HTTPS)");
    return std::unexpected(failure(kServiceUnavailable));
  }
  auto reply = json_post(context.http, url, body, {{"x-session", session}}, context.timeout);
  if (!reply) {
    if (reply.error().status == 401) return std::unexpected(failure(kSessionExpired));
    if (reply.error().status == 403) return std::unexpected(failure(kNoAccess));
    context.log.write("[launch] launch-check unavailable (" + reply.error().text + ")");
    return std::unexpected(failure(kServiceUnavailable));
  }
  return Admission(context, session).run(std::move(*reply));
}

void give_back_ticket(AdmissionContext& context, const std::string& session, const std::string& ticket) {
  // Best effort: a ticket not given back runs out on the server.
  (void)json_post(context.http, context.base_url + "/api/launch-check/queue/cancel", json{{"ticket", ticket}},
                  {{"x-session", session}}, context.timeout);
}

}  // namespace morvik
