#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "api/records.hpp"
#include "report/report.hpp"

namespace tarvik {

// What the user asks of one subscription; what is left out stays as it is.
struct ChangeRequest {
  std::uint64_t subscription_id = 0;
  std::optional<std::int64_t> seats = std::nullopt;          // the seat count now
  std::optional<std::int64_t> renew_seats = std::nullopt;    // the seat count it renews with
  std::optional<std::string> renew_term = std::nullopt;      // the term it renews with: P1M, P1Y or P3Y
  std::optional<std::int32_t> renew_billing = std::nullopt;  // the billing-cycle code it renews with
  std::string where = {};                                    // "changes.csv:4" for a row of a file
};

// What one change changes.
enum class ChangeField { Seats, RenewSeats, RenewTerm, RenewBilling };

// Returns the field's name in the plan's CSV and JSON and in the journal:
// "seats", "renew_seats", "renew_term" or "renew_billing".
std::string_view field_key(ChangeField field);

// Returns the field as the plan's table and the result lines name it:
// "seats", "seats at renewal", "term at renewal", "billing at renewal".
std::string_view field_label(ChangeField field);

// The billing cycles a renewal may be given, as the reports label them:
// only those whose codes the next-term request's documentation and the
// subscriptions' agree on (1 monthly, 2 annual; the two disagree on 5).
inline constexpr std::array<std::string_view, 2> k_renewal_billing{"monthly", "annual"};

// Returns the code of a label of k_renewal_billing (in any case), else
// nothing.
std::optional<std::int32_t> renewal_billing_code(std::string_view label);

// What a subscription renews with: its next-term instructions where it has
// them, else its values now.
struct Renewal {
  std::optional<std::int64_t> seats;
  std::optional<std::string> term;
  std::optional<std::int32_t> billing;
};
Renewal renews_with(const Subscription& subscription);

// One change of one subscription's field, from the value read for the plan
// to the one asked for, both as the plan shows them.
struct PlannedChange {
  ChangeField field = ChangeField::Seats;
  std::string from;
  std::string to;
};

// Returns the value of `field` in `subscription` as the plan shows it; "—"
// when it has none.
std::string field_value(const Subscription& subscription, ChangeField field);

// One subscription to change: what was asked, what was read for the plan,
// its customer, and the changes, never empty.
struct SubscriptionPlan {
  ChangeRequest request;
  DetailedSubscription read;
  std::uint64_t customer_id = 0;
  std::string customer = {};  // its name, or "(unknown)"
  std::vector<PlannedChange> changes = {};
};

// Returns the changes the requests make, in request order, a request that
// changes nothing left out: it reads every subscription the requests name
// (as many at once as --jobs allows) and each of their customers once.
// Fails with the line to print, before anything is written: a subscription
// or customer that cannot be read, and a change the API would refuse or
// that must not be made now (a reduction of the seats after the
// cancellation window closed, the seats of a subscription that is not
// active), each such line on the error stream when there are several.
std::expected<std::vector<SubscriptionPlan>, std::string> make_plan(
    ReportContext& ctx, const std::vector<ChangeRequest>& requests);

// Returns the number of changes and of customers in `plan`.
std::size_t change_count(const std::vector<SubscriptionPlan>& plan);
std::size_t customer_count(const std::vector<SubscriptionPlan>& plan);

// Writes the plan in the context's format: one row per change, with its
// customer, product, subscription, field, from and to.
void print_plan(ReportContext& ctx, const std::vector<SubscriptionPlan>& plan);

// Returns why a reduction of the seats now from `from` to `to` must not be
// made at `now`, or nothing when it may: its cancellation window closed or
// it has none.
std::optional<std::string> reduction_refusal(const Subscription& subscription, std::int64_t to,
                                             std::chrono::system_clock::time_point now);

}  // namespace tarvik
