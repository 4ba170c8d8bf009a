#include "report/cancellation.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <tuple>
#include <type_traits>
#include <vector>

#include "format/csv.hpp"
#include "format/json_writer.hpp"
#include "report/customer_feed.hpp"
#include "report/every_organization.hpp"
#include "report/padding.hpp"
#include "report/sheet.hpp"
#include "util/terminal_text.hpp"

namespace tarvik {
namespace {

constexpr std::size_t k_customer_width = 25;
constexpr std::size_t k_product_width = 35;
constexpr std::size_t k_seats_width = 6;
constexpr std::size_t k_auto_renew_width = 9;
constexpr std::size_t k_cancel_by_width = 16;

// One subscription that can still be cancelled: its customer's display name
// and id, the deadline and the time left until it.
struct CancellableEntry {
  std::string customer;
  std::uint64_t customer_id;
  Subscription subscription;
  DateTime deadline;
  std::chrono::nanoseconds left;
  const Organization* organization = nullptr;  // whose customer it is, under `--org all`
};

std::int64_t whole_hours(std::chrono::nanoseconds left) {
  return std::chrono::floor<std::chrono::hours>(left).count();
}

// "< 1 h", "5 h", "2 d", "2 d 3 h": the whole hours left, rounded down.
std::string left_text(std::chrono::nanoseconds left) {
  const std::int64_t hours = whole_hours(left);
  if (hours < 1) return "< 1 h";
  if (hours < 24) return std::to_string(hours) + " h";
  std::string text = std::to_string(hours / 24) + " d";
  if (hours % 24 != 0) text += " " + std::to_string(hours % 24) + " h";
  return text;
}

// Returns "YYYY-MM-DD", `separator` and "HH:MM", then ":SSZ" when `seconds`
// is set; the time is rounded down.
std::string date_time_text(const DateTime& date, char separator, bool seconds) {
  const auto time = std::chrono::hh_mm_ss{std::chrono::floor<std::chrono::seconds>(date.time_of_day)};
  char text[32];
  const int year = static_cast<int>(date.date.year());
  const auto month = static_cast<unsigned>(date.date.month());
  const auto day = static_cast<unsigned>(date.date.day());
  const auto hour = static_cast<unsigned>(time.hours().count());
  const auto minute = static_cast<unsigned>(time.minutes().count());
  const auto second = static_cast<unsigned>(time.seconds().count());
  if (seconds) {
    std::snprintf(text, sizeof text, "%04d-%02u-%02u%c%02u:%02u:%02uZ", year, month, day, separator, hour,
                  minute, second);
  } else {
    std::snprintf(text, sizeof text, "%04d-%02u-%02u%c%02u:%02u", year, month, day, separator, hour, minute);
  }
  return text;
}

std::string seats_field(std::optional<std::int64_t> quantity, const char* absent) {
  return quantity ? std::to_string(*quantity) : std::string{absent};
}

// `counts` are the lines that count each organization's entries, written
// before the total under `--org all`.
void print_table(std::ostream& out, const std::vector<CancellableEntry>& entries, std::uint64_t hours,
                 const std::string& counts = {}) {
  out << "\n  Cancellation windows closing within " << hours << " hours:\n\n";
  if (entries.empty()) {
    out << "  ✅ No cancellation window closes within " << hours << " hours.\n";
    return;
  }
  out << "  " << pad("Customer", k_customer_width) << "  " << pad("Product", k_product_width) << "  "
      << pad("Seats", k_seats_width) << "  " << pad("AutoRenew", k_auto_renew_width) << "  "
      << pad("CancelBy", k_cancel_by_width) << "  Left\n";
  out << "  " << pad("────────", k_customer_width) << "  " << pad("───────", k_product_width) << "  "
      << pad("─────", k_seats_width) << "  " << pad("─────────", k_auto_renew_width) << "  "
      << pad("────────", k_cancel_by_width) << "  ────\n";
  for (const auto& entry : entries) {
    const Subscription& subscription = entry.subscription;
    out << "  " << pad(truncate(terminal_safe(entry.customer), k_customer_width), k_customer_width) << "  "
        << pad(truncate(terminal_safe(product_name(subscription)), k_product_width), k_product_width) << "  "
        << pad(seats_field(subscription.quantity, "—"), k_seats_width) << "  "
        << pad(yes_no(subscription.auto_renew_enabled), k_auto_renew_width) << "  "
        << pad(date_time_text(entry.deadline, ' ', false), k_cancel_by_width) << "  " << left_text(entry.left)
        << '\n';
  }
  out << "\n"
      << counts << "  " << entries.size()
      << " subscription(s) can still be cancelled; the first window closes in "
      << left_text(entries.front().left) << '\n';
}

constexpr TableColumn k_columns[] = {{"Customer"},
                                     {"CustomerID", CellKind::Number},
                                     {"SubID", CellKind::Number},
                                     {"Product"},
                                     {"Seats", CellKind::Number},
                                     {"Status"},
                                     {"AutoRenew"},
                                     {"Term"},
                                     {"CancelBy", CellKind::DateTime},
                                     {"HoursLeft", CellKind::Number}};

template <class Rows>
void add_rows(Rows& rows, const std::vector<CancellableEntry>& entries) {
  for (const auto& entry : entries) {
    if constexpr (std::is_same_v<Rows, OrganizationRows>) rows.set_organization(entry.organization);
    const Subscription& subscription = entry.subscription;
    rows.add({entry.customer, std::to_string(entry.customer_id), std::to_string(subscription.id),
              product_name(subscription), seats_field(subscription.quantity, ""),
              status_label(subscription.status), yes_no(subscription.auto_renew_enabled),
              subscription.term_duration.value_or(""), utc_timestamp(entry.deadline),
              std::to_string(whole_hours(entry.left))});
  }
}

void print_json(std::ostream& out, const std::vector<CancellableEntry>& entries) {
  auto document = nlohmann::json::array();
  for (const auto& entry : entries) {
    const Subscription& subscription = entry.subscription;
    nlohmann::json object = {
        {"auto_renew", json_or_null(subscription.auto_renew_enabled)},
        {"cancel_by", utc_timestamp(entry.deadline)},
        {"customer", entry.customer},
        {"customer_id", entry.customer_id},
        {"hours_left", whole_hours(entry.left)},
        {"product", product_name(subscription)},
        {"seats", json_or_null(subscription.quantity)},
        {"status", status_label(subscription.status)},
        {"subscription_id", subscription.id},
        {"term", json_or_null(subscription.term_duration)},
    };
    add_organization_members(object, entry.organization);
    document.push_back(std::move(object));
  }
  write_json(out, document);
}

}  // namespace

std::optional<DateTime> cancellation_deadline(const Subscription& subscription) {
  if (!subscription.cancellation_allowed_until) return std::nullopt;
  auto deadline = parse_date(*subscription.cancellation_allowed_until);
  if (deadline && deadline->date.year() == std::chrono::year{9999}) return std::nullopt;
  return deadline;
}

std::string utc_timestamp(const DateTime& date) { return date_time_text(date, 'T', true); }

CommandResult subscriptions_cancellable(ReportContext& ctx, const CancellableOptions& options) {
  ctx.err << "  Fetching all customers...\n";
  // One moment for the whole report, so that the hours left of any two rows
  // compare as their deadlines do.
  const auto now = ctx.now();
  const std::chrono::nanoseconds window = std::chrono::hours{options.hours};
  std::vector<CancellableEntry> entries;
  std::string counts;  // each organization's, under --org all
  const auto left_out = each_organization(
      ctx, [&](const Organization* organization) -> std::expected<std::size_t, std::string> {
        const auto customers = fetch_customers(ctx);
        if (!customers) return std::unexpected(customers.error());
        const std::size_t before = entries.size();
        auto skipped =
            visit_customers(ctx, *customers, true,
                            [&](const CustomerTenant& customer, const SubscriptionList* subscriptions) {
                              if (!*subscriptions) return;
                              for (const Subscription& subscription : **subscriptions) {
                                const auto deadline = cancellation_deadline(subscription);
                                if (!deadline) continue;
                                const auto left = time_until(*deadline, now);
                                if (left < std::chrono::nanoseconds::zero() || left > window) continue;
                                entries.push_back({customer.name.value_or("(unknown)"), customer.id,
                                                   subscription, *deadline, left, organization});
                              }
                            });
        if (!skipped) {
          // Nothing is written yet: the organization is left out whole.
          entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(before), entries.end());
        } else if (organization != nullptr) {
          counts += "  Organization: " + organization_label(*organization) + ": " +
                    std::to_string(entries.size() - before) + " subscription(s)\n";
        }
        return skipped;
      });
  if (!left_out) return std::unexpected(left_out.error());

  std::stable_sort(entries.begin(), entries.end(), [](const CancellableEntry& a, const CancellableEntry& b) {
    return std::tie(a.left, a.customer_id, a.subscription.id) <
           std::tie(b.left, b.customer_id, b.subscription.id);
  });
  const auto written = by_form(
      format_spec(ctx.format).form,
      [&]() -> std::expected<void, std::string> {
        print_table(ctx.out, entries, options.hours, counts);
        return {};
      },
      [&] {
        OrganizationRows rows(ctx, k_columns);
        add_rows(rows, entries);
        return rows.finish();
      },
      [&]() -> std::expected<void, std::string> {
        print_json(ctx.out, entries);
        return {};
      });
  if (!written) return std::unexpected(written.error());
  return report_result(*left_out, options.alert && !entries.empty() ? Outcome::Found : Outcome::Done);
}

}  // namespace tarvik
