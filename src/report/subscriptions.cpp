/*
 * Lists one customer's subscriptions, and reports which subscriptions of all customers end within
 * a number of days, as a table, rows or JSON. The two commands read through the context's API
 * client and hand plain vectors to the writers, which fetch nothing themselves. Expiring entries
 * of every customer and organization gather in one vector, are sorted by end date and only then
 * written, so a read error that ends the command leaves nothing of the report on the output
 * stream. Progress lines and warnings go to the error stream, which keeps CSV and JSON output
 * parseable.
 */
#include "report/subscriptions.hpp"

#include <algorithm>
#include <iterator>
#include <numeric>
#include <span>
#include <string>
#include <type_traits>

#include "api/api_client.hpp"
#include "format/csv.hpp"
#include "format/json_writer.hpp"
#include "report/cancellation.hpp"
#include "report/customer_feed.hpp"
#include "report/display.hpp"
#include "report/every_organization.hpp"
#include "report/padding.hpp"
#include "report/price.hpp"
#include "report/sheet.hpp"
#include "report/unchecked.hpp"
#include "util/terminal_text.hpp"

namespace tarvik {

namespace {

// Widths count code points. Cells that may run longer go through truncate before pad, because pad
// returns a longer text whole and would push the later columns out of line.
constexpr std::size_t k_product_width = 36;
constexpr std::size_t k_seats_width = 6;
constexpr std::size_t k_status_width = 10;
constexpr std::size_t k_billing_width = 8;

constexpr std::size_t k_organization_width = 25;
constexpr std::size_t k_expiring_customer_width = 25;
constexpr std::size_t k_expiring_product_width = 35;
// The warning sign, a space and the ten characters of a date make 12 code points, although the
// sign takes three bytes in UTF-8.
constexpr std::size_t k_expires_width = 12;  // "⚠ 2025-06-14"
constexpr std::size_t k_days_left_width = 8;

// An unknown quantity becomes an empty field, which keeps it apart from a known quantity of zero,
// written as "0".
std::string quantity_field(std::optional<std::int64_t> quantity) {
  return quantity ? std::to_string(*quantity) : std::string{};
}

void print_subscriptions_table(std::ostream& out, const std::vector<Subscription>& subscriptions) {
  out << "  " << pad("Product", k_product_width) << "  " << pad("Seats", k_seats_width) << "  "
      << pad("Status", k_status_width) << "  " << pad("Billing", k_billing_width) << "  Ends\n";
  out << "  " << pad("───────", k_product_width) << "  " << pad("─────", k_seats_width) << "  "
      << pad("──────", k_status_width) << "  " << pad("───────", k_billing_width) << "  ────\n";

  // These counts are built while the rows are written and feed the closing line. A trial with
  // status code 1 counts in both active and trials, so the two may add up to more than the number
  // of subscriptions.
  std::size_t active = 0;
  std::size_t trials = 0;
  SeatSum seats = 0;
  for (const auto& subscription : subscriptions) {
    // The order of the calls matters: terminal_safe may change the length of the text, so it runs
    // first, then truncate cuts to the column width, and pad fills up what is shorter.
    out << "  " << pad(truncate(terminal_safe(product_label(subscription)), k_product_width), k_product_width)
        << "  " << pad(seats_text(subscription.quantity), k_seats_width) << "  "
        << pad(status_label(subscription.status), k_status_width) << "  "
        << pad(billing_label(subscription.billing_cycle), k_billing_width) << "  "
        << terminal_safe(format_date(effective_end_date(subscription))) << '\n';
    if (subscription.status == 1) ++active;
    // A subscription that does not say whether it is a trial counts as none.
    if (subscription.is_trial.value_or(false)) ++trials;
    add_seats(seats, subscription.quantity);
  }

  out << "\n  " << subscriptions.size() << " subscription(s) · " << active << " active · "
      << seat_sum_text(seats) << " total seats";
  if (trials != 0) out << " · " << trials << " trial(s)";
  out << '\n';
}

// The fields in add_subscription_rows follow this order by position, so a column added, removed or
// moved here needs the same change there.
constexpr TableColumn k_subscription_columns[] = {{"SubscriptionId", CellKind::Number},
                                                  {"Product"},
                                                  {"Quantity", CellKind::Number},
                                                  {"Status"},
                                                  {"IsTrial"},
                                                  {"Billing"},
                                                  {"EndDate", CellKind::Date}};

// A template, because the rows go either to a TableRows on a plain stream or to the
// OrganizationRows of a command. Both take the same seven fields through add().
template <class Rows>
void add_subscription_rows(Rows& rows, const std::vector<Subscription>& subscriptions) {
  for (const auto& subscription : subscriptions) {
    rows.add({std::to_string(subscription.id), product_name(subscription),
              quantity_field(subscription.quantity), status_label(subscription.status),
              yes_no(subscription.is_trial), billing_label(subscription.billing_cycle),
              format_date(effective_end_date(subscription))});
  }
}

void print_subscriptions_csv(std::ostream& out, const std::vector<Subscription>& subscriptions) {
  TableRows rows(out, k_subscription_columns);
  add_subscription_rows(rows, subscriptions);
}

// Under `--org all` each object names the customer's `organization`.
void print_subscriptions_json(std::ostream& out, const std::vector<Subscription>& subscriptions,
                              const Organization* organization = nullptr) {
  auto document = nlohmann::json::array();
  for (const auto& subscription : subscriptions) {
    // Flattens two levels, an optional tenant and its id, into one optional, so that a
    // subscription without a tenant gets a null id instead of a read through an empty optional.
    std::optional<std::uint64_t> customer_tenant_id;
    if (subscription.customer_tenant) customer_tenant_id = subscription.customer_tenant->id;
    // Absent values are written as null rather than dropped, so every object has the same members.
    // The status appears twice, as label and as code, so that a script can test the code without
    // relying on the wording.
    nlohmann::json object = {
        {"auto_renew", json_or_null(subscription.auto_renew_enabled)},
        {"billing_cycle", billing_label(subscription.billing_cycle)},
        {"customer_tenant_id", json_or_null(customer_tenant_id)},
        {"end_date", format_date(effective_end_date(subscription))},
        {"id", subscription.id},
        {"is_trial", json_or_null(subscription.is_trial)},
        {"name", product_name(subscription)},
        {"quantity", json_or_null(subscription.quantity)},
        {"sales_price", json_or_null(subscription.sales_price)},
        {"status", status_label(subscription.status)},
        {"status_code", json_or_null(subscription.status)},
        {"term_duration", json_or_null(subscription.term_duration)},
    };
    add_organization_members(object, organization);
    document.push_back(std::move(object));
  }
  write_json(out, document);
}

// Returns the filter's options as a command line gives them, "--no-auto-renew"
// first, the statuses in the order given; empty for the default filter.
std::string filter_options(const SubscriptionFilter& filter) {
  // With the renewal option set and the statuses A and B, the text grows from "--no-auto-renew" to
  // "--no-auto-renew --status A,B". Without the renewal option it starts at "--status", with no
  // leading space.
  std::string text = filter.without_auto_renew ? "--no-auto-renew" : "";
  if (filter.statuses) {
    text += text.empty() ? "--status " : " --status ";
    for (std::size_t i = 0; i < filter.statuses->size(); ++i) {
      if (i > 0) text += ',';
      text += (*filter.statuses)[i];
    }
  }
  return text;
}

// `counts` are the lines that count each organization's entries, written
// before the total under `--org all`, where each row begins with its
// organization.
void print_expiring_table(std::ostream& out, const std::vector<ExpiringEntry>& entries, std::uint64_t days,
                          const SubscriptionFilter& filter, bool full, bool every_organization = false,
                          const std::string& counts = {}) {
  out << "\n  Subscriptions expiring within " << days << " days:\n\n";
  // An empty report ends here, without header, totals or the lines in `counts`. Naming the filter
  // options tells the reader that the filter, and not just the window, may be why nothing is
  // listed.
  if (entries.empty()) {
    const std::string options = filter_options(filter);
    out << "  ✅ No subscriptions expiring within " << days << " days"
        << (options.empty() ? "" : " match " + options) << ".\n";
    return;
  }
  // The days left follow the end date, which is then padded like the others.
  const auto last = [full](std::string text, std::string days_left) {
    // In the compact table the end date is the last column and stays unpadded, so lines do not end
    // in spaces. In the full table more columns follow, so it needs its fixed width.
    return full ? pad(text, k_expires_width) + "  " + pad(days_left, k_days_left_width) : text;
  };
  // Gives an empty string outside `--org all`, so header, rule and rows can call it
  // unconditionally and still agree on whether the column exists.
  const auto organization_cell = [every_organization](std::string text) {
    return every_organization ? pad(truncate(text, k_organization_width), k_organization_width) + "  "
                              : std::string{};
  };
  out << "  " << organization_cell("Org") << pad("Customer", k_expiring_customer_width) << "  "
      << pad("Product", k_expiring_product_width) << "  " << pad("Seats", k_seats_width) << "  "
      << pad("Status", k_status_width) << "  " << last("Expires", "DaysLeft")
      << (full ? value_table_header() : "") << "\n";
  out << "  " << organization_cell("───") << pad("────────", k_expiring_customer_width) << "  "
      << pad("───────", k_expiring_product_width) << "  " << pad("─────", k_seats_width) << "  "
      << pad("──────", k_status_width) << "  " << last("───────", "────────")
      << (full ? value_table_rule() : "") << "\n";
  // Only rows of the full table add to this, so in the compact report value_summary gets totals
  // with nothing in them.
  CurrencyTotals values;  // of the full table
  for (const auto& [customer, subscription, customer_id, days_left, organization] : entries) {
    // An unknown quantity shows as a dash here, while the CSV leaves the field empty and the JSON
    // writes null.
    const auto seats = subscription.quantity ? std::to_string(*subscription.quantity) : std::string{"—"};
    out << "  " << organization_cell(organization ? organization_name(*organization) : "")
        << pad(truncate(terminal_safe(customer), k_expiring_customer_width), k_expiring_customer_width)
        << "  "
        << pad(truncate(terminal_safe(product_name(subscription)), k_expiring_product_width),
               k_expiring_product_width)
        << "  " << pad(seats, k_seats_width) << "  " << pad(status_label(subscription.status), k_status_width)
        << "  "
        << last("⚠ " + terminal_safe(format_date(effective_end_date(subscription))),
                std::to_string(days_left));
    // The value is worked out once and used for both the row's cells and the running totals, so
    // the summary adds up exactly what the rows show.
    if (full) {
      const ValueAtStake value = value_at_stake(subscription);
      out << value_table_cells(value);
      add_value(values, value);
    }
    out << '\n';
  }
  out << "\n"
      << counts << "  ⚠ " << entries.size() << " subscription(s) expiring within " << days << " days\n"
      << value_summary(values);
}

// The cancellation deadline as the full report writes it; empty when the
// subscription has none.
std::string cancel_by_text(const Subscription& subscription) {
  // The empty string stands for "no deadline": the CSV writes it as it is, and print_expiring_json
  // turns it into null.
  const auto deadline = cancellation_deadline(subscription);
  return deadline ? utc_timestamp(*deadline) : std::string{};
}

// The columns of the expiring report; the compact report has the first six.
constexpr TableColumn k_expiring_columns[] = {{"Customer"},
                                              {"SubscriptionId", CellKind::Number},
                                              {"Product"},
                                              {"Seats", CellKind::Number},
                                              {"Status"},
                                              {"EndDate", CellKind::Date},
                                              {"CustomerID", CellKind::Number},
                                              {"SubID", CellKind::Number},
                                              {"AutoRenew"},
                                              {"Term"},
                                              {"DaysLeft", CellKind::Number},
                                              {"CancelBy", CellKind::DateTime}};
// Counts from the front of k_expiring_columns. A column inserted among the first six changes the
// compact report, and the short row in add_expiring_rows must change with it.
constexpr std::size_t k_compact_expiring_columns = 6;

// The full report's columns: the expiring report's own, then the value's.
const std::vector<TableColumn> k_full_expiring_columns = [] {
  // Built once, by copying both arrays into a vector that lives as long as the program, so that
  // expiring_columns can return a view of it.
  std::vector<TableColumn> all(std::begin(k_expiring_columns), std::end(k_expiring_columns));
  all.insert(all.end(), std::begin(k_value_columns), std::end(k_value_columns));
  return all;
}();

// The returned span owns nothing; it views constants that outlive the call. The compact one covers
// six of the twelve columns, the full one all twelve and the value's columns after them.
std::span<const TableColumn> expiring_columns(bool full) {
  if (full) return k_full_expiring_columns;
  return std::span(k_expiring_columns).first(k_compact_expiring_columns);
}

template <class Rows>
void add_expiring_rows(Rows& rows, const std::vector<ExpiringEntry>& entries, bool full) {
  for (const auto& [customer, subscription, customer_id, days_left, organization] : entries) {
    // Sorting by end date can mix the organizations, so the organization is set anew before each
    // row. With TableRows this statement is discarded at compile time, and that type needs no such
    // method.
    if constexpr (std::is_same_v<Rows, OrganizationRows>) rows.set_organization(organization);
    const std::string id = std::to_string(subscription.id);
    const std::string product = product_name(subscription);
    const std::string seats = quantity_field(subscription.quantity);
    const std::string end = format_date(effective_end_date(subscription));
    if (!full) {
      // Matches the first six columns by position. The value and the cancellation deadline are not
      // computed for the compact report.
      rows.add({customer, id, product, seats, status_label(subscription.status), end});
      continue;
    }
    const auto value = value_fields(value_at_stake(subscription));
    // Seventeen fields: the twelve of k_expiring_columns in their order, then five for the value,
    // which must be as many as k_value_columns holds. The id is written twice, under
    // SubscriptionId and again under SubID.
    rows.add({customer, id, product, seats, status_label(subscription.status), end,
              std::to_string(customer_id), id, yes_no(subscription.auto_renew_enabled),
              subscription.term_duration.value_or(""), std::to_string(days_left),
              cancel_by_text(subscription), value[0], value[1], value[2], value[3], value[4]});
  }
}

void print_expiring_csv(std::ostream& out, const std::vector<ExpiringEntry>& entries, bool full) {
  TableRows rows(out, expiring_columns(full));
  add_expiring_rows(rows, entries, full);
}

void print_expiring_json(std::ostream& out, const std::vector<ExpiringEntry>& entries, bool full) {
  auto document = nlohmann::json::array();
  for (const auto& [customer, subscription, customer_id, days_left, organization] : entries) {
    // These six members make up the compact object. The full report adds to them and changes none,
    // so a reader of the compact form can also read the full one.
    nlohmann::json entry = {
        {"customer", customer},
        {"end_date", format_date(effective_end_date(subscription))},
        {"product", product_name(subscription)},
        {"quantity", json_or_null(subscription.quantity)},
        {"status", status_label(subscription.status)},
        {"subscription_id", subscription.id},
    };
    if (full) {
      const std::string cancel_by = cancel_by_text(subscription);
      entry["auto_renew"] = json_or_null(subscription.auto_renew_enabled);
      entry["cancel_by"] = cancel_by.empty() ? nlohmann::json(nullptr) : nlohmann::json(cancel_by);
      entry["customer_id"] = customer_id;
      entry["days_left"] = days_left;
      entry["term"] = json_or_null(subscription.term_duration);
      add_value_members(entry, value_at_stake(subscription));
    }
    add_organization_members(entry, organization);
    document.push_back(std::move(entry));
  }
  write_json(out, document);
}

}  // namespace

void print_subscriptions(std::ostream& out, const std::vector<Subscription>& subscriptions,
                         OutputFormat format) {
  // The handlers stand in the order table, rows, JSON, and by_form picks one by the form.
  // text_form is used because a plain stream is all there is to write to, which is why Ods comes
  // out as a table.
  by_form(
      text_form(format), [&] { print_subscriptions_table(out, subscriptions); },
      [&] { print_subscriptions_csv(out, subscriptions); },
      [&] { print_subscriptions_json(out, subscriptions); });
}

void sort_expiring(std::vector<ExpiringEntry>& entries) {
  // Compares greater than any date text of a year before 9999, so entries without an end date go
  // last. A date such as "9999-12-31" still sorts after it, being longer with the same beginning.
  static const std::string absent = "9999";
  // Positions are sorted, then each entry is moved into place once along
  // the cycles of the order: an entry holds a whole subscription, which
  // costs far more to move, or to hold twice, than to compare.
  std::vector<std::size_t> order(entries.size());  // order[k]: the entry that belongs at k
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stability keeps entries with equal end dates in the order in which they were read, so the same
  // data gives the same report.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& a_end = effective_end_date(entries[a].subscription);
    const auto& b_end = effective_end_date(entries[b].subscription);
    return (a_end ? *a_end : absent) < (b_end ? *b_end : absent);
  });
  // For end dates C, A, B the order is 1, 2, 0. From start 0, C is held, A moves to 0, B moves to
  // 1, and the next index is 0 again, so C goes into the hole at 2. Three entries are placed with
  // one held aside.
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    ExpiringEntry held = std::move(entries[start]);
    std::size_t hole = start;
    for (std::size_t next = order[hole]; next != start; next = order[hole]) {
      entries[hole] = std::move(entries[next]);
      // Marks the position as settled, so the outer loop passes over it later. Without this, the
      // cycle would be walked again from its next member and the sorted entries moved out of
      // place.
      order[hole] = hole;
      hole = next;
    }
    entries[hole] = std::move(held);
    order[hole] = hole;
  }
}

void print_expiring(std::ostream& out, const std::vector<ExpiringEntry>& entries, std::uint64_t days,
                    OutputFormat format, const SubscriptionFilter& filter, bool full) {
  by_form(
      text_form(format), [&] { print_expiring_table(out, entries, days, filter, full); },
      [&] { print_expiring_csv(out, entries, full); }, [&] { print_expiring_json(out, entries, full); });
}

CommandResult subscriptions_list(ReportContext& ctx, std::uint64_t customer) {
  ctx.err << "  Fetching subscriptions for customer " << customer << "...\n";
  // The result has three cases: an error, which ends the command; an organization, which the rows
  // and the JSON then name; or a null pointer, when there is none to name.
  const auto organization = find_customer_organization(ctx, customer);
  if (!organization) return std::unexpected(organization.error());
  const auto subscriptions = ctx.api.get_subscriptions(customer);
  if (!subscriptions) return std::unexpected(subscriptions.error());
  // An empty listing may be that of a customer of another organization, or
  // of none: only then is the customer read.
  if (subscriptions->empty() && *organization == nullptr) {
    const auto read = ctx.api.get_customer(customer);
    if (!read) return std::unexpected(read.error());
    if (auto other = wrong_organization(ctx, *read)) return std::unexpected(std::move(*other));
  }
  // Every handler states its return type, because a bare Outcome::Done would otherwise make that
  // lambda return an Outcome instead of a CommandResult.
  return by_form(
      format_spec(ctx.format).form,
      [&]() -> CommandResult {
        print_subscriptions_table(ctx.out, *subscriptions);
        return Outcome::Done;
      },
      [&]() -> CommandResult {
        OrganizationRows rows(ctx, k_subscription_columns);
        rows.set_organization(*organization);
        add_subscription_rows(rows, *subscriptions);
        // Rows may fail as late as finish(), so its error becomes the command's. The table and
        // JSON handlers have no such step.
        if (auto written = rows.finish(); !written) return std::unexpected(written.error());
        return Outcome::Done;
      },
      [&]() -> CommandResult {
        print_subscriptions_json(ctx.out, *subscriptions, *organization);
        return Outcome::Done;
      });
}

bool filter_keeps(const SubscriptionFilter& filter, const Subscription& subscription) {
  // Only a known "on" drops the subscription. One whose renewal setting is absent is kept, so
  // missing data does not hide an expiring subscription.
  if (filter.without_auto_renew && subscription.auto_renew_enabled.value_or(false)) return false;
  // Labels must match exactly, including case. A list that is present but empty matches nothing
  // and so drops every subscription, unlike an absent list, which tests nothing.
  if (filter.statuses) {
    const std::string_view label = status_label(subscription.status);
    return std::find(filter.statuses->begin(), filter.statuses->end(), label) != filter.statuses->end();
  }
  return true;
}

CommandResult subscriptions_expiring(ReportContext& ctx, std::uint64_t days, const ExpiringOptions& options) {
  ctx.err << "  Fetching all customers...\n";
  // One moment for the whole report: the same end date is the same number
  // of days away in every row, and a row does not leave the window while
  // the report is read.
  const auto now = ctx.now();
  // Shared by all organizations: each one appends its entries at the end, and `before` remembers
  // where its own part begins.
  std::vector<ExpiringEntry> entries;
  std::string counts;  // each organization's, under --org all
  // Kept by the filter, but with no end date to test.
  UncheckedSubscriptions no_end_date;
  UncheckedSubscriptions unreadable;
  const auto left_out = each_organization(
      ctx, [&](const Organization* organization) -> std::expected<std::size_t, std::string> {
        const auto customers = fetch_customers(ctx);
        if (!customers) return std::unexpected(customers.error());
        const std::size_t before = entries.size();
        // Kept apart from the report's lists until the organization has been read to its end, so
        // that one left out halfway contributes no warnings either.
        UncheckedSubscriptions no_end_date_here;
        UncheckedSubscriptions unreadable_here;
        auto skipped = visit_customers(
            ctx, *customers, true,
            [&](const CustomerTenant& customer, const SubscriptionList* subscriptions) {
              // The subscriptions of this customer could not be read, so it adds no entry. The
              // count of such customers comes back through `skipped`.
              if (!*subscriptions) return;
              const std::string display_name = customer_name_or(customer, "(unknown)");
              for (const Subscription& subscription : **subscriptions) {
                // The filter comes before the date tests, so a subscription that the filter drops
                // does not turn up in the warnings about end dates.
                if (!filter_keeps(options.filter, subscription)) continue;
                // Four cases: in the window, listed; an end date that cannot be read, or none at
                // all, noted for a warning; a readable date outside the window, passed over in
                // silence.
                if (in_expiry_window(subscription, days, now)) {
                  const auto days_left = days_until(effective_end_date(subscription), now).value_or(0);
                  // The entry copies the subscription but keeps only a pointer to the
                  // organization, which therefore has to stay alive until the report has been
                  // written.
                  entries.push_back(
                      ExpiringEntry{display_name, subscription, customer.id, days_left, organization});
                } else if (has_unreadable_end_date(subscription)) {
                  unreadable_here.add(customer, subscription);
                } else if (!effective_end_date(subscription)) {
                  no_end_date_here.add(customer, subscription);
                }
              }
            },
            EndDates::Needed);
        if (!skipped) {
          // Nothing is written yet: the organization is left out whole.
          entries.resize(before);
          return skipped;
        }
        no_end_date.add(no_end_date_here);
        unreadable.add(unreadable_here);
        if (organization != nullptr) {
          // The entries added by this organization alone: with 10 before it and 14 now, the line
          // says 4. These lines are built before sorting, while the entries of an organization
          // still lie together.
          counts += "  Organization: " + organization_label(*organization) + ": " +
                    std::to_string(entries.size() - before) + " subscription(s)\n";
        }
        return skipped;
      });
  if (!left_out) return std::unexpected(left_out.error());

  // Sorts across all organizations at once, so the table, the rows and the JSON run by end date
  // and not by organization.
  sort_expiring(entries);
  const auto written = by_form(
      format_spec(ctx.format).form,
      [&]() -> std::expected<void, std::string> {
        print_expiring_table(ctx.out, entries, days, options.filter, options.full,
                             covers_every_organization(ctx), counts);
        return {};
      },
      [&] {
        OrganizationRows rows(ctx, expiring_columns(options.full));
        add_expiring_rows(rows, entries, options.full);
        return rows.finish();
      },
      [&]() -> std::expected<void, std::string> {
        print_expiring_json(ctx.out, entries, options.full);
        return {};
      });
  if (!written) return std::unexpected(written.error());
  // Written after the report, so that on a terminal the warnings stand below a long table instead
  // of scrolling away above it.
  ctx.err << no_end_date.warning("have no end date and were not checked")
          << unreadable.warning("have an end date that cannot be read") << std::flush;
  // Only the full report shows values, so only there does a price that cannot be used need a
  // warning. Going through the sorted entries gives the warnings the order of the rows.
  if (options.full) {
    for (const ExpiringEntry& entry : entries) {
      if (subscription_price(entry.subscription).kind == PriceKind::Bad)
        ctx.err << bad_price_warning(entry.subscription, entry.customer, entry.customer_id);
    }
  }
  // Found needs both the alert option and at least one listed entry; with alert set and an empty
  // report, Done is passed on.
  return report_result(*left_out, options.alert && !entries.empty() ? Outcome::Found : Outcome::Done);
}

}  // namespace tarvik
