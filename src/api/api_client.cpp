#include "api/api_client.hpp"

#include <algorithm>
#include <map>
#include <ostream>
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

// Customer listings a parallel report runs ahead of the one it waits for.
constexpr std::size_t k_lookahead_per_job = 4;
// Renewal comes at most this long before a token expires.
constexpr std::chrono::minutes k_renewal_margin{1};
constexpr std::string_view k_no_organization = "No organization chosen";

using Body = std::expected<std::string, std::string>;

std::string page_query(std::uint64_t org_id, std::uint64_t page) {
  return "?OrganizationId=" + std::to_string(org_id) + "&Page=" + std::to_string(page) +
         "&PageSize=" + std::to_string(k_page_size);
}

// The organization's name as the status lines show it.
std::string name_or_unnamed(const Organization& organization) {
  return organization.name ? terminal_safe(*organization.name) : "(unnamed)";
}

}  // namespace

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

void ApiClient::set_retry_policy(RetryPolicy policy) { engine_.set_retry_policy(std::move(policy)); }

Notice ApiClient::set_notice(Notice notice) { return std::exchange(notice_, std::move(notice)); }

void ApiClient::adapt_to_the_api() { engine_.adapt_to_the_api(); }

std::optional<std::size_t> ApiClient::requests_in_flight() const { return engine_.requests_in_flight(); }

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

bool ApiClient::keeps_sign_in() const { return credentials_.has_value(); }

std::chrono::steady_clock::duration ApiClient::token_age() const {
  return client_.options().clock() - token_time_;
}

std::expected<void, std::string> ApiClient::fetch_many(const RequestEngine::FetchSource& next,
                                                       const RequestEngine::FetchDone& done) {
  return engine_.fetch_many(*this, next, done);
}

std::expected<void, std::string> ApiClient::count_outcome(bool unanswered, const std::string& error) {
  return engine_.count_outcome(unanswered, error);
}

Body ApiClient::fetch_one(std::string url, std::string what) {
  return engine_.fetch_one(*this, std::move(url), std::move(what));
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
