#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "api/subscription_source.hpp"
#include "report/report.hpp"

namespace tarvik {

// Receives a customer with its subscriptions, or null when they were not
// asked for.
using CustomerVisitor =
    std::function<void(const CustomerTenant& customer, const SubscriptionList* subscriptions)>;

// The account's organizations as a listing gave them, or its error.
using OrganizationList = std::expected<std::vector<Organization>, std::string>;

// Returns every customer of the organization, or fails with the client's
// error. Removed customers (EntityStatus 1) are left out, and a line on the
// error stream says how many ("  ⚠ 2 removed customer(s) left out"). An organization named on the command
// line that has no customers may be mistyped: it is looked up in `organizations` (listed now when the caller
// has not), and one the account cannot use fails "Organization {id} is not one this account can use; ...";
// otherwise, or when the listing fails, a hint goes to the error stream and the empty list is returned.
std::expected<std::vector<CustomerTenant>, std::string> fetch_customers(
    ReportContext& ctx, const OrganizationList* organizations = nullptr);

// Whether a report needs each subscription's end date, so that those a
// listing gives without one are read in detail (see WithEndDates).
enum class EndDates { AsListed, Needed };

// Returns the error for `customer`, read on its own, when it names an
// organization other than the one in use: "Customer 327641 belongs to
// organization 54121 (Nordlys IT Partner Sverige AB); use --org 54121 or
// --org all", with the name when the account's organization listing has it
// (read only then). Nothing for a customer of this organization, one that
// names none, or under --org all.
std::optional<std::string> wrong_organization(ReportContext& ctx, const CustomerTenant& customer);

// Hands each customer to `visit` in order, its subscriptions fetched first
// when `fetch` is set, those without an end date read in detail when
// `end_dates` says they are needed ("  Reading details of 37
// subscription(s) without an end date..." on the error stream first). A customer whose subscriptions cannot
// be read is announced on the error stream ("  ⚠ Skipped customer ...") and handed on with its error. Returns
// how many customers were skipped; fails with the client's error once Cloud-iQ stopped answering, or with "No
// customer could be read; the last error: ..." when not one customer could be read.
std::expected<std::size_t, std::string> visit_customers(ReportContext& ctx,
                                                        const std::vector<CustomerTenant>& customers,
                                                        bool fetch, const CustomerVisitor& visit,
                                                        EndDates end_dates = EndDates::AsListed);

// Returns the warning line for a customer left out of a report because its
// subscriptions could not be read; the name passes through terminal_safe,
// the error through one_line_safe.
std::string skipped_customer_warning(const CustomerTenant& customer, std::string_view error);

// Returns the error of a report written without `skipped` of its customers,
// a report the run still keeps.
CommandError incomplete_report_error(std::size_t skipped);

// Returns `result` unless the report went without subscriptions that
// `source` could hand to no customer, in any organization: then the error
// of an incomplete report, which the run still keeps; a report incomplete
// already says both. A failed report stays failed.
CommandResult count_left_out(const SubscriptionSource& source, CommandResult result);

}  // namespace tarvik
