/*
 * Drives the admission step on its own: a launch check, then queue polls until the server admits,
 * refuses or the player cancels. QueueBackend plays scripted replies and records the sessions and
 * returned tickets, while the fixture gathers the queue events and a test clock stands in for the
 * waits. The table test covers replies and intervals without real waiting; the two cancel tests
 * fix the moment of the cancel, once during a wait and once during a poll. The queue state
 * outlives a single admission, so it is reset before each new one.
 */
#include "launch/queue_admission.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>

#include "support/fake_http_server.hpp"
#include "support/manual_clock.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeHttpServer;
using test::TestApp;

// A string body is sent as raw text, which lets a case send something that is not JSON. Left out
// or given as empty braces, the body is null and is sent as the word null.
struct Reply {
  int status = 200;
  json body;
};

// The launch check and its queue as the community backend answers them, scripted per test.
class QueueBackend {
 public:
  QueueBackend() {
    m_server.server().Post("/kveld/api/launch-check", [this](const httplib::Request& req, httplib::Response& res) {
      answer(m_checks, req, res);
    });
    m_server.server().Post("/kveld/api/launch-check/queue", [this](const httplib::Request& req, httplib::Response& res) {
      // Runs before answer() takes the lock, so a hook may use the backend's own methods. The poll
      // is not answered until the hook returns.
      if (before_poll) before_poll();
      answer(m_polls, req, res);
    });
    m_server.server().Post("/kveld/api/launch-check/queue/cancel", [this](const httplib::Request& req, httplib::Response& res) {
      const std::scoped_lock lock(m_mutex);
      // Give-backs are recorded in order of arrival and need no script; every one is answered with
      // an empty object.
      m_given_back.push_back(json::parse(req.body, nullptr, false).value("ticket", ""));
      res.set_content("{}", "application/json");
    });
  }
  // Replaces what is left of the old script, so unused replies cannot leak into the next case.
  // polls() does the same for its list.
  void checks(std::vector<Reply> replies) {
    const std::scoped_lock lock(m_mutex);
    m_checks.assign(replies.begin(), replies.end());
  }
  void polls(std::vector<Reply> replies) {
    const std::scoped_lock lock(m_mutex);
    m_polls.assign(replies.begin(), replies.end());
  }
  // Holds each poll until `release` is set: the test acts while a poll is on its way.
  std::function<void()> before_poll;
  std::vector<std::string> given_back() {
    const std::scoped_lock lock(m_mutex);
    return m_given_back;
  }
  std::vector<std::string> sessions() {
    const std::scoped_lock lock(m_mutex);
    return m_sessions;
  }
  [[nodiscard]] std::string base() const { return m_server.url("/kveld"); }

 private:
  // Serves checks and polls alike and notes the session header of both. Beyond the end of the
  // script it answers 500, so an extra request appears as a failure.
  void answer(std::deque<Reply>& script, const httplib::Request& req, httplib::Response& res) {
    const std::scoped_lock lock(m_mutex);
    m_sessions.push_back(req.get_header_value("x-session"));
    const Reply reply = script.empty() ? Reply{500, {{"error", "unscripted"}}} : script.front();
    if (!script.empty()) script.pop_front();
    res.status = reply.status;
    // Calling dump() on a string would put quotes around it and make it valid JSON, so strings are
    // sent as they are.
    res.set_content(reply.body.is_string() ? reply.body.get<std::string>() : reply.body.dump(), "application/json");
  }

  FakeHttpServer m_server;
  std::mutex m_mutex;
  std::deque<Reply> m_checks;
  std::deque<Reply> m_polls;
  std::vector<std::string> m_given_back;
  std::vector<std::string> m_sessions;
};

// The parameters are json and not numbers or strings, so that a case can pass a value of the wrong
// kind, such as an interval of 2.5.
json queued(json ticket, json position, json total, json retry_after) {
  return {{"queued", true}, {"ticket", std::move(ticket)}, {"position", std::move(position)},
          {"total", std::move(total)}, {"retryAfterMs", std::move(retry_after)}};
}
json token(std::string value) { return {{"queued", false}, {"ok", true}, {"playToken", std::move(value)}}; }

class QueueAdmission : public ::testing::Test {
 protected:
  // The clock is a parameter because the table needs waits that pass at once, while the cancel
  // test needs one that does not end by itself.
  AdmissionContext context(Clock& waits_on) {
    return AdmissionContext{.http = t.app().api_http(),
                            .base_url = backend.base(),
                            .timeout = 5s,
                            .queue = t.app().state().launch_queue,
                            .clock = waits_on,
                            .log = t.app().log(),
                            .emit_queue = [this](const json& payload) {
                              // In the cancel test admission runs on another thread, so events are
                              // added under a lock. The tests read them after admission has
                              // returned.
                              const std::scoped_lock lock(events_mutex);
                              events.push_back(payload);
                            },
                            .stop = {}};
  }
  AdmissionResult admit_now() {
    auto c = context(clock);
    // Without the reset, the admitted or cancelled state of the previous run would carry over into
    // this one.
    t.app().state().launch_queue.reset();
    return admit(c, "session-1", json{{"queueV1", true}});
  }

  QueueBackend backend;
  TestApp t;
  test::SkippingClock clock;
  std::mutex events_mutex;
  std::vector<json> events;
};

// The payload that ends a queue display: it comes last whenever events are expected, also when the
// player was admitted without waiting.
const json kNull = nullptr;

TEST_F(QueueAdmission, ThePlacesTheWaitsAndTheEnd) {
  struct Case {
    std::string name;
    std::vector<Reply> checks;
    std::vector<Reply> polls;
    std::optional<std::string> admitted;  // the play token, or nothing for a failure
    std::string error;
    std::vector<json> events;
    // The intervals admission asked the clock for, in order, after limits were applied to the
    // server's value.
    std::vector<std::chrono::milliseconds> waits;
    std::vector<std::string> given_back;
  };
  const std::string expired = "Miejsce w kolejce wygasło. Kliknij Graj, aby dołączyć ponownie.";
  const std::string invalid = "Serwer zwrócił nieprawidłowy stan kolejki. Spróbuj ponownie.";
  const json place13 = {{"position", 1}, {"total", 3}};
  // The interval is held between 250 and 10000 ms: 0 becomes 250, 60000 becomes 10000 and 1000
  // stays. A place must lie between 1 and the total, so 0 of 3 and 4 of 3 are refused, and the
  // ticket that came with them still goes back. After a 503 the next poll waits 5000 ms and the
  // same place is announced again. When a poll replaces ticket A by B, B alone is given back.
  // Failed checks with no usable reply send no event at all.
  const std::vector<Case> cases = {
      {"admitted at once", {{200, {{"playToken", "p"}}}}, {}, "p", "", {kNull}, {}, {}},
      {"0 ms waits 250", {{200, queued("A", 1, 3, 0)}}, {{200, token("p")}}, "p", "", {place13, kNull}, {250ms}, {}},
      {"60 000 ms waits 10 000", {{200, queued("A", 1, 3, 60000)}}, {{200, token("p")}}, "p", "", {place13, kNull}, {10000ms}, {}},
      {"position 0", {{200, queued("A", 0, 3, 1000)}}, {}, std::nullopt, invalid, {kNull}, {}, {"A"}},
      {"position past the total", {{200, queued("A", 4, 3, 1000)}}, {}, std::nullopt, invalid, {kNull}, {}, {"A"}},
      {"a fractional interval", {{200, queued("A", 1, 3, 2.5)}}, {}, std::nullopt, invalid, {kNull}, {}, {"A"}},
      {"a token with a line break", {{200, token("p\r\nx")}}, {}, std::nullopt, invalid, {kNull}, {}, {}},
      {"503 keeps the place, 5 s later",
       {{200, queued("A", 2, 5, 1000)}},
       {{503, {}}, {200, token("p")}},
       "p", "",
       {{{"position", 2}, {"total", 5}}, {{"position", 2}, {"total", 5}}, kNull},
       {1000ms, 5000ms},
       {}},
      {"410 ends with a give-back", {{200, queued("A", 1, 3, 1000)}}, {{410, {}}}, std::nullopt, expired, {place13, kNull}, {1000ms}, {"A"}},
      {"the newest ticket goes back",
       {{200, queued("A", 2, 3, 1000)}},
       {{200, queued("B", 1, 3, 1000)}, {404, {}}},
       std::nullopt, expired,
       {{{"position", 2}, {"total", 3}}, place13, kNull},
       {1000ms, 1000ms},
       {"B"}},
      {"files outdated", {{200, {{"ok", false}, {"filesOk", false}}}}, {}, std::nullopt,
       "Pliki klienta są nieaktualne. Naciśnij przycisk ponownie, aby je zaktualizować i uruchomić grę.", {kNull}, {}, {}},
      {"load order differs", {{200, {{"ok", false}}}}, {}, std::nullopt,
       "Kolejność ładowania dodatków różni się od serwera. Wybierz Napraw listę modów w ustawieniach.", {kNull}, {}, {}},
      {"check 401", {{401, {}}}, {}, std::nullopt, "Sesja wygasła. Zaloguj się ponownie przez Discord.", {}, {}, {}},
      {"check 403", {{403, {}}}, {}, std::nullopt, "Nie masz obecnie dostępu do serwera.", {}, {}, {}},
      {"check unreadable", {{200, "not json"}}, {}, std::nullopt,
       "Usługa logowania jest niedostępna. Spróbuj ponownie za minutę.", {}, {}, {}},
      {"poll 418", {{200, queued("A", 1, 3, 1000)}}, {{418, {}}}, std::nullopt,
       "Nie udało się sprawdzić miejsca w kolejce. Spróbuj ponownie.", {place13, kNull}, {1000ms}, {"A"}},
  };
  for (const auto& c : cases) {
    backend.checks(c.checks);
    backend.polls(c.polls);
    events.clear();
    // The clock and the backend keep their records over all cases, so the sizes before the run
    // mark where this case's entries begin.
    const auto waits_before = clock.waits().size();
    const auto given_before = backend.given_back().size();
    const AdmissionResult result = admit_now();
    if (c.admitted) {
      // An assertion that stops the test is needed here, because the next line reads the result's
      // value, which a failure does not have.
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
      EXPECT_EQ(result->play_token, *c.admitted) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().message, c.error) << c.name;
      EXPECT_FALSE(result.error().cancelled) << c.name;
    }
    EXPECT_EQ(events, c.events) << c.name;
    const auto waits = clock.waits();
    // Compares only the tail added by this case. With three waits recorded before and two made
    // now, the slice runs from index 3 to the end.
    EXPECT_EQ(std::vector(waits.begin() + static_cast<std::ptrdiff_t>(waits_before), waits.end()), c.waits) << c.name;
    const auto given = backend.given_back();
    EXPECT_EQ(std::vector(given.begin() + static_cast<std::ptrdiff_t>(given_before), given.end()), c.given_back) << c.name;
  }
  // All cases write to the same log, so one search after the loop is enough.
  EXPECT_THAT(test::read_file(t.app().log().file()), ::testing::HasSubstr("[launch] launch-check unavailable ("));

  auto clear = context(clock);
  clear.base_url = "http://kveld.example/kveld";  // plain HTTP elsewhere: the session stays home
  EXPECT_EQ(admit(clear, "session-1", json::object()).error().message,
            "Usługa logowania jest niedostępna. Spróbuj ponownie za minutę.");
  // Polls are recorded as well as checks, so this shows that the session is sent with each of
  // them.
  for (const auto& session : backend.sessions()) EXPECT_EQ(session, "session-1");
}

TEST_F(QueueAdmission, ACancelEndsTheWaitAtOnceAndGivesTheTicketBack) {
  EXPECT_EQ(t.call("cancel_launch_queue").value(), false) << "no launch running";
  // The cancel command looks for a launch in progress, so the flag is claimed by hand; admit()
  // alone does not set it.
  const auto launch = t.app().state().launch_in_progress.try_claim();
  ASSERT_TRUE(launch);
  t.app().state().launch_queue.reset();
  EXPECT_EQ(t.call("cancel_launch_queue").value(), false) << "not queued yet";

  test::ManualClock still;  // never moves: only the cancel can end the wait
  // No poll is scripted, since the wait before the first one is never allowed to run out.
  backend.checks({{200, queued("A", 3, 7, 10000)}});
  auto c = context(still);
  // admit() blocks until the wait ends, so it needs its own thread while the test sends the
  // cancel.
  auto admission = std::async(std::launch::async, [&] { return admit(c, "session-1", json::object()); });
  // Makes sure that admission has reached its wait. An earlier cancel would find nobody queued and
  // answer false, as above.
  ASSERT_TRUE(still.await_waiters(1));
  EXPECT_EQ(t.call("cancel_launch_queue").value(), true);
  // The limit is real time and keeps a cancel that wakes nobody from passing unnoticed.
  ASSERT_EQ(admission.wait_for(5s), std::future_status::ready);
  const AdmissionResult result = admission.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().cancelled);
  EXPECT_EQ(result.error().message, "Anulowano oczekiwanie w kolejce.");
  EXPECT_EQ(backend.given_back(), std::vector<std::string>{"A"});
  EXPECT_EQ(events, (std::vector<json>{{{"position", 3}, {"total", 7}}, kNull}));
  EXPECT_EQ(t.call("cancel_launch_queue").value(), false) << "nothing left to cancel";

  t.app().state().launch_queue.reset();
  // Admission and cancel exclude each other: once admit() has succeeded, a late cancel is refused
  // and the launch goes on.
  ASSERT_TRUE(t.app().state().launch_queue.admit());
  EXPECT_EQ(t.call("cancel_launch_queue").value(), false) << "after admission";
}

TEST_F(QueueAdmission, ACancelDuringAPollGivesBackTheNewestTicket) {
  backend.checks({{200, queued("A", 2, 3, 1000)}});
  backend.polls({{200, queued("B", 1, 3, 1000)}});
  // The player leaves while the poll is on its way; the server has meanwhile moved them to B.
  backend.before_poll = [this] { EXPECT_TRUE(t.app().state().launch_queue.cancel()); };
  const AdmissionResult result = admit_now();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().cancelled);
  // The cancel does not throw the poll's reply away: its ticket B replaces A first, and then B is
  // returned. Giving back A would name a ticket the server has already replaced.
  EXPECT_EQ(backend.given_back(), std::vector<std::string>{"B"});
  // Place 1 of 3 from that last poll is not announced, because the player has already left; after
  // the first place only the closing null follows.
  EXPECT_EQ(events, (std::vector<json>{{{"position", 2}, {"total", 3}}, kNull}));
}

}  // namespace
}  // namespace morvik
