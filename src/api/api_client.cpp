#include "api/api_client.hpp"

#include <ostream>
#include <utility>

#include "api/api_error.hpp"
#include "util/utf8.hpp"

namespace tarvik {

namespace {

constexpr std::uint64_t k_first_page = 1;
constexpr std::uint64_t k_page_size = 100;
constexpr std::size_t k_quoted_body_limit = 200;

std::expected<std::string, std::string> authorized_get(HttpClient& client, std::string_view url,
                                                       const std::string& token) {
  const HttpHeaders headers{"Authorization: Bearer " + token, "Accept: application/json"};
  return answer_body(client.get(url, headers), Endpoint::Resource);
}

std::string page_query(std::uint64_t org_id, std::uint64_t page) {
  return "?OrganizationId=" + std::to_string(org_id) + "&Page=" + std::to_string(page) +
         "&PageSize=" + std::to_string(k_page_size);
}

// Fetches pages from the first on until one holds fewer than a full page of
// items. `url_for(page)` builds a page's address; `read_items(body)` yields
// its items or the error text.
template <class Item, class UrlFor, class ReadItems>
std::expected<std::vector<Item>, std::string> collect_pages(ApiClient& api, UrlFor url_for,
                                                            ReadItems read_items) {
  std::vector<Item> all;
  for (std::uint64_t page = k_first_page;; ++page) {
    auto body = api.api_get(url_for(page));
    if (!body) return std::unexpected(std::move(body.error()));
    std::expected<std::vector<Item>, std::string> items = read_items(*body);
    if (!items) return std::unexpected(std::move(items.error()));
    const std::size_t count = items->size();
    all.insert(all.end(), std::make_move_iterator(items->begin()), std::make_move_iterator(items->end()));
    if (count < k_page_size) return all;
  }
}

const std::string& name_or_unnamed(const Organization& organization) {
  static const std::string unnamed = "(unnamed)";
  return organization.name ? *organization.name : unnamed;
}

}  // namespace

ApiClient::ApiClient(HttpClient client, std::string api_base, std::string token, std::uint64_t org_id)
    : client_(std::move(client)), api_base_(std::move(api_base)), token_(std::move(token)), org_id_(org_id) {}

std::expected<std::string, std::string> ApiClient::api_get(std::string_view url) {
  return authorized_get(client_, url, token_);
}

std::expected<std::vector<CustomerTenant>, std::string> ApiClient::get_customers() {
  return collect_pages<CustomerTenant>(
      *this,
      [&](std::uint64_t page) { return api_base_ + "/api/v1/customertenants/" + page_query(org_id_, page); },
      [](const std::string& body) -> std::expected<std::vector<CustomerTenant>, std::string> {
        auto collection = read_customer_tenant_collection(body);
        if (!collection) return std::unexpected("Parse error: " + collection.error().text());
        return std::move(collection->items);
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
  return list_organizations(client_, api_base_, token_);
}

std::expected<std::vector<Subscription>, std::string> ApiClient::get_subscriptions(
    std::uint64_t customer_tenant_id) {
  return collect_pages<Subscription>(
      *this,
      [&](std::uint64_t page) {
        return api_base_ + "/api/v1/subscriptions/" + page_query(org_id_, page) +
               "&CustomerTenantId=" + std::to_string(customer_tenant_id);
      },
      [](const std::string& body) -> std::expected<std::vector<Subscription>, std::string> {
        auto collection = read_subscription_collection(body);
        if (!collection) {
          return std::unexpected("Parse error: " + collection.error().text() +
                                 " \u2014 Body: " + std::string(utf8_prefix(body, k_quoted_body_limit)));
        }
        return std::move(collection->items);
      });
}

std::expected<std::vector<Organization>, std::string> list_organizations(HttpClient& client,
                                                                         std::string_view api_base,
                                                                         const std::string& token) {
  auto body = authorized_get(client, std::string(api_base) + "/api/v1/organizations/", token);
  if (!body) return std::unexpected(std::move(body.error()));
  auto collection = read_organization_collection(*body);
  if (!collection) return std::unexpected("Parse error: " + collection.error().text());
  return std::move(collection->items);
}

std::expected<ApiClient, std::string> choose_organization(HttpClient client, std::string_view api_base,
                                                          std::string token, std::optional<std::uint64_t> org,
                                                          std::ostream& err) {
  if (org) return ApiClient(std::move(client), std::string(api_base), std::move(token), *org);

  auto organizations = list_organizations(client, api_base, token);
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
  return ApiClient(std::move(client), std::string(api_base), std::move(token), chosen.id);
}

}  // namespace tarvik
