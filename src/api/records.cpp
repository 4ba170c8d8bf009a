/*
 * Gives callers a std::expected holding either the record or the parse error, on top of read_body,
 * and turns such an error into one line of text.
 */
#include "api/records.hpp"

#include <utility>

#include "api/record_reader.hpp"

namespace tarvik {

namespace {

template <class Record>
std::expected<Record, ParseError> read_record(std::string_view body) {
  // A fresh record for each call meets read_body's demand for a default-constructed one, and a
  // half-read record is dropped here on failure.
  Record record;
  if (auto error = read_body(body, record)) return std::unexpected(std::move(*error));
  return record;
}

}  // namespace

std::string ParseError::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<OrganizationCollection, ParseError> read_organization_collection(std::string_view body) {
  return read_record<OrganizationCollection>(body);
}

std::expected<CustomerTenantCollection, ParseError> read_customer_tenant_collection(std::string_view body) {
  return read_record<CustomerTenantCollection>(body);
}

std::expected<SubscriptionCollection, ParseError> read_subscription_collection(std::string_view body) {
  return read_record<SubscriptionCollection>(body);
}

std::expected<CustomerTenant, ParseError> read_customer_tenant(std::string_view body) {
  return read_record<CustomerTenant>(body);
}

std::expected<TokenResponse, ParseError> read_token_response(std::string_view body) {
  return read_record<TokenResponse>(body);
}

}  // namespace tarvik
