#pragma once

#include <httplib.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"

namespace tarvik::cloudiq {

// Returns the record as JSON the way the Cloud-iQ API writes it (PascalCase
// keys, absent fields left out).
std::string to_json(const Organization& organization);
std::string to_json(const CustomerTenant& customer);
std::string to_json(const Subscription& subscription);
std::string to_json(const UsageCost& usage);

// Returns the value of the query parameter `name`, its name matched without
// regard to case as the Cloud-iQ API's framework matches it
// ("customerTenantId" is "CustomerTenantId"), or nothing.
std::optional<std::string> query_param(const httplib::Request& request, std::string_view name);
// Sets the query parameter `name`, replacing it in whatever case it came.
void set_query_param(httplib::Request& request, std::string_view name, const std::string& value);

// The Cloud-iQ data set and the routes that serve it: the token endpoint,
// organizations (whole, or the page asked for with Page and PageSize),
// customer tenants (paged, and one by id), subscriptions
// per customer tenant (paged), or of the whole organization when the
// request names no CustomerTenantId (see organization_subscriptions), and
// one subscription by id, detailed (see set_subscription_details_json).
// Query keys are matched without regard to case. Items are kept as JSON texts, so a
// caller can serve exactly the bytes it wants; the record overloads convert for it. The token endpoint hands
// out the token for any credentials; GET routes answer 401 unless they carry "Authorization: Bearer <token>".
// Safe to change while the server runs.
class CloudIqService {
 public:
  void set_token(std::string token);
  std::string token() const;

  void set_organizations(const std::vector<Organization>& organizations);
  void set_organizations_json(std::vector<std::string> items);
  // Customers listed for every OrganizationId that has no list of its own.
  void set_customers(const std::vector<CustomerTenant>& customers);
  // Each text is one customer object (or its positional array); its id is
  // what the single-customer route looks for.
  void set_customers_json(std::vector<std::string> items);
  // Customers listed only for this OrganizationId, whose subscriptions that
  // organization alone lists.
  void set_organization_customers(std::uint64_t organization_id,
                                  const std::vector<CustomerTenant>& customers);
  void set_organization_customers_json(std::uint64_t organization_id, std::vector<std::string> items);
  void set_subscriptions(std::uint64_t customer_tenant_id, const std::vector<Subscription>& subscriptions);
  void set_subscriptions_json(std::uint64_t customer_tenant_id, std::vector<std::string> items);
  // The detailed subscriptions, one object each, that
  // GET /api/v1/subscriptions/{id}/ serves in place of the listed item of
  // the same id, as when a listing carries fewer members than the record.
  // A subscription without details of its own is served as it is listed.
  void set_subscription_details(const std::vector<Subscription>& details);
  void set_subscription_details_json(std::vector<std::string> items);
  // Items that only the organization's listing serves, as they are: a
  // subscription that names no customer, or one the customer listing lacks.
  void set_organization_only_subscriptions_json(std::vector<std::string> items);

  // Hands out at most `cap` items a page from now on, whatever page size is
  // asked for, with the true TotalHits, as a server that caps its pages
  // does; the organization listing, asked for whole, gives its first `cap`.
  // 0 lifts the cap.
  void set_page_cap(std::size_t cap);
  // The usage costs the organization's usage-cost route lists, whatever
  // the dates asked for (which must be there); whole unless a page is
  // asked for.
  void set_usage_costs(std::uint64_t organization_id, const std::vector<UsageCost>& items);
  void set_usage_costs_json(std::uint64_t organization_id, std::vector<std::string> items);

  // Answers one request from the data set (404 for an unknown route). The
  // writes change the data set: `PUT /api/v1/subscriptions/{id}/` takes
  // the document's Quantity (an active subscription only), `POST
  // /api/v1/subscriptions/{id}/next-term-instructions` its quantity,
  // termDuration and billingCycle into ScheduledNextTermInstructions.
  void handle(const httplib::Request& request, httplib::Response& response);
  // Serves every GET, POST and PUT of the server through handle().
  void mount(httplib::Server& server);

  // Returns how many writes to `path` changed the data set.
  std::size_t applied(const std::string& path) const;

 private:
  struct Data {
    std::string token = "test-token";
    std::vector<std::string> organizations;
    std::vector<std::string> customers;
    std::map<std::uint64_t, std::vector<std::string>> organization_customers;
    std::map<std::uint64_t, std::vector<std::string>> subscriptions;
    std::vector<std::string> organization_only_subscriptions;
    std::vector<std::string> subscription_details;
    std::size_t page_cap = 0;
    std::map<std::uint64_t, std::vector<std::string>> usage_costs;  // by organization
  };
  const std::vector<std::string>& customers_of(const httplib::Request& request) const;
  // The listing without a customer for the request's OrganizationId: the
  // subscriptions of its customers, and of customers that no organization
  // lists, taken in turns (every customer's first, then every second...) so
  // that customers interleave while each keeps its own order; each carries
  // its customer in CustomerTenant.Id, as the API documents. Then the
  // organization-only items. Kept until the data set changes.
  const std::vector<std::string>& organization_subscriptions(const httplib::Request& request) const;
  const std::string* find_customer(std::uint64_t id) const;
  // The detailed subscription of that id, else the listed item; nullptr
  // when there is neither.
  const std::string* find_subscription(std::uint64_t id) const;
  // Forgets what was gathered from the data set that changed.
  void data_changed();
  // Every stored text of subscription `id`: its details and its listed item.
  std::vector<std::string*> stored_subscriptions(std::uint64_t id);
  // Answers a write; false when the request is none this service takes.
  bool handle_write(const httplib::Request& request, httplib::Response& response);
  std::map<std::string, std::size_t> applied_;  // by path
  bool in_organization(const httplib::Request& request, std::uint64_t customer) const;

  mutable std::mutex mutex_;
  Data data_;
  mutable std::map<std::uint64_t, std::vector<std::string>> organization_listings_;  // by OrganizationId
  mutable std::optional<std::map<std::uint64_t, const std::string*>> subscription_index_;  // by id
};

}  // namespace tarvik::cloudiq
