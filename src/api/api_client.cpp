/*
 * Reads customers, subscriptions, organizations and usage costs from a REST API, and changes
 * subscriptions through it. Reads are handed to engine_ as callbacks: one names the next request,
 * the other takes each answer, which is parsed into a record or turned into an error text. Writes
 * go straight to client_ through send_write. Both kinds share token_ and secrets_, and secrets_
 * only ever grows, so that quoted API text can be checked against old tokens as well as the
 * current one. Calls that put the organization in their URL need org_id_ set first, by the
 * constructor or for_organization.
 */
#include "api/api_client.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "api/api_error.hpp"
#include "api/listing.hpp"
#include "api/record_reader.hpp"
#include "api/subscription_document.hpp"
#include "util/blank.hpp"
#include "util/terminal_text.hpp"
#include "util/utf8.hpp"

namespace tarvik {

namespace {

// Customer listings a parallel report runs ahead of the one it waits for.
constexpr std::size_t k_lookahead_per_job = 4;
// Renewal comes at most this long before a token expires.
constexpr std::chrono::minutes k_renewal_margin{1};
// Returned before any request by the calls whose URL carries the organization's id, when org_id_
// is empty.
constexpr std::string_view k_no_organization = "No organization chosen";

using Body = std::expected<std::string, std::string>;

// Starts the query string itself, so a caller adds further parameters with "&". For organization
// 7, page 2 and size 100 it gives "?OrganizationId=7&Page=2&PageSize=100".
std::string page_query(std::uint64_t org_id, std::uint64_t page, std::uint64_t page_size) {
  return "?OrganizationId=" + std::to_string(org_id) + "&Page=" + std::to_string(page) +
         "&PageSize=" + std::to_string(page_size);
}

// The customer stays empty for listings that cover a whole account or organization; only the
// subscription listings read per customer pass one.
RepeatNotice repeat_notice(std::string listing, std::string item, const ListingRepeat& repeat,
                           std::optional<std::uint64_t> customer = std::nullopt) {
  return RepeatNotice{.listing = std::move(listing),
                      .item = std::move(item),
                      .customer = customer,
                      .id = repeat.id,
                      .times = repeat.times};
}

// The organization's name as the status lines show it.
std::string name_or_unnamed(const Organization& organization) {
  // The name is text from the API, so it goes through terminal_safe before it reaches a status
  // line. "(unnamed)" stands only for a missing name; an empty one is passed on as it is.
  return organization.name ? terminal_safe(*organization.name) : "(unnamed)";
}

}  // namespace

// secrets_ is built from the member token_, because the parameter of that name has been moved
// from. Members are initialised in the order the class declares them, so token_ must stay declared
// before secrets_.
ApiClient::ApiClient(HttpClient client, std::string api_base, std::string token, std::uint64_t org_id,
                     const SecretForms& secrets)
    : client_(std::move(client)),
      api_base_(std::move(api_base)),
      token_(std::move(token)),
      org_id_(org_id),
      secrets_(secret_forms({token_})) {
  // Adds the caller's secrets to those of the token, so that error texts are checked against both.
  add_secret_forms(secrets_, secrets);
}

// Makes a client that has no organization yet. The 0 given to the constructor is only a filler and
// is cleared at once; left in place, it would be sent as a real OrganizationId instead of bringing
// up the "No organization chosen" error.
ApiClient ApiClient::for_account(HttpClient client, std::string api_base, std::string token,
                                 const SecretForms& secrets) {
  ApiClient api(std::move(client), std::move(api_base), std::move(token), 0, secrets);
  api.org_id_.reset();
  return api;
}

// Callable only on a client that is being given up: everything it holds, the kept sign-in
// included, moves into the returned one. The old object must not be used for requests afterwards.
ApiClient ApiClient::for_organization(std::uint64_t org_id) && {
  org_id_ = org_id;
  return std::move(*this);
}

void ApiClient::set_retry_policy(RetryPolicy policy) { engine_.set_retry_policy(std::move(policy)); }

// Hands back the notice that was set before, so a caller can replace it for a while and then
// restore it.
Notice ApiClient::set_notice(Notice notice) { return std::exchange(notice_, std::move(notice)); }

void ApiClient::adapt_to_the_api() { engine_.adapt_to_the_api(); }

std::optional<std::size_t> ApiClient::requests_in_flight() const { return engine_.requests_in_flight(); }

// Makes renewal possible. Without a lifetime no renewal falls due by time, but send_write can
// still renew after a 401. signed_in_at has to come from the clock in the client's options, since
// it is compared with that clock later.
void ApiClient::keep_sign_in(Credentials credentials, std::optional<std::chrono::seconds> lifetime,
                             std::chrono::steady_clock::time_point signed_in_at) {
  // Must come before the move on the next line, which empties the parameter.
  add_secret_forms(secrets_, secret_forms(credentials));
  credentials_ = std::move(credentials);
  token_lifetime_ = lifetime;
  token_time_ = signed_in_at;
}

// Does nothing and reports success when there are no credentials or the token's lifetime is
// unknown. An error means that the sign-in itself failed; the old token is then still in place.
std::expected<void, std::string> ApiClient::renew_token_if_due() {
  if (!credentials_ || !token_lifetime_) return {};
  // A tenth of the lifetime, capped at one minute. A token of 3600 s has a tenth of 360 s, so the
  // cap applies and it is renewed from 3540 s on; one of 300 s gets a margin of 30 s and is
  // renewed from 270 s on.
  const auto margin = std::min<std::chrono::steady_clock::duration>(*token_lifetime_ / 10, k_renewal_margin);
  if (client_.options().clock() < token_time_ + *token_lifetime_ - margin) return {};
  return renew_token();
}

// Signs in again with the kept credentials; requests on their way keep
// the token they were sent with, every later one carries the new one.
std::expected<void, std::string> ApiClient::renew_token() {
  // The time is taken before the request, so a slow answer makes the token count as older than it
  // is and renewal comes early, not late. credentials_ is dereferenced below without a check:
  // callers must make sure that a sign-in is kept.
  const auto asked_at = client_.options().clock();
  // The answer may quote the token it replaces: every token held so far is
  // among the secrets.
  auto token = request_token(client_, api_base_, *credentials_, secrets_);
  // Nothing has been changed up to here, so a failed sign-in leaves the old token, its lifetime
  // and its time as they were.
  if (!token) return std::unexpected(std::move(token.error()));
  token_ = std::move(token->access_token);
  token_lifetime_ = token->lifetime;
  token_time_ = asked_at;
  // Goes up only when a renewal succeeded, so a changed number means that token_ has been
  // replaced.
  ++token_generation_;
  add_secret_forms(secrets_, secret_forms({token_}));
  return {};
}

bool ApiClient::keeps_sign_in() const { return credentials_.has_value(); }

// Measured on the client's own clock, from the moment the sign-in was asked for. It means
// something only once token_time_ is set, which is why send_write asks keeps_sign_in() first.
std::chrono::steady_clock::duration ApiClient::token_age() const {
  return client_.options().clock() - token_time_;
}

// Runs every instance of a listing, page by page, and hands each whole
// listing (or the error that ended it) to `deliver` in instance order;
// results that arrive early are held only until their turn.
template <class Item>
std::expected<void, std::string> ApiClient::list_each(const Listing<Item>& listing,
                                                      const ListingDelivery<Item>& deliver) {
  // The last but two argument is the lookahead: with 8 requests allowed in flight it is 32
  // listings, and a limit of 0 counts as 1 and gives 4. The run lives on this stack frame and the
  // callbacks below borrow it, so they must not be kept beyond this call.
  ListingRun<Item> run(engine_, notice_, secrets_, listing,
                       std::max<std::size_t>(client_.options().max_in_flight, 1) * k_lookahead_per_job,
                       deliver, listing_limit_);
  return engine_.fetch_many(
      *this, [&] { return run.next(); },
      [&](std::uint64_t key, Body body, bool unanswered) {
        return run.done(key, std::move(body), unanswered);
      });
}

// For listings with a single instance: each delivery overwrites the result, so of several
// instances only the last would remain. An error of the whole run takes precedence over whatever
// was delivered.
template <class Item>
std::expected<std::vector<Item>, std::string> ApiClient::list_one(const Listing<Item>& listing) {
  // An empty error holds the place until the delivery replaces it.
  std::expected<std::vector<Item>, std::string> result = std::unexpected(std::string());
  auto ran = list_each<Item>(listing, [&](std::size_t, auto list) { result = std::move(list); });
  if (!ran) return std::unexpected(std::move(ran.error()));
  return result;
}

std::expected<std::vector<CustomerTenant>, std::string> ApiClient::get_customers() {
  // This check is what allows the URL callback below to dereference org_id_.
  if (!org_id_) return std::unexpected(std::string(k_no_organization));
  return list_one(Listing<CustomerTenant>{
      .url =
          [&](std::size_t, std::uint64_t page, std::uint64_t page_size) {
            return api_base_ + "/api/v1/customertenants/" + page_query(*org_id_, page, page_size);
          },
      .what = [](std::size_t) { return std::string("the customer listing"); },
      .read = read_page<CustomerTenantCollection>,
      .moved = [](std::size_t,
                  const ListingChange& change) { return moved_text("customer", "customer", change); },
      .repeated = [](std::size_t,
                     const ListingRepeat& repeat) { return repeat_notice("customer", "customer", repeat); }});
}

// Neither sends nor requires an organization, so it also works on a client from for_account.
std::expected<CustomerTenant, std::string> ApiClient::get_customer(std::uint64_t customer_tenant_id) {
  const auto body = engine_.fetch_one(
      *this, api_base_ + "/api/v1/customertenants/" + std::to_string(customer_tenant_id) + "/",
      "customer " + std::to_string(customer_tenant_id));
  if (!body) return std::unexpected(body.error());
  auto customer = read_record<CustomerTenant>(*body);
  // The reader's description may quote a value of the answer.
  if (!customer) return std::unexpected(quote_api_text("Parse error: " + customer.error().text(), secrets_));
  return std::move(*customer);
}

namespace {

// Shared by the reads and by the PUT of update_subscription, so both address a subscription by the
// same path.
std::string subscription_path(std::uint64_t id) {
  return "/api/v1/subscriptions/" + std::to_string(id) + "/";
}

// Takes the body by value because the raw text is returned next to the record parsed from it. On a
// parse error the body is dropped and only the description goes back.
std::expected<DetailedSubscription, std::string> read_detailed(std::string body, const SecretForms& secrets) {
  auto subscription = read_record<Subscription>(body);
  // The reader's description may quote a value of the answer.
  if (!subscription)
    return std::unexpected(quote_api_text("Parse error: " + subscription.error().text(), secrets));
  return DetailedSubscription{std::move(*subscription), std::move(body)};
}

}  // namespace

std::expected<DetailedSubscription, std::string> ApiClient::get_subscription(std::uint64_t subscription_id) {
  auto body = engine_.fetch_one(*this, api_base_ + subscription_path(subscription_id),
                                "subscription " + std::to_string(subscription_id));
  if (!body) return std::unexpected(std::move(body.error()));
  return read_detailed(std::move(*body), secrets_);
}

// Sends one request for each index below count and passes every counted answer to take at once,
// with no reordering, so indices may arrive out of order. A caller that needs them in order has to
// sort them itself, as get_subscription_details_each does.
std::expected<void, std::string> ApiClient::fetch_each(
    std::size_t count, const std::function<Fetch(std::size_t index)>& fetch,
    const std::function<void(std::size_t index, Body body)>& take) {
  std::size_t next = 0;
  return engine_.fetch_many(
      *this,
      [&]() -> std::optional<Fetch> {
        // With a count of 0 this holds on the first call, so nothing is sent.
        if (next == count) return std::nullopt;
        Fetch one = fetch(next);
        // The index becomes the key, whatever fetch put there, and comes back with the answer to
        // tell which item it belongs to.
        one.key = next++;
        return one;
      },
      [&](std::uint64_t key, Body body, bool unanswered) -> std::expected<void, std::string> {
        // Counted before it is handed on: when the engine decides here to end the run, this last
        // answer is not passed to take. A success is counted with an empty error text.
        if (auto counted = engine_.count_outcome(unanswered, body ? std::string() : body.error()); !counted)
          return counted;
        take(static_cast<std::size_t>(key), std::move(body));
        return {};
      });
}

// A failed request or an unreadable answer goes to deliver under its own index and the others
// carry on; the returned error speaks of the run as a whole. An id listed twice is fetched and
// delivered twice, once for each index.
std::expected<void, std::string> ApiClient::get_each_subscription(
    const std::vector<std::uint64_t>& ids,
    const std::function<void(std::size_t, std::expected<DetailedSubscription, std::string>)>& deliver) {
  return fetch_each(
      ids.size(),
      [&](std::size_t index) {
        // The key of 0 is a filler that fetch_each overwrites with the index.
        return Fetch{0, api_base_ + subscription_path(ids[index]),
                     "subscription " + std::to_string(ids[index])};
      },
      [&](std::size_t index, Body body) {
        if (!body) return deliver(index, std::unexpected(std::move(body.error())));
        deliver(index, read_detailed(std::move(*body), secrets_));
      });
}

// Works like get_each_subscription, except that only the parsed record is delivered, without the
// raw body.
std::expected<void, std::string> ApiClient::get_each_customer(
    const std::vector<std::uint64_t>& ids,
    const std::function<void(std::size_t, std::expected<CustomerTenant, std::string>)>& deliver) {
  return fetch_each(
      ids.size(),
      [&](std::size_t index) {
        return Fetch{0, api_base_ + "/api/v1/customertenants/" + std::to_string(ids[index]) + "/",
                     "customer " + std::to_string(ids[index])};
      },
      [&](std::size_t index, Body body) {
        if (!body) return deliver(index, std::unexpected(std::move(body.error())));
        auto customer = read_record<CustomerTenant>(*body);
        if (!customer) {
          return deliver(
              index, std::unexpected(quote_api_text("Parse error: " + customer.error().text(), secrets_)));
        }
        deliver(index, std::move(*customer));
      });
}

// The document is sent exactly as given and is neither parsed nor checked here.
WriteAnswer ApiClient::update_subscription(std::uint64_t id, std::string_view document) {
  return send_write("PUT", api_base_ + subscription_path(id), document);
}

// This path has no trailing slash and goes one level deeper, so it isn't built with
// subscription_path. For POST, send_write gives perform an empty method name.
WriteAnswer ApiClient::schedule_next_term(std::uint64_t id, std::string_view body) {
  return send_write(
      "POST", api_base_ + "/api/v1/subscriptions/" + std::to_string(id) + "/next-term-instructions", body);
}

// Not through the engine: it would send a request that got no answer again,
// and a write that got none may well have been made.
WriteAnswer ApiClient::send_write(std::string_view method, const std::string& url, std::string_view body) {
  // sent = false tells the caller that no write was made, so trying again can't make it twice.
  if (auto due = renew_token_if_due(); !due) return {.sent = false, .error = std::move(due.error())};
  // Goes round at most twice: renewed is set before the one repeat, so a second 401 is returned as
  // the answer. The headers are built inside the loop because the repeat must carry the new token.
  for (bool renewed = false;;) {
    // "Expect:" keeps libcurl from holding a larger body back for a
    // "100 Continue" that some servers never send.
    const HttpHeaders headers{"Authorization: Bearer " + token_, "Accept: application/json",
                              "Content-Type: application/json", "Expect:"};
    // On a connection of its own: libcurl sends a request again by itself
    // when a connection it reused breaks before any answer, and a write
    // must never go twice unasked.
    HttpResult result = client_.perform({.url = url,
                                         .headers = headers,
                                         .body = body,
                                         .method = method == "POST" ? "" : method,
                                         .fresh_connection = true});
    // Sending again is allowed here because a 401 means that the server refused the request
    // without carrying it out. A young token is not renewed, since a fresh one would hardly fare
    // better: at an age of 30 s the 401 is the answer, at 5 minutes the client signs in and
    // repeats the write.
    if (result && result->status == 401 && !renewed && keeps_sign_in() && token_age() > k_renewal_margin) {
      renewed = true;
      // Also reported as not sent: the one attempt that went out was turned away with the 401.
      if (auto renewal = renew_token(); !renewal) return {.sent = false, .error = std::move(renewal.error())};
      continue;
    }
    WriteAnswer answer;
    // Status and body are copied now because result is moved into answer_body just below. Without
    // an answer the status stays empty, which also skips the search for a refusal.
    if (result) {
      answer.status = result->status;
      answer.body = result->body;
    }
    if (auto text = answer_body(std::move(result), Endpoint::Resource, secrets_); !text)
      answer.error = std::move(text.error());
    // Every status under 500 has its body searched for a reason, successes included: a 422 is
    // searched, a 503 is not.
    if (answer.status && *answer.status < 500) {
      if (auto reason = refusal_reason(answer.body)) answer.refusal = quote_api_text(*reason, secrets_);
    }
    return answer;
  }
}

// Fetches in parallel but delivers strictly in the order of ids. A request that failed, an answer
// that can't be read and one for another subscription are delivered as that item's error; only an
// error of the run is returned.
std::expected<void, std::string> ApiClient::get_subscription_details_each(
    const std::vector<std::uint64_t>& ids, const DetailDelivery& deliver) {
  // One answer that waits for its turn. error stays empty when a body came but couldn't be used,
  // so an unreadable or mismatched answer is not counted as a failed request, although detailed
  // holds an error.
  struct Arrived {
    std::expected<Subscription, std::string> detailed;
    bool unanswered = false;
    std::string error;  // as the request failed, for the count of failures in a row
  };
  const std::size_t lookahead =
      std::max<std::size_t>(client_.options().max_in_flight, 1) * k_lookahead_per_job;
  // sent is the next index to ask for, delivered the next to hand over. delivered never passes
  // sent, and sent is never more than lookahead beyond it, which bounds how many answers arrived
  // can hold.
  std::size_t sent = 0;
  std::size_t delivered = 0;
  std::map<std::size_t, Arrived> arrived;  // read, waiting for their turn
  return engine_.fetch_many(
      *this,
      [&]() -> std::optional<Fetch> {
        // An empty result means either that all ids are sent or that the window is full for now,
        // so the engine has to ask again after later answers. With a lookahead of 32 and 5 items
        // delivered, index 36 is the last to go out until index 5 has come in.
        if (sent == ids.size() || sent >= delivered + lookahead) return std::nullopt;
        const std::string id = std::to_string(ids[sent]);
        return Fetch{sent++, api_base_ + "/api/v1/subscriptions/" + id + "/", "subscription " + id};
      },
      [&](std::uint64_t key, Body body, bool unanswered) -> std::expected<void, std::string> {
        const std::size_t index = static_cast<std::size_t>(key);
        const std::string what = "details of subscription " + std::to_string(ids[index]) + ": ";
        std::expected<Subscription, std::string> detailed = std::unexpected(std::string());
        if (!body) {
          detailed = std::unexpected(what + body.error());
        } else if (auto read = read_record<Subscription>(*body); !read) {
          // The reader's description may quote a value of the answer.
          detailed = std::unexpected(quote_api_text(what + "Parse error: " + read.error().text(), secrets_));
        } else if (read->id != ids[index]) {
          // Without this check another subscription's details would be delivered under the index
          // of the one asked for.
          detailed = std::unexpected(what + "the answer is subscription " + std::to_string(read->id));
        } else {
          detailed = std::move(*read);
        }
        // The branches above only read body, so its error is still whole here and is kept without
        // the prefix that detailed carries.
        arrived.emplace(index, Arrived{std::move(detailed), unanswered, body ? std::string() : body.error()});
        // Hands over everything that is now in line. If the answers come as 2, 1, 0, the first two
        // only wait; the arrival of 0 then releases 0, 1 and 2 in one go. The lookup is repeated
        // each time because erase invalidates the iterator.
        for (auto next = arrived.find(delivered); next != arrived.end(); next = arrived.find(delivered)) {
          Arrived ready = std::move(next->second);
          arrived.erase(next);
          // Counted when its turn comes, not on arrival, so failures in a row are judged in the
          // order of ids and don't depend on which answer was faster. If this ends the run, the
          // item is not delivered.
          if (auto counted = engine_.count_outcome(ready.unanswered, ready.error); !counted) return counted;
          deliver(delivered++, std::move(ready.detailed));
        }
        return {};
      });
}

// Needs no organization, as it is the call that finds them; choose_organization runs it on a
// client that may have none.
std::expected<std::vector<Organization>, std::string> ApiClient::get_organizations() {
  return list_one(Listing<Organization>{
      .url =
          [&](std::size_t, std::uint64_t page, std::uint64_t page_size) {
            std::string url = api_base_ + "/api/v1/organizations/";
            // The first page is asked for with the bare URL and only later ones name a page and
            // size, for example "?Page=3&PageSize=50". This goes together with
            // ListingPaging::AfterFirst below; the two must be changed together.
            if (page > k_first_page)
              url += "?Page=" + std::to_string(page) + "&PageSize=" + std::to_string(page_size);
            return url;
          },
      .what = [](std::size_t) { return std::string("the organization listing"); },
      .read = read_page<OrganizationCollection>,
      .moved = [](std::size_t,
                  const ListingChange& change) { return moved_text("organization", "organization", change); },
      .repeated =
          [](std::size_t, const ListingRepeat& repeat) {
            return repeat_notice("organization", "organization", repeat);
          },
      .paging = ListingPaging::AfterFirst});
}

// from and to are put into the URL as they are, without escaping, so the caller must pass text
// that is valid in a query string.
std::expected<std::vector<UsageCost>, std::string> ApiClient::get_usage_costs(std::string_view from,
                                                                              std::string_view to) {
  if (!org_id_) return std::unexpected(std::string(k_no_organization));
  return list_one(Listing<UsageCost>{
      .url =
          [&](std::size_t, std::uint64_t page, std::uint64_t page_size) {
            std::string url = api_base_ + "/api/v1/usagecost/organization/" + std::to_string(*org_id_) +
                              "/?from=" + std::string(from) + "&to=" + std::string(to);
            // Joined with "&", unlike in get_organizations, because from and to have already
            // opened the query.
            if (page > k_first_page)
              url += "&Page=" + std::to_string(page) + "&PageSize=" + std::to_string(page_size);
            return url;
          },
      .what = [](std::size_t) { return std::string("the usage listing"); },
      .read = [](const std::string& body) -> std::expected<Page<UsageCost>, std::string> {
        auto page = read_page<UsageCostCollection>(body);
        if (page) {
          // Sets an id computed from the item's fields before the page is handed on, so that the
          // repeat notice, which names items by id, has one to work with.
          for (UsageCost& item : page->items) item.id = usage_key(item);
        }
        return page;
      },
      .moved =
          [](std::size_t, const ListingChange& change) {
            // An item's id is a key of its fields, which would tell the user nothing.
            if (change.came_twice)
              return std::string("The usage listing changed while it was read; try again");
            return moved_text("usage", "usage item", change);
          },
      .repeated = [](std::size_t,
                     const ListingRepeat& repeat) { return repeat_notice("usage", "usage item", repeat); },
      .paging = ListingPaging::AfterFirst});
}

// Runs the listing for many customers with just one, of which only the id is filled in. The list's
// own error and an error of the run come back the same way.
SubscriptionList ApiClient::get_subscriptions(std::uint64_t customer_tenant_id) {
  CustomerTenant customer;
  customer.id = customer_tenant_id;
  SubscriptionList result = std::unexpected(std::string());
  auto ran = get_subscriptions_each({customer},
                                    [&](std::size_t, SubscriptionList list) { result = std::move(list); });
  if (!ran) return std::unexpected(std::move(ran.error()));
  return result;
}

// Reads one listing for each customer and delivers them in the order of customers. The callbacks
// refer to customers by index and by reference, so the vector must not change until the call
// returns.
std::expected<void, std::string> ApiClient::get_subscriptions_each(
    const std::vector<CustomerTenant>& customers, const SubscriptionDelivery& deliver) {
  if (!org_id_) return std::unexpected(std::string(k_no_organization));
  return list_each<Subscription>(
      Listing<Subscription>{
          .count = customers.size(),
          .url =
              [&](std::size_t index, std::uint64_t page, std::uint64_t page_size) {
                return api_base_ + "/api/v1/subscriptions/" + page_query(*org_id_, page, page_size) +
                       "&CustomerTenantId=" + std::to_string(customers[index].id);
              },
          .what =
              [&](std::size_t index) {
                const CustomerTenant& customer = customers[index];
                // Also guards the next line, which dereferences the name. A customer 42 without a
                // name is called "customer 42", a named one "customer Example (42)".
                if (!given_text(customer.name)) return "customer " + std::to_string(customer.id);
                return "customer " + *customer.name + " (" + std::to_string(customer.id) + ")";
              },
          .read = [&](const std::string& body) { return read_subscription_page(body, secrets_); },
          .moved =
              [&](std::size_t index, const ListingChange& change) {
                return moved_text("subscription", "subscription", change, customers[index].id);
              },
          .repeated =
              [&](std::size_t index, const ListingRepeat& repeat) {
                return repeat_notice("subscription", "subscription", repeat, customers[index].id);
              }},
      deliver);
}

// Packs each page as soon as it is read, so full records exist only for the page at hand. The
// packed items are returned together with the store that packed them.
std::expected<PackedListing, ListingFailure> ApiClient::get_organization_subscriptions() {
  if (!org_id_) return std::unexpected(ListingFailure{std::string(k_no_organization)});
  // Pages are read in order and none goes out before the first answered,
  // so a failure before any page was read is the first page's.
  bool page_read = false;
  SubscriptionStore store;
  auto listed = list_one(Listing<PackedSubscription>{
      .url =
          [&](std::size_t, std::uint64_t page, std::uint64_t page_size) {
            return api_base_ + "/api/v1/subscriptions/" + page_query(*org_id_, page, page_size);
          },
      .what = [](std::size_t) { return std::string("the organization's subscription listing"); },
      .read = [&](const std::string& body) -> std::expected<Page<PackedSubscription>, std::string> {
        auto page = read_subscription_page(body, secrets_);
        if (!page) return std::unexpected(std::move(page.error()));
        // Set only once a page has been parsed; from then on no failure counts as refused.
        page_read = true;
        // total_hits is carried over so that the listing still sees the total that the API
        // reported.
        Page<PackedSubscription> packed{{}, page->total_hits};
        packed.items.reserve(page->items.size());
        for (const Subscription& subscription : page->items) packed.items.push_back(store.pack(subscription));
        return packed;
      },
      .moved =
          [](std::size_t, const ListingChange& change) {
            return moved_text("organization's subscription", "subscription", change);
          },
      .repeated =
          [](std::size_t, const ListingRepeat& repeat) {
            return repeat_notice("organization's subscription", "subscription", repeat);
          }});
  if (!listed) {
    // The status has to be taken from the error before the error is moved out below.
    const auto status = answered_status(listed.error());
    // Tells an API that won't give this listing at all from one that failed on the way. A 403 on
    // the first page counts as refused; a 403 on a later page, or a 500 anywhere, does not.
    const bool refused = !page_read && (status == 400 || status == 403 || status == 404);
    return std::unexpected(ListingFailure{std::move(listed.error()), refused});
  }
  return PackedListing{.store = std::move(store), .items = std::move(*listed)};
}

// A given organization is taken at its word: no request is made, its existence is not checked and
// the status lines stay empty. Otherwise the account's first organization is chosen.
std::expected<ChosenOrganization, std::string> choose_organization(ApiClient account,
                                                                   std::optional<std::uint64_t> org) {
  if (org) return ChosenOrganization{std::move(account).for_organization(*org), {}};

  auto organizations = account.get_organizations();
  if (!organizations) return std::unexpected(std::move(organizations.error()));
  // Has to come before front() below, which is undefined on an empty vector.
  if (organizations->empty()) return std::unexpected(std::string("No organizations found for this account"));

  const Organization& chosen = organizations->front();
  std::string lines;
  if (organizations->size() > 1) {
    lines += "  Multiple organizations found:\n";
    for (const Organization& organization : *organizations) {
      lines += "    " + std::to_string(organization.id) + " \u2014 " + name_or_unnamed(organization) + '\n';
    }
    lines += "  Using first one. Override with --org <id>\n";
  }
  lines += "  Organization: " + name_or_unnamed(chosen) + " (" + std::to_string(chosen.id) + ")\n";
  // chosen refers into organizations and not into account, so its id can still be read while
  // account is moved from.
  return ChosenOrganization{std::move(account).for_organization(chosen.id), std::move(lines)};
}

// Borrows the client and leaves its organization unset; the caller picks one for each later use.
// An account without organizations is an error here too, so a successful result holds at least
// one.
std::expected<EveryOrganization, std::string> choose_every_organization(ApiClient& account) {
  auto organizations = account.get_organizations();
  if (!organizations) return std::unexpected(std::move(organizations.error()));
  if (organizations->empty()) return std::unexpected(std::string("No organizations found for this account"));
  std::string lines;
  for (const Organization& organization : *organizations) {
    lines +=
        "  Organization: " + name_or_unnamed(organization) + " (" + std::to_string(organization.id) + ")\n";
  }
  // The lines are finished before the list is moved, as they are made from its names and ids.
  return EveryOrganization{std::move(*organizations), std::move(lines)};
}

}  // namespace tarvik
