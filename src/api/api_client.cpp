#include "api/api_client.hpp"

#include <algorithm>
#include <ostream>
#include <utility>

#include "api/api_error.hpp"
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
constexpr std::string_view k_no_organization = "No organization chosen";

std::expected<std::string, std::string> authorized_get(HttpClient& client, std::string_view url,
                                                       const std::string& token, const SecretForms& secrets,
                                                       bool* answered = nullptr) {
  const HttpHeaders headers{"Authorization: Bearer " + token, "Accept: application/json"};
  HttpResult answer = client.get(url, headers);
  if (answered != nullptr) {
    *answered = answer || answer.error().kind == HttpError::Kind::TooLarge;
  }
  return answer_body(std::move(answer), Endpoint::Resource, secrets);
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

template <class Item>
bool same_ids(const std::vector<Item>& items, const std::vector<std::uint64_t>& ids) {
  return std::equal(items.begin(), items.end(), ids.begin(), ids.end(),
                    [](const Item& item, std::uint64_t id) { return item.id == id; });
}

// Fetches pages from the first on until one holds fewer than a full page of
// items. `url_for(page)` builds a page's address; `read_page(body)` yields
// its items and total or the error text. A server that ignores the page
// number, or hands out full pages without end, fails the listing instead of
// filling memory; one that ends before the total it announced fails it too.
template <class Item, class UrlFor, class ReadPage>
std::expected<std::vector<Item>, std::string> collect_pages(ApiClient& api, UrlFor url_for,
                                                            ReadPage read_page) {
  std::vector<Item> all;
  std::vector<std::uint64_t> previous_ids;
  std::optional<std::uint64_t> total_hits;
  for (std::uint64_t page = k_first_page;; ++page) {
    auto body = api.api_get(url_for(page));
    if (!body) return std::unexpected(std::move(body.error()));
    std::expected<Page<Item>, std::string> read = read_page(*body);
    body->clear();
    if (!read) return std::unexpected(std::move(read.error()));
    if (read->total_hits) total_hits = read->total_hits;
    std::vector<Item>& items = read->items;
    const std::size_t count = items.size();
    if (count < k_page_size) {
      all.insert(all.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
      if (total_hits && all.size() < *total_hits) {
        return std::unexpected("Incomplete listing: " + std::to_string(all.size()) + " of " +
                               std::to_string(*total_hits) + " items");
      }
      return all;
    }
    if (page > k_first_page && same_ids(items, previous_ids)) {
      return std::unexpected("Paging stopped: page " + std::to_string(page) + " repeats page " +
                             std::to_string(page - 1));
    }
    const std::uint64_t limit = total_hits.value_or(k_listing_limit);
    if (all.size() >= limit + k_page_size) {
      return std::unexpected("Paging stopped: page " + std::to_string(page) + " lies beyond the " +
                             std::to_string(limit) + " items " +
                             (total_hits ? "announced" : "a listing may hold"));
    }
    previous_ids.clear();
    for (const Item& item : items) previous_ids.push_back(item.id);
    all.insert(all.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
}

std::expected<std::vector<Organization>, std::string> read_organizations(
    const std::expected<std::string, std::string>& body) {
  if (!body) return std::unexpected(body.error());
  auto collection = read_organization_collection(*body);
  if (!collection) return std::unexpected("Parse error: " + collection.error().text());
  return std::move(collection->items);
}

const std::string& name_or_unnamed(const Organization& organization) {
  static const std::string unnamed = "(unnamed)";
  return organization.name ? *organization.name : unnamed;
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

std::expected<std::string, std::string> ApiClient::api_get(std::string_view url) {
  bool answered = false;
  auto body = authorized_get(client_, url, token_, secrets_, &answered);
  unanswered_in_a_row_ = answered ? 0 : unanswered_in_a_row_ + 1;
  if (stopped_answering()) return std::unexpected("Cloud-iQ stopped answering: " + body.error());
  return body;
}

std::expected<std::vector<CustomerTenant>, std::string> ApiClient::get_customers() {
  if (!org_id_) return std::unexpected(std::string(k_no_organization));
  return collect_pages<CustomerTenant>(
      *this,
      [&](std::uint64_t page) { return api_base_ + "/api/v1/customertenants/" + page_query(*org_id_, page); },
      [](const std::string& body) -> std::expected<Page<CustomerTenant>, std::string> {
        auto collection = read_customer_tenant_collection(body);
        if (!collection) return std::unexpected("Parse error: " + collection.error().text());
        return Page<CustomerTenant>{std::move(collection->items), collection->total_hits};
      });
}

std::expected<CustomerTenant, std::string> ApiClient::get_customer(std::uint64_t customer_tenant_id) {
  const auto body =
      api_get(api_base_ + "/api/v1/customertenants/" + std::to_string(customer_tenant_id) + "/");
  if (!body) return std::unexpected(body.error());
  auto customer = read_customer_tenant(*body);
  if (!customer) return std::unexpected("Parse error: " + customer.error().text());
  return std::move(*customer);
}

std::expected<std::vector<Organization>, std::string> ApiClient::get_organizations() {
  return read_organizations(api_get(api_base_ + "/api/v1/organizations/"));
}

std::expected<std::vector<Subscription>, std::string> ApiClient::get_subscriptions(
    std::uint64_t customer_tenant_id) {
  if (!org_id_) return std::unexpected(std::string(k_no_organization));
  return collect_pages<Subscription>(
      *this,
      [&](std::uint64_t page) {
        return api_base_ + "/api/v1/subscriptions/" + page_query(*org_id_, page) +
               "&CustomerTenantId=" + std::to_string(customer_tenant_id);
      },
      [this](const std::string& body) -> std::expected<Page<Subscription>, std::string> {
        auto collection = read_subscription_collection(body);
        if (!collection) {
          return std::unexpected("Parse error: " + collection.error().text() + " \u2014 Body: " +
                                 quote_api_text(utf8_prefix(body, k_quoted_body_limit), secrets_));
        }
        return Page<Subscription>{std::move(collection->items), collection->total_hits};
      });
}

bool ApiClient::stopped_answering() const { return unanswered_in_a_row_ >= k_unanswered_limit; }

std::expected<std::vector<Organization>, std::string> list_organizations(HttpClient& client,
                                                                         std::string_view api_base,
                                                                         const std::string& token,
                                                                         const SecretForms& secrets) {
  SecretForms all = secret_forms({token});
  add_secret_forms(all, secrets);
  return read_organizations(
      authorized_get(client, std::string(api_base) + "/api/v1/organizations/", token, all));
}

std::expected<ApiClient, std::string> choose_organization(HttpClient client, std::string_view api_base,
                                                          std::string token, std::optional<std::uint64_t> org,
                                                          std::ostream& err, const SecretForms& secrets) {
  if (org) return ApiClient(std::move(client), std::string(api_base), std::move(token), *org, secrets);

  auto organizations = list_organizations(client, api_base, token, secrets);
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
  return ApiClient(std::move(client), std::string(api_base), std::move(token), chosen.id, secrets);
}

}  // namespace tarvik
