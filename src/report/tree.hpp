#pragma once

#include "report/report.hpp"

namespace tarvik {

// Prints the organization, its customers and, by depth, their subscriptions
// as a text tree, CSV, JSON or a sheet. Table and CSV lines go out as
// each customer is done. A customer whose subscriptions cannot be read gets
// a warning on the error stream, and the command then fails with
// "Incomplete report: ..." after the report is written; fails at once with
// the API's error text when the customers cannot be read.
CommandResult tree(ReportContext& ctx, TreeDepth depth);

}  // namespace tarvik
