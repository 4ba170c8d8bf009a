/*
 * Feeds decide_answer one made-up answer at a time and compares the decision with a table row. A
 * row joins an answer from status or failure with the request's history, a policy and Facts, whose
 * state method turns them into the RunState that stands for the run. The clock, the token's age
 * and what is left to send reach decide_answer as callbacks in that state, so rows can fix them
 * and expect exact waits. The last test swaps in callbacks that fail when called, to pin which
 * questions a decision may ask.
 */
#include "api/request_engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarvik {
namespace {

using namespace std::chrono_literals;

// 2026-01-01 00:00:00 UTC, a Thursday.
const auto k_now = std::chrono::system_clock::from_time_t(1767225600);

// The body is the same for each status, so rows built here differ only in status and Retry-After.
// Leaving retry_after out means the header was absent, which is not the same as a value of "0".
HttpResult status(long code, std::optional<std::string> retry_after = std::nullopt) {
  return HttpResponse{.status = code, .body = "body", .retry_after = std::move(retry_after)};
}

// The broken connection is a flag beside the kind because it changes the outcome within one kind:
// NotCompleted alone is retried after a wait, while NotCompleted with the flag is first sent again
// at once.
HttpResult failure(HttpError::Kind kind, bool connection_broke = false) {
  return std::unexpected(
      HttpError{.kind = kind, .description = "it failed", .connection_broke = connection_broke});
}

// The run's state with its facts pinned: a young token, no answers yet,
// no jitter, and more to send than refused requests.
struct Facts {
  // Compared with the generation in the request's history. With 0 there and 1 here, the token was
  // renewed after the request went out, so it is sent again with the newer one.
  unsigned token_generation = 0;
  std::uint64_t answers = 0;
  double jitter = 0;
  // Ten seconds counts as young, so a row that leaves this out does not have its token renewed on
  // a 401.
  std::chrono::steady_clock::duration token_age = 10s;
  bool only_refused_left = false;

  // The callbacks capture copies, so the returned state does not refer back to this object and
  // stays valid after a temporary Facts is gone.
  RunState state() const {
    return {.token_generation = token_generation,
            .answers = answers,
            .jitter = jitter,
            .token_age = [age = token_age] { return age; },
            .now = [] { return k_now; },
            .only_refused_left = [left = only_refused_left] { return left; }};
  }
};

// The fields from wait on have defaults, so a row stops at its action when it expects no wait and
// no flags. Rows are positional: to set a later flag, such as holds_all, the ones before it must
// be written out.
struct Case {
  const char* name;
  HttpResult answer;
  RequestHistory history;
  AnswerPolicy policy;
  Facts facts;
  AnswerAction action;
  std::chrono::milliseconds wait{0};
  // Not the opposite of answered: a 502 retried without pacing expects both to be false.
  bool unanswered = false;
  // Expected only in paced rows, where a 200, a 503 without Retry-After and a too large body
  // count, but a refusal for the pace does not.
  bool answered = false;
  // Expected for a 429 that is retried without pacing; a 503 with Retry-After delays its own
  // request alone.
  bool holds_all = false;
};

using enum AnswerAction;
using Kind = HttpError::Kind;

const AnswerPolicy k_two_retries{.retries = 2};
const AnswerPolicy k_paced{.retries = 2, .paced = true};
const AnswerPolicy k_renewing{.retries = 2, .renews_token = true};

TEST(DecideAnswer, ActsOnEachKindOfAnswer) {
  // The attempt counts from 0, so two retries allow a Retry at attempts 0 and 1, and attempt 2
  // delivers the answer. The wait doubles with it: 1000 ms, then 2000 ms. A paced refusal goes by
  // its own count instead, which is why attempt 5 still holds back for just 1000 ms.
  const std::vector<Case> cases = {
      {"200", status(200), {}, k_two_retries, {}, Deliver},
      {"200 paced counts as answered", status(200), {}, k_paced, {}, Deliver, 0ms, false, true},
      {"404 is final", status(404), {}, k_two_retries, {}, Deliver},
      {"500 is final", status(500), {}, k_two_retries, {}, Deliver},
      {"502 retried", status(502), {}, k_two_retries, {}, Retry, 1000ms},
      {"504 on its second attempt", status(504), {.attempt = 1}, k_two_retries, {}, Retry, 2000ms},
      {"503 at the retries", status(503), {.attempt = 2}, k_two_retries, {}, Deliver},
      {"502 past the retries", status(502), {.attempt = 3}, k_two_retries, {}, Deliver},
      {"502 without retries", status(502), {}, {}, {}, Deliver},
      {"429 unpaced holds every request",
       status(429),
       {},
       k_two_retries,
       {},
       Retry,
       1000ms,
       false,
       false,
       true},
      {"429 unpaced waits as asked",
       status(429, "5"),
       {},
       k_two_retries,
       {},
       Retry,
       5000ms,
       false,
       false,
       true},
      {"429 unpaced at the retries", status(429), {.attempt = 2}, k_two_retries, {}, Deliver},
      {"503 unpaced with Retry-After holds only itself",
       status(503, "7"),
       {},
       k_two_retries,
       {},
       Retry,
       7000ms},
      {"503 paced without Retry-After is a retry", status(503), {}, k_paced, {}, Retry, 1000ms, false, true},
      {"429 paced holds back, retries or not",
       status(429),
       {.attempt = 5},
       {.paced = true},
       {},
       HoldBack,
       1000ms},
      {"503 paced with Retry-After holds back", status(503, "3"), {}, k_paced, {}, HoldBack, 3000ms},
      {"no answer", failure(Kind::NotCompleted), {}, k_two_retries, {}, Retry, 1000ms, true},
      {"no answer past the retries",
       failure(Kind::NotCompleted),
       {.attempt = 2},
       k_two_retries,
       {},
       Deliver,
       0ms,
       true},
      {"no answer paced is not an answer", failure(Kind::NotCompleted), {}, k_paced, {}, Retry, 1000ms, true},
      {"body unreadable counts as no answer",
       failure(Kind::BodyUnreadable),
       {},
       k_two_retries,
       {},
       Retry,
       1000ms,
       true},
      {"too large is final and was answered",
       failure(Kind::TooLarge),
       {},
       k_paced,
       {},
       Deliver,
       0ms,
       false,
       true},
      {"connection broke: at once on a new one",
       failure(Kind::NotCompleted, true),
       {},
       k_two_retries,
       {},
       SendOnNewConnection},
      {"connection broke again: a retry",
       failure(Kind::NotCompleted, true),
       {.resent = true},
       k_two_retries,
       {},
       Retry,
       1000ms,
       true},
      {"connection broke again without retries",
       failure(Kind::NotCompleted, true),
       {.resent = true},
       {},
       {},
       Deliver,
       0ms,
       true},
      {"local failure ends the run", failure(Kind::Local, true), {}, k_paced, {}, FailRun},
  };
  // The flags are compared in rows that do not name them too, so a flag set by mistake fails the
  // row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AnswerDecision decision = decide_answer(c.answer, c.history, c.policy, c.facts.state());
    EXPECT_EQ(decision.action, c.action);
    EXPECT_EQ(decision.wait, c.wait);
    EXPECT_EQ(decision.unanswered, c.unanswered);
    EXPECT_EQ(decision.answered, c.answered);
    EXPECT_EQ(decision.holds_all, c.holds_all);
  }
}

TEST(DecideAnswer, RenewsARefusedTokenOnceAndOnlyWhenOld) {
  // Age matters only while the generations agree: the renewed row has a token one second old and
  // still sends again. After signed_in_again a second 401 is delivered, which keeps a token the
  // server goes on refusing from being renewed in a loop.
  const std::vector<Case> cases = {
      {"old token", status(401), {}, k_renewing, {.token_age = 2min}, RenewTokenAndSend},
      {"young token", status(401), {}, k_renewing, {.token_age = 30s}, Deliver},
      {"renewed since it was sent",
       status(401),
       {.token_generation = 0},
       k_renewing,
       {.token_generation = 1, .token_age = 1s},
       SendWithNewToken},
      {"refused again after its renewal",
       status(401),
       {.signed_in_again = true},
       k_renewing,
       {.token_age = 2min},
       Deliver},
      {"no sign-in kept", status(401), {}, k_two_retries, {.token_age = 2min}, Deliver},
      {"a 403 is not renewed", status(403), {}, k_renewing, {.token_age = 2min}, Deliver},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide_answer(c.answer, c.history, c.policy, c.facts.state()).action, c.action);
  }
}

// Paced, a request refused again is refused for itself once others were
// answered since, or nothing but refused requests is left; it then fails
// at its own limit, the retries or three, whichever is more.
TEST(DecideAnswer, ARequestRefusedAgainWaitsAloneUntilItsLimit) {
  // Two answers had come in when this request was refused. A run at 5 has answered others since,
  // so the refusal is the request's own; a run still at 2 has not.
  const RequestHistory refused_once{.throttled = 1, .answers_before_refused = 2};
  const Facts answered_since{.answers = 5};
  // The wait doubles with throttled: 1 gives 2000 ms, 2 gives 4000 ms, 4 gives 16000 ms, and 7
  // would give 128000 ms but is cut to 60000 ms. With two retries the limit is three refusals,
  // with five it is five. The last row is past its limit yet holds back, as nothing was answered
  // since.
  const std::vector<Case> cases = {
      {"others answered since", status(429), refused_once, k_paced, answered_since, WaitAlone, 2000ms},
      {"nothing answered, more to send",
       status(429),
       refused_once,
       k_paced,
       {.answers = 2},
       HoldBack,
       2000ms},
      {"nothing answered, only refused left",
       status(429),
       refused_once,
       k_paced,
       {.answers = 2, .only_refused_left = true},
       WaitAlone,
       2000ms},
      {"under the least limit of three",
       status(429),
       {.throttled = 2},
       k_paced,
       answered_since,
       WaitAlone,
       4000ms},
      {"at the least limit of three", status(429), {.throttled = 3}, k_paced, answered_since, GiveUp},
      {"503 with Retry-After at the limit",
       status(503, "1"),
       {.throttled = 3},
       k_paced,
       answered_since,
       GiveUp},
      {"under a larger --retries",
       status(429),
       {.throttled = 4},
       {.retries = 5, .paced = true},
       answered_since,
       WaitAlone,
       16000ms},
      {"at a larger --retries",
       status(429),
       {.throttled = 5},
       {.retries = 5, .paced = true},
       answered_since,
       GiveUp},
      {"refused for the pace holds on past the limit",
       status(429),
       {.throttled = 7},
       k_paced,
       {},
       HoldBack,
       60000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AnswerDecision decision = decide_answer(c.answer, c.history, c.policy, c.facts.state());
    EXPECT_EQ(decision.action, c.action);
    EXPECT_EQ(decision.wait, c.wait);
    // Holds for GiveUp as well: the final refusal of a request still does not count as an answer.
    EXPECT_FALSE(decision.answered);
  }
}

TEST(DecideAnswer, WaitsWhatRetryAfterAsksUpToAMinuteElseBacksOff) {
  struct Wait {
    std::optional<std::string> retry_after;
    unsigned attempt;
    double jitter;
    std::chrono::milliseconds wait;
  };
  // A usable Retry-After replaces the backoff and takes no jitter; "0" means at once, not the 8000
  // ms of attempt 3, and a date already past also gives 0. Text that is neither number nor date
  // falls back to the backoff. Jitter adds up to half: 2000 ms at 0.5 becomes 2500 ms. Attempt 6
  // would wait 64000 ms and is cut to a minute.
  const std::vector<Wait> waits = {
      {"5", 0, 0.9, 5000ms},
      {"0", 3, 0, 0ms},
      {"120", 0, 0, 60000ms},
      {"Thu, 01 Jan 2026 00:00:30 GMT", 0, 0, 30000ms},
      {"Wed, 31 Dec 2025 23:00:00 GMT", 0, 0, 0ms},
      {"Thu, 01 Jan 2026 02:00:00 GMT", 0, 0, 60000ms},
      {"soon", 1, 0, 2000ms},
      {std::nullopt, 0, 0, 1000ms},
      {std::nullopt, 2, 0, 4000ms},
      {std::nullopt, 0, 0.999, 1500ms},
      {std::nullopt, 1, 0.5, 2500ms},
      {std::nullopt, 5, 0, 32000ms},
      {std::nullopt, 6, 0, 60000ms},
  };
  for (const Wait& w : waits) {
    SCOPED_TRACE(w.retry_after.value_or("no Retry-After") + " attempt " + std::to_string(w.attempt));
    // Nine retries keep attempt 6 below the limit, where the answer would be delivered without a
    // wait. The policy is not paced, so a 503 with Retry-After stays a Retry and does not become
    // HoldBack.
    const AnswerDecision decision = decide_answer(status(503, w.retry_after), {.attempt = w.attempt},
                                                  {.retries = 9}, Facts{.jitter = w.jitter}.state());
    EXPECT_EQ(decision.action, Retry);
    EXPECT_EQ(decision.wait, w.wait);
  }
}

// Asking whether only refused requests are left takes the next request
// from the listing, and the clock may be one that fails: neither is asked
// where the answer does not need it.
TEST(DecideAnswer, AsksTheRunOnlyWhatTheAnswerNeeds) {
  // ADD_FAILURE records the failure and goes on, so each callback can still return a value; FAIL
  // would return from the lambda without one.
  const RunState untouchable{.token_age = []() -> std::chrono::steady_clock::duration {
                               ADD_FAILURE() << "token age asked";
                               return {};
                             },
                             .now = []() -> std::chrono::system_clock::time_point {
                               ADD_FAILURE() << "clock asked";
                               return {};
                             },
                             .only_refused_left =
                                 [] {
                                   ADD_FAILURE() << "what is left asked";
                                   return false;
                                 }};
  // Each row comes close to a question: the 502 has a renewing policy but is no 401, and the dated
  // 503 is at its last attempt, so its date need not be turned into a wait.
  const std::vector<Case> cases = {
      {"200", status(200), {}, k_paced, {}, Deliver},
      {"502 retried", status(502), {}, k_renewing, {}, Retry},
      {"first refusal", status(429), {}, k_paced, {}, HoldBack},
      {"refused again, others answered since", status(429), {.throttled = 1}, k_paced, {}, WaitAlone},
      {"dated Retry-After past the retries",
       status(503, "Thu, 01 Jan 2026 00:00:30 GMT"),
       {.attempt = 2},
       k_two_retries,
       {},
       Deliver},
      {"401 without a kept sign-in", status(401), {}, k_two_retries, {}, Deliver},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunState run = untouchable;
    // One answer since the refusal settles that the request waits alone. Without it, the decision
    // would hang on whether only refused requests are left, and that callback fails the test.
    if (c.history.throttled > 0) run.answers = 1;
    EXPECT_EQ(decide_answer(c.answer, c.history, c.policy, run).action, c.action);
  }
}

}  // namespace
}  // namespace tarvik
