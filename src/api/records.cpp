#include "api/records.hpp"

#include <utility>

#include "api/record_reader.hpp"

namespace tarvik {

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
