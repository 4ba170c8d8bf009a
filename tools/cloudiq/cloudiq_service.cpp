/*
 * Answers a subscription API over HTTP from a data set held in memory as JSON texts. The record
 * setters convert through to_json and pass the texts to their _json counterparts, which store them
 * under mutex_. A request reaches handle(), which holds mutex_ throughout, tries handle_write
 * first, then the token route, then a table of GET routes. The private helpers take no lock
 * themselves and rely on the one their caller holds. Two caches, the organization listings and the
 * subscription index, are built by reads and must be dropped through data_changed() whenever
 * customers or subscriptions change, because the index points into the stored strings.
 */
#include "cloudiq/cloudiq_service.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <variant>

namespace tarvik::cloudiq {

namespace {

using nlohmann::json;

// An empty optional leaves the object untouched, so the key is missing from the output rather than
// present as null.
template <class T>
void put(json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

json reference_json(const ProductReference& product) {
  json object = json::object();
  put(object, "Id", product.id);
  put(object, "PartNumber", product.part_number);
  put(object, "ItemLegalName", product.item_legal_name);
  put(object, "ItemName", product.item_name);
  return object;
}

json reference_json(const CustomerTenantReference& customer) {
  json object = json::object();
  put(object, "Id", customer.id);
  put(object, "PublisherCustomerId", customer.publisher_customer_id);
  return object;
}

json reference_json(const ObjectReference& reference) {
  json object = json::object();
  put(object, "Id", reference.id);
  put(object, "Name", reference.name);
  return object;
}

// Joins texts that are already JSON, without parsing them, so each item keeps its exact bytes. The
// caller must make sure that first + count stays within items. The total is passed separately
// because a page reports the size of the whole list: one item of five gives
// {"Items":[...],"TotalHits":5}, and a count of 0 gives an empty array.
std::string collection_json(const std::vector<std::string>& items, std::size_t first, std::size_t count,
                            std::size_t total) {
  std::string body = "{\"Items\":[";
  for (std::size_t i = first; i < first + count; ++i) {
    if (i > first) body += ',';
    body += items[i];
  }
  body += "],\"TotalHits\":" + std::to_string(total) + "}";
  return body;
}

// Tells a missing parameter from an unreadable one: missing gives the fallback, unreadable gives
// nothing. The whole text has to be digits, so "12x", "-1", an empty value and a number beyond 64
// bits all give nothing.
std::optional<std::uint64_t> number_param(const httplib::Request& request, const char* name,
                                          std::uint64_t fallback) {
  const auto param = query_param(request, name);
  if (!param) return fallback;
  const std::string& text = *param;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void answer_json(httplib::Response& response, int status, const std::string& body) {
  response.status = status;
  response.set_content(body, "application/json");
}

// Answers one page of `items`, at most `cap` long unless it is 0, or 400
// for a page or size that is not a positive number.
void answer_page(const httplib::Request& request, httplib::Response& response,
                 const std::vector<std::string>& items, std::size_t cap) {
  const auto page = number_param(request, "Page", 1);
  auto size = number_param(request, "PageSize", 100);
  if (!page || !size || *page == 0 || *size == 0) {
    answer_json(response, 400, R"({"Message":"Page and PageSize must be positive numbers."})");
    return;
  }
  // The cap is applied before the offset is worked out, so that successive pages join without
  // gaps. With a cap of 40, Page=3 and PageSize=100 start at item 80, not at 200.
  if (cap > 0) size = std::min<std::uint64_t>(*size, cap);
  const std::uint64_t first = (*page - 1) * *size;
  // A page past the end starts at items.size() and so has a count of 0: the answer is 200 with no
  // items and the true total. With 250 items, Page=3 and PageSize=100 give start 200 and count
  // min(100, 50) = 50.
  const std::size_t start = first < items.size() ? static_cast<std::size_t>(first) : items.size();
  const std::size_t count = std::min(static_cast<std::size_t>(*size), items.size() - start);
  answer_json(response, 200, collection_json(items, start, count, items.size()));
}

// Returns the id of a record in object form ("Id" or "id") or positional
// form (first element).
std::optional<std::uint64_t> id_of(const std::string& item) {
  // Parsing with exceptions turned off yields a discarded value for bad text. That is neither
  // array nor object, so a malformed item simply has no id.
  const json parsed = json::parse(item, nullptr, false);
  if (parsed.is_array() && !parsed.empty() && parsed.front().is_number_unsigned()) {
    return parsed.front().get<std::uint64_t>();
  }
  if (!parsed.is_object()) return std::nullopt;
  for (const char* key : {"Id", "id"}) {
    // A key whose value is not a non-negative integer is passed over, so a textual "Id" still lets
    // "id" be tried.
    if (const auto found = parsed.find(key); found != parsed.end() && found->is_number_unsigned()) {
      return found->get<std::uint64_t>();
    }
  }
  return std::nullopt;
}

// Compares lengths as well as letters, since both ends of each range are given. The casts matter
// because std::tolower is undefined for negative char values, which bytes above 127 can be.
bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

json next_term_json(const NextTermInstructions& next) {
  json object = json::object();
  put(object, "Quantity", next.quantity);
  // The billing cycle is a variant, so the visit writes whichever alternative it holds as that
  // alternative's own JSON type.
  const auto billing = [](const BillingCycleValue& cycle) {
    return std::visit([](const auto& value) { return json(value); }, cycle);
  };
  if (next.product) {
    json product = json::object();
    put(product, "TermDuration", next.product->term_duration);
    if (next.product->billing_cycle) product["BillingCycle"] = billing(*next.product->billing_cycle);
    object["Product"] = std::move(product);
  }
  // What the reader filled in from the product is served there only.
  if (next.term_duration && (!next.product || next.term_duration != next.product->term_duration))
    object["TermDuration"] = *next.term_duration;
  if (next.billing_cycle && (!next.product || next.billing_cycle != next.product->billing_cycle))
    object["BillingCycle"] = billing(*next.billing_cycle);
  return object;
}

// Returns a publisher-style identifier made from the record's id, so that
// the same record is always served the same way.
std::string identifier(std::uint64_t id, std::uint64_t kind) {
  // The remainder keeps the number to at most 12 digits, so the padding count below cannot go
  // negative. Id 42 with kind 3 gives "00000003-0000-4000-8000-000000000042". The kind keeps the
  // different identifiers of one record apart.
  std::string digits = std::to_string(id % 1'000'000'000'000u);
  digits.insert(0, 12 - digits.size(), '0');
  return "0000000" + std::to_string(kind % 10) + "-0000-4000-8000-" + digits;
}

// Members the API documents besides those tarvik reads; they are served so
// that every answer has the documented shape.
json documented_extras(const CustomerTenant& customer) {
  // The nested braces become JSON objects because every inner pair starts with a string. An entry
  // without a string in front would turn its whole level into an array.
  return {{"Publisher", {{"Id", 2}, {"Name", "Microsoft"}}},
          {"PublisherCustomerId", identifier(customer.id, 1)},
          {"ExternalPublisherCustomerId", identifier(customer.id, 2)},
          {"Reference", nullptr},
          {"CustomerTenantType", 2},
          {"InvoiceProfile", {{"Id", 7}, {"Name", "Default invoice profile"}}},
          {"EntityStatus", customer.entity_status.value_or(0)}};
}

json documented_extras(const Subscription& subscription) {
  // These members form the base object that to_json then fills in, so a key set from the record
  // afterwards replaces one of the same name given here.
  return {{"PublisherSubscriptionId", identifier(subscription.id, 3)},
          {"OrderId", identifier(subscription.id, 4)},
          {"AvailableAddonsCount", 0},
          // No next term scheduled, unless the record has one.
          {"ScheduledNextTermInstructions",
           subscription.next_term ? next_term_json(*subscription.next_term) : json(nullptr)},
          {"Subscriptions", json::array()},
          {"SubscriptionMaxTreshold", 5}};
}

}  // namespace

// Returns the first match in the container's order, as a copy. A parameter present with an empty
// value still counts as present, so "Page=" reaches number_param as unreadable instead of taking
// its fallback.
std::optional<std::string> query_param(const httplib::Request& request, std::string_view name) {
  for (const auto& [key, value] : request.params) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

void set_query_param(httplib::Request& request, std::string_view name, const std::string& value) {
  // The parameters can hold several entries for one name, so emplacing alone would leave the old
  // value beside the new one. Removing every spelling first leaves exactly one for query_param to
  // find.
  std::erase_if(request.params, [&](const auto& param) { return same_name(param.first, name); });
  request.params.emplace(std::string(name), value);
}

std::string to_json(const Organization& organization) {
  json object = json::object();
  object["Id"] = organization.id;
  put(object, "Name", organization.name);
  return object.dump();
}

std::string to_json(const CustomerTenant& customer) {
  json object = documented_extras(customer);
  object["Id"] = customer.id;
  put(object, "Name", customer.name);
  put(object, "Domain", customer.domain);
  put(object, "DomainPrefix", customer.domain_prefix);
  if (customer.organization) object["Organization"] = reference_json(*customer.organization);
  return object.dump();
}

std::string to_json(const Subscription& subscription) {
  json object = documented_extras(subscription);
  object["Id"] = subscription.id;
  put(object, "Name", subscription.name);
  put(object, "Quantity", subscription.quantity);
  put(object, "Status", subscription.status);
  put(object, "StartDate", subscription.start_date);
  put(object, "EndDate", subscription.end_date);
  put(object, "CommitmentEndDate", subscription.commitment_end_date);
  put(object, "TermDuration", subscription.term_duration);
  put(object, "BillingCycle", subscription.billing_cycle);
  put(object, "IsTrial", subscription.is_trial);
  put(object, "AutoRenewEnabled", subscription.auto_renew_enabled);
  put(object, "SalesPrice", subscription.sales_price);
  put(object, "EffectiveStartDate", subscription.effective_start_date);
  put(object, "CancellationAllowedUntilDate", subscription.cancellation_allowed_until);
  put(object, "CreationDate", subscription.creation_date);
  put(object, "State", subscription.state);
  put(object, "CurrencyCode", subscription.currency_code);
  put(object, "Currency", subscription.currency);
  if (subscription.product) object["Product"] = reference_json(*subscription.product);
  if (subscription.customer_tenant) object["CustomerTenant"] = reference_json(*subscription.customer_tenant);
  if (subscription.publisher) object["Publisher"] = reference_json(*subscription.publisher);
  return object.dump();
}

// The caches need no reset here: the organization listings are kept whole, and the cap is applied
// when answer_page cuts a page.
void CloudIqService::set_page_cap(std::size_t cap) {
  const std::lock_guard lock(mutex_);
  data_.page_cap = cap;
}

std::string to_json(const UsageCost& usage) {
  json object = json::object();
  put(object, "Supplier", usage.supplier);
  put(object, "AccountId", usage.account_id);
  put(object, "AccountName", usage.account_name);
  put(object, "SubscriptionName", usage.subscription_name);
  put(object, "SubscriptionId", usage.subscription_id);
  put(object, "Amount", usage.amount);
  put(object, "CurrencyCode", usage.currency_code);
  return object.dump();
}

// Converts before any lock is taken and leaves the locking to the _json setter. Locking here too
// would deadlock, since mutex_ is not recursive. The other record setters follow the same pattern.
void CloudIqService::set_usage_costs(std::uint64_t organization_id, const std::vector<UsageCost>& items) {
  std::vector<std::string> texts;
  for (const UsageCost& item : items) texts.push_back(to_json(item));
  set_usage_costs_json(organization_id, std::move(texts));
}

// Replaces the organization's earlier list rather than adding to it. Neither cache is built from
// usage costs, so data_changed() is not needed.
void CloudIqService::set_usage_costs_json(std::uint64_t organization_id, std::vector<std::string> items) {
  const std::lock_guard lock(mutex_);
  data_.usage_costs[organization_id] = std::move(items);
}

// Takes effect from the next request on. Requests are compared with the current token alone, so
// one handed out earlier stops working once a different one is set.
void CloudIqService::set_token(std::string token) {
  const std::lock_guard lock(mutex_);
  data_.token = std::move(token);
}

// Returns a copy made under the lock; a reference would be read after the lock is gone, while
// set_token may be changing the string.
std::string CloudIqService::token() const {
  const std::lock_guard lock(mutex_);
  return data_.token;
}

void CloudIqService::set_organizations(const std::vector<Organization>& organizations) {
  std::vector<std::string> items;
  for (const auto& organization : organizations) items.push_back(to_json(organization));
  set_organizations_json(std::move(items));
}

// Organizations feed neither cache, so this setter leaves both in place.
void CloudIqService::set_organizations_json(std::vector<std::string> items) {
  const std::lock_guard lock(mutex_);
  data_.organizations = std::move(items);
}

void CloudIqService::set_customers(const std::vector<CustomerTenant>& customers) {
  std::vector<std::string> items;
  for (const auto& customer : customers) items.push_back(to_json(customer));
  set_customers_json(std::move(items));
}

// Customers decide which subscriptions an organization's listing shows, so the kept listings have
// to go together with the old list, under the same lock.
void CloudIqService::set_customers_json(std::vector<std::string> items) {
  const std::lock_guard lock(mutex_);
  data_changed();
  data_.customers = std::move(items);
}

void CloudIqService::set_organization_customers(std::uint64_t organization_id,
                                                const std::vector<CustomerTenant>& customers) {
  std::vector<std::string> items;
  for (const auto& customer : customers) items.push_back(to_json(customer));
  set_organization_customers_json(organization_id, std::move(items));
}

// Even an empty list counts as the organization's own. The organization then lists no customers
// instead of falling back to the shared ones, and in_organization() turns every customer away for
// it.
void CloudIqService::set_organization_customers_json(std::uint64_t organization_id,
                                                     std::vector<std::string> items) {
  const std::lock_guard lock(mutex_);
  data_changed();
  data_.organization_customers[organization_id] = std::move(items);
}

void CloudIqService::set_subscriptions(std::uint64_t customer_tenant_id,
                                       const std::vector<Subscription>& subscriptions) {
  std::vector<std::string> items;
  for (const auto& subscription : subscriptions) items.push_back(to_json(subscription));
  set_subscriptions_json(customer_tenant_id, std::move(items));
}

// The customer id is not checked against the customer lists. Subscriptions stored under an id that
// no list names show up in the listing of every organization.
void CloudIqService::set_subscriptions_json(std::uint64_t customer_tenant_id,
                                            std::vector<std::string> items) {
  const std::lock_guard lock(mutex_);
  data_changed();
  data_.subscriptions[customer_tenant_id] = std::move(items);
}

void CloudIqService::set_subscription_details(const std::vector<Subscription>& details) {
  std::vector<std::string> items;
  for (const auto& subscription : details) items.push_back(to_json(subscription));
  set_subscription_details_json(std::move(items));
}

void CloudIqService::set_subscription_details_json(std::vector<std::string> items) {
  const std::lock_guard lock(mutex_);
  data_changed();
  data_.subscription_details = std::move(items);
}

// The caller must hold mutex_ from this call until its change is complete, so that no read can
// rebuild a cache from half-changed data. Within that span it may come before or after the change.
// The index has to go because replacing a vector destroys the strings it points to.
void CloudIqService::data_changed() {
  organization_listings_.clear();
  subscription_index_.reset();
}

const std::string* CloudIqService::find_subscription(std::uint64_t id) const {
  // Built on the first lookup after a change, even though the method is const, which is why the
  // caller must hold mutex_. try_emplace keeps the first entry for an id: if subscription 7 is in
  // the details and also listed under customer 5, the details text is found. Items without a
  // readable id are left out.
  if (!subscription_index_) {
    auto& index = subscription_index_.emplace();
    // The details first: they win over the listed items.
    for (const std::string& item : data_.subscription_details) {
      if (const auto found = id_of(item)) index.try_emplace(*found, &item);
    }
    for (const auto& [customer, items] : data_.subscriptions) {
      for (const std::string& item : items) {
        if (const auto found = id_of(item)) index.try_emplace(*found, &item);
      }
    }
    for (const std::string& item : data_.organization_only_subscriptions) {
      if (const auto found = id_of(item)) index.try_emplace(*found, &item);
    }
  }
  const auto found = subscription_index_->find(id);
  return found == subscription_index_->end() ? nullptr : found->second;
}

void CloudIqService::set_organization_only_subscriptions_json(std::vector<std::string> items) {
  const std::lock_guard lock(mutex_);
  data_changed();
  data_.organization_only_subscriptions = std::move(items);
}

const std::vector<std::string>& CloudIqService::organization_subscriptions(
    const httplib::Request& request) const {
  // The listing is kept under this number. A request without an OrganizationId reads as 0 and is
  // kept under 0.
  const std::uint64_t organization = number_param(request, "OrganizationId", 0).value_or(0);
  if (const auto found = organization_listings_.find(organization); found != organization_listings_.end())
    return found->second;
  std::set<std::uint64_t> own;
  for (const std::string& customer : customers_of(request)) {
    if (const auto id = id_of(customer)) own.insert(*id);
  }
  std::set<std::uint64_t> listed;
  for (const std::string& customer : data_.customers) {
    if (const auto id = id_of(customer)) listed.insert(*id);
  }
  for (const auto& [other, customers] : data_.organization_customers) {
    for (const std::string& customer : customers) {
      if (const auto id = id_of(customer)) listed.insert(*id);
    }
  }
  std::vector<std::pair<std::uint64_t, const std::vector<std::string>*>> served;
  std::size_t longest = 0;
  for (const auto& [customer, items] : data_.subscriptions) {
    // Leaves out just those customers that some list names but this organization's does not. Say
    // organization 1 lists customer 10, organization 2 lists 20, the shared list is empty, and
    // subscriptions exist for 10, 20 and 30. Organization 1 then gets 10 as its own and 30 as
    // unlisted, but not 20.
    if (own.contains(customer) || !listed.contains(customer)) {
      served.emplace_back(customer, &items);
      longest = std::max(longest, items.size());
    }
  }
  std::vector<std::string> listing;
  // Takes one item per customer on each turn. Customer 10 with a, b, c and customer 30 with x give
  // a, x, b, c; a customer whose items have run out is skipped.
  for (std::size_t turn = 0; turn < longest; ++turn) {
    for (const auto& [customer, items] : served) {
      if (turn >= items->size()) continue;
      const std::string& item = (*items)[turn];
      json parsed = json::parse(item, nullptr, false);
      if (!parsed.is_object()) {
        listing.push_back(item);  // the positional form holds its customer, if any, in place
        continue;
      }
      const char* key = parsed.contains("customer_tenant") ? "customer_tenant" : "CustomerTenant";
      // Indexing a missing key inserts null, which the steps below turn into an object. An item
      // that already names its customer is pushed as its original text. Only an item that lacks
      // the id is written anew, with "id" or "Id" chosen to match the key style it uses.
      json& reference = parsed[key];
      if (reference.is_object() && (reference.contains("Id") || reference.contains("id"))) {
        listing.push_back(item);
        continue;
      }
      if (!reference.is_object()) reference = json::object();
      reference[key[0] == 'c' ? "id" : "Id"] = customer;
      listing.push_back(parsed.dump());
    }
  }
  listing.insert(listing.end(), data_.organization_only_subscriptions.begin(),
                 data_.organization_only_subscriptions.end());
  // The reference stays valid when other organizations' listings are added, because map entries do
  // not move. It ends with the next data_changed(), so it must be used under the same lock.
  return organization_listings_[organization] = std::move(listing);
}

// An organization without a list of its own, or an unreadable OrganizationId, gets the shared
// customers.
const std::vector<std::string>& CloudIqService::customers_of(const httplib::Request& request) const {
  if (const auto organization = number_param(request, "OrganizationId", 0)) {
    if (const auto found = data_.organization_customers.find(*organization);
        found != data_.organization_customers.end()) {
      return found->second;
    }
  }
  return data_.customers;
}

// Restricts only organizations that have a customer list of their own; for the rest every customer
// passes. An item without a readable id matches nobody, as an empty optional never equals a
// number.
bool CloudIqService::in_organization(const httplib::Request& request, std::uint64_t customer) const {
  const auto organization = number_param(request, "OrganizationId", 0);
  if (!organization) return true;
  const auto found = data_.organization_customers.find(*organization);
  if (found == data_.organization_customers.end()) return true;
  return std::any_of(found->second.begin(), found->second.end(),
                     [&](const std::string& item) { return id_of(item) == customer; });
}

// Searches the shared customers first, then each organization's list in order of organization id,
// so a shared record wins over another of the same id.
const std::string* CloudIqService::find_customer(std::uint64_t id) const {
  for (const std::string& customer : data_.customers) {
    if (id_of(customer) == id) return &customer;
  }
  for (const auto& [organization, customers] : data_.organization_customers) {
    for (const std::string& customer : customers) {
      if (id_of(customer) == id) return &customer;
    }
  }
  return nullptr;
}

// Returns pointers into the data set for handle_write to assign through. They last only while the
// vectors keep their elements, so they must be used before the lock is released. One id can be
// stored several times, and every copy is returned.
std::vector<std::string*> CloudIqService::stored_subscriptions(std::uint64_t id) {
  std::vector<std::string*> stored;
  for (std::string& item : data_.subscription_details) {
    if (id_of(item) == id) stored.push_back(&item);
  }
  for (auto& [customer, items] : data_.subscriptions) {
    for (std::string& item : items) {
      if (id_of(item) == id) stored.push_back(&item);
    }
  }
  for (std::string& item : data_.organization_only_subscriptions) {
    if (id_of(item) == id) stored.push_back(&item);
  }
  return stored;
}

// Takes the lock itself, so it must not be called from code that runs inside handle(). Counts are
// kept by the exact path: the next-term route with and without its trailing slash is counted as
// two paths.
std::size_t CloudIqService::applied(const std::string& path) const {
  const std::lock_guard lock(mutex_);
  const auto found = applied_.find(path);
  return found == applied_.end() ? 0 : found->second;
}

// Runs under the lock taken by handle(). Returning true means an answer has been written, refusals
// included; false leaves the request to the routes after it. A PUT without the trailing slash does
// not match and so ends as a 405 in handle().
bool CloudIqService::handle_write(const httplib::Request& request, httplib::Response& response) {
  static const std::regex one_subscription(R"(/api/v1/subscriptions/(\d+)/)");
  static const std::regex next_term(R"(/api/v1/subscriptions/(\d+)/next-term-instructions/?)");
  std::smatch match;
  const bool update = request.method == "PUT" && std::regex_match(request.path, match, one_subscription);
  const bool schedule =
      !update && request.method == "POST" && std::regex_match(request.path, match, next_term);
  if (!update && !schedule) return false;
  if (request.get_header_value("Authorization") != "Bearer " + data_.token) {
    answer_json(response, 401, R"({"Message":"Authorization has been denied for this request."})");
    return true;
  }
  std::uint64_t id = 0;
  const std::string digits = match[1];
  std::from_chars(digits.data(), digits.data() + digits.size(), id);
  const std::string* served = find_subscription(id);
  // A missing subscription becomes JSON null and fails the object check below. A record stored in
  // positional form fails it too, so it can be read by id but not written.
  json item = served ? json::parse(*served, nullptr, false) : json();
  if (!item.is_object()) {
    answer_json(response, 404, R"({"Message":"Subscription not found."})");
    return true;
  }
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) {
    answer_json(response, 400, R"({"Message":"The request is invalid."})");
    return true;
  }
  // The members the write sets, put into every copy the data set holds
  // (the details and the listed item), so that every route shows them.
  json changes = json::object();
  if (update) {
    // A record without a Status reads as 0 and is refused like an inactive one.
    if (item.value("Status", 0) != 1) {
      answer_json(response, 400, R"({"Message":"Subscription has to be active to be able to be updated."})");
      return true;
    }
    // The contains checks must come first, because indexing a const JSON object with a missing key
    // is undefined. The id in the body has to equal the one in the path, and a quantity such as
    // 2.5 or "3" in quotes is refused.
    if (!body.contains("Id") || body["Id"] != id || !body.contains("Quantity") ||
        !body["Quantity"].is_number_integer()) {
      answer_json(response, 400, R"({"Message":"The request is invalid."})");
      return true;
    }
    changes["Quantity"] = body["Quantity"];
    // The local item is changed only for the answer, which shows the record as find_subscription
    // serves it. The stored copies get their new value from changes further down.
    item["Quantity"] = body["Quantity"];
    answer_json(response, 200, item.dump());
  } else {
    // Starts from the instructions already stored, so members the request omits keep their values.
    // A record with nothing scheduled holds null here, which is replaced by an empty object.
    json instructions = item.value("ScheduledNextTermInstructions", json::object());
    if (!instructions.is_object()) instructions = json::object();
    // Accepts either spelling of a member; the camel-case one wins when both are sent.
    const auto member = [&](const char* camel, const char* pascal) -> const json* {
      if (body.contains(camel)) return &body[camel];
      if (body.contains(pascal)) return &body[pascal];
      return nullptr;
    };
    if (const json* quantity = member("quantity", "Quantity")) instructions["Quantity"] = *quantity;
    if (const json* term = member("termDuration", "TermDuration")) {
      if (!term->is_string() || (*term != "P1M" && *term != "P1Y" && *term != "P3Y")) {
        // This refusal is a 200 whose body says it failed. Returning here also drops a quantity
        // taken over just above, since that exists only in the local instructions, and the write
        // is not counted.
        answer_json(response, 200,
                    R"({"IsSuccessful":false,"ErrorReasonCode":"InvalidTermDuration",)"
                    R"("ErrorDescription":"The term duration is not supported."})");
        return true;
      }
      instructions["TermDuration"] = *term;
    }
    if (const json* billing = member("billingCycle", "BillingCycle")) instructions["BillingCycle"] = *billing;
    // The answers carry the term and billing cycle inside Product too.
    if (instructions.contains("Product") && instructions["Product"].is_object()) {
      json& product = instructions["Product"];
      // With "P1Y" in Product and "P1M" in the request, both places end up as "P1M". Without a
      // stored Product nothing is added.
      if (instructions.contains("TermDuration")) product["TermDuration"] = instructions["TermDuration"];
      if (instructions.contains("BillingCycle")) product["BillingCycle"] = instructions["BillingCycle"];
    }
    changes["ScheduledNextTermInstructions"] = std::move(instructions);
    answer_json(response, 200, R"({"IsSuccessful":true,"ErrorReasonCode":null,"ErrorDescription":null})");
  }
  // Merges only the changed members into each copy, so a short listed item stays short and the
  // details keep their extra members.
  for (std::string* stored : stored_subscriptions(id)) {
    json copy = json::parse(*stored, nullptr, false);
    if (!copy.is_object()) continue;
    for (const auto& [key, value] : changes.items()) copy[key] = value;
    *stored = copy.dump();
  }
  // Reached only when nothing was refused, so refused writes are not counted.
  ++applied_[request.path];
  data_changed();
  return true;
}

void CloudIqService::handle(const httplib::Request& request, httplib::Response& response) {
  // Held for the whole request: the helpers return references and pointers into the data set and
  // caches, which another thread's setter could otherwise invalidate while the answer is being
  // written.
  const std::lock_guard lock(mutex_);
  const std::string& path = request.path;
  if (handle_write(request, response)) return;

  // Comes before the method and token checks, since it is a POST and its caller has no token yet.
  if (request.method == "POST" && path == "/api/v1/connect/token") {
    answer_json(response, 200,
                json{{"access_token", data_.token}, {"token_type", "Bearer"}, {"expires_in", 3600}}.dump());
    return;
  }
  // Precedes the token check, so an unsupported method gets 405 with or without a token.
  if (request.method != "GET") {
    answer_json(response, 405, R"({"Message":"The requested resource does not support this method."})");
    return;
  }
  if (request.get_header_value("Authorization") != "Bearer " + data_.token) {
    answer_json(response, 401, R"({"Message":"Authorization has been denied for this request."})");
    return;
  }

  // Every GET the data set serves, one row per route: the path as a
  // pattern (its group, if any, the id of one item) and what serves it.
  using Serve =
      void (*)(CloudIqService&, const httplib::Request&, httplib::Response&, std::optional<std::uint64_t> id);
  // The handlers are plain function pointers, which lambdas convert to only if they capture
  // nothing. The service is therefore passed in as an argument, and the one static table can serve
  // every instance.
  struct Route {
    std::regex path;
    Serve serve;
  };
  // Each pattern has to match the whole path, trailing slash included, so the list routes do not
  // swallow the routes with an id and the order of the rows does not matter.
  static const Route k_routes[] = {
      {std::regex("/api/v1/organizations/"),
       [](CloudIqService& self, const httplib::Request& in, httplib::Response& out,
          std::optional<std::uint64_t>) {
         // Whole unless a page is asked for.
         const auto& organizations = self.data_.organizations;
         if (query_param(in, "Page") || query_param(in, "PageSize") || self.data_.page_cap > 0) {
           answer_page(in, out, organizations, self.data_.page_cap);
         } else {
           answer_json(out, 200,
                       collection_json(organizations, 0, organizations.size(), organizations.size()));
         }
       }},
      {std::regex("/api/v1/customertenants/"),
       [](CloudIqService& self, const httplib::Request& in, httplib::Response& out,
          std::optional<std::uint64_t>) {
         answer_page(in, out, self.customers_of(in), self.data_.page_cap);
       }},
      {std::regex("/api/v1/subscriptions/"),
       [](CloudIqService& self, const httplib::Request& in, httplib::Response& out,
          std::optional<std::uint64_t>) {
         // Tests for presence, not for a readable number. An unreadable CustomerTenantId is thus
         // answered with an empty page below, not with the whole organization's listing.
         if (!query_param(in, "CustomerTenantId")) {
           answer_page(in, out, self.organization_subscriptions(in), self.data_.page_cap);
           return;
         }
         const auto customer = number_param(in, "CustomerTenantId", 0);
         auto found = customer ? self.data_.subscriptions.find(*customer) : self.data_.subscriptions.end();
         // An organization with customers of its own lists no other's subscriptions.
         if (found != self.data_.subscriptions.end() && !self.in_organization(in, *customer))
           found = self.data_.subscriptions.end();
         // Both outcomes give a temporary vector, which lives until answer_page has returned.
         answer_page(in, out,
                     found == self.data_.subscriptions.end() ? std::vector<std::string>{} : found->second,
                     self.data_.page_cap);
       }},
      {std::regex(R"(/api/v1/usagecost/organization/(\d+)/)"),
       [](CloudIqService& self, const httplib::Request& in, httplib::Response& out,
          std::optional<std::uint64_t> organization) {
         // Only the presence of the two dates is checked; their values do not filter the items.
         if (!query_param(in, "from") || !query_param(in, "to")) {
           answer_json(out, 400, R"({"Message":"from and to are required."})");
           return;
         }
         static const std::vector<std::string> none;
         const auto found = self.data_.usage_costs.find(organization.value_or(0));
         const std::vector<std::string>& items = found == self.data_.usage_costs.end() ? none : found->second;
         // Unlike the organizations route, a cap alone does not cut this list; it applies once
         // Page or PageSize is given.
         if (query_param(in, "Page") || query_param(in, "PageSize")) {
           answer_page(in, out, items, self.data_.page_cap);
         } else {
           answer_json(out, 200, collection_json(items, 0, items.size(), items.size()));
         }
       }},
      {std::regex(R"(/api/v1/customertenants/(\d+)/)"),
       [](CloudIqService& self, const httplib::Request&, httplib::Response& out,
          std::optional<std::uint64_t> id) {
         // The stored text is sent unchanged, and the request's OrganizationId plays no part in
         // the lookup.
         if (const std::string* customer = id ? self.find_customer(*id) : nullptr) {
           answer_json(out, 200, *customer);
         } else {
           answer_json(out, 404, R"({"Message":"Customer tenant not found."})");
         }
       }},
      {std::regex(R"(/api/v1/subscriptions/(\d+)/)"),
       [](CloudIqService& self, const httplib::Request&, httplib::Response& out,
          std::optional<std::uint64_t> id) {
         if (const std::string* subscription = id ? self.find_subscription(*id) : nullptr) {
           answer_json(out, 200, *subscription);
         } else {
           answer_json(out, 404, R"({"Message":"Subscription not found."})");
         }
       }},
  };
  std::smatch match;
  for (const Route& route : k_routes) {
    if (!std::regex_match(path, match, route.path)) continue;
    // An id too large to read names no item.
    std::optional<std::uint64_t> id;
    // The match counts the whole path as its first entry, so a size above 1 means the pattern has
    // a group holding an id.
    if (match.size() > 1) {
      const std::string digits = match[1];
      std::uint64_t read = 0;
      if (std::from_chars(digits.data(), digits.data() + digits.size(), read).ec == std::errc{}) id = read;
    }
    route.serve(*this, request, response, id);
    return;
  }
  // Reached only by a GET with the right token; without it, an unknown path is answered with 401.
  answer_json(response, 404, R"({"Message":"No HTTP resource was found that matches the request URI."})");
}

void CloudIqService::mount(httplib::Server& server) {
  // The handler keeps a pointer to this service, so the service must outlive the server's use of
  // it and must not be moved.
  const auto serve = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  };
  server.Get(".*", serve);
  server.Post(".*", serve);
  server.Put(".*", serve);
}

}  // namespace tarvik::cloudiq
