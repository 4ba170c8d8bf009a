#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "report/report.hpp"

namespace tarvik {

// What the costs report covers and how wide it is.
struct CostsOptions {
  // The status labels of the subscriptions it costs; active when not given.
  std::optional<std::vector<std::string_view>> statuses = std::nullopt;
  bool full = false;  // one row per subscription, not per customer and currency
};

// Prints what the subscriptions of every customer cost: per customer and
// currency, the subscriptions and seats priced and their Monthly and Annual
// amounts (seats × price ÷ the months of a billing period, and 12 times
// that), or with `full` one row per subscription; the table ends with the
// totals per currency. The subscriptions not priced are counted on the
// error stream, and each price left out of the totals is named there. A
// customer whose subscriptions cannot be read is left out with a warning,
// and the command then fails with "Incomplete report: ..." after the
// report is written; fails at once when the customers cannot be read.
CommandResult costs(ReportContext& ctx, const CostsOptions& options);

}  // namespace tarvik
