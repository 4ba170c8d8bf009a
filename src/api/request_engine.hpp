#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "api/api_error.hpp"
#include "api/http.hpp"
#include "api/pacer.hpp"

namespace tarvik {

// A request sent again after a failure: what it fetches (API text may name
// it), how long it waits first, which retry of how many, and the failure
// (its quoted API text redacted).
struct RetryNotice {
  std::string what;
  std::chrono::milliseconds wait{0};
  unsigned attempt = 0;
  unsigned retries = 0;
  std::string error;
};

// An id that a listing held more than once at the same place in both its
// readings, and is handed on once: the listing ("customer", "organization",
// "subscription", "organization's subscription"), what its items are, the
// customer whose subscriptions it lists, the id and how often it came.
struct RepeatNotice {
  std::string listing;
  std::string item;
  std::optional<std::uint64_t> customer;
  std::uint64_t id = 0;
  std::size_t times = 0;
};

// News for the error stream while requests go on, which the layers above
// word and print.
using ApiNotice = std::variant<RetryNotice, RepeatNotice>;

// Receives each notice as it comes.
using Notice = std::function<void(const ApiNotice& notice)>;

// How a GET that got no usable answer is sent again: up to `retries` more
// times for a status of k_retryable_statuses or no answer at all, waiting
// what Retry-After asks (at most 60 s) or else 1 s, 2 s, 4 s ... with jitter.
struct RetryPolicy {
  unsigned retries = 0;
  // What the waits are measured against when Retry-After gives a date.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

// What one request went through before its latest answer.
struct RequestHistory {
  unsigned attempt = 0;                      // retries so far
  unsigned throttled = 0;                    // refusals so far, while paced
  std::uint64_t answers_before_refused = 0;  // the run's answers before its first refusal
  bool resent = false;                       // sent again once already because its connection broke
  unsigned token_generation = 0;             // of the token it was last sent with
  bool signed_in_again = false;              // sent again once already after a 401
};

// The rules an answer is judged by, fixed for a run.
struct AnswerPolicy {
  unsigned retries = 0;       // as --retries says
  bool paced = false;         // the API's answers set the pace (--jobs auto)
  bool renews_token = false;  // the sign-in is kept, so a refused token can be renewed
};

// What the run knows when an answer comes. The functions are asked only
// when the answer makes them matter: the token's age for a 401 that may
// renew it, the clock for a Retry-After that gives a date, the last for a
// request refused again while no answer came since its first refusal.
struct RunState {
  unsigned token_generation = 0;  // renewals so far
  std::uint64_t answers = 0;      // answers the pacer counted so far, refusals not among them
  double jitter = 0;              // in [0, 1): where a backoff falls within its spread
  std::function<std::chrono::steady_clock::duration()> token_age;  // of the token held now
  std::function<std::chrono::system_clock::time_point()> now;
  // Returns whether nothing is left to send but requests refused before.
  std::function<bool()> only_refused_left;
};

// What to do next with a request after an answer.
enum class AnswerAction {
  SendOnNewConnection,  // its connection broke before any answer: at once, unannounced, uncounted
  RenewTokenAndSend,    // its token, over a minute old, was refused with 401
  SendWithNewToken,     // refused with 401, but the token was renewed since it was sent
  HoldBack,             // throttled: every request waits `wait`, and the pacer slows down
  WaitAlone,            // refused again for itself, not for the pace: it waits `wait` on its own
  Retry,                // sent again after `wait`, with a notice, using up one retry
  GiveUp,               // refused more often than its limit allows: the refusal is final
  Deliver,              // the answer is final
  FailRun,              // this machine failed the request: the run ends with its description
};

struct AnswerDecision {
  AnswerAction action = AnswerAction::Deliver;
  std::chrono::milliseconds wait{0};
  bool unanswered = false;  // no answer at all came (counts towards "stopped answering")
  bool answered = false;    // the pacer counts it as answered
  bool holds_all = false;   // a Retry after 429: every request waits as long
};

// Decides what happens to a request after `answer`. The same answer, history,
// policy and run state always give the same decision.
AnswerDecision decide_answer(const HttpResult& answer, const RequestHistory& history,
                             const AnswerPolicy& policy, const RunState& run);

// One GET of a fetch_many() run: the key its answer is handed back with,
// and the name of what it fetches for a retry notice.
struct Fetch {
  std::uint64_t key = 0;
  std::string url;
  std::string what;
};

// The signed-in client the engine sends for: its transport, its token and
// the sign-in that renews it, the secrets quoted API text must not show,
// and where notices go.
class SignedClient {
 public:
  virtual HttpClient& http() = 0;
  virtual const std::string& token() const = 0;
  // Renewals of the token so far.
  virtual unsigned token_generation() const = 0;
  // Returns whether the sign-in is kept, so that the token can be renewed.
  virtual bool keeps_sign_in() const = 0;
  virtual std::chrono::steady_clock::duration token_age() const = 0;
  // Renews the token when it is about to expire; fails with the sign-in's error.
  virtual std::expected<void, std::string> renew_token_if_due() = 0;
  // Renews the token now; fails with the sign-in's error.
  virtual std::expected<void, std::string> renew_token() = 0;
  virtual const SecretForms& secrets() const = 0;
  virtual const Notice& notice() const = 0;

 protected:
  ~SignedClient() = default;
};

// Sends the GETs of a client, as many at once as its HTTP client (or, when
// adapting to the API, the pacer) allows, and carries out what
// decide_answer() says of each answer. It keeps what lasts between runs:
// the retry policy, the pacer, a pause the API asked for and the count of
// requests in a row that got no answer.
class RequestEngine {
 public:
  using FetchSource = std::function<std::optional<Fetch>()>;
  // Takes the final outcome of a fetch, after its retries, and whether it
  // got no answer at all; an error ends every fetch of the run.
  using FetchDone = std::function<std::expected<void, std::string>(
      std::uint64_t key, std::expected<std::string, std::string> body, bool unanswered)>;

  void set_retry_policy(RetryPolicy policy) { retry_policy_ = std::move(policy); }
  void adapt_to_the_api() { pacer_.emplace(); }
  std::optional<std::size_t> requests_in_flight() const;

  // Runs the fetches that `next` hands out, sending each again as
  // decide_answer() says, and hands each final answer to `done` in
  // completion order. `next` is asked whenever a slot is free; only `done`
  // can give it more work. An error from `done`, or a failure of this
  // machine, drops every request still on its way.
  std::expected<void, std::string> fetch_many(SignedClient& client, const FetchSource& next,
                                              const FetchDone& done);

  // Fetches one URL and counts its outcome (see count_outcome).
  std::expected<std::string, std::string> fetch_one(SignedClient& client, std::string url, std::string what);

  // Counts the final outcome of a request, or of a customer's listing, in
  // the order the report is written, so that every --jobs stops where one
  // job would; fails once three in a row got no answer at all.
  std::expected<void, std::string> count_outcome(bool unanswered, const std::string& error);

  // Returns whether Cloud-iQ stopped answering: the last outcomes counted
  // were three or more in a row without an answer.
  bool stopped_answering() const;

 private:
  struct Flight;
  struct Flights;
  struct Run;

  std::size_t slots(const HttpClient& http) const;
  std::chrono::steady_clock::time_point may_send_at() const;
  std::expected<void, std::string> send_ready(Run& run);
  void send(Run& run, Flight flight, bool fresh_connection);
  void send_queued_again(Run& run);
  std::expected<void, std::string> take_answer(Run& run, Flight flight, HttpResult result);
  bool nothing_else_to_ask(Run& run);
  std::expected<void, std::string> hold_back(const HttpClient& http, std::uint64_t ticket,
                                             std::chrono::milliseconds wait);

  RetryPolicy retry_policy_;
  std::optional<Pacer> pacer_;
  int unanswered_in_a_row_ = 0;
  std::chrono::steady_clock::time_point paused_until_{};
  std::size_t in_flight_ = 0;
  std::uint64_t answers_ = 0;  // not throttled, while adapting to the API
  // The first refusal since the last answer, while adapting to the API.
  std::optional<std::chrono::steady_clock::time_point> refused_since_;
};

}  // namespace tarvik
