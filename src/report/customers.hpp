#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "report/report.hpp"

namespace tarvik {

// Writes the customers as a table (also for a spreadsheet format), CSV or
// JSON. Cannot fail.
void print_customers(std::ostream& out, const std::vector<CustomerTenant>& customers, OutputFormat format);

// Prints every customer of the organization, or writes them as the sheet
// of a spreadsheet format; fails with the API's error text or "Failed to
// write ...".
CommandResult customers_list(ReportContext& ctx);

// Prints the customers whose name or domain contains the query, compared
// after Unicode lower-casing; fails with the API's error text.
CommandResult customers_search(ReportContext& ctx, const std::string& query);

// Prints one customer and its subscriptions; fails with the API's error text
// or "Parse error: ..." (the customer block may already be printed then).
CommandResult customers_show(ReportContext& ctx, std::uint64_t id);

}  // namespace tarvik
