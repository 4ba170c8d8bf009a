#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "report/report.hpp"
#include "report/subscription_filter.hpp"

namespace tarvik {

// One line of the expiring report: the customer's display name and one of
// its subscriptions, then the customer's id and the whole days left until
// the end date, which the full report shows.
struct ExpiringEntry {
  std::string customer;
  Subscription subscription;
  std::uint64_t customer_id = 0;
  std::int64_t days_left = 0;
  const Organization* organization = nullptr;  // whose customer it is, under `--org all`
};

// Writes one customer's subscriptions as a table (also for Ods), CSV or
// JSON. Cannot fail.
void print_subscriptions(std::ostream& out, const std::vector<Subscription>& subscriptions,
                         OutputFormat format);

// Sorts the entries stably by the text of their end date, byte by byte, an
// absent end date counting as "9999".
void sort_expiring(std::vector<ExpiringEntry>& entries);

// Writes the expiring report for a window of `days` as a table (also for
// Ods), CSV or JSON; an empty table names the options of a `filter` that is
// not the default. The `full` report adds the customer and subscription
// ids, renewal, term, days left and cancellation deadline to CSV and JSON,
// and the days left to the table. Cannot fail.
void print_expiring(std::ostream& out, const std::vector<ExpiringEntry>& entries, std::uint64_t days,
                    OutputFormat format, const SubscriptionFilter& filter = {}, bool full = false);

// Prints the subscriptions of one customer; fails with the API's error text.
CommandResult subscriptions_list(ReportContext& ctx, std::uint64_t customer);

// Returns whether the filter keeps the subscription.
bool filter_keeps(const SubscriptionFilter& filter, const Subscription& subscription);

// What the expiring report lists besides the window, and how it ends.
struct ExpiringOptions {
  SubscriptionFilter filter = {};
  bool alert = false;  // end with Outcome::Found when the report lists any subscription
  bool full = false;   // print_expiring's full report
};

// Prints the subscriptions of all customers that end within `days` days and
// that the options' filter keeps. A customer whose subscriptions cannot be
// read is left out with a warning on the error stream, and the command then
// fails with "Incomplete report: ..." after the report is written; fails at
// once when the customers cannot be read.
CommandResult subscriptions_expiring(ReportContext& ctx, std::uint64_t days,
                                     const ExpiringOptions& options = {});

}  // namespace tarvik
