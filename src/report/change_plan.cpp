/*
 * Turns requested subscription changes into a plan of from and to values, and prints that plan.
 * make_plan reads the subscriptions, drops what is already as asked, collects refusals, then reads
 * the customers to name them and to check their organization; it returns a plan only when nothing
 * was refused. Values are compared as text, so asked_value and field_value must spell the same
 * value the same way. print_plan writes one line or object for each planned change.
 */
#include "report/change_plan.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "format/json_writer.hpp"
#include "report/cancellation.hpp"
#include "report/display.hpp"
#include "report/padding.hpp"
#include "report/sheet.hpp"
#include "report/status_labels.hpp"
#include "util/terminal_text.hpp"

namespace tarvik {
namespace {

constexpr std::size_t k_customer_width = 25;
constexpr std::size_t k_product_width = 35;
constexpr std::size_t k_id_width = 10;
// Fits the longest label of field_label, "billing at renewal", at 18 characters.
constexpr std::size_t k_change_width = 18;
constexpr std::size_t k_value_width = 10;
// Also serves as a marker: field_value returns it for a missing value, and print_plan compares
// `from` with it to write an empty CSV cell or a JSON null. Another dash in either place would end
// up in the output as data.
constexpr std::string_view k_absent = "—";
constexpr std::int32_t k_active = 1;

// print_plan passes its CSV values in this order.
constexpr TableColumn k_columns[] = {{"Customer"},
                                     {"CustomerID", CellKind::Number},
                                     {"SubID", CellKind::Number},
                                     {"Product"},
                                     {"Change"},
                                     {"From"},
                                     {"To"}};

std::string optional_text(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : std::string(k_absent);
}

// "2027-01-04 13:55 UTC".
std::string minute_text(const DateTime& date) {
  // Cut to the minute, not rounded: 13:55:59 is shown as 13:55.
  const auto time = std::chrono::hh_mm_ss{std::chrono::floor<std::chrono::seconds>(date.time_of_day)};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u UTC", static_cast<int>(date.date.year()),
                static_cast<unsigned>(date.date.month()), static_cast<unsigned>(date.date.day()),
                static_cast<unsigned>(time.hours().count()), static_cast<unsigned>(time.minutes().count()));
  return text;
}

// The value a request asks `field` to take, as the plan shows it; nothing
// when it leaves the field alone.
std::optional<std::string> asked_value(const ChangeRequest& request, ChangeField field) {
  // The text must match what field_value gives for the same value, since make_plan finds out by
  // comparing the two whether anything changes. Hence numbers go through to_string and billing
  // codes through billing_label on both sides.
  switch (field) {
    case ChangeField::Seats:
      if (request.seats) return std::to_string(*request.seats);
      return std::nullopt;
    case ChangeField::RenewSeats:
      if (request.renew_seats) return std::to_string(*request.renew_seats);
      return std::nullopt;
    case ChangeField::RenewTerm:
      return request.renew_term;
    case ChangeField::RenewBilling:
      if (request.renew_billing) return std::string(billing_label(request.renew_billing));
      return std::nullopt;
  }
  return std::nullopt;
}

// The code of a billing cycle the API gave as a code or as a text such as
// "Annual" or "OneTime"; nothing for a text no label matches.
std::optional<std::int32_t> billing_code(const BillingCycleValue& billing) {
  // A code is taken as it is, without looking it up among the known labels.
  if (const auto* code = std::get_if<std::int32_t>(&billing)) return *code;
  std::string text;
  for (const char c : std::get<std::string>(billing)) {
    // Separators and ASCII case are ignored, so "One-Time", "one_time" and "OneTime" all become
    // "onetime".
    if (c == '-' || c == '_' || c == ' ') continue;
    text.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  for (const BillingCycle& known : k_billing_labels) {
    // Only the hyphen is removed from a known label, so a label matches only if it is in lower
    // case and has no other separator.
    std::string label;
    for (const char c : known.label) {
      if (c != '-') label.push_back(c);
    }
    if (label == text) return known.code;
  }
  return std::nullopt;
}

// Sets the order of the changes within an entry and so in the printed plan. A field not listed
// here is never planned, even if a request sets it.
constexpr ChangeField k_fields[] = {ChangeField::Seats, ChangeField::RenewSeats, ChangeField::RenewTerm,
                                    ChangeField::RenewBilling};

// Returns why the seats of `subscription` must not go to `to` now, if so.
std::optional<std::string> seats_refusal(const Subscription& subscription, std::int64_t to,
                                         std::chrono::system_clock::time_point now) {
  // The status is checked before the direction of the change, so an inactive subscription is
  // refused for more seats as well as for fewer.
  if (subscription.status != k_active) {
    return "Subscription " + std::to_string(subscription.id) + " is " +
           std::string(status_label(subscription.status)) +
           "; only an active subscription can have its seats changed";
  }
  // Only a reduction depends on the cancellation window: from 10 seats, 8 goes on to
  // reduction_refusal and 12 passes. With an unknown quantity there is nothing to compare, and the
  // change is not refused here.
  if (subscription.quantity && to < *subscription.quantity) return reduction_refusal(subscription, to, now);
  return std::nullopt;
}

}  // namespace

// These keys are written to the CSV and JSON output, so changing one changes what programs reading
// that output see. The table uses field_label instead.
std::string_view field_key(ChangeField field) {
  switch (field) {
    case ChangeField::Seats:
      return "seats";
    case ChangeField::RenewSeats:
      return "renew_seats";
    case ChangeField::RenewTerm:
      return "renew_term";
    case ChangeField::RenewBilling:
      return "renew_billing";
  }
  return "";
}

std::string_view field_label(ChangeField field) {
  switch (field) {
    case ChangeField::Seats:
      return "seats";
    case ChangeField::RenewSeats:
      return "seats at renewal";
    case ChangeField::RenewTerm:
      return "term at renewal";
    case ChangeField::RenewBilling:
      return "billing at renewal";
  }
  return "";
}

// Ignores ASCII case but, unlike billing_code, expects the label's own hyphens.
std::optional<std::int32_t> renewal_billing_code(std::string_view label) {
  std::string lower(label);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A label has to pass this list first: a billing cycle that k_billing_labels knows but that is
  // not offered for renewal gives nothing.
  if (std::find(k_renewal_billing.begin(), k_renewal_billing.end(), lower) == k_renewal_billing.end())
    return std::nullopt;
  for (const BillingCycle& known : k_billing_labels) {
    if (known.label == lower) return known.code;
  }
  return std::nullopt;
}

// Starts from the current values and replaces only those the next term sets. With 10 seats now and
// a next term that sets just a quantity of 8, the result is 8 seats with the current term and
// billing.
Renewal renews_with(const Subscription& subscription) {
  Renewal renewal{subscription.quantity, subscription.term_duration, subscription.billing_cycle};
  if (!subscription.next_term) return renewal;
  const NextTermInstructions& next = *subscription.next_term;
  if (next.quantity) renewal.seats = next.quantity;
  if (next.term_duration) renewal.term = next.term_duration;
  // A billing text that billing_code cannot match leaves the billing empty; the current cycle is
  // not kept in its place, as the next term does set another value.
  if (next.billing_cycle) renewal.billing = billing_code(*next.billing_cycle);
  return renewal;
}

std::string field_value(const Subscription& subscription, ChangeField field) {
  // Only Seats reads the subscription's current quantity. The other three go through renews_with,
  // so a change already scheduled for renewal counts as the present value, and asking for it again
  // is no change.
  switch (field) {
    case ChangeField::Seats:
      return optional_text(subscription.quantity);
    case ChangeField::RenewSeats:
      return optional_text(renews_with(subscription).seats);
    case ChangeField::RenewTerm:
      return renews_with(subscription).term.value_or(std::string(k_absent));
    case ChangeField::RenewBilling:
      return std::string(billing_label(renews_with(subscription).billing));
  }
  return std::string(k_absent);
}

// Does not compare `to` with the current quantity itself; the caller must already know that it is
// a reduction.
std::optional<std::string> reduction_refusal(const Subscription& subscription, std::int64_t to,
                                             std::chrono::system_clock::time_point now) {
  const std::string advice = "; use renew-with --seats " + std::to_string(to) + " to lower it at renewal";
  const auto deadline = cancellation_deadline(subscription);
  // Covers more than a missing date: a year-9999 or unreadable deadline also comes back empty from
  // cancellation_deadline, and the reduction is refused.
  if (!deadline)
    return "Subscription " + std::to_string(subscription.id) + " has no cancellation window" + advice;
  // A deadline exactly now still counts as open, the same boundary the cancellable report uses.
  if (time_until(*deadline, now) < std::chrono::nanoseconds::zero()) {
    return "The cancellation window of subscription " + std::to_string(subscription.id) + " closed at " +
           minute_text(*deadline) + advice;
  }
  return std::nullopt;
}

// Works on the whole list or not at all: a failed read or a single refusal yields an error instead
// of a partial plan. Nothing is changed here, only read.
std::expected<std::vector<SubscriptionPlan>, std::string> make_plan(
    ReportContext& ctx, const std::vector<ChangeRequest>& requests) {
  if (!requests.empty()) ctx.err << "  Reading " << requests.size() << " subscription(s)...\n" << std::flush;
  // One id for each request, in the same order, so that index i means the same request in
  // `requests`, `ids` and `read`.
  std::vector<std::uint64_t> ids;
  for (const ChangeRequest& request : requests) ids.push_back(request.subscription_id);
  // The callback fills each slot by its index, so the order in which results arrive does not
  // matter. The outer optional is empty until then; the loop below dereferences it unchecked and
  // so needs a result for every index once the call has succeeded.
  std::vector<std::optional<std::expected<DetailedSubscription, std::string>>> read(ids.size());
  auto ran = ctx.api.get_each_subscription(
      ids, [&](std::size_t index, std::expected<DetailedSubscription, std::string> subscription) {
        read[index] = std::move(subscription);
      });
  if (!ran) return std::unexpected(std::move(ran.error()));
  // With several failed reads, the error names the first in request order.
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (!*read[i])
      return std::unexpected("Cannot read subscription " + std::to_string(ids[i]) + ": " + read[i]->error());
  }

  // One moment for all requests, so that two subscriptions with the same deadline are judged
  // alike.
  const auto now = ctx.now();
  std::vector<SubscriptionPlan> plan;
  std::vector<std::string> refusals;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SubscriptionPlan entry{.request = requests[i], .read = std::move(**read[i])};
    // Refers into `entry` and must not be used once the entry has been moved into the plan, which
    // is why customer_id is set before that.
    const Subscription& subscription = entry.read.subscription;
    for (const ChangeField field : k_fields) {
      auto to = asked_value(entry.request, field);
      if (!to) continue;
      std::string from = field_value(subscription, field);
      // Comes before the refusal check, so asking for 10 seats on an inactive subscription that
      // has 10 is dropped quietly and not refused.
      if (from == *to) continue;
      if (field == ChangeField::Seats) {
        // request.seats is certainly set here, because asked_value returned a value for Seats.
        if (auto refusal = seats_refusal(subscription, *entry.request.seats, now)) {
          refusals.push_back(entry.request.where.empty() ? *refusal : entry.request.where + ": " + *refusal);
        }
      }
      // A refused change is recorded too. That keeps its entry in the plan, so the organization
      // check further down can report it as well; the refusal itself stops the plan from being
      // returned.
      entry.changes.push_back({field, std::move(from), std::move(*to)});
    }
    // A request that changes nothing leaves no entry, and its customer is not read on its account.
    if (entry.changes.empty()) continue;
    if (subscription.customer_tenant && subscription.customer_tenant->id)
      entry.customer_id = *subscription.customer_tenant->id;
    plan.push_back(std::move(entry));
  }

  // Each customer is read once, however many entries it has: customer ids 7, 9, 7 and 0 lead to
  // reads of 7 and 9. An id of 0 means that the subscription named no customer.
  std::vector<std::uint64_t> customer_ids;
  for (const SubscriptionPlan& entry : plan) {
    if (entry.customer_id != 0 &&
        std::find(customer_ids.begin(), customer_ids.end(), entry.customer_id) == customer_ids.end())
      customer_ids.push_back(entry.customer_id);
  }
  std::vector<std::optional<std::expected<CustomerTenant, std::string>>> read_customers(customer_ids.size());
  auto customers_ran = ctx.api.get_each_customer(
      customer_ids, [&](std::size_t index, std::expected<CustomerTenant, std::string> customer) {
        read_customers[index] = std::move(customer);
      });
  if (!customers_ran) return std::unexpected(std::move(customers_ran.error()));
  // Keyed by id, because several entries may share one customer while the results are ordered by
  // customer_ids.
  std::map<std::uint64_t, CustomerTenant> customers;
  for (std::size_t i = 0; i < customer_ids.size(); ++i) {
    if (!*read_customers[i]) {
      return std::unexpected("Cannot read customer " + std::to_string(customer_ids[i]) + ": " +
                             read_customers[i]->error());
    }
    customers.emplace(customer_ids[i], std::move(**read_customers[i]));
  }
  for (SubscriptionPlan& entry : plan) {
    const auto customer = customers.find(entry.customer_id);
    // Reached only by entries with id 0, since every other id was either read above or has already
    // ended the call with an error.
    if (customer == customers.end()) {
      entry.customer = "(unknown)";
      continue;
    }
    entry.customer = customer_name_or(customer->second, "(unknown)");
    // The journal and the plan name the organization in use: a subscription
    // of another one is changed only under its own.
    const auto& organization = customer->second.organization;
    if (organization && organization->id && *organization->id != ctx.api.org_id()) {
      const std::string id = std::to_string(*organization->id);
      std::string refusal =
          "Subscription " + std::to_string(entry.read.subscription.id) + " belongs to organization " + id +
          (organization->name ? " (" + *organization->name + ")" : "") + "; use --org " + id;
      refusals.push_back(entry.request.where.empty() ? refusal : entry.request.where + ": " + refusal);
    }
  }
  // A single refusal becomes the error itself. With two or more, each is written to ctx.err and
  // the error gives only their number; one request can account for two of them, a seat reduction
  // and a foreign organization.
  if (refusals.size() == 1) return std::unexpected(std::move(refusals.front()));
  if (!refusals.empty()) {
    for (const std::string& refusal : refusals) ctx.err << "  ❌ " << terminal_safe(refusal) << '\n';
    return std::unexpected(std::to_string(refusals.size()) +
                           " change(s) cannot be made; nothing was applied");
  }
  return plan;
}

std::size_t change_count(const std::vector<SubscriptionPlan>& plan) {
  std::size_t count = 0;
  for (const SubscriptionPlan& entry : plan) count += entry.changes.size();
  return count;
}

// Entries without a customer all carry id 0 and therefore count together as one customer.
std::size_t customer_count(const std::vector<SubscriptionPlan>& plan) {
  std::set<std::uint64_t> customers;
  for (const SubscriptionPlan& entry : plan) customers.insert(entry.customer_id);
  return customers.size();
}

void print_plan(ReportContext& ctx, const std::vector<SubscriptionPlan>& plan) {
  std::ostream& out = ctx.out;
  // A sheet format shows the plan as its table.
  switch (text_form(ctx.format)) {
    case FormatForm::Csv: {
      TableRows rows(out, k_columns);
      for (const SubscriptionPlan& entry : plan) {
        const std::string customer_id = std::to_string(entry.customer_id);
        const std::string subscription_id = std::to_string(entry.read.subscription.id);
        const std::string product = product_name(entry.read.subscription);
        for (const PlannedChange& change : entry.changes) {
          // The marker for a missing value becomes an empty cell, so that a reader of the CSV
          // finds no dash among the numbers.
          rows.add({entry.customer, customer_id, subscription_id, product, field_key(change.field),
                    change.from == k_absent ? std::string_view() : std::string_view(change.from), change.to});
        }
      }
      return;
    }
    case FormatForm::Json: {
      // An explicit array, so that an empty plan is written as [] and not as null.
      auto document = nlohmann::json::array();
      for (const SubscriptionPlan& entry : plan) {
        for (const PlannedChange& change : entry.changes) {
          // `from` and `to` hold the plan's text, so even seats are JSON strings, such as "10"; a
          // missing `from` is null.
          document.push_back(
              {{"change", field_key(change.field)},
               {"customer", entry.customer},
               {"customer_id", entry.customer_id},
               {"from", change.from == k_absent ? nlohmann::json() : nlohmann::json(change.from)},
               {"product", product_name(entry.read.subscription)},
               {"subscription_id", entry.read.subscription.id},
               {"to", change.to}});
        }
      }
      write_json(out, document);
      return;
    }
    case FormatForm::Table:
    case FormatForm::Sheet:
      break;
  }
  out << "\n  Planned changes:\n\n";
  // Only the table says in words that nothing changes; the CSV and JSON forms have returned by
  // now.
  if (plan.empty()) {
    out << "  ✅ Nothing to change: every subscription already has what was asked for.\n";
    return;
  }
  out << "  " << pad("Customer", k_customer_width) << "  " << pad("Product", k_product_width) << "  "
      << pad("SubID", k_id_width) << "  " << pad("Change", k_change_width) << "  "
      << pad("From", k_value_width) << "  To\n";
  out << "  " << pad("────────", k_customer_width) << "  " << pad("───────", k_product_width) << "  "
      << pad("─────", k_id_width) << "  " << pad("──────", k_change_width) << "  "
      << pad("────", k_value_width) << "  ──\n";
  for (const SubscriptionPlan& entry : plan) {
    const Subscription& subscription = entry.read.subscription;
    for (const PlannedChange& change : entry.changes) {
      // Text is made terminal safe before it is cut, so the width applies to what is really
      // written. The last column is neither cut nor padded and shows the new value in full.
      out << "  " << pad(truncate(terminal_safe(entry.customer), k_customer_width), k_customer_width) << "  "
          << pad(truncate(terminal_safe(product_name(subscription)), k_product_width), k_product_width)
          << "  " << pad(std::to_string(subscription.id), k_id_width) << "  "
          << pad(field_label(change.field), k_change_width) << "  "
          << pad(truncate(terminal_safe(change.from), k_value_width), k_value_width) << "  "
          << terminal_safe(change.to) << '\n';
    }
  }
  // Counts changes, not subscriptions: new seats and a new renewal term for one subscription read
  // "2 change(s) to 1 customer(s)".
  out << "\n  " << change_count(plan) << " change(s) to " << customer_count(plan) << " customer(s)\n";
}

}  // namespace tarvik
