#include "platform/loopback_request.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace morvik {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// One step of a scripted connection: bytes that arrive, a wake-up with nothing to read, or the end.
struct Step {
  enum class Kind { bytes, nothing_yet, end } kind;
  std::string bytes{};
};
Step bytes(std::string text) { return {Step::Kind::bytes, std::move(text)}; }
const Step kNothingYet{Step::Kind::nothing_yet};
const Step kEnd{Step::Kind::end};

TEST(LoopbackRequest, ReadsUntilTheRequestLineEndsOrTheLimit) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<std::string> expected;
  };
  const std::string line = "GET /callback?code=abc&state=xyz HTTP/1.1\r\n";
  const std::vector<Case> cases = {
      {"the line and its headers in one piece",
       {bytes(line + "Host: 127.0.0.1\r\n\r\n")},
       line + "Host: 127.0.0.1\r\n\r\n"},
      {"the line in pieces",
       {bytes("GET /callback HT"), kNothingYet, bytes("TP/1.1\r\nHost: x\r\n")},
       "GET /callback HTTP/1.1\r\nHost: x\r\n"},
      {"a bare line feed ends the line too", {bytes("GET / HTTP/1.0\n")}, "GET / HTTP/1.0\n"},
      {"no line at all: the first 8 KiB",
       {bytes(std::string(5000, 'a')), bytes(std::string(5000, 'b'))},
       std::string(5000, 'a') + std::string(3192, 'b')},
      {"closed after the line", {bytes("GET / HTTP/1.1\r\n"), kEnd}, "GET / HTTP/1.1\r\n"},
      {"closed before the line ended", {bytes("GET /call"), kEnd}, std::nullopt},
      {"closed at once", {kEnd}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<Step> script(c.steps.begin(), c.steps.end());
    const LoopbackConnectionIo io{.wait_readable =
                                      [&](int timeout_ms) {
                                        EXPECT_LE(timeout_ms, 100) << "a stop request is seen within a moment";
                                        return !script.empty();
                                      },
                                  .receive = [&](char* buffer, std::size_t most) -> long {
                                    EXPECT_LE(most, kMaxLoopbackRequest);
                                    Step& step = script.front();
                                    if (step.kind != Step::Kind::bytes) {
                                      const bool end = step.kind == Step::Kind::end;
                                      script.pop_front();
                                      return end ? -1 : 0;
                                    }
                                    const std::size_t n = std::min(most, step.bytes.size());
                                    step.bytes.copy(buffer, n);
                                    step.bytes.erase(0, n);
                                    if (step.bytes.empty()) script.pop_front();
                                    return static_cast<long>(n);
                                  }};
    EXPECT_EQ(read_request_start(io, SteadyClock::now() + 10s, {}), c.expected);
  }
}

TEST(LoopbackRequest, NothingFromASilentConnectionOrAfterAStop) {
  int waits = 0;
  const LoopbackConnectionIo silent{.wait_readable =
                                        [&](int timeout_ms) {
                                          ++waits;
                                          std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
                                          return false;
                                        },
                                    .receive = [](char*, std::size_t) -> long {
                                      ADD_FAILURE() << "nothing to read";
                                      return -1;
                                    }};
  const auto start = SteadyClock::now();
  EXPECT_EQ(read_request_start(silent, start + 250ms, {}), std::nullopt);
  EXPECT_GE(SteadyClock::now() - start, 250ms) << "waited out the read time-out";
  EXPECT_GE(waits, 3) << "in short waits";

  std::stop_source stop;
  stop.request_stop();
  const LoopbackConnectionIo ready{.wait_readable = [](int) { return true; },
                                   .receive = [](char* buffer, std::size_t) -> long {
                                     buffer[0] = '\n';
                                     return 1;
                                   }};
  EXPECT_EQ(read_request_start(ready, SteadyClock::now() + 10s, stop.get_token()), std::nullopt);
  EXPECT_EQ(read_request_start(ready, SteadyClock::now() - 1ms, {}), std::nullopt) << "the time-out has passed";
  EXPECT_EQ(read_request_start(ready, SteadyClock::now() + 10s, {}), std::optional<std::string>("\n"));
}

}  // namespace
}  // namespace morvik
