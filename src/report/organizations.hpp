#pragma once

#include <ostream>
#include <vector>

#include "api/records.hpp"
#include "report/report.hpp"

namespace tarvik {

// Writes the organizations as a table (also for Ods), CSV or JSON. Cannot fail.
void print_organizations(std::ostream& out, const std::vector<Organization>& organizations,
                         OutputFormat format);

// Prints the organizations the account may act for, in API order; fails
// with the API's error text.
CommandResult organizations_list(ReportContext& ctx);

}  // namespace tarvik
