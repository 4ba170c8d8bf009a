#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_error.hpp"
#include "api/http.hpp"
#include "api/records.hpp"

namespace tarvik {

// The signed-in client of the Cloud-iQ API for one organization. Every
// failure comes back as the line to show the user.
class ApiClient {
 public:
  // `secrets` are texts besides the token that API texts quoted in errors
  // must not show (see quote_api_text).
  ApiClient(HttpClient client, std::string api_base, std::string token, std::uint64_t org_id,
            const SecretForms& secrets = {});

  // Returns a client for the account alone, before any organization is
  // chosen: get_organizations() works, while the listings of an
  // organization fail with "No organization chosen".
  static ApiClient for_account(HttpClient client, std::string api_base, std::string token,
                               const SecretForms& secrets = {});

  // Returns the body of a GET of url (2xx only), or fails with
  // "Network error: ...", the body-read failure, or "HTTP <status> — <body>"
  // (the body redacted and cut). The third request in a row that got no
  // answer at all fails with "Cloud-iQ stopped answering: <its error>".
  std::expected<std::string, std::string> api_get(std::string_view url);

  // Returns every customer tenant of the organization, page by page, or
  // fails with the first failing page's error.
  std::expected<std::vector<CustomerTenant>, std::string> get_customers();

  // Returns one customer tenant by id, or fails as api_get() does or with
  // "Parse error: ...".
  std::expected<CustomerTenant, std::string> get_customer(std::uint64_t customer_tenant_id);

  // Returns every subscription of one customer tenant, page by page, or
  // fails with the first failing page's error.
  std::expected<std::vector<Subscription>, std::string> get_subscriptions(std::uint64_t customer_tenant_id);

  // Returns the organizations the account may act for, as
  // list_organizations() below does.
  std::expected<std::vector<Organization>, std::string> get_organizations();

  // Returns the organization whose customers and subscriptions are listed;
  // 0 for a client made by for_account().
  std::uint64_t org_id() const { return org_id_.value_or(0); }

  // Returns whether the last requests got no answer at all, so that a
  // report over many customers should stop rather than skip them all.
  bool stopped_answering() const;

 private:
  HttpClient client_;
  std::string api_base_;
  std::string token_;
  std::optional<std::uint64_t> org_id_;
  SecretForms secrets_;
  int unanswered_in_a_row_ = 0;
};

// Returns the organizations the token may act for, in the order the API
// lists them, or fails as ApiClient::api_get does or with "Parse error: ...".
std::expected<std::vector<Organization>, std::string> list_organizations(HttpClient& client,
                                                                         std::string_view api_base,
                                                                         const std::string& token,
                                                                         const SecretForms& secrets = {});

// Returns the client for org when given (no request made), else for the
// account's first organization, writing the organization lines to err; fails
// with the listing's error or "No organizations found for this account".
std::expected<ApiClient, std::string> choose_organization(HttpClient client, std::string_view api_base,
                                                          std::string token, std::optional<std::uint64_t> org,
                                                          std::ostream& err, const SecretForms& secrets = {});

}  // namespace tarvik
