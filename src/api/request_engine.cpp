#include "api/request_engine.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <map>
#include <random>
#include <ranges>
#include <vector>

#include "api/retryable.hpp"

namespace tarvik {

namespace {

// Requests in a row without any answer after which the API counts as gone.
constexpr int k_unanswered_limit = 3;
constexpr std::chrono::milliseconds k_longest_retry_wait{60'000};
constexpr std::chrono::milliseconds k_first_backoff{1'000};
// How long a run adapting to the API goes on while every answer it gets is
// a refusal, before it gives up.
constexpr std::chrono::minutes k_refused_only_limit{10};
// The refusals one request may have, at the least, while others are
// answered, before it fails as a request that used up its retries does.
constexpr unsigned k_least_refusals = 3;
// A token refused with 401 is renewed only past this age: a younger one
// was refused for another reason.
constexpr std::chrono::minutes k_token_age_to_renew_on_401{1};

using Body = std::expected<std::string, std::string>;

HttpHeaders bearer_headers(const std::string& token) {
  return {"Authorization: Bearer " + token, "Accept: application/json"};
}

// Reads Retry-After: whole seconds, or an HTTP date (IMF-fixdate).
std::optional<std::chrono::milliseconds> retry_after_wait(const std::string& value,
                                                          std::chrono::system_clock::time_point now) {
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec == std::errc() && end == value.data() + value.size()) {
    return std::chrono::milliseconds(std::min<std::uint64_t>(seconds, 3600) * 1000);
  }
  std::tm parts{};
  const char* rest = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  if (rest == nullptr || *rest != '\0') return std::nullopt;
  const auto at = std::chrono::system_clock::from_time_t(timegm(&parts));
  if (at <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(at - now);
}

// 1 s, 2 s, 4 s ... up to 64 s, plus up to half as much again as `jitter`
// says, and never over a minute.
std::chrono::milliseconds backoff(unsigned attempt, double jitter) {
  const auto base = k_first_backoff * (std::int64_t{1} << std::min(attempt, 6u));
  const std::int64_t half = base.count() / 2;
  const auto spread =
      std::clamp<std::int64_t>(static_cast<std::int64_t>(jitter * static_cast<double>(half + 1)), 0, half);
  return std::min(k_longest_retry_wait, base + std::chrono::milliseconds(spread));
}

double draw_jitter() {
  static std::minstd_rand random(std::random_device{}());
  return std::uniform_real_distribution<double>(0.0, 1.0)(random);
}

}  // namespace

// A request whose connection broke before any answer goes again at once on
// a new connection (once: the connection was at fault, not the request); a
// 401 on a token that may have expired goes again with a new one (once); a
// throttled one waits for the API's limit; one that the retry policy sends
// again waits its turn; any other answer is final.
AnswerDecision decide_answer(const HttpResult& answer, const RequestHistory& history,
                             const AnswerPolicy& policy, const RunState& run) {
  if (!answer && answer.error().kind == HttpError::Kind::Local) return {.action = AnswerAction::FailRun};
  if (!answer && answer.error().connection_broke && !history.resent) {
    return {.action = AnswerAction::SendOnNewConnection};
  }
  if (answer && answer->status == 401 && policy.renews_token && !history.signed_in_again) {
    if (history.token_generation != run.token_generation) return {.action = AnswerAction::SendWithNewToken};
    if (run.token_age() > k_token_age_to_renew_on_401) return {.action = AnswerAction::RenewTokenAndSend};
  }
  AnswerDecision decision;
  decision.unanswered = !answer && answer.error().kind != HttpError::Kind::TooLarge;
  const long status = answer ? answer->status : 0;
  const std::optional<std::string> retry_after = answer ? answer->retry_after : std::nullopt;
  const bool throttled = policy.paced && (status == 429 || (status == 503 && retry_after));
  decision.answered = policy.paced && !decision.unanswered && !throttled;
  // A request refused again while others are answered, or while nothing is
  // left but requests refused before, is refused for itself, not for the
  // pace: it waits on its own, and fails once it was refused more often
  // than the retries allow.
  const bool refused_alone = throttled && history.throttled > 0 &&
                             (run.answers > history.answers_before_refused || run.only_refused_left());
  if (refused_alone && history.throttled >= std::max(policy.retries, k_least_refusals)) {
    decision.action = AnswerAction::GiveUp;
    return decision;
  }
  if (!throttled &&
      (!(decision.unanswered || retryable_status(status)) || history.attempt >= policy.retries)) {
    decision.action = AnswerAction::Deliver;
    return decision;
  }
  decision.wait = backoff(throttled ? history.throttled : history.attempt, run.jitter);
  if (retry_after) {
    if (auto asked = retry_after_wait(*retry_after, run.now()))
      decision.wait = std::min(*asked, k_longest_retry_wait);
  }
  if (throttled) {
    decision.action = refused_alone ? AnswerAction::WaitAlone : AnswerAction::HoldBack;
  } else {
    decision.action = AnswerAction::Retry;
    decision.holds_all = status == 429;
  }
  return decision;
}

// One request of a fetch_many() run, across its sendings.
struct RequestEngine::Flight {
  Fetch fetch;
  RequestHistory history{};
  std::uint64_t ticket = 0;  // the pacer's
  bool requeued = false;     // taken back from a queue in front of the API once
};

// The requests of one fetch_many() run: those on their way, by tag, and
// those waiting to be sent again.
struct RequestEngine::Flights {
  struct Scheduled {
    std::chrono::steady_clock::time_point due;
    Flight flight;
  };
  std::map<std::uint64_t, Flight> in_flight;
  std::vector<Scheduled> scheduled;
  std::uint64_t next_tag = 0;
  bool source_dry = false;  // `next` had nothing since the last answer handed on

  std::vector<Scheduled>::iterator first_due() {
    return std::min_element(scheduled.begin(), scheduled.end(),
                            [](const Scheduled& a, const Scheduled& b) { return a.due < b.due; });
  }
};

// One fetch_many() run: whom it sends for, where its work comes from and
// goes, and its requests.
struct RequestEngine::Run {
  SignedClient& client;
  const FetchSource& next;
  const FetchDone& done;
  Flights flights;

  const HttpOptions& options() { return client.http().options(); }
};

std::optional<std::size_t> RequestEngine::requests_in_flight() const {
  if (!pacer_) return std::nullopt;
  return in_flight_;
}

// Holds every request back after a throttled answer, as the API asked,
// and tells the pacer; fails once nothing but refusals came for too long.
std::expected<void, std::string> RequestEngine::hold_back(const HttpClient& http, std::uint64_t ticket,
                                                          std::chrono::milliseconds wait) {
  const auto now = http.options().clock();
  if (!refused_since_) refused_since_ = now;
  if (now - *refused_since_ >= k_refused_only_limit) {
    return std::unexpected(std::string("Cloud-iQ kept refusing requests (429) for 10 minutes"));
  }
  paused_until_ = std::max(paused_until_, now + wait);
  pacer_->throttled(ticket, now, wait);
  return {};
}

std::expected<void, std::string> RequestEngine::fetch_many(SignedClient& client, const FetchSource& next,
                                                           const FetchDone& done) {
  Run run{.client = client, .next = next, .done = done, .flights = {}};
  HttpClient& http = client.http();
  const HttpOptions& options = http.options();
  Flights& flights = run.flights;
  for (;;) {
    const auto now = options.clock();
    if (auto sent = send_ready(run); !sent) {
      http.abandon();
      in_flight_ = 0;
      return sent;
    }
    if (flights.in_flight.empty()) {
      if (flights.scheduled.empty() && flights.source_dry) return {};
      auto wake = may_send_at();
      if (!flights.scheduled.empty()) wake = std::max(wake, flights.first_due()->due);
      if (wake > now) options.sleep(std::chrono::ceil<std::chrono::milliseconds>(wake - now));
      continue;
    }
    // Paced, the next request may be due before any answer comes.
    std::chrono::milliseconds limit{100};
    if (flights.in_flight.size() < slots(http) && may_send_at() > now) {
      limit = std::min(limit, std::chrono::ceil<std::chrono::milliseconds>(may_send_at() - now));
    }
    auto completion = http.next_completed(limit);
    if (pacer_) send_queued_again(run);
    if (!completion) continue;
    const auto found = flights.in_flight.find(completion->tag);
    if (found == flights.in_flight.end()) continue;
    Flight flight = std::move(found->second);
    flights.in_flight.erase(found);
    in_flight_ = flights.in_flight.size();
    if (auto taken = take_answer(run, std::move(flight), std::move(completion->result)); !taken) {
      http.abandon();
      in_flight_ = 0;
      return taken;
    }
  }
}

std::size_t RequestEngine::slots(const HttpClient& http) const {
  const std::size_t most = std::max<std::size_t>(http.options().max_in_flight, 1);
  return pacer_ ? std::min(most, pacer_->window()) : most;
}

std::chrono::steady_clock::time_point RequestEngine::may_send_at() const {
  return pacer_ ? std::max(paused_until_, pacer_->may_send_at()) : paused_until_;
}

// Sends what may go now, while a slot is free and neither a 429 nor the
// pacer holds requests back: first those due to be sent again, then new
// ones from `next`.
std::expected<void, std::string> RequestEngine::send_ready(Run& run) {
  if (auto renewed = run.client.renew_token_if_due(); !renewed) return renewed;
  Flights& flights = run.flights;
  const HttpClient& http = run.client.http();
  const auto now = run.options().clock();
  while (flights.in_flight.size() < slots(http) && now >= may_send_at()) {
    const auto due = flights.first_due();
    if (due != flights.scheduled.end() && due->due <= now) {
      Flight flight = std::move(due->flight);
      flights.scheduled.erase(due);
      send(run, std::move(flight), false);
    } else if (flights.in_flight.size() + flights.scheduled.size() >= slots(http)) {
      break;  // a request waiting to be sent again keeps its place
    } else if (auto fetch = run.next()) {
      send(run, Flight{.fetch = std::move(*fetch)}, false);
    } else {
      flights.source_dry = true;
      break;
    }
  }
  return {};
}

// Takes back the requests that wait in a queue in front of the API, as a
// server does with a connection beyond those it serves, and sends each
// again (once) when an answer frees a place.
void RequestEngine::send_queued_again(Run& run) {
  Flights& flights = run.flights;
  HttpClient& http = run.client.http();
  for (const std::uint64_t ticket : pacer_->queued(http.options().clock())) {
    const auto found = std::ranges::find_if(flights.in_flight, [&](const auto& entry) {
      return entry.second.ticket == ticket && !entry.second.requeued;
    });
    if (found == flights.in_flight.end()) continue;
    Flight flight = std::move(found->second);
    http.cancel(found->first);
    flights.in_flight.erase(found);
    in_flight_ = flights.in_flight.size();
    flight.requeued = true;
    flights.scheduled.push_back({http.options().clock(), std::move(flight)});
  }
}

void RequestEngine::send(Run& run, Flight flight, bool fresh_connection) {
  HttpClient& http = run.client.http();
  if (pacer_) {
    pacer_->forget(flight.ticket);
    flight.ticket = pacer_->sent(http.options().clock());
  }
  flight.history.token_generation = run.client.token_generation();
  http.submit({.url = flight.fetch.url,
               .headers = bearer_headers(run.client.token()),
               .fresh_connection = fresh_connection},
              run.flights.next_tag);
  run.flights.in_flight.emplace(run.flights.next_tag++, std::move(flight));
  in_flight_ = run.flights.in_flight.size();
}

// Carries out what decide_answer() says of the answer to one request.
// Fails when this machine failed the request, when the token's renewal
// failed or when nothing but refusals came for too long. Long because it
// is one arm for each action, which reads best side by side.
std::expected<void, std::string> RequestEngine::take_answer(Run& run, Flight flight, HttpResult result) {
  SignedClient& client = run.client;
  const AnswerDecision decision = decide_answer(
      result, flight.history,
      {.retries = retry_policy_.retries, .paced = pacer_.has_value(), .renews_token = client.keeps_sign_in()},
      {.token_generation = client.token_generation(),
       .answers = answers_,
       .jitter = draw_jitter(),
       .token_age = [&] { return client.token_age(); },
       .now = retry_policy_.now,
       .only_refused_left = [&] { return nothing_else_to_ask(run); }});
  switch (decision.action) {
    case AnswerAction::FailRun:
      return std::unexpected(std::move(result.error().description));
    case AnswerAction::SendOnNewConnection:
      flight.history.resent = true;
      send(run, std::move(flight), true);
      return {};
    case AnswerAction::RenewTokenAndSend:
      if (auto renewed = client.renew_token(); !renewed) return renewed;
      [[fallthrough]];
    case AnswerAction::SendWithNewToken:
      flight.history.signed_in_again = true;
      send(run, std::move(flight), false);
      return {};
    default:
      break;
  }
  if (pacer_) {
    if (decision.answered) {
      pacer_->answered(flight.ticket, run.options().clock());
      ++answers_;
      refused_since_.reset();
    }
    pacer_->forget(flight.ticket);
  }
  Body body = answer_body(std::move(result), Endpoint::Resource, client.secrets());
  switch (decision.action) {
    case AnswerAction::HoldBack:
    case AnswerAction::WaitAlone:
      if (flight.history.throttled++ == 0) flight.history.answers_before_refused = answers_;
      if (decision.action == AnswerAction::HoldBack) {
        if (auto held = hold_back(client.http(), flight.ticket, decision.wait); !held) return held;
      }
      run.flights.scheduled.push_back({run.options().clock() + decision.wait, std::move(flight)});
      return {};
    case AnswerAction::Retry: {
      ++flight.history.attempt;
      if (client.notice()) {
        client.notice()(RetryNotice{.what = flight.fetch.what,
                                    .wait = decision.wait,
                                    .attempt = flight.history.attempt,
                                    .retries = retry_policy_.retries,
                                    .error = body.error()});
      }
      const auto now = run.options().clock();
      if (decision.holds_all) paused_until_ = std::max(paused_until_, now + decision.wait);
      run.flights.scheduled.push_back({now + decision.wait, std::move(flight)});
      return {};
    }
    default:  // Deliver, GiveUp
      run.flights.source_dry = false;
      return run.done(flight.fetch.key, std::move(body), decision.unanswered);
  }
}

// Returns whether nothing is left to send but requests refused before;
// a request `next` hands out meanwhile waits its turn among them.
bool RequestEngine::nothing_else_to_ask(Run& run) {
  Flights& flights = run.flights;
  const auto refused_before = [](const Flight& flight) { return flight.history.throttled > 0; };
  if (!std::ranges::all_of(flights.in_flight | std::views::values, refused_before) ||
      !std::ranges::all_of(flights.scheduled,
                           [&](const auto& entry) { return refused_before(entry.flight); })) {
    return false;
  }
  if (flights.source_dry) return true;
  if (auto fetch = run.next()) {
    flights.scheduled.push_back({run.options().clock(), Flight{.fetch = std::move(*fetch)}});
    return false;
  }
  flights.source_dry = true;
  return true;
}

bool RequestEngine::stopped_answering() const { return unanswered_in_a_row_ >= k_unanswered_limit; }

std::expected<void, std::string> RequestEngine::count_outcome(bool unanswered, const std::string& error) {
  unanswered_in_a_row_ = unanswered ? unanswered_in_a_row_ + 1 : 0;
  if (unanswered_in_a_row_ < k_unanswered_limit) return {};
  return std::unexpected("Cloud-iQ stopped answering: " + error);
}

Body RequestEngine::fetch_one(SignedClient& client, std::string url, std::string what) {
  std::optional<Fetch> fetch = Fetch{0, std::move(url), std::move(what)};
  Body answer = std::unexpected(std::string());
  bool unanswered = false;
  auto ran = fetch_many(
      client, [&] { return std::exchange(fetch, std::nullopt); },
      [&](std::uint64_t, Body body, bool no_answer) -> std::expected<void, std::string> {
        answer = std::move(body);
        unanswered = no_answer;
        return {};
      });
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (auto counted = count_outcome(unanswered, answer ? std::string() : answer.error()); !counted) {
    return std::unexpected(std::move(counted.error()));
  }
  return answer;
}

}  // namespace tarvik
