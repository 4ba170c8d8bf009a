#include "api/api_client.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <map>
#include <ostream>
#include <random>
#include <ranges>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "api/api_error.hpp"
#include "api/listing.hpp"
#include "api/record_reader.hpp"
#include "util/terminal_text.hpp"
#include "util/utf8.hpp"

namespace tarvik {

namespace {

// Requests in a row without any answer after which the API counts as gone.
constexpr int k_unanswered_limit = 3;
// Customer listings a parallel report runs ahead of the one it waits for.
constexpr std::size_t k_lookahead_per_job = 4;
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
// Renewal comes at most this long before a token expires.
constexpr std::chrono::minutes k_renewal_margin{1};
constexpr std::string_view k_no_organization = "No organization chosen";

using Body = std::expected<std::string, std::string>;

HttpHeaders bearer_headers(const std::string& token) {
  return {"Authorization: Bearer " + token, "Accept: application/json"};
}

std::string page_query(std::uint64_t org_id, std::uint64_t page) {
  return "?OrganizationId=" + std::to_string(org_id) + "&Page=" + std::to_string(page) +
         "&PageSize=" + std::to_string(k_page_size);
}

// The organization's name as the status lines show it.
std::string name_or_unnamed(const Organization& organization) {
  return organization.name ? terminal_safe(*organization.name) : "(unnamed)";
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

std::chrono::milliseconds backoff(unsigned attempt) {
  static std::minstd_rand random(std::random_device{}());
  const auto base = k_first_backoff * (std::int64_t{1} << std::min(attempt, 6u));
  std::uniform_int_distribution<std::int64_t> jitter(0, base.count() / 2);
  return std::min(k_longest_retry_wait, base + std::chrono::milliseconds(jitter(random)));
}

std::string seconds_text(std::chrono::milliseconds wait) {
  const std::int64_t tenths = (wait.count() + 50) / 100;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text;
}

}  // namespace

// One GET of the client's: the key its answer is handed back with, and the
// name of what it fetches for a retry notice.
struct ApiClient::Fetch {
  std::uint64_t key = 0;
  std::string url;
  std::string what;
};

ApiClient::ApiClient(HttpClient client, std::string api_base, std::string token, std::uint64_t org_id,
                     const SecretForms& secrets)
    : client_(std::move(client)),
      api_base_(std::move(api_base)),
      token_(std::move(token)),
      org_id_(org_id),
      secrets_(secret_forms({token_})) {
  add_secret_forms(secrets_, secrets);
}

ApiClient ApiClient::for_account(HttpClient client, std::string api_base, std::string token,
                                 const SecretForms& secrets) {
  ApiClient api(std::move(client), std::move(api_base), std::move(token), 0, secrets);
  api.org_id_.reset();
  return api;
}

ApiClient ApiClient::for_organization(std::uint64_t org_id) && {
  org_id_ = org_id;
  return std::move(*this);
}

void ApiClient::set_retry_policy(RetryPolicy policy) { retry_policy_ = std::move(policy); }

Notice ApiClient::set_notice(Notice notice) { return std::exchange(notice_, std::move(notice)); }

void ApiClient::adapt_to_the_api() { pacer_.emplace(); }

std::optional<std::size_t> ApiClient::requests_in_flight() const {
  if (!pacer_) return std::nullopt;
  return in_flight_;
}

// Holds every request back after a throttled answer, as the API asked,
// and tells the pacer; fails once nothing but refusals came for too long.
std::expected<void, std::string> ApiClient::hold_back(std::uint64_t ticket, std::chrono::milliseconds wait) {
  const auto now = client_.options().clock();
  if (!refused_since_) refused_since_ = now;
  if (now - *refused_since_ >= k_refused_only_limit) {
    return std::unexpected(std::string("Cloud-iQ kept refusing requests (429) for 10 minutes"));
  }
  paused_until_ = std::max(paused_until_, now + wait);
  pacer_->throttled(ticket, now, wait);
  return {};
}

// One request of a fetch_many() run, across its sendings.
struct ApiClient::Flight {
  Fetch fetch;
  unsigned attempt = 0;
  unsigned throttled = 0;
  std::uint64_t answers_before_refused = 0;  // the run's answers before its first refusal
  std::uint64_t ticket = 0;                  // the pacer's
  bool resent = false;                       // sent again once already because its connection broke
  unsigned token_generation = 0;             // of the token it was last sent with
  bool signed_in_again = false;              // sent again once already after a 401
  bool requeued = false;                     // taken back from a queue in front of the API once
};

// The requests of one fetch_many() run: those on their way, by tag, and
// those waiting to be sent again.
struct ApiClient::Flights {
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

// Runs the fetches that `next` hands out, up to the HTTP client's limit at
// once, sending each again as the retry policy says, and hands each final
// answer to `done` in completion order. `next` is asked whenever a slot is
// free; only `done` can give it more work. With a pacer, it decides the
// slots and when a request may go out (see adapt_to_the_api). An error from
// `done`, or a failure of this machine, drops every request still on its way.
std::expected<void, std::string> ApiClient::fetch_many(const FetchSource& next, const FetchDone& done) {
  const HttpOptions& options = client_.options();
  Flights flights;
  for (;;) {
    const auto now = options.clock();
    if (auto sent = send_ready(flights, next); !sent) {
      client_.abandon();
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
    if (flights.in_flight.size() < slots() && may_send_at() > now) {
      limit = std::min(limit, std::chrono::ceil<std::chrono::milliseconds>(may_send_at() - now));
    }
    auto completion = client_.next_completed(limit);
    if (pacer_) send_queued_again(flights);
    if (!completion) continue;
    const auto found = flights.in_flight.find(completion->tag);
    if (found == flights.in_flight.end()) continue;
    Flight flight = std::move(found->second);
    flights.in_flight.erase(found);
    in_flight_ = flights.in_flight.size();
    if (auto taken = take_answer(flights, std::move(flight), std::move(completion->result), next, done);
        !taken) {
      client_.abandon();
      in_flight_ = 0;
      return taken;
    }
  }
}

std::size_t ApiClient::slots() const {
  const std::size_t most = std::max<std::size_t>(client_.options().max_in_flight, 1);
  return pacer_ ? std::min(most, pacer_->window()) : most;
}

std::chrono::steady_clock::time_point ApiClient::may_send_at() const {
  return pacer_ ? std::max(paused_until_, pacer_->may_send_at()) : paused_until_;
}

// Sends what may go now, while a slot is free and neither a 429 nor the
// pacer holds requests back: first those due to be sent again, then new
// ones from `next`.
std::expected<void, std::string> ApiClient::send_ready(Flights& flights, const FetchSource& next) {
  if (auto renewed = renew_token_if_due(); !renewed) return renewed;
  const auto now = client_.options().clock();
  while (flights.in_flight.size() < slots() && now >= may_send_at()) {
    const auto due = flights.first_due();
    if (due != flights.scheduled.end() && due->due <= now) {
      Flight flight = std::move(due->flight);
      flights.scheduled.erase(due);
      send(flights, std::move(flight), false);
    } else if (flights.in_flight.size() + flights.scheduled.size() >= slots()) {
      break;  // a request waiting to be sent again keeps its place
    } else if (auto fetch = next()) {
      send(flights, Flight{.fetch = std::move(*fetch)}, false);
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
void ApiClient::send_queued_again(Flights& flights) {
  for (const std::uint64_t ticket : pacer_->queued(client_.options().clock())) {
    const auto found = std::ranges::find_if(flights.in_flight, [&](const auto& entry) {
      return entry.second.ticket == ticket && !entry.second.requeued;
    });
    if (found == flights.in_flight.end()) continue;
    Flight flight = std::move(found->second);
    client_.cancel(found->first);
    flights.in_flight.erase(found);
    in_flight_ = flights.in_flight.size();
    flight.requeued = true;
    flights.scheduled.push_back({client_.options().clock(), std::move(flight)});
  }
}

void ApiClient::send(Flights& flights, Flight flight, bool fresh_connection) {
  if (pacer_) {
    pacer_->forget(flight.ticket);
    flight.ticket = pacer_->sent(client_.options().clock());
  }
  flight.token_generation = token_generation_;
  client_.submit(
      {.url = flight.fetch.url, .headers = bearer_headers(token_), .fresh_connection = fresh_connection},
      flights.next_tag);
  flights.in_flight.emplace(flights.next_tag++, std::move(flight));
  in_flight_ = flights.in_flight.size();
}

// Takes the answer to one request. A request whose connection broke before
// any answer goes again at once, unannounced and uncounted, on a new
// connection (once: the connection was at fault, not the request); a
// throttled one goes again when the pacer allows; one that the retry
// policy sends again waits its turn; any other answer is final and goes to
// `done`. Fails when this machine failed the request.
std::expected<void, std::string> ApiClient::take_answer(Flights& flights, Flight flight, HttpResult result,
                                                        const FetchSource& next, const FetchDone& done) {
  if (!result && result.error().kind == HttpError::Kind::Local) {
    return std::unexpected(std::move(result.error().description));
  }
  if (!result && result.error().connection_broke && !flight.resent) {
    flight.resent = true;
    send(flights, std::move(flight), true);
    return {};
  }
  if (result && result->status == 401 && credentials_ && !flight.signed_in_again) {
    const auto age = client_.options().clock() - token_time_;
    if (flight.token_generation == token_generation_ && age > k_token_age_to_renew_on_401) {
      if (auto renewed = renew_token(); !renewed) return renewed;
    }
    if (flight.token_generation != token_generation_) {
      flight.signed_in_again = true;
      send(flights, std::move(flight), false);
      return {};
    }
  }
  const bool unanswered = !result && result.error().kind != HttpError::Kind::TooLarge;
  const long status = result ? result->status : 0;
  const std::optional<std::string> retry_after = result ? result->retry_after : std::nullopt;
  const bool throttled = pacer_ && (status == 429 || (status == 503 && retry_after));
  if (pacer_ && !unanswered && !throttled) {
    pacer_->answered(flight.ticket, client_.options().clock());
    ++answers_;
    refused_since_.reset();
  }
  if (pacer_) pacer_->forget(flight.ticket);
  // A request refused again while others are answered, or while nothing is
  // left but requests refused before, is refused for itself, not for the
  // pace: it waits on its own, and fails once it was refused more often
  // than the retries allow.
  const bool refused_alone = throttled && flight.throttled > 0 &&
                             (answers_ > flight.answers_before_refused || nothing_else_to_ask(flights, next));
  const bool refused_too_often =
      refused_alone && flight.throttled >= std::max(retry_policy_.retries, k_least_refusals);
  Body body = answer_body(std::move(result), Endpoint::Resource, secrets_);
  if (refused_too_often || (!throttled && (!(unanswered || retryable_status(status)) ||
                                           flight.attempt >= retry_policy_.retries))) {
    flights.source_dry = false;
    return done(flight.fetch.key, std::move(body), unanswered);
  }

  std::chrono::milliseconds wait = backoff(throttled ? flight.throttled : flight.attempt);
  if (retry_after) {
    if (auto asked = retry_after_wait(*retry_after, retry_policy_.now()))
      wait = std::min(*asked, k_longest_retry_wait);
  }
  if (throttled) {
    if (flight.throttled++ == 0) flight.answers_before_refused = answers_;
    if (!refused_alone) {
      if (auto held = hold_back(flight.ticket, wait); !held) return held;
    }
    flights.scheduled.push_back({client_.options().clock() + wait, std::move(flight)});
    return {};
  }
  ++flight.attempt;
  if (notice_) {
    // The customer's name and the answer's body are API text.
    notice_("  \u21BB Retrying " + terminal_safe(flight.fetch.what) + " in " + seconds_text(wait) + "s (" +
            std::to_string(flight.attempt) + "/" + std::to_string(retry_policy_.retries) +
            "): " + one_line_safe(body.error()) + "\n");
  }
  const auto now = client_.options().clock();
  if (status == 429) paused_until_ = std::max(paused_until_, now + wait);
  flights.scheduled.push_back({now + wait, std::move(flight)});
  return {};
}

// Returns whether nothing is left to send but requests refused before;
// a request `next` hands out meanwhile waits its turn among them.
bool ApiClient::nothing_else_to_ask(Flights& flights, const FetchSource& next) {
  const auto refused_before = [](const Flight& flight) { return flight.throttled > 0; };
  if (!std::ranges::all_of(flights.in_flight | std::views::values, refused_before) ||
      !std::ranges::all_of(flights.scheduled,
                           [&](const auto& entry) { return refused_before(entry.flight); })) {
    return false;
  }
  if (flights.source_dry) return true;
  if (auto fetch = next()) {
    flights.scheduled.push_back({client_.options().clock(), Flight{.fetch = std::move(*fetch)}});
    return false;
  }
  flights.source_dry = true;
  return true;
}

void ApiClient::keep_sign_in(Credentials credentials, std::optional<std::chrono::seconds> lifetime,
                             std::chrono::steady_clock::time_point signed_in_at) {
  add_secret_forms(secrets_, secret_forms(credentials));
  credentials_ = std::move(credentials);
  token_lifetime_ = lifetime;
  token_time_ = signed_in_at;
}

std::expected<void, std::string> ApiClient::renew_token_if_due() {
  if (!credentials_ || !token_lifetime_) return {};
  const auto margin = std::min<std::chrono::steady_clock::duration>(*token_lifetime_ / 10, k_renewal_margin);
  if (client_.options().clock() < token_time_ + *token_lifetime_ - margin) return {};
  return renew_token();
}

// Signs in again with the kept credentials; requests on their way keep
// the token they were sent with, every later one carries the new one.
std::expected<void, std::string> ApiClient::renew_token() {
  const auto asked_at = client_.options().clock();
  // The answer may quote the token it replaces: every token held so far is
  // among the secrets.
  auto token = request_token(client_, api_base_, *credentials_, secrets_);
  if (!token) return std::unexpected(std::move(token.error()));
  token_ = std::move(token->access_token);
  token_lifetime_ = token->lifetime;
  token_time_ = asked_at;
  ++token_generation_;
  add_secret_forms(secrets_, secret_forms({token_}));
  return {};
}

// Counts the final outcome of a request, or of a customer's listing, in the
// order the report is written, so that every --jobs stops where one job
// would; fails once three in a row got no answer at all.
std::expected<void, std::string> ApiClient::count_outcome(bool unanswered, const std::string& error) {
  unanswered_in_a_row_ = unanswered ? unanswered_in_a_row_ + 1 : 0;
  if (unanswered_in_a_row_ < k_unanswered_limit) return {};
  return std::unexpected("Cloud-iQ stopped answering: " + error);
}

Body ApiClient::fetch_one(std::string url, std::string what) {
  std::optional<Fetch> fetch = Fetch{0, std::move(url), std::move(what)};
  Body answer = std::unexpected(std::string());
  bool unanswered = false;
  auto ran = fetch_many([&] { return std::exchange(fetch, std::nullopt); },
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

// A kind of listing of the API: where its pages are and how one reads.
// Several listings of one kind (one per customer) run as numbered instances.
template <class Item>
struct ApiClient::Listing {
  std::size_t count = 1;  // instances, numbered from 0
  std::function<std::string(std::size_t index, std::uint64_t page, std::uint64_t page_size)> url;
  // Names an instance in retry notices.
  std::function<std::string(std::size_t index)> what;
  std::function<std::expected<Page<Item>, std::string>(const std::string& body)> read;
  // Returns the error of an instance whose second reading had an id twice
  // where its first did not.
  std::function<std::string(std::size_t index, std::uint64_t came_twice)> moved;
  // Returns the warning for an id that an instance held more than once at
  // the same place in both its readings.
  std::function<std::string(std::size_t index, const ListingRepeat& repeat)> repeated;
  ListingPaging paging = ListingPaging::Fixed;
};

// One run of a listing's instances: those started and not yet delivered,
// and the pages on their way. Instances run side by side as far as the
// HTTP client allows, up to a lookahead past the one delivered next; pages
// that the announced total says exist are asked for before the pages in
// between arrived, and read in order.
template <class Item>
class ApiClient::ListingRun {
 public:
  ListingRun(ApiClient& client, const Listing<Item>& listing, std::size_t lookahead,
             const ListingDelivery<Item>& deliver)
      : client_(client), listing_(listing), lookahead_(lookahead), deliver_(deliver) {}

  // Returns the next page to ask for: of the first instance that has one,
  // else the first page of a new instance, if the lookahead allows.
  std::optional<Fetch> next() {
    const bool waiting =
        std::none_of(open_.begin(), open_.end(), [&](const auto& entry) { return sendable(entry.second); });
    if (waiting && started_ < listing_.count && started_ < delivered_ + lookahead_)
      open_.emplace(started_++, Instance{});
    for (auto& [index, instance] : open_) {
      if (!sendable(instance)) continue;
      const std::uint64_t page = instance.to_send++;
      sent_.emplace(next_key_, Sent{index, page, instance.pass});
      return Fetch{next_key_++, listing_.url(index, page, instance.collector.page_size()),
                   listing_.what(index)};
    }
    return std::nullopt;
  }

  // Takes the final answer to a page; counts and delivers what is complete,
  // in order. Fails once Cloud-iQ stopped answering.
  std::expected<void, std::string> done(std::uint64_t key, Body body, bool unanswered) {
    const auto found = sent_.find(key);
    const Sent page = found->second;
    sent_.erase(found);
    const auto instance = open_.find(page.index);
    if (instance == open_.end() || instance->second.result || instance->second.pass != page.pass) return {};
    instance->second.arrived.emplace(page.page, Arrived{std::move(body), unanswered});
    read_arrived(page.index, instance->second);
    for (auto next = open_.find(delivered_); next != open_.end() && next->second.result;
         next = open_.find(delivered_)) {
      auto result = std::move(*next->second.result);
      const bool no_answer = next->second.unanswered;
      const std::vector<ListingRepeat> repeats = std::move(next->second.repeats);
      open_.erase(next);
      if (auto counted = client_.count_outcome(no_answer, result ? std::string() : result.error());
          !counted) {
        return counted;
      }
      if (client_.notice_) {
        for (const ListingRepeat& repeat : repeats) client_.notice_(listing_.repeated(delivered_, repeat));
      }
      deliver_(delivered_++, std::move(result));
    }
    return {};
  }

 private:
  struct Arrived {
    Body body;
    bool unanswered = false;
  };
  struct Instance {
    PageCollector<Item> collector;
    std::map<std::uint64_t, Arrived> arrived;  // pages not read yet, by number
    bool unanswered = false;                   // it ended for want of an answer
    std::uint64_t to_send = k_first_page;
    bool read_again = false;  // it moved once already
    unsigned pass = 0;        // readings begun before this one
    std::optional<std::expected<std::vector<Item>, std::string>> result;
    std::vector<ListingRepeat> repeats;  // ids the result holds once that came more often
  };
  struct Sent {
    std::size_t index;
    std::uint64_t page;
    unsigned pass;
  };

  bool sendable(const Instance& instance) const {
    return !instance.result && instance.to_send <= instance.collector.announced_last_page();
  }

  // Reads the arrived pages that are next in order. A listing that had an
  // id twice is read once more from its first page, and held against the
  // reading before.
  void read_arrived(std::size_t index, Instance& instance) {
    for (auto page = instance.arrived.find(instance.collector.next_page());
         !instance.result && page != instance.arrived.end();
         page = instance.arrived.find(instance.collector.next_page())) {
      Body body = std::move(page->second.body);
      instance.unanswered = page->second.unanswered;
      instance.arrived.erase(page);
      auto read = body ? listing_.read(*body) : std::unexpected(std::move(body.error()));
      if (!read) {
        // The reader's description may quote a value of the page.
        instance.result = std::unexpected(body ? quote_api_text(read.error(), client_.secrets_) : read.error());
        break;
      }
      auto wanted = instance.collector.add(std::move(*read), listing_.paging);
      if (wanted && *wanted == 0) {
        instance.repeats = instance.collector.repeats();
        instance.result = instance.collector.take();
      } else if (!wanted && wanted.error().came_twice && !instance.read_again) {
        const unsigned pass = instance.pass + 1;
        std::vector<std::uint64_t> first_ids = instance.collector.take_ids();
        instance = Instance{};
        instance.read_again = true;
        instance.pass = pass;
        instance.collector.compare_with(std::move(first_ids));
      } else if (!wanted) {
        const auto& came_twice = wanted.error().came_twice;
        instance.result =
            std::unexpected(came_twice ? listing_.moved(index, *came_twice) : wanted.error().text);
      }
    }
    if (instance.result) instance.arrived.clear();
  }

  ApiClient& client_;
  const Listing<Item>& listing_;
  const std::size_t lookahead_;
  const ListingDelivery<Item>& deliver_;
  std::map<std::size_t, Instance> open_;  // started and not yet delivered, by index
  std::map<std::uint64_t, Sent> sent_;    // by fetch key
  std::uint64_t next_key_ = 0;
  std::size_t started_ = 0;
  std::size_t delivered_ = 0;
};

// Runs every instance of a listing, page by page, and hands each whole
// listing (or the error that ended it) to `deliver` in instance order;
// results that arrive early are held only until their turn.
template <class Item>
std::expected<void, std::string> ApiClient::list_each(const Listing<Item>& listing,
                                                      const ListingDelivery<Item>& deliver) {
  ListingRun<Item> run(*this, listing,
                       std::max<std::size_t>(client_.options().max_in_flight, 1) * k_lookahead_per_job,
                       deliver);
  return fetch_many([&] { return run.next(); },
                    [&](std::uint64_t key, Body body, bool unanswered) {
                      return run.done(key, std::move(body), unanswered);
                    });
}

template <class Item>
std::expected<std::vector<Item>, std::string> ApiClient::list_one(const Listing<Item>& listing) {
  std::expected<std::vector<Item>, std::string> result = std::unexpected(std::string());
  auto ran = list_each<Item>(listing, [&](std::size_t, auto list) { result = std::move(list); });
  if (!ran) return std::unexpected(std::move(ran.error()));
  return result;
}

std::expected<std::vector<CustomerTenant>, std::string> ApiClient::get_customers() {
  if (!org_id_) return std::unexpected(std::string(k_no_organization));
  return list_one(Listing<CustomerTenant>{
      .url =
          [&](std::size_t, std::uint64_t page, std::uint64_t) {
            return api_base_ + "/api/v1/customertenants/" + page_query(*org_id_, page);
          },
      .what = [](std::size_t) { return std::string("the customer listing"); },
      .read = read_page<CustomerTenantCollection>,
      .moved = [](std::size_t, std::uint64_t id) { return moved_text("customer", "customer", id); },
      .repeated = [](std::size_t,
                     const ListingRepeat& repeat) { return repeated_text("customer", "customer", repeat); }});
}

std::expected<CustomerTenant, std::string> ApiClient::get_customer(std::uint64_t customer_tenant_id) {
  const auto body =
      fetch_one(api_base_ + "/api/v1/customertenants/" + std::to_string(customer_tenant_id) + "/",
                "customer " + std::to_string(customer_tenant_id));
  if (!body) return std::unexpected(body.error());
  auto customer = read_record<CustomerTenant>(*body);
  // The reader's description may quote a value of the answer.
  if (!customer) return std::unexpected(quote_api_text("Parse error: " + customer.error().text(), secrets_));
  return std::move(*customer);
}

std::expected<std::vector<Organization>, std::string> ApiClient::get_organizations() {
  return list_one(Listing<Organization>{
      .url =
          [&](std::size_t, std::uint64_t page, std::uint64_t page_size) {
            std::string url = api_base_ + "/api/v1/organizations/";
            if (page > k_first_page)
              url += "?Page=" + std::to_string(page) + "&PageSize=" + std::to_string(page_size);
            return url;
          },
      .what = [](std::size_t) { return std::string("the organization listing"); },
      .read = read_page<OrganizationCollection>,
      .moved = [](std::size_t, std::uint64_t id) { return moved_text("organization", "organization", id); },
      .repeated = [](std::size_t,
                     const ListingRepeat& repeat) { return repeated_text("organization", "organization", repeat); },
      .paging = ListingPaging::AfterFirst});
}

SubscriptionList ApiClient::get_subscriptions(std::uint64_t customer_tenant_id) {
  CustomerTenant customer;
  customer.id = customer_tenant_id;
  SubscriptionList result = std::unexpected(std::string());
  auto ran = get_subscriptions_each({customer},
                                    [&](std::size_t, SubscriptionList list) { result = std::move(list); });
  if (!ran) return std::unexpected(std::move(ran.error()));
  return result;
}

std::expected<void, std::string> ApiClient::get_subscriptions_each(
    const std::vector<CustomerTenant>& customers, const SubscriptionDelivery& deliver) {
  if (!org_id_) return std::unexpected(std::string(k_no_organization));
  return list_each<Subscription>(
      Listing<Subscription>{
          .count = customers.size(),
          .url =
              [&](std::size_t index, std::uint64_t page, std::uint64_t) {
                return api_base_ + "/api/v1/subscriptions/" + page_query(*org_id_, page) +
                       "&CustomerTenantId=" + std::to_string(customers[index].id);
              },
          .what =
              [&](std::size_t index) {
                const CustomerTenant& customer = customers[index];
                if (!customer.name) return "customer " + std::to_string(customer.id);
                return "customer " + *customer.name + " (" + std::to_string(customer.id) + ")";
              },
          .read = [&](const std::string& body) { return read_subscription_page(body, secrets_); },
          .moved =
              [&](std::size_t index, std::uint64_t id) {
                return moved_text("subscription", "subscription", id, customers[index].id);
              },
          .repeated =
              [&](std::size_t index, const ListingRepeat& repeat) {
                return repeated_text("subscription", "subscription", repeat, customers[index].id);
              }},
      deliver);
}

std::expected<std::vector<PackedSubscription>, ListingFailure> ApiClient::get_organization_subscriptions() {
  if (!org_id_) return std::unexpected(ListingFailure{std::string(k_no_organization)});
  // Pages are read in order and none goes out before the first answered,
  // so a failure before any page was read is the first page's.
  bool page_read = false;
  auto listed = list_one(Listing<PackedSubscription>{
      .url = [&](std::size_t, std::uint64_t page,
                 std::uint64_t) { return api_base_ + "/api/v1/subscriptions/" + page_query(*org_id_, page); },
      .what = [](std::size_t) { return std::string("the organization's subscription listing"); },
      .read = [&](const std::string& body) -> std::expected<Page<PackedSubscription>, std::string> {
        auto page = read_subscription_page(body, secrets_);
        if (!page) return std::unexpected(std::move(page.error()));
        page_read = true;
        Page<PackedSubscription> packed{{}, page->total_hits};
        packed.items.reserve(page->items.size());
        for (Subscription& subscription : page->items) packed.items.push_back(pack(std::move(subscription)));
        return packed;
      },
      .moved = [](std::size_t,
                  std::uint64_t id) { return moved_text("organization's subscription", "subscription", id); },
      .repeated =
          [](std::size_t, const ListingRepeat& repeat) {
            return repeated_text("organization's subscription", "subscription", repeat);
          }});
  if (!listed) {
    const auto status = answered_status(listed.error());
    const bool refused = !page_read && (status == 400 || status == 403 || status == 404);
    return std::unexpected(ListingFailure{std::move(listed.error()), refused});
  }
  return std::move(*listed);
}

std::expected<ApiClient, std::string> choose_organization(ApiClient account, std::optional<std::uint64_t> org,
                                                          std::ostream& err) {
  if (org) return std::move(account).for_organization(*org);

  auto organizations = account.get_organizations();
  if (!organizations) return std::unexpected(std::move(organizations.error()));
  if (organizations->empty()) return std::unexpected(std::string("No organizations found for this account"));

  const Organization& chosen = organizations->front();
  if (organizations->size() > 1) {
    err << "  Multiple organizations found:\n";
    for (const Organization& organization : *organizations) {
      err << "    " << organization.id << " \u2014 " << name_or_unnamed(organization) << '\n';
    }
    err << "  Using first one. Override with --org <id>\n";
  }
  err << "  Organization: " << name_or_unnamed(chosen) << " (" << chosen.id << ")\n";
  return std::move(account).for_organization(chosen.id);
}

}  // namespace tarvik
