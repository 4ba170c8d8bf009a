#include "api/api_client.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <map>
#include <ostream>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "api/api_error.hpp"
#include "api/record_reader.hpp"
#include "util/terminal_text.hpp"
#include "util/utf8.hpp"

namespace tarvik {

namespace {

constexpr std::uint64_t k_first_page = 1;
constexpr std::uint64_t k_page_size = 100;
constexpr std::size_t k_quoted_body_limit = 200;
// Requests in a row without any answer after which the API counts as gone.
constexpr int k_unanswered_limit = 3;
// How far a listing may run when the API does not say how long it is.
constexpr std::uint64_t k_listing_limit = 1'000'000;
// Customer listings a parallel report runs ahead of the one it waits for.
constexpr std::size_t k_lookahead_per_job = 4;
constexpr std::chrono::milliseconds k_longest_retry_wait{60'000};
constexpr std::chrono::milliseconds k_first_backoff{1'000};
// The waiting for throttled answers after which a run adapting to the API
// gives up.
constexpr std::chrono::minutes k_throttled_waiting_limit{10};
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

template <class Item>
struct Page {
  std::vector<Item> items;
  std::optional<std::uint64_t> total_hits;
};

// How a listing is paged.
enum class ListingPaging {
  // In pages of k_page_size from the first request on.
  Fixed,
  // A first request without paging; only when its TotalHits says there is
  // more, the rest in pages as long as that first answer.
  AfterFirst,
};

// Why a listing ended before it was complete.
struct ListingStop {
  std::string text;  // the line for the user
  // An id that came a second time where the reading before did not have it
  // twice: the listing moved while it was read.
  std::optional<std::uint64_t> came_twice;
};

// An id that a listing holds more than once, at the same place in both of
// its readings.
struct Repeat {
  std::uint64_t id = 0;
  std::size_t times = 0;
};

// Gathers a listing page by page, from the first until one holds fewer than
// a full page of items. A server that ignores the page number, or hands out
// full pages without end, fails the listing instead of filling memory; one
// that ends before the total it announced fails it too. An id that comes
// twice asks for the listing to be read once more (see compare_with); the
// first reading still goes to its end, so that the second can be held
// against all of it.
template <class Item>
class PageCollector {
 public:
  // Makes this the second reading of a listing whose first reading gave
  // `first_ids`: an id that comes again at the same place, after the same
  // ids, is the API's own and is kept once (see repeats()); one that comes
  // again anywhere else fails the reading.
  void compare_with(std::vector<std::uint64_t> first_ids) {
    first_ids_ = std::move(first_ids);
    second_reading_ = true;
  }

  // Takes the next page in order; returns the number of the page to fetch
  // next, or 0 when the listing is complete, or fails with the reason.
  std::expected<std::uint64_t, ListingStop> add(Page<Item> page, ListingPaging paging) {
    if (page.total_hits) total_hits_ = page.total_hits;
    std::vector<Item>& items = page.items;
    const std::uint64_t number = next_page_++;
    const std::uint64_t before = received_;
    bool last = items.size() < page_size_;
    if (paging == ListingPaging::AfterFirst && number == k_first_page) {
      page_size_ = items.size();
      last = items.empty() || !total_hits_ || *total_hits_ <= items.size();
    }
    if (!last && number > k_first_page && same_ids(items)) {
      return stop("Paging stopped: page " + std::to_string(number) + " repeats page " +
                  std::to_string(number - 1));
    }
    std::vector<bool> kept(items.size(), true);
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::uint64_t id = items[i].id;
      const std::uint64_t at = received_++;
      if (second_reading_) {
        matching_ = matching_ && at < first_ids_.size() && first_ids_[at] == id;
      } else {
        ids_.push_back(id);
      }
      if (seen_.insert(id).second) continue;
      kept[i] = false;
      if (!second_reading_) {
        if (!came_twice_) came_twice_ = id;
      } else if (!matching_) {
        return std::unexpected(ListingStop{{}, id});
      } else {
        count_repeat(id);
      }
    }
    // Never more than a listing may hold, whatever the API announces.
    const std::uint64_t limit = std::min(total_hits_.value_or(k_listing_limit), k_listing_limit);
    if (!last && before >= limit + page_size_) {
      return stop("Paging stopped: page " + std::to_string(number) + " lies beyond the " +
                  std::to_string(limit) + " items " +
                  (total_hits_ && *total_hits_ <= k_listing_limit ? "announced" : "a listing may hold"));
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (kept[i]) all_.push_back(std::move(items[i]));
    }
    if (last) {
      if (total_hits_ && received_ < *total_hits_) {
        return stop("Incomplete listing: " + std::to_string(received_) + " of " +
                    std::to_string(*total_hits_) + " items");
      }
      if (came_twice_) return stop({});
      return 0;
    }
    previous_ids_.clear();
    for (const Item& item : items) previous_ids_.push_back(item.id);
    return next_page_;
  }

  // Returns the number of the page the listing needs next.
  std::uint64_t next_page() const { return next_page_; }
  // Returns how many items the pages after the first are asked for.
  std::uint64_t page_size() const { return page_size_; }
  // Returns the last page worth asking for before the pages in between
  // arrived: the one that the announced total says ends the listing.
  std::uint64_t announced_last_page() const {
    if (!total_hits_ || page_size_ == 0) return next_page_;
    return std::max(next_page_, std::min(*total_hits_, k_listing_limit) / page_size_ + 1);
  }
  std::vector<Item> take() { return std::move(all_); }
  // Returns the ids of a first reading in the order they came.
  std::vector<std::uint64_t> take_ids() { return std::move(ids_); }
  // Returns the ids that the second reading held more than once, as its
  // first did, in the order they came again.
  const std::vector<Repeat>& repeats() const { return repeats_; }

 private:
  bool same_ids(const std::vector<Item>& items) const {
    return std::equal(items.begin(), items.end(), previous_ids_.begin(), previous_ids_.end(),
                      [](const Item& item, std::uint64_t id) { return item.id == id; });
  }

  void count_repeat(std::uint64_t id) {
    const auto [found, fresh] = repeat_at_.try_emplace(id, repeats_.size());
    if (fresh) {
      repeats_.push_back({id, 2});
    } else {
      ++repeats_[found->second].times;
    }
  }

  // A first reading that had an id twice is read once more, whatever else
  // stopped it: the listing may have moved under it.
  std::unexpected<ListingStop> stop(std::string text) const {
    if (came_twice_) return std::unexpected(ListingStop{{}, came_twice_});
    return std::unexpected(ListingStop{std::move(text), {}});
  }

  std::vector<Item> all_;
  std::unordered_set<std::uint64_t> seen_;
  std::vector<std::uint64_t> previous_ids_;
  std::optional<std::uint64_t> total_hits_;
  std::uint64_t next_page_ = k_first_page;
  std::uint64_t page_size_ = k_page_size;
  std::uint64_t received_ = 0;               // items of every page so far, repeated ones included
  std::vector<std::uint64_t> ids_;           // of a first reading, in order
  std::optional<std::uint64_t> came_twice_;  // the first id a first reading had twice
  bool second_reading_ = false;
  std::vector<std::uint64_t> first_ids_;
  bool matching_ = true;  // the second reading has followed the first so far
  std::vector<Repeat> repeats_;
  std::unordered_map<std::uint64_t, std::size_t> repeat_at_;  // id → its place in repeats_
};

// Reads one page of a listing whose collection has its `read_body`.
template <class Collection>
auto read_page(const std::string& body)
    -> std::expected<Page<typename decltype(Collection::items)::value_type>, std::string> {
  Collection collection;
  if (const auto error = read_body(body, collection)) return std::unexpected("Parse error: " + error->text());
  Page<typename decltype(Collection::items)::value_type> page{std::move(collection.items), std::nullopt};
  if constexpr (requires { collection.total_hits; }) page.total_hits = collection.total_hits;
  return page;
}

// A subscription page that does not read is quoted in the error.
std::expected<Page<Subscription>, std::string> read_subscription_page(const std::string& body,
                                                                      const SecretForms& secrets) {
  auto page = read_page<SubscriptionCollection>(body);
  if (!page)
    return std::unexpected(page.error() +
                           " \u2014 Body: " + redacted_prefix(body, secrets, k_quoted_body_limit));
  return page;
}

// The error of a listing read once more that had an id twice where the
// reading before did not:
// "The customer listing changed while it was read (customer 7 came twice);
// try again", a subscription listing naming its customer.
std::string moved_text(std::string_view listing, std::string_view item, std::uint64_t id,
                       std::optional<std::uint64_t> customer = std::nullopt) {
  std::string text = "The " + std::string(listing) + " listing ";
  if (customer) text += "of customer " + std::to_string(*customer) + " ";
  return text + "changed while it was read (" + std::string(item) + " " + std::to_string(id) +
         " came twice); try again";
}

// The warning for an id that a listing held more than once in both its
// readings: "  ⚠ The customer listing holds customer 486 twice; it is
// reported once", a subscription listing naming its customer.
std::string repeated_text(std::string_view listing, std::string_view item, const Repeat& repeat,
                          std::optional<std::uint64_t> customer = std::nullopt) {
  std::string text = "  \u26A0 The " + std::string(listing) + " listing ";
  if (customer) text += "of customer " + std::to_string(*customer) + " ";
  text += "holds " + std::string(item) + " " + std::to_string(repeat.id) + " ";
  text += repeat.times == 2 ? std::string("twice") : std::to_string(repeat.times) + " times";
  return text + "; it is reported once\n";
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

void ApiClient::set_notice(Notice notice) { notice_ = std::move(notice); }

void ApiClient::adapt_to_the_api() { pacer_.emplace(); }

std::optional<std::size_t> ApiClient::requests_in_flight() const {
  if (!pacer_) return std::nullopt;
  return in_flight_;
}

// Holds every request back after a throttled answer, as the API asked,
// and tells the pacer; fails once the run has waited too long in all.
std::expected<void, std::string> ApiClient::hold_back(std::uint64_t ticket, std::chrono::milliseconds wait) {
  const auto now = client_.options().clock();
  if (throttled_waiting_ >= k_throttled_waiting_limit) {
    return std::unexpected(std::string("Cloud-iQ kept refusing requests (429) for 10 minutes"));
  }
  const auto until = now + wait;
  throttled_waiting_ +=
      std::max(until - std::max(paused_until_, now), std::chrono::steady_clock::duration::zero());
  paused_until_ = std::max(paused_until_, until);
  pacer_->throttled(ticket, now, wait);
  return {};
}

// One request of a fetch_many() run, across its sendings.
struct ApiClient::Flight {
  Fetch fetch;
  unsigned attempt = 0;
  unsigned throttled = 0;
  std::uint64_t ticket = 0;  // the pacer's
  bool resent = false;       // sent again once already because its connection broke
  unsigned token_generation = 0;  // of the token it was last sent with
  bool signed_in_again = false;   // sent again once already after a 401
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
    if (!completion) continue;
    const auto found = flights.in_flight.find(completion->tag);
    if (found == flights.in_flight.end()) continue;
    Flight flight = std::move(found->second);
    flights.in_flight.erase(found);
    in_flight_ = flights.in_flight.size();
    if (auto taken = take_answer(flights, std::move(flight), std::move(completion->result), done); !taken) {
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

void ApiClient::send(Flights& flights, Flight flight, bool fresh_connection) {
  if (pacer_) flight.ticket = pacer_->sent(client_.options().clock());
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
                                                        const FetchDone& done) {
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
  if (pacer_ && !unanswered && !throttled) pacer_->answered(flight.ticket);
  Body body = answer_body(std::move(result), Endpoint::Resource, secrets_);
  if (!throttled && (!(unanswered || retryable_status(status)) || flight.attempt >= retry_policy_.retries)) {
    flights.source_dry = false;
    return done(flight.fetch.key, std::move(body), unanswered);
  }

  std::chrono::milliseconds wait = backoff(throttled ? flight.throttled : flight.attempt);
  if (retry_after) {
    if (auto asked = retry_after_wait(*retry_after, retry_policy_.now()))
      wait = std::min(*asked, k_longest_retry_wait);
  }
  if (throttled) {
    ++flight.throttled;
    if (auto held = hold_back(flight.ticket, wait); !held) return held;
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
  auto token = request_token(client_, api_base_, *credentials_);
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

std::expected<std::string, std::string> ApiClient::api_get(std::string_view url) {
  return fetch_one(std::string(url), std::string(url));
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
  std::function<std::string(std::size_t index, const Repeat& repeat)> repeated;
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
      const std::vector<Repeat> repeats = std::move(next->second.repeats);
      open_.erase(next);
      if (auto counted = client_.count_outcome(no_answer, result ? std::string() : result.error());
          !counted) {
        return counted;
      }
      if (client_.notice_) {
        for (const Repeat& repeat : repeats) client_.notice_(listing_.repeated(delivered_, repeat));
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
    std::vector<Repeat> repeats;  // ids the result holds once that came more often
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
        instance.result = std::unexpected(std::move(read.error()));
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
                     const Repeat& repeat) { return repeated_text("customer", "customer", repeat); }});
}

std::expected<CustomerTenant, std::string> ApiClient::get_customer(std::uint64_t customer_tenant_id) {
  const auto body = fetch_one(api_base_ + "/api/v1/customertenants/" + std::to_string(customer_tenant_id) + "/",
                              "customer " + std::to_string(customer_tenant_id));
  if (!body) return std::unexpected(body.error());
  auto customer = read_customer_tenant(*body);
  if (!customer) return std::unexpected("Parse error: " + customer.error().text());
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
                     const Repeat& repeat) { return repeated_text("organization", "organization", repeat); },
      .paging = ListingPaging::AfterFirst});
}

SubscriptionList ApiClient::get_subscriptions(std::uint64_t customer_tenant_id) {
  CustomerTenant customer;
  customer.id = customer_tenant_id;
  SubscriptionList result = std::unexpected(std::string());
  auto ran = get_subscriptions_each({customer}, [&](std::size_t, SubscriptionList list) { result = std::move(list); });
  if (!ran) return std::unexpected(std::move(ran.error()));
  return result;
}

std::expected<void, std::string> ApiClient::get_subscriptions_each(const std::vector<CustomerTenant>& customers,
                                                                   const SubscriptionDelivery& deliver) {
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
              [&](std::size_t index, const Repeat& repeat) {
                return repeated_text("subscription", "subscription", repeat, customers[index].id);
              }},
      deliver);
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

std::expected<std::vector<Organization>, std::string> choose_every_organization(ApiClient& account,
                                                                                std::ostream& err) {
  auto organizations = account.get_organizations();
  if (!organizations) return std::unexpected(std::move(organizations.error()));
  if (organizations->empty()) return std::unexpected(std::string("No organizations found for this account"));
  for (const Organization& organization : *organizations) {
    err << "  Organization: " << name_or_unnamed(organization) << " (" << organization.id << ")\n";
  }
  return organizations;
}

}  // namespace tarvik
