#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "format/parse_error.hpp"

namespace tarvik {

// The records that the Cloud-iQ API answers with. Fields are in declaration
// order; that order is also the positional (array) form of each record. The
// members after a "read from the object form only" line come last and have
// no place in the positional form, which keeps its length; their initializers
// let code that builds a record leave them out.

struct ProductReference {
  std::optional<std::uint64_t> id;
  std::optional<std::string> part_number;
  std::optional<std::string> item_legal_name;
  std::optional<std::string> item_name;
};

struct CustomerTenantReference {
  std::optional<std::uint64_t> id;
  std::optional<std::string> publisher_customer_id;
};

struct ObjectReference {
  std::optional<std::uint64_t> id;
  std::optional<std::string> name;
};

// A billing cycle as the API writes it: its code (see the billing labels of
// the reports), or a text such as "Annual".
using BillingCycleValue = std::variant<std::int32_t, std::string>;

// The product a next term is scheduled for, as the API's answers show it.
// Object form only.
struct NextTermProduct {
  std::optional<std::string> term_duration;
  std::optional<BillingCycleValue> billing_cycle;
};

// What a subscription's next term is scheduled to be. The API's answers put
// the term and the billing cycle inside `product`, the request that
// schedules them on the instructions themselves: the reader fills
// `term_duration` and `billing_cycle` from `product` when the instructions
// lack them, so these two are the ones to read. Object form only.
struct NextTermInstructions {
  std::optional<std::int64_t> quantity;
  std::optional<std::string> term_duration;
  std::optional<BillingCycleValue> billing_cycle;
  std::optional<NextTermProduct> product;
};

struct Subscription {
  std::uint64_t id = 0;
  std::optional<std::string> name;
  std::optional<std::int64_t> quantity;
  std::optional<std::int32_t> status;
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;
  std::optional<std::string> commitment_end_date;
  std::optional<std::string> term_duration;
  std::optional<std::int32_t> billing_cycle;
  std::optional<bool> is_trial;
  std::optional<bool> auto_renew_enabled;
  std::optional<double> sales_price;
  std::optional<ProductReference> product;
  std::optional<CustomerTenantReference> customer_tenant;
  std::optional<ObjectReference> publisher;
  // Read from the object form only.
  std::optional<std::string> effective_start_date = std::nullopt;
  std::optional<std::string> cancellation_allowed_until = std::nullopt;
  std::optional<std::string> creation_date = std::nullopt;
  std::optional<NextTermInstructions> next_term = std::nullopt;
  // The status in words, as some answers give it; it stands for `status`
  // when that is absent. (A `status` given as text is read as its code:
  // "Active" is 1, an unknown text 0.)
  std::optional<std::string> state = std::nullopt;
  std::optional<std::string> currency_code = std::nullopt;  // the price's currency, as "EUR"
  std::optional<std::string> currency = std::nullopt;       // the same, where CurrencyCode is not sent
};

struct CustomerTenant {
  std::uint64_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> domain;
  // Read from the object form only.
  std::optional<std::string> domain_prefix = std::nullopt;
  // 0 none, 1 removed.
  std::optional<std::int32_t> entity_status = std::nullopt;
  // The organization the customer belongs to.
  std::optional<ObjectReference> organization = std::nullopt;
};

// A customer tenant's entity status that says it was removed.
inline constexpr std::int32_t k_removed_entity = 1;

struct Organization {
  std::uint64_t id = 0;
  std::optional<std::string> name;
};

struct TokenResponse {
  std::optional<std::string> access_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> error;
};

struct OrganizationCollection {
  std::vector<Organization> items;
  // Read from the object form only.
  std::optional<std::uint64_t> total_hits = std::nullopt;
};

struct CustomerTenantCollection {
  std::vector<CustomerTenant> items;
  std::optional<std::uint64_t> total_hits;
};

struct SubscriptionCollection {
  std::vector<Subscription> items;
  std::optional<std::uint64_t> total_hits;
};

// Returns whether a subscription carries no end date of either kind.
inline bool lacks_end_date(const Subscription& subscription) {
  return !subscription.end_date && !subscription.commitment_end_date;
}

// Gives `listed` every field it lacks that `detailed`, the same subscription
// read on its own, has; the fields it has stay as listed.
void take_missing_fields(Subscription& listed, Subscription detailed);

// What one Azure subscription of a customer's account used in a span of
// time, as the usage-cost request of an organization lists it.
struct UsageCost {
  std::optional<std::string> supplier;
  std::optional<std::uint64_t> account_id;
  std::optional<std::string> account_name;
  std::optional<std::string> subscription_name;
  std::optional<std::string> subscription_id;  // the publisher's, a text
  std::optional<double> amount;
  std::optional<std::string> currency_code;
  // Not read: a key made from the fields above, by which a listing tells
  // its items apart (see usage_key).
  std::uint64_t id = 0;
};

struct UsageCostCollection {
  std::vector<UsageCost> items;
  std::optional<std::uint64_t> total_hits;
};

// Returns a key of the item's fields, the same for items alike in every
// field and, but for chance, different for any other two.
std::uint64_t usage_key(const UsageCost& item);

// Every record a response body is read into, each passed to X: the
// readers are made for each of them (record_reader.cpp, records.cpp), and
// the fuzzer and the corpus test go through each. A new record is its
// struct above, its name here and its schema in record_reader.cpp.
#define TARVIK_BODY_RECORDS(X) \
  X(OrganizationCollection)    \
  X(CustomerTenantCollection)  \
  X(SubscriptionCollection)    \
  X(CustomerTenant)            \
  X(Subscription)              \
  X(TokenResponse)             \
  X(UsageCostCollection)

// Reads a whole response body into the record, or fails with the first
// error found in it; for each record of TARVIK_BODY_RECORDS. (Hidden where the standard
// library has no std::expected, as with clang 14 in the fuzz build; see
// api/record_reader.hpp.)
#ifdef __cpp_lib_expected
template <class Record>
std::expected<Record, ParseError> read_record(std::string_view body);
#endif

}  // namespace tarvik
