#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/records.hpp"
#include "report/display.hpp"
#include "report/report.hpp"

namespace tarvik {

// Returns the last moment the subscription can be cancelled or reduced, in
// UTC (an offset the API writes is applied); nothing when the date is
// absent, in year 9999 or not a date.
std::optional<DateTime> cancellation_deadline(const Subscription& subscription);

// Returns whether the subscription's cancellation deadline is present but
// no date: not in year 9999, and not read by cancellation_deadline.
bool has_unreadable_deadline(const Subscription& subscription);

// Returns the date and time as "2027-01-04T13:55:00Z", the fraction of a
// second dropped.
std::string utc_timestamp(const DateTime& date);

// What the cancellable report lists, and how it ends.
struct CancellableOptions {
  std::uint64_t hours = 72;  // deadlines from now to this many hours ahead
  bool alert = false;        // end with Outcome::Found when the report lists any subscription
  // Add the value at stake: Value, NextSeats, NextTerm, ValueAtRenewal and
  // Currency, and its totals per currency under the table.
  bool full = false;
};

// Prints the subscriptions of all customers whose cancellation deadline lies
// between now and the options' hours ahead, soonest first; the deadlines
// that cannot be read are counted in a warning after the report. A customer whose
// subscriptions cannot be read is left out with a warning on the error
// stream, and the command then fails with "Incomplete report: ..." after the
// report is written; fails at once when the customers cannot be read.
CommandResult subscriptions_cancellable(ReportContext& ctx, const CancellableOptions& options);

}  // namespace tarvik
