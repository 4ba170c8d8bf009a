/*
 * Finds the subscriptions whose cancellation window closes within a given number of hours and
 * writes them as a table, as rows or as JSON. subscriptions_cancellable collects the entries
 * organization by organization, sorts them by the time left and only then hands them to one of the
 * three writers. print_table counts on that order, while the other two write whatever list they
 * get. Progress and warnings go to ctx.err, apart from the report itself. The deadline functions
 * decide what counts as a deadline at all, and the collecting step relies on them.
 */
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
#include "report/display.hpp"
#include "report/every_organization.hpp"
#include "report/padding.hpp"
#include "report/price.hpp"
#include "report/sheet.hpp"
#include "report/unchecked.hpp"
#include "util/blank.hpp"
#include "util/terminal_text.hpp"

namespace tarvik {
namespace {

constexpr std::size_t k_organization_width = 25;
constexpr std::size_t k_customer_width = 25;
constexpr std::size_t k_product_width = 35;
constexpr std::size_t k_seats_width = 6;
constexpr std::size_t k_auto_renew_width = 9;
// Exactly the length of "2027-01-04 13:55", the form print_table asks of date_time_text.
constexpr std::size_t k_cancel_by_width = 16;
constexpr std::size_t k_left_width = 8;  // "2 d 11 h"

// One subscription that can still be cancelled: its customer's name and
// id, the deadline and the time left until it.
struct CancellableEntry {
  std::optional<std::string> customer_name;
  std::uint64_t customer_id;
  Subscription subscription;
  DateTime deadline;
  std::chrono::nanoseconds left;
  const Organization* organization = nullptr;  // whose customer it is, under `--org all`
};

// The customer as CSV, JSON and the sheets name it.
std::string customer_field(const CancellableEntry& entry) {
  return entry.customer_name.value_or("(unknown)");
}

// The customer as the table names it: a customer without a name by its id,
// which is what one looks it up by.
std::string customer_cell(const CancellableEntry& entry) {
  // Only the name needs terminal_safe, as it is text from outside; the id is written as plain
  // digits.
  return entry.customer_name ? terminal_safe(*entry.customer_name)
                             : "(no name) " + std::to_string(entry.customer_id);
}

// Rounds toward the earlier hour, so 90 minutes give 1 and 59 minutes give 0. The table, the rows
// and the JSON all take their hours from here and therefore agree.
std::int64_t whole_hours(std::chrono::nanoseconds left) {
  return std::chrono::floor<std::chrono::hours>(left).count();
}

// "< 1 h", "5 h", "2 d", "2 d 3 h": the whole hours left, rounded down.
std::string left_text(std::chrono::nanoseconds left) {
  // 59 hours give 59 / 24 = 2 days and 59 % 24 = 11 hours, so "2 d 11 h"; 48 hours leave no
  // remainder and give "2 d".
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
  // Fractions are cut before the split into hours, minutes and seconds, so 13:55:59.9 stays
  // 13:55:59 and never rolls over into the next minute or day.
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

// The caller chooses the text for an unknown quantity: the table passes a dash, the rows pass an
// empty string so that the cell stays blank.
std::string seats_field(std::optional<std::int64_t> quantity, const char* absent) {
  return quantity ? std::to_string(*quantity) : std::string{absent};
}

// `counts` are the lines that count each organization's entries, written
// before the total under `--org all`, where each row begins with its
// organization.
void print_table(std::ostream& out, const std::vector<CancellableEntry>& entries, std::uint64_t hours,
                 bool every_organization, bool full, const std::string& counts = {}) {
  out << "\n  Cancellation windows closing within " << hours << " hours:\n\n";
  // Returning here also protects the closing line, which reads entries.front() and needs at least
  // one entry. The counts for each organization are not written in this case.
  if (entries.empty()) {
    out << "  ✅ No cancellation window closes within " << hours << " hours.\n";
    return;
  }
  // Yields the organization cell together with the two spaces after it, or nothing at all. Without
  // `--org all` the column thus vanishes from header, rule and rows alike, and the other columns
  // keep their spacing.
  const auto organization = [every_organization](std::string text) {
    return every_organization ? pad(truncate(text, k_organization_width), k_organization_width) + "  "
                              : std::string{};
  };
  out << "  " << organization("Org") << pad("Customer", k_customer_width) << "  "
      << pad("Product", k_product_width) << "  " << pad("Seats", k_seats_width) << "  "
      << pad("AutoRenew", k_auto_renew_width) << "  " << pad("CancelBy (UTC)", k_cancel_by_width) << "  "
      << (full ? pad("Left", k_left_width) + value_table_header() : std::string("Left")) << "\n";
  out << "  " << organization("───") << pad("────────", k_customer_width) << "  "
      << pad("───────", k_product_width) << "  " << pad("─────", k_seats_width) << "  "
      << pad("─────────", k_auto_renew_width) << "  " << pad("──────────────", k_cancel_by_width) << "  "
      << (full ? pad("────", k_left_width) + value_table_rule() : std::string("────")) << "\n";
  // Stays as constructed unless `full` is set, but is passed to value_summary either way.
  CurrencyTotals values;  // of the full table
  for (const auto& entry : entries) {
    const Subscription& subscription = entry.subscription;
    out << "  " << organization(entry.organization ? organization_name(*entry.organization) : "")
        << pad(truncate(customer_cell(entry), k_customer_width), k_customer_width) << "  "
        << pad(truncate(terminal_safe(product_name(subscription)), k_product_width), k_product_width) << "  "
        << pad(seats_field(subscription.quantity, "—"), k_seats_width) << "  "
        << pad(yes_no(subscription.auto_renew_enabled), k_auto_renew_width) << "  "
        << pad(date_time_text(entry.deadline, ' ', false), k_cancel_by_width) << "  ";
    // The time left is padded only when value cells follow it; as the last column it is written as
    // it is, without trailing spaces.
    if (full) {
      const ValueAtStake value = value_at_stake(subscription);
      out << pad(left_text(entry.left), k_left_width) << value_table_cells(value);
      add_value(values, value);
    } else {
      out << left_text(entry.left);
    }
    out << '\n';
  }
  // The first entry has the least time left only because the caller has sorted the list; an
  // unsorted list would make this line wrong.
  out << "\n"
      << counts << "  " << entries.size()
      << " subscription(s) can still be cancelled; the first window closes in "
      << left_text(entries.front().left) << '\n'
      << value_summary(values);
}

// The order here is the order in which add_rows passes its values, so a column added, moved or
// removed must change in both places, in the short and in the full row.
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

// The full report's columns: the report's own, then the value's.
const std::vector<TableColumn> k_full_columns = [] {
  std::vector<TableColumn> all(std::begin(k_columns), std::end(k_columns));
  all.insert(all.end(), std::begin(k_value_columns), std::end(k_value_columns));
  return all;
}();

// The returned span owns nothing. Both arrays it can refer to live as long as the program, so it
// may be kept after the call.
std::span<const TableColumn> columns(bool full) {
  if (full) return k_full_columns;
  return k_columns;
}

// Works with more than one kind of row writer: the organization is set only for OrganizationRows,
// and `if constexpr` drops that call for a type that has no such member. It has to be set before
// the add it applies to.
template <class Rows>
void add_rows(Rows& rows, const std::vector<CancellableEntry>& entries, bool full) {
  for (const auto& entry : entries) {
    if constexpr (std::is_same_v<Rows, OrganizationRows>) rows.set_organization(entry.organization);
    const Subscription& subscription = entry.subscription;
    const std::string customer = customer_field(entry);
    const std::string customer_id = std::to_string(entry.customer_id);
    const std::string id = std::to_string(subscription.id);
    const std::string product = product_name(subscription);
    const std::string seats = seats_field(subscription.quantity, "");
    const std::string cancel_by = utc_timestamp(entry.deadline);
    const std::string hours_left = std::to_string(whole_hours(entry.left));
    if (!full) {
      rows.add({customer, customer_id, id, product, seats, status_label(subscription.status),
                yes_no(subscription.auto_renew_enabled), subscription.term_duration.value_or(""), cancel_by,
                hours_left});
      continue;
    }
    // The five value fields follow the report's own ten, just as k_full_columns appends
    // k_value_columns to k_columns.
    const auto value = value_fields(value_at_stake(subscription));
    rows.add({customer, customer_id, id, product, seats, status_label(subscription.status),
              yes_no(subscription.auto_renew_enabled), subscription.term_duration.value_or(""), cancel_by,
              hours_left, value[0], value[1], value[2], value[3], value[4]});
  }
}

void print_json(std::ostream& out, const std::vector<CancellableEntry>& entries, bool full) {
  // Starts as an explicit array, because a default json value is null and an empty report would
  // then be written as null instead of [].
  auto document = nlohmann::json::array();
  for (const auto& entry : entries) {
    const Subscription& subscription = entry.subscription;
    nlohmann::json object = {
        {"auto_renew", json_or_null(subscription.auto_renew_enabled)},
        {"cancel_by", utc_timestamp(entry.deadline)},
        {"customer", customer_field(entry)},
        {"customer_id", entry.customer_id},
        {"hours_left", whole_hours(entry.left)},
        {"product", product_name(subscription)},
        {"seats", json_or_null(subscription.quantity)},
        {"status", status_label(subscription.status)},
        {"subscription_id", subscription.id},
        {"term", json_or_null(subscription.term_duration)},
    };
    // The value and organization members are added after the fixed ones, and the object is moved
    // into the document last, since it must not be used after that.
    if (full) add_value_members(object, value_at_stake(subscription));
    add_organization_members(object, entry.organization);
    document.push_back(std::move(object));
  }
  write_json(out, document);
}

}  // namespace

namespace {

// A year-9999 deadline, as the API writes for a subscription that never
// ends, is no deadline; its year is read before any offset moves it.
bool never_closes(const std::string& deadline) { return deadline.starts_with("9999"); }

}  // namespace

// An absent date, a year-9999 date and unreadable text all give the same empty result. A caller
// that has to tell the last case from the other two asks has_unreadable_deadline.
std::optional<DateTime> cancellation_deadline(const Subscription& subscription) {
  const auto& text = subscription.cancellation_allowed_until;
  if (!text || never_closes(*text)) return std::nullopt;
  return parse_moment(*text);
}

// True only for text that cancellation_deadline tried to parse and could not. Both functions must
// keep the same never_closes test, or a subscription that never ends would be counted as
// unreadable.
bool has_unreadable_deadline(const Subscription& subscription) {
  const auto& text = subscription.cancellation_allowed_until;
  return text && !never_closes(*text) && !parse_moment(*text);
}

std::string utc_timestamp(const DateTime& date) { return date_time_text(date, 'T', true); }

// Writes nothing to the report until every organization has been visited, which is what allows the
// entries of a failed one to be taken back. An error from the visit or from the writer is returned
// at once, before the warnings at the end.
CommandResult subscriptions_cancellable(ReportContext& ctx, const CancellableOptions& options) {
  ctx.err << "  Fetching all customers...\n";
  // One moment for the whole report, so that the hours left of any two rows
  // compare as their deadlines do.
  const auto now = ctx.now();
  const std::chrono::nanoseconds window = std::chrono::hours{options.hours};
  std::vector<CancellableEntry> entries;
  std::string counts;  // each organization's, under --org all
  UncheckedSubscriptions unreadable;
  // Each entry keeps the `organization` pointer and the writers read it after this call has
  // returned, so the organizations must outlive the callback. The pointer is null when there is no
  // organization to name.
  const auto left_out = each_organization(
      ctx, [&](const Organization* organization) -> std::expected<std::size_t, std::string> {
        const auto customers = fetch_customers(ctx);
        if (!customers) return std::unexpected(customers.error());
        // Marks where this organization's entries begin. With 12 entries before and 17 after, its
        // count is 5, and on failure everything from index 12 on is erased. This works only while
        // the list is unsorted and grows at the end.
        const std::size_t before = entries.size();
        // Kept apart from the overall tally until the visit succeeds, so that an organization left
        // out adds no unreadable deadlines to the warning either.
        UncheckedSubscriptions unreadable_here;
        auto skipped = visit_customers(
            ctx, *customers, true,
            [&](const CustomerTenant& customer, const SubscriptionList* subscriptions) {
              // A customer without a usable list adds no entries; the visit goes on with the next
              // one.
              if (!*subscriptions) return;
              for (const Subscription& subscription : **subscriptions) {
                const auto deadline = cancellation_deadline(subscription);
                if (!deadline) {
                  if (has_unreadable_deadline(subscription)) unreadable_here.add(customer, subscription);
                  continue;
                }
                const auto left = time_until(*deadline, now);
                // Both ends are included: with 72 hours, a deadline this very moment and one
                // exactly 72 hours away are listed, while one that has passed or lies a second
                // beyond 72 hours is not.
                if (left < std::chrono::nanoseconds::zero() || left > window) continue;
                // A blank name is no name.
                const auto name = given_text(customer.name) ? customer.name : std::nullopt;
                // Stores a copy of the subscription, because the list it comes from is only lent
                // to this callback.
                entries.push_back({name, customer.id, subscription, *deadline, left, organization});
              }
            });
        if (!skipped) {
          // Nothing is written yet: the organization is left out whole.
          entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(before), entries.end());
          return skipped;
        }
        unreadable.add(unreadable_here);
        // An organization that was read but has no entries still gets its line, with a count of 0.
        if (organization != nullptr) {
          counts += "  Organization: " + organization_label(*organization) + ": " +
                    std::to_string(entries.size() - before) + " subscription(s)\n";
        }
        return skipped;
      });
  if (!left_out) return std::unexpected(left_out.error());

  // Sorts across organizations, so their rows may mix. Customer id and subscription id settle
  // equal times, which keeps the order the same from run to run; entries equal in all three stay
  // in the order they were visited.
  std::stable_sort(entries.begin(), entries.end(), [](const CancellableEntry& a, const CancellableEntry& b) {
    return std::tie(a.left, a.customer_id, a.subscription.id) <
           std::tie(b.left, b.customer_id, b.subscription.id);
  });
  // Runs one of the three callbacks, by the form of the chosen format. The counts for each
  // organization go to the table alone.
  const auto written = by_form(
      format_spec(ctx.format).form,
      [&]() -> std::expected<void, std::string> {
        print_table(ctx.out, entries, options.hours, covers_every_organization(ctx), options.full, counts);
        return {};
      },
      [&] {
        OrganizationRows rows(ctx, columns(options.full));
        add_rows(rows, entries, options.full);
        return rows.finish();
      },
      [&]() -> std::expected<void, std::string> {
        print_json(ctx.out, entries, options.full);
        return {};
      });
  if (!written) return std::unexpected(written.error());
  // As the expiring report's count of what it could not test, this warns
  // and leaves the exit status alone.
  ctx.err << unreadable.warning("have a deadline that cannot be read") << std::flush;
  // Prices appear only in the full report, so only there is a bad one worth a warning. The
  // warnings follow the sorted order of the rows.
  if (options.full) {
    for (const CancellableEntry& entry : entries) {
      if (subscription_price(entry.subscription).kind == PriceKind::Bad)
        ctx.err << bad_price_warning(entry.subscription, entry.customer_name.value_or("(unknown)"),
                                     entry.customer_id);
    }
  }
  // Found needs both the alert option and at least one entry; an alert run with an empty list ends
  // as Done. Whatever was left out is passed along with the outcome.
  return report_result(*left_out, options.alert && !entries.empty() ? Outcome::Found : Outcome::Done);
}

}  // namespace tarvik
