#include "platform/http_exchange.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvik {
namespace {

TEST(HttpExchange, AFailureIsAnAnswerBeingReadOnlyAfterASuccessfulStatus) {
  struct Case {
    long status;
    bool following;
    HttpFailure::Stage stage;
    long told_status;
  };
  const std::vector<Case> cases = {
      {0, false, HttpFailure::Stage::no_response, 0},     {200, false, HttpFailure::Stage::body, 200},
      {206, true, HttpFailure::Stage::body, 206},         {404, false, HttpFailure::Stage::no_response, 404},
      {302, false, HttpFailure::Stage::no_response, 302},  // the answer itself, not followed
      {302, true, HttpFailure::Stage::no_response, 0},     // a hop: no final status yet
      {199, false, HttpFailure::Stage::no_response, 199}, {300, true, HttpFailure::Stage::no_response, 0},
      {399, true, HttpFailure::Stage::no_response, 0},    {400, true, HttpFailure::Stage::no_response, 400},
  };
  for (const auto& c : cases) {
    const HttpFailure failure = failure_after_status(c.status, c.following, "broken");
    EXPECT_EQ(failure.stage, c.stage) << c.status << " " << c.following;
    EXPECT_EQ(failure.status, c.told_status) << c.status << " " << c.following;
    EXPECT_EQ(failure.message, "broken");
  }
  EXPECT_EQ(no_response("x").stage, HttpFailure::Stage::no_response);
  EXPECT_EQ(no_response("x").status, 0);
}

TEST(HttpExchange, HeadersThatCouldSmuggleALineAreRefusedByNameOnly) {
  struct Case {
    HttpHeaders headers;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"Authorization", "Bearer abc"}, {"X-Tab", "a\tb"}}, std::nullopt},
      {{{"Authorization", "Bearer abc\r\nX-Evil: 1"}},
       "refused to send header Authorization: it holds a control character"},
      {{{"Accept", "*/*"}, {"Cookie", std::string("a\0b", 3)}},
       "refused to send header Cookie: it holds a control character"},
      {{{"X-Del", "\x7f"}}, "refused to send header X-Del: it holds a control character"},
      {{{"Bad\nName", "v"}}, "refused to send header ?: it holds a control character"},
      {{{"Host:evil", "v"}}, "refused to send header Host:evil: it holds a control character"},
  };
  for (const auto& c : cases) {
    const auto refused = refused_header(c.headers);
    ASSERT_EQ(refused.has_value(), c.refusal.has_value()) << (c.refusal ? *c.refusal : "accepted");
    if (refused) {
      EXPECT_EQ(refused->message, *c.refusal);
      EXPECT_EQ(refused->stage, HttpFailure::Stage::no_response);
    }
  }
}

TEST(HttpExchange, TextsAreTheSameForBothClients) {
  HttpRequest request;
  request.max_body_bytes = 5 * 1024 * 1024 + 17;
  EXPECT_EQ(too_large_text(request), "the answer is larger than 5 MiB");
  EXPECT_EQ(exception_text(std::make_exception_ptr(std::runtime_error("disk full"))), "disk full");
  EXPECT_EQ(exception_text(std::make_exception_ptr(42)), "unknown error");
}

TEST(BodyIntake, TakesEachChunkAsTheRequestAsks) {
  using Verdict = BodyIntake::Verdict;
  struct Chunk {
    std::string bytes;
    long status;
    Verdict verdict;
  };
  struct Case {
    const char* name;
    bool streamed;
    bool following;
    std::optional<std::uint64_t> cap;
    bool receiver_stops_at_second = false;
    std::vector<Chunk> chunks;
    std::string body;      // collected, or what the receiver heard when streamed
    std::string statuses;  // the statuses on_status heard, comma-separated
    std::uint64_t counted;
  };
  const std::vector<Case> cases = {
      {"collected",
       false,
       false,
       std::nullopt,
       false,
       {{"ab", 200, Verdict::go_on}, {"cd", 200, Verdict::go_on}},
       "abcd",
       "",
       4},
      {"an error's body is collected too",
       false,
       false,
       std::nullopt,
       false,
       {{"nope", 404, Verdict::go_on}},
       "nope",
       "",
       4},
      {"a followed redirect's body is dropped, uncounted",
       false,
       true,
       3,
       false,
       {{"moved away", 302, Verdict::go_on}, {"ok", 200, Verdict::go_on}},
       "ok",
       "",
       2},
      {"an unfollowed redirect is the answer",
       false,
       false,
       std::nullopt,
       false,
       {{"moved", 302, Verdict::go_on}},
       "moved",
       "",
       5},
      {"past the cap",
       false,
       false,
       3,
       false,
       {{"ab", 200, Verdict::go_on}, {"cd", 200, Verdict::too_large}},
       "ab",
       "",
       4},
      {"the cap is for a successful answer",
       false,
       false,
       3,
       false,
       {{"long error", 500, Verdict::go_on}},
       "long error",
       "",
       10},
      {"streamed: the status once, then every chunk",
       true,
       false,
       std::nullopt,
       false,
       {{"ab", 206, Verdict::go_on}, {"cd", 206, Verdict::go_on}},
       "abcd",
       "206",
       4},
      {"streamed: an error's body is nobody's",
       true,
       false,
       std::nullopt,
       false,
       {{"nope", 404, Verdict::go_on}},
       "",
       "",
       4},
      {"streamed: the receiver stops",
       true,
       false,
       std::nullopt,
       true,
       {{"ab", 200, Verdict::go_on}, {"cd", 200, Verdict::receiver_stopped}},
       "abcd",
       "200",
       4},
      {"streamed: past the cap before the receiver hears it",
       true,
       false,
       3,
       false,
       {{"ab", 200, Verdict::go_on}, {"cd", 200, Verdict::too_large}},
       "ab",
       "200",
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string heard;
    std::string statuses;
    int chunks = 0;
    HttpRequest request;
    request.max_body_bytes = c.cap;
    if (c.streamed) {
      request.on_status = [&](long status) { statuses += (statuses.empty() ? "" : ",") + std::to_string(status); };
      request.on_body = [&](std::string_view chunk, std::optional<std::uint64_t> total) {
        EXPECT_EQ(total, std::optional<std::uint64_t>(99));
        heard += chunk;
        return !(c.receiver_stops_at_second && ++chunks == 2);
      };
    }
    BodyIntake intake(request, c.following);
    for (const auto& chunk : c.chunks)
      EXPECT_EQ(intake.take(chunk.bytes, chunk.status, 99), chunk.verdict) << chunk.bytes;
    EXPECT_EQ(c.streamed ? heard : intake.body(), c.body);
    if (c.streamed) {
      EXPECT_EQ(intake.body(), "") << "a streamed body is never collected";
    }
    EXPECT_EQ(statuses, c.statuses);
    EXPECT_EQ(intake.counted(), c.counted);
  }

  HttpRequest throwing;
  throwing.on_body = [](std::string_view, std::optional<std::uint64_t>) -> bool {
    throw std::runtime_error("disk full");
  };
  BodyIntake intake(throwing, false);
  EXPECT_THROW((void)intake.take("x", 200, std::nullopt), std::runtime_error) << "the client turns it into its failure";
}

}  // namespace
}  // namespace morvik
