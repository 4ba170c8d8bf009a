#pragma once

#include <optional>
#include <string_view>

#include "api/records.hpp"

namespace tarvik {

// The record readers without std::expected, so that builds whose standard
// library lacks it (the clang fuzz build) can still drive them. Each reads a
// whole response body into `out`, which must be default-constructed, and
// returns the first parse error found; on failure `out` holds whatever was
// read before it and is to be dropped.
std::optional<ParseError> read_body(std::string_view body, OrganizationCollection& out);
std::optional<ParseError> read_body(std::string_view body, CustomerTenantCollection& out);
std::optional<ParseError> read_body(std::string_view body, SubscriptionCollection& out);
std::optional<ParseError> read_body(std::string_view body, CustomerTenant& out);
std::optional<ParseError> read_body(std::string_view body, TokenResponse& out);

}  // namespace tarvik
