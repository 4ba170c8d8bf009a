#include "api/records.hpp"

#include <utility>

#include "api/record_reader.hpp"

namespace tarvik {

namespace {

template <class T>
void take_if_missing(std::optional<T>& listed, std::optional<T>& detailed) {
  if (!listed) listed = std::move(detailed);
}

}  // namespace

void take_missing_fields(Subscription& listed, Subscription detailed) {
  take_if_missing(listed.name, detailed.name);
  take_if_missing(listed.quantity, detailed.quantity);
  take_if_missing(listed.status, detailed.status);
  take_if_missing(listed.start_date, detailed.start_date);
  take_if_missing(listed.end_date, detailed.end_date);
  take_if_missing(listed.commitment_end_date, detailed.commitment_end_date);
  take_if_missing(listed.term_duration, detailed.term_duration);
  take_if_missing(listed.billing_cycle, detailed.billing_cycle);
  take_if_missing(listed.is_trial, detailed.is_trial);
  take_if_missing(listed.auto_renew_enabled, detailed.auto_renew_enabled);
  take_if_missing(listed.sales_price, detailed.sales_price);
  take_if_missing(listed.product, detailed.product);
  take_if_missing(listed.customer_tenant, detailed.customer_tenant);
  take_if_missing(listed.publisher, detailed.publisher);
  take_if_missing(listed.effective_start_date, detailed.effective_start_date);
  take_if_missing(listed.cancellation_allowed_until, detailed.cancellation_allowed_until);
  take_if_missing(listed.creation_date, detailed.creation_date);
  take_if_missing(listed.next_term, detailed.next_term);
  take_if_missing(listed.state, detailed.state);
}

template <class Record>
std::expected<Record, ParseError> read_record(std::string_view body) {
  Record record;
  if (auto error = read_body(body, record)) return std::unexpected(std::move(*error));
  return record;
}

template std::expected<OrganizationCollection, ParseError> read_record(std::string_view);
template std::expected<CustomerTenantCollection, ParseError> read_record(std::string_view);
template std::expected<SubscriptionCollection, ParseError> read_record(std::string_view);
template std::expected<CustomerTenant, ParseError> read_record(std::string_view);
template std::expected<Subscription, ParseError> read_record(std::string_view);
template std::expected<TokenResponse, ParseError> read_record(std::string_view);

}  // namespace tarvik
