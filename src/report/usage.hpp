#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "report/report.hpp"

namespace tarvik {

// A calendar month.
struct UsageMonth {
  int year = 0;
  unsigned month = 0;

  auto operator<=>(const UsageMonth&) const = default;
};

// Returns the month a "YYYY-MM" text names; nothing for any other text.
std::optional<UsageMonth> parse_month(std::string_view text);

// Returns the month before the one `now` (UTC) falls in.
UsageMonth last_month(std::chrono::system_clock::time_point now);

// Returns why `text` is no month to report on at `now`: not a YYYY-MM, or
// after the current month; nothing when it is one.
std::optional<std::string> month_refused(std::string_view text, std::chrono::system_clock::time_point now);

// Returns the month as "2026-12".
std::string month_text(UsageMonth month);

// Prints the Azure usage costs of `month` of every customer account: one row
// per item, sorted by account and then amount, largest first, and the
// table's totals per account and currency. Fails with the API's error text.
CommandResult usage(ReportContext& ctx, UsageMonth month);

}  // namespace tarvik
