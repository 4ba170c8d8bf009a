#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_error.hpp"
#include "api/http.hpp"
#include "api/listing.hpp"
#include "api/pacer.hpp"
#include "api/packed_subscription.hpp"
#include "api/records.hpp"
#include "api/request_engine.hpp"
#include "api/retryable.hpp"
#include "api/sign_in.hpp"

namespace tarvik {

// One customer's subscriptions, or the line that says why they could not
// be read.
using SubscriptionList = std::expected<std::vector<Subscription>, std::string>;

// Receives the subscription listing of customer number `index`.
using SubscriptionDelivery = std::function<void(std::size_t index, SubscriptionList subscriptions)>;

// A subscription read on its own, detailed, with the body it was read from
// byte for byte (the document a change to it sends back).
struct DetailedSubscription {
  Subscription subscription;
  std::string body;
};

// Receives the detailed read of subscription number `index`, or the line
// that says why it could not be read.
using DetailDelivery = std::function<void(std::size_t index, std::expected<Subscription, std::string>)>;

// Why a listing could not be read: the line for the user, and whether the
// API refused its first page (400, 403 or 404), as one that does not serve
// the listing at all would.
struct ListingFailure {
  std::string text;
  bool refused = false;
};

// What a write (a PUT or POST that changes a subscription) got back. It is
// sent once: whoever asked decides whether it may go again.
struct WriteAnswer {
  bool sent = true;                           // false: it never left, so nothing was changed
  std::optional<long> status = std::nullopt;  // nothing when no answer came (time-out, broken connection)
  std::string body = {};                      // the answer's, as read
  // The line for the user when it did not succeed: the answer's status
  // and quoted body ("HTTP 500 Internal Server Error — ..."), "Network
  // error: ..." or the sign-in's error; empty for a 2xx answer.
  std::string error = {};
  // The API's own reason for not making the change, "{ErrorReasonCode}:
  // {ErrorDescription}", from an answer that says IsSuccessful false or a
  // 4xx answer that gives them.
  std::optional<std::string> refusal = std::nullopt;
};

// The signed-in client of the Cloud-iQ API for one organization. Every
// failure comes back as the line to show the user. Its requests go through
// a RequestEngine, which reaches the token, its renewal, the secrets and
// the notices through the SignedClient side of it.
class ApiClient final : private SignedClient {
 public:
  // `secrets` are texts besides the token that API texts quoted in errors
  // must not show (see quote_api_text).
  ApiClient(HttpClient client, std::string api_base, std::string token, std::uint64_t org_id,
            const SecretForms& secrets = {});

  // Returns a client for the account alone, before any organization is
  // chosen: get_organizations() works, while the listings of an
  // organization fail with "No organization chosen".
  static ApiClient for_account(HttpClient client, std::string api_base, std::string token,
                               const SecretForms& secrets = {});

  // Returns every customer tenant of the organization, page by page, or
  // fails with the first failing page's error. A listing that holds an id
  // twice is read once more: when that reading has it at the same place,
  // it is kept once and a notice says so; otherwise the listing fails
  // with "The customer listing changed while it was read (...)". The same
  // holds for every listing below.
  std::expected<std::vector<CustomerTenant>, std::string> get_customers();

  // Returns one customer tenant by id, or fails with "Network error: ...",
  // the body-read failure, "HTTP <status> — <body>" (the body redacted and
  // cut) or "Parse error: ...". The third request in a row that got no
  // answer at all fails with "Cloud-iQ stopped answering: <its error>".
  std::expected<CustomerTenant, std::string> get_customer(std::uint64_t customer_tenant_id);

  // Returns one subscription by id as GET /api/v1/subscriptions/{id}/
  // details it, with the body as received, or fails as get_customer() does.
  std::expected<DetailedSubscription, std::string> get_subscription(std::uint64_t subscription_id);

  // Reads each subscription of `ids` on its own, detailed, as many at once
  // as the client may run, and hands each to `deliver` in the order of
  // `ids`. One that cannot be read, or that comes back with another id, is
  // delivered as "details of subscription <id>: <why>". Fails, abandoning
  // the rest, once Cloud-iQ stopped answering.
  std::expected<void, std::string> get_subscription_details_each(const std::vector<std::uint64_t>& ids,
                                                                 const DetailDelivery& deliver);

  // Returns every subscription of one customer tenant, page by page, or
  // fails with the first failing page's error.
  SubscriptionList get_subscriptions(std::uint64_t customer_tenant_id);

  // Lists the subscriptions of each customer, as many at once as the HTTP
  // client may run, and hands each listing to `deliver` in the order of
  // `customers`; results that arrive early are held only until their turn.
  // Fails, abandoning the rest, once Cloud-iQ stopped answering.
  std::expected<void, std::string> get_subscriptions_each(const std::vector<CustomerTenant>& customers,
                                                          const SubscriptionDelivery& deliver);

  // Returns every subscription of the organization from one listing
  // without a customer, in the order listed, each packed as it is read (no
  // page is kept), or fails with the first failing page's error. Its pages
  // go as many at once as the customer listings' do once the first page's
  // TotalHits is known.
  std::expected<PackedListing, ListingFailure> get_organization_subscriptions();

  // Returns the organization's usage costs from `from` to `to` (dates as
  // "2026-12-01"), in the order listed, or fails as get_customer() does.
  // When the first answer's TotalHits is larger than the items it brought,
  // the rest are asked for in pages as long as that answer.
  std::expected<std::vector<UsageCost>, std::string> get_usage_costs(std::string_view from,
                                                                     std::string_view to);
  // Reads the subscriptions `ids`, as many at once as the HTTP client may
  // run, and hands each (or the line that says why it could not be read)
  // to `deliver` with its index, in the order they come. Fails, abandoning
  // the rest, once Cloud-iQ stopped answering.
  std::expected<void, std::string> get_each_subscription(
      const std::vector<std::uint64_t>& ids,
      const std::function<void(std::size_t index, std::expected<DetailedSubscription, std::string>)>&
          deliver);

  // Reads the customer tenants `ids` as get_each_subscription() reads
  // subscriptions.
  std::expected<void, std::string> get_each_customer(
      const std::vector<std::uint64_t>& ids,
      const std::function<void(std::size_t index, std::expected<CustomerTenant, std::string>)>& deliver);

  // Sends `document` as the new state of subscription `id` (PUT), once.
  // A token refused with 401 is renewed and the write sent with the new
  // one, as a refused write changed nothing; nothing else is repeated.
  WriteAnswer update_subscription(std::uint64_t id, std::string_view document);

  // Sends the next-term instructions `body` of subscription `id` (POST),
  // once, as update_subscription() does.
  WriteAnswer schedule_next_term(std::uint64_t id, std::string_view body);

  // Waits `duration`, as the HTTP client's waits between attempts do.
  void wait(std::chrono::milliseconds duration) const { client_.options().sleep(duration); }

  // Returns the organizations the account may act for, in the order the API
  // lists them, or fails as get_customer() does. When
  // the first answer's TotalHits is larger than the items it brought, the
  // rest are asked for in pages as long as that answer.
  std::expected<std::vector<Organization>, std::string> get_organizations();

  // Returns this client, moved, for organization `org_id`.
  ApiClient for_organization(std::uint64_t org_id) &&;

  // Returns the organization whose customers and subscriptions are listed;
  // 0 for a client made by for_account().
  std::uint64_t org_id() const { return org_id_.value_or(0); }

  // Sets how failed GETs are sent again; by default they are not.
  void set_retry_policy(RetryPolicy policy);

  // Sets how many items a listing may hold before it fails with "Paging
  // stopped: page N lies beyond the M items a listing may hold"; by
  // default k_listing_limit.
  void set_listing_limit(std::uint64_t most_items) { listing_limit_ = most_items; }

  // Sets where retry notices go (by default nowhere) and returns where they
  // went before.
  Notice set_notice(Notice notice);

  // Keeps the credentials for the rest of the run, in this one place and
  // never printed, so that the token got with them at `signed_in_at` is
  // renewed without asking again: before a request, when less than a tenth
  // of its `lifetime` or a minute is left, whichever is less, and once when
  // a resource refuses it with 401 while it is over a minute old. One
  // renewal serves every request in flight; a failed one ends the run with
  // the sign-in's error and is not tried again.
  void keep_sign_in(Credentials credentials, std::optional<std::chrono::seconds> lifetime,
                    std::chrono::steady_clock::time_point signed_in_at);

  // Lets the API's answers decide how many requests are in flight, up to
  // the HTTP client's limit, and how fast they go out (see Pacer). A
  // request answered 429, or 503 with Retry-After, is then sent again
  // without a notice and without using up the retries. One refused more
  // times than the retries allow, and more than three times, while others
  // are answered fails with its answer, as a request out of retries does;
  // once 10 minutes passed in which every answer was a refusal, the
  // request fails with "Cloud-iQ kept refusing requests (429) for 10
  // minutes".
  void adapt_to_the_api();

  // Returns how many requests are in flight while the API's answers decide
  // it; nothing otherwise.
  std::optional<std::size_t> requests_in_flight() const;

  // Returns whether the last three requests or listings, in the order they
  // were counted, got no answer at all: every failure from now on is the
  // run's, not one customer's or organization's.
  bool stopped_answering() const { return engine_.stopped_answering(); }

 private:
  template <class Item>
  std::expected<void, std::string> list_each(const Listing<Item>& listing,
                                             const ListingDelivery<Item>& deliver);
  template <class Item>
  std::expected<std::vector<Item>, std::string> list_one(const Listing<Item>& listing);
  WriteAnswer send_write(std::string_view method, const std::string& url, std::string_view body);
  // Fetches `count` resources, as many at once as the HTTP client may run,
  // `fetch` naming each by its index, and hands each outcome to `take`.
  std::expected<void, std::string> fetch_each(
      std::size_t count, const std::function<Fetch(std::size_t index)>& fetch,
      const std::function<void(std::size_t index, std::expected<std::string, std::string> body)>& take);

  // What the engine reaches of this client.
  HttpClient& http() override { return client_; }
  const std::string& token() const override { return token_; }
  unsigned token_generation() const override { return token_generation_; }
  bool keeps_sign_in() const override;
  std::chrono::steady_clock::duration token_age() const override;
  std::expected<void, std::string> renew_token_if_due() override;
  std::expected<void, std::string> renew_token() override;
  const SecretForms& secrets() const override { return secrets_; }
  const Notice& notice() const override { return notice_; }

  HttpClient client_;
  std::string api_base_;
  std::string token_;
  std::optional<std::uint64_t> org_id_;
  SecretForms secrets_;
  Notice notice_;
  std::optional<Credentials> credentials_;
  std::optional<std::chrono::seconds> token_lifetime_;
  std::chrono::steady_clock::time_point token_time_{};
  unsigned token_generation_ = 0;  // renewals so far
  std::uint64_t listing_limit_ = k_listing_limit;
  RequestEngine engine_;
};

// The client of the organization a run goes on with, and the lines for the
// error stream that say how it was chosen (each ending with a line break;
// names through terminal_safe), which the driver prints.
struct ChosenOrganization {
  ApiClient api;
  std::string lines;
};

// Returns the client for org when given (no request made, no line), else
// for the account's first organization, as `account` (a client made by
// for_account(), its retries set) lists them. Fails with the listing's
// error or "No organizations found for this account".
std::expected<ChosenOrganization, std::string> choose_organization(ApiClient account,
                                                                   std::optional<std::uint64_t> org);

// Every organization of the account for a run over all of them, and the
// organization line of each for the error stream.
struct EveryOrganization {
  std::vector<Organization> organizations;
  std::string lines;
};

// Returns every organization `account` lists, in listing order. Fails with
// the listing's error or "No organizations found for this account".
std::expected<EveryOrganization, std::string> choose_every_organization(ApiClient& account);

}  // namespace tarvik
