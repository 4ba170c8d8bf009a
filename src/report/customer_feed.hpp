#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "report/report.hpp"

namespace tarvik {

// Receives a customer with its subscriptions, or null when they were not
// asked for.
using CustomerVisitor =
    std::function<void(const CustomerTenant& customer, const SubscriptionList* subscriptions)>;

// Returns every customer of the organization, or fails with the client's
// error. An organization named on the command line that has no customers is
// most likely mistyped, so that case first writes a hint to the error stream.
std::expected<std::vector<CustomerTenant>, std::string> fetch_customers(ReportContext& ctx);

// Hands each customer to `visit` in order, its subscriptions fetched first
// when `fetch` is set. A customer whose subscriptions cannot be read is
// announced on the error stream ("  ⚠ Skipped customer ...") and handed on
// with its error. Returns how many customers were skipped, or fails with
// the client's error once Cloud-iQ stopped answering.
std::expected<std::size_t, std::string> visit_customers(ReportContext& ctx,
                                                        const std::vector<CustomerTenant>& customers,
                                                        bool fetch, const CustomerVisitor& visit);

// Returns the warning line for a customer left out of a report because its
// subscriptions could not be read; the name and error pass through
// terminal_safe.
std::string skipped_customer_warning(const CustomerTenant& customer, std::string_view error);

// Returns the error of a report written without `skipped` of its customers,
// a report the run still keeps.
CommandError incomplete_report_error(std::size_t skipped);

}  // namespace tarvik
