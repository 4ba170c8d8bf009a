/*
 * Adds up what customers' subscriptions cost, per currency, and writes the result as a table, as
 * rows or as JSON. costs() goes through the organizations and their customers, prices the
 * subscriptions that pass the status filter and gathers CostRow values in one shared vector, in
 * which OrganizationCosts marks the range of an organization. Output starts after the reading has
 * ended, so an organization that fails midway can be taken out again without a trace. The `full`
 * flag picks one of two row shapes, and collecting and writing must agree on it. Amounts in
 * different currencies are kept in separate sums throughout.
 */
#include "report/costs.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>

#include "format/json_writer.hpp"
#include "report/customer_feed.hpp"
#include "report/display.hpp"
#include "report/every_organization.hpp"
#include "report/padding.hpp"
#include "report/price.hpp"
#include "report/sheet.hpp"
#include "report/subscription_filter.hpp"
#include "report/subscriptions.hpp"
#include "util/terminal_text.hpp"

namespace tarvik {
namespace {

// These widths shape the text table alone: heading, rule and cells of a column share one constant,
// which keeps them lined up. Names and products are cut to their width there, while the row and
// JSON forms carry them whole.
constexpr std::size_t k_customer_width = 25;
constexpr std::size_t k_customer_id_width = 10;
constexpr std::size_t k_count_width = 13;
constexpr std::size_t k_seats_width = 7;
constexpr std::size_t k_amount_width = 12;
constexpr std::size_t k_product_width = 35;
constexpr std::size_t k_unit_price_width = 10;
constexpr std::size_t k_billing_width = 9;

constexpr std::string_view k_default_status = "active";

// What the full report's row shows of its subscription.
struct SubscriptionCells {
  std::uint64_t id = 0;
  std::string product;
  std::optional<std::int64_t> quantity;
  std::optional<double> unit_price;
  // A view, not a copy: the text billing_label() returns has to outlive the rows, which are read
  // again when the report is written.
  std::string_view billing;
  Cents per_period = 0;
};

// One row of the report: a customer's sums in one currency, or, in the full
// report, one subscription. The rows are held until the table is written:
// what only the full report shows is held apart, so that a row per
// customer stays small.
struct CostRow {
  const Organization* organization = nullptr;  // whose customer it is, under `--org all`
  std::string customer = {};
  std::uint64_t customer_id = 0;
  // The code as the price gave it, empty when there is none. It is also the key of the totals, so
  // the label shown for an empty code is put in while writing, not here.
  std::string currency = {};
  // A customer's sums.
  std::size_t subscriptions = 0;
  SeatSum seats = 0;
  Cents monthly = 0;
  Cents annual = 0;
  // A row per customer is created for a priced subscription, so there this is Priced. In the full
  // report it may be another kind; such a row is still shown, but without amounts, and adds
  // nothing to the totals.
  PriceKind kind = PriceKind::NotPriced;
  // Set in the full report and null otherwise. The writers follow it without a check when `full`
  // is true, so rows collected in one shape must not be written in the other.
  std::unique_ptr<SubscriptionCells> subscription = nullptr;  // the full report's
};

// The totals of one organization (or of the run's one organization).
struct OrganizationCosts {
  const Organization* organization = nullptr;
  // The organization's rows are [first_row, end_row) of the shared vector. They are indexes
  // because the vector grows while later organizations are read, which would leave iterators or
  // pointers dangling.
  std::size_t first_row = 0;
  std::size_t end_row = 0;
  CurrencyTotals totals;
};

// The order must match the values add_rows() passes for a customer's row; a column added here
// needs its value there at the same place.
constexpr TableColumn k_customer_columns[] = {{"Customer"},
                                              {"CustomerID", CellKind::Number},
                                              {"Subscriptions", CellKind::Number},
                                              {"Seats", CellKind::Number},
                                              {"Monthly", CellKind::Price},
                                              {"Annual", CellKind::Price},
                                              {"Currency"}};

// Goes with the second list of values in add_rows(). It has CustomerID and SubID, which the text
// table of the full report leaves out.
constexpr TableColumn k_subscription_columns[] = {
    {"Customer"}, {"CustomerID", CellKind::Number}, {"SubID", CellKind::Number},
    {"Product"},  {"Seats", CellKind::Number},      {"UnitPrice", CellKind::Price},
    {"Billing"},  {"PerPeriod", CellKind::Price},   {"Monthly", CellKind::Price},
    {"Currency"}};

std::span<const TableColumn> columns(bool full) {
  if (full) return k_subscription_columns;
  return k_customer_columns;
}

bool priced(const CostRow& row) { return row.kind == PriceKind::Priced; }

// Gives an empty field rather than 0 for a subscription without a usable price, so that a reader
// of the rows can tell "no price" from "costs nothing".
std::string amount_field(const CostRow& row, Cents amount) { return priced(row) ? money_text(amount) : ""; }

// Needs a row of the full report. It looks at the unit price itself and not at the row's kind, so
// a subscription that is not priced can still show the unit price it has.
std::string unit_price_field(const CostRow& row) {
  return row.subscription->unit_price ? unit_price_text(*row.subscription->unit_price) : std::string();
}

// Joins with commas and puts "or" before the last: one status gives "a", two give "a or b", three
// give "a, b or c".
std::string statuses_text(const std::vector<std::string_view>& statuses) {
  std::string text;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    if (i > 0) text += i + 1 == statuses.size() ? " or " : ", ";
    text += statuses[i];
  }
  return text;
}

// In these totals `first` holds the monthly sum and `second` the annual one, as add_to() fills
// them.
void print_totals(std::ostream& out, const CurrencyTotals& totals) {
  for (const auto& [currency, total] : totals) {
    out << "  Total " << (currency.empty() ? "(no currency)" : terminal_safe(currency)) << ": "
        << total.subscriptions << " subscription(s) · " << seat_sum_text(total.seats) << " seats · "
        << money_text(total.first) << " monthly · " << money_text(total.second) << " annual\n";
  }
}

// Appends "  " and the customer's name as the table shows it.
void append_customer(std::string& line, const CostRow& row) {
  // The name is made fit for the terminal before it is cut, so the cut is measured on the text
  // that is really shown.
  line += "  ";
  append_padded(line, truncate(terminal_safe(row.customer), k_customer_width), k_customer_width);
  line += "  ";
}

// Appends the number right-aligned in `width`.
template <class Number>
void append_number(std::string& line, Number number, std::size_t width) {
  // A 64-bit integer takes at most 20 characters with its sign, so 48 are ample. The error code of
  // to_chars is not looked at, so a wider Number would need this size checked again.
  char digits[48];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  append_padded_left(line, std::string_view(digits, static_cast<std::size_t>(end - digits)), width);
}

// Writes the rows [first, end) of the shared vector, headings included. The two shapes have
// separate branches, and the one for customers returns early.
void print_rows_table(std::ostream& out, const std::vector<CostRow>& rows, std::size_t first, std::size_t end,
                      bool full) {
  // Rows are built in one text and written at once: a table of many
  // customers costs no more than its bytes.
  std::string text;
  if (!full) {
    text += "  " + pad("Customer", k_customer_width) + "  " + pad("CustomerID", k_customer_id_width) + "  " +
            pad_left("Subscriptions", k_count_width) + "  " + pad_left("Seats", k_seats_width) + "  " +
            pad_left("Monthly", k_amount_width) + "  " + pad_left("Annual", k_amount_width) + "  Currency\n";
    text += "  " + pad("────────", k_customer_width) + "  " + pad("──────────", k_customer_id_width) + "  " +
            pad_left("─────────────", k_count_width) + "  " + pad_left("─────", k_seats_width) + "  " +
            pad_left("───────", k_amount_width) + "  " + pad_left("──────", k_amount_width) + "  ────────\n";
    for (std::size_t i = first; i < end; ++i) {
      const CostRow& row = rows[i];
      append_customer(text, row);
      append_padded(text, std::to_string(row.customer_id), k_customer_id_width);
      text += "  ";
      append_number(text, row.subscriptions, k_count_width);
      text += "  ";
      append_padded_left(text, seat_sum_text(row.seats), k_seats_width);
      text += "  ";
      append_padded_left(text, money_text(row.monthly), k_amount_width);
      text += "  ";
      append_padded_left(text, money_text(row.annual), k_amount_width);
      text += "  ";
      text += terminal_safe(currency_label(row.currency));
      text += '\n';
    }
    out << text;
    return;
  }
  text += "  " + pad("Customer", k_customer_width) + "  " + pad("Product", k_product_width) + "  " +
          pad_left("Seats", k_seats_width) + "  " + pad_left("UnitPrice", k_unit_price_width) + "  " +
          pad("Billing", k_billing_width) + "  " + pad_left("PerPeriod", k_amount_width) + "  " +
          pad_left("Monthly", k_amount_width) + "  Currency\n";
  text += "  " + pad("────────", k_customer_width) + "  " + pad("───────", k_product_width) + "  " +
          pad_left("─────", k_seats_width) + "  " + pad_left("─────────", k_unit_price_width) + "  " +
          pad("───────", k_billing_width) + "  " + pad_left("─────────", k_amount_width) + "  " +
          pad_left("───────", k_amount_width) + "  ────────\n";
  for (std::size_t i = first; i < end; ++i) {
    const CostRow& row = rows[i];
    const std::string unit = unit_price_field(row);
    append_customer(text, row);
    const SubscriptionCells& cells = *row.subscription;
    append_padded(text, truncate(terminal_safe(cells.product), k_product_width), k_product_width);
    text += "  ";
    if (cells.quantity) {
      append_number(text, *cells.quantity, k_seats_width);
    } else {
      append_padded_left(text, "—", k_seats_width);
    }
    text += "  ";
    append_padded_left(text, unit.empty() ? "—" : unit, k_unit_price_width);
    text += "  ";
    append_padded(text, cells.billing, k_billing_width);
    text += "  ";
    // The period and monthly amounts hang on the row's kind, the unit price above on its own
    // presence, so one line may show a unit price next to two dashes.
    append_padded_left(text, priced(row) ? money_text(cells.per_period) : "—", k_amount_width);
    text += "  ";
    append_padded_left(text, priced(row) ? money_text(row.monthly) : "—", k_amount_width);
    text += "  ";
    text += terminal_safe(currency_label(row.currency));
    text += '\n';
  }
  out << text;
}

void print_table(std::ostream& out, const std::vector<CostRow>& rows,
                 const std::vector<OrganizationCosts>& parts, const CurrencyTotals& overall,
                 const std::vector<std::string_view>& statuses, bool full) {
  out << "\n  Costs of " << statuses_text(statuses) << " subscriptions:\n";
  for (const OrganizationCosts& part : parts) {
    if (part.organization != nullptr) out << organization_heading(*part.organization);
    out << '\n';
    if (part.first_row == part.end_row) {
      out << "  No priced subscription.\n";
      continue;
    }
    print_rows_table(out, rows, part.first_row, part.end_row, full);
    out << '\n';
    print_totals(out, part.totals);
  }
  // The closing section appears with several organizations, or with a single one that is named by
  // its pointer. A run for one organization has one part with a null pointer and would just see
  // its totals repeated.
  if (parts.size() > 1 || (parts.size() == 1 && parts.front().organization != nullptr)) {
    out << "\n  All organizations:\n";
    if (overall.empty()) out << "  No priced subscription.\n";
    print_totals(out, overall);
  }
}

template <class Rows>
void add_rows(Rows& rows, const std::vector<CostRow>& all, bool full) {
  for (const CostRow& row : all) {
    // Set before the row is added, so that the row goes out under its own organization. The
    // compile-time test lets a Rows type without set_organization() be used as well.
    if constexpr (std::is_same_v<Rows, OrganizationRows>) rows.set_organization(row.organization);
    const std::string customer_id = std::to_string(row.customer_id);
    if (!full) {
      // The amounts go in without amount_field(), since a customer's row exists only once a priced
      // subscription was found.
      rows.add({row.customer, customer_id, std::to_string(row.subscriptions), seat_sum_text(row.seats),
                money_text(row.monthly), money_text(row.annual), row.currency});
      continue;
    }
    const SubscriptionCells& cells = *row.subscription;
    rows.add({row.customer, customer_id, std::to_string(cells.id), cells.product,
              cells.quantity ? std::to_string(*cells.quantity) : "", unit_price_field(row), cells.billing,
              amount_field(row, cells.per_period), amount_field(row, row.monthly), row.currency});
  }
}

// A sum of seats as a JSON number, exact while it fits 64 bits.
nlohmann::json seats_json(SeatSum seats) {
  // SeatSum can exceed 64 bits, hence the range test before the cast. 9223372036854775807 is still
  // written as an integer; one more becomes a double, which holds about 53 bits exactly and so may
  // round larger sums.
  if (seats >= std::numeric_limits<std::int64_t>::min() && seats <= std::numeric_limits<std::int64_t>::max())
    return static_cast<std::int64_t>(seats);
  return static_cast<double>(seats);
}

// Null marks an amount that is not known, where 0 would read as free of charge.
nlohmann::json money_or_null(const CostRow& row, Cents amount) {
  return priced(row) ? nlohmann::json(money_number(amount)) : nlohmann::json(nullptr);
}

void print_json(std::ostream& out, const std::vector<CostRow>& rows, bool full) {
  auto document = nlohmann::json::array();
  for (const CostRow& row : rows) {
    nlohmann::json object = {
        {"customer", row.customer},
        {"customer_id", row.customer_id},
        {"currency", row.currency.empty() ? nlohmann::json(nullptr) : nlohmann::json(row.currency)},
    };
    if (!full) {
      object["subscriptions"] = row.subscriptions;
      object["seats"] = seats_json(row.seats);
      object["monthly"] = money_number(row.monthly);
      object["annual"] = money_number(row.annual);
    } else {
      const SubscriptionCells& cells = *row.subscription;
      object["sub_id"] = cells.id;
      object["product"] = cells.product;
      object["seats"] = json_or_null(cells.quantity);
      object["unit_price"] = json_or_null(cells.unit_price);
      object["billing"] = cells.billing;
      object["per_period"] = money_or_null(row, cells.per_period);
      object["monthly"] = money_or_null(row, row.monthly);
    }
    add_organization_members(object, row.organization);
    document.push_back(std::move(object));
  }
  write_json(out, document);
}

// Serves both shapes: a customer's row brings its count of subscriptions, a row of the full report
// brings 1. For an unpriced row the seats and the count stay out too, so the totals describe the
// same subscriptions as the money.
void add_to(CurrencyTotal& total, const CostRow& row) {
  if (!priced(row)) return;
  total.subscriptions += row.subscriptions;
  total.seats += row.seats;
  total.first += row.monthly;
  total.second += row.annual;
}

}  // namespace

CommandResult costs(ReportContext& ctx, const CostsOptions& options) {
  const std::vector<std::string_view> statuses =
      options.statuses ? *options.statuses : std::vector<std::string_view>{k_default_status};
  const SubscriptionFilter filter{.statuses = statuses};
  ctx.err << "  Fetching all customers...\n";
  std::vector<CostRow> rows;
  std::vector<OrganizationCosts> parts;
  CurrencyTotals overall;
  std::size_t not_priced = 0;
  std::string warnings;  // the prices left out of the totals
  const auto left_out = each_organization(
      ctx, [&](const Organization* organization) -> std::expected<std::size_t, std::string> {
        const auto customers = fetch_customers(ctx);
        if (!customers) return std::unexpected(customers.error());
        // These three marks record where the shared state stood before this organization, for the
        // rollback if reading it fails. Anything else the visit adds to outside `part` needs a
        // mark as well.
        const std::size_t rows_before = rows.size();
        const std::size_t not_priced_before = not_priced;
        const std::size_t warnings_before = warnings.size();
        OrganizationCosts part{
            .organization = organization, .first_row = rows.size(), .end_row = 0, .totals = {}};
        auto skipped = visit_customers(
            ctx, *customers, true,
            [&](const CustomerTenant& customer, const SubscriptionList* subscriptions) {
              if (!*subscriptions) return;
              const std::string name = customer_name_or(customer, "(unknown)");
              // Where this customer's rows begin. The currency search starts here, so two
              // customers with the same name are not merged. It is an index because inserting a
              // row may move the vector's storage.
              const std::size_t customer_rows = rows.size();
              for (const Subscription& subscription : **subscriptions) {
                // Filtering comes before pricing, so a subscription with another status causes
                // neither a warning nor a count of unpriced ones.
                if (!filter_keeps(filter, subscription)) continue;
                const SubscriptionPrice price = subscription_price(subscription);
                if (price.kind == PriceKind::NotPriced) ++not_priced;
                if (price.kind == PriceKind::Bad)
                  warnings += bad_price_warning(subscription, name, customer.id);
                if (options.full) {
                  CostRow row{.organization = organization,
                              .customer = name,
                              .customer_id = customer.id,
                              .currency = std::string(price.currency),
                              .subscriptions = 1,
                              .seats = price.seats,
                              .monthly = monthly_cents(price),
                              .annual = annual_cents(price),
                              .kind = price.kind,
                              .subscription = std::make_unique<SubscriptionCells>(
                                  SubscriptionCells{.id = subscription.id,
                                                    .product = product_name(subscription),
                                                    .quantity = subscription.quantity,
                                                    .unit_price = subscription.sales_price,
                                                    .billing = billing_label(subscription.billing_cycle),
                                                    .per_period = period_cents(price)})};
                  // Has to come before the move below, which empties the row and its currency.
                  add_to(part.totals[row.currency], row);
                  rows.push_back(std::move(row));
                  continue;
                }
                if (price.kind != PriceKind::Priced) continue;
                // One row per currency of the customer, in the order of the codes.
                auto at = rows.begin() + static_cast<std::ptrdiff_t>(customer_rows);
                while (at != rows.end() && at->currency < price.currency) ++at;
                // The search stopped at the first code not less than this one, so either the row
                // exists or this is its sorted place. With rows EUR and USD, a GBP price stops at
                // USD and is inserted before it, giving EUR, GBP, USD. `at` takes the result of
                // insert() because the old iterator is no longer valid.
                if (at == rows.end() || at->currency != price.currency) {
                  at = rows.insert(at, CostRow{.organization = organization,
                                               .customer = name,
                                               .customer_id = customer.id,
                                               .currency = std::string(price.currency),
                                               .kind = PriceKind::Priced});
                }
                ++at->subscriptions;
                at->seats += price.seats;
                at->monthly += monthly_cents(price);
                at->annual += annual_cents(price);
              }
              if (options.full) return;
              // Customers' rows join the totals once all their subscriptions are in; adding them
              // inside the loop would count the growing sums again and again. The full report has
              // already added its rows one by one.
              for (std::size_t i = customer_rows; i < rows.size(); ++i)
                add_to(part.totals[rows[i].currency], rows[i]);
            });
        if (!skipped) {
          // Nothing is written yet: the organization is left out whole.
          rows.resize(rows_before);
          // The count and the warnings go back with the rows, or the closing lines would speak of
          // subscriptions the report does not show. `part` is local and `overall` is not touched
          // yet, so neither needs undoing.
          not_priced = not_priced_before;
          warnings.resize(warnings_before);
          return std::unexpected(skipped.error());
        }
        part.end_row = rows.size();
        // Merged only after the whole organization was read, and before `part` is moved away
        // below.
        for (const auto& [currency, total] : part.totals) {
          CurrencyTotal& sum = overall[currency];
          sum.subscriptions += total.subscriptions;
          sum.seats += total.seats;
          sum.first += total.first;
          sum.second += total.second;
        }
        parts.push_back(std::move(part));
        return skipped;
      });
  if (!left_out) return std::unexpected(left_out.error());

  const auto written = by_form(
      format_spec(ctx.format).form,
      [&]() -> std::expected<void, std::string> {
        print_table(ctx.out, rows, parts, overall, statuses, options.full);
        return {};
      },
      [&] {
        OrganizationRows table(ctx, columns(options.full));
        add_rows(table, rows, options.full);
        return table.finish();
      },
      [&]() -> std::expected<void, std::string> {
        print_json(ctx.out, rows, options.full);
        return {};
      });
  if (!written) return std::unexpected(written.error());
  // Warnings follow the report and go to the error stream, so the output stream holds nothing but
  // the report. When writing fails, the return above skips them.
  ctx.err << warnings;
  if (not_priced != 0) {
    ctx.err << "  " << not_priced << " subscription(s) not priced (one-time, none or no price)\n";
  }
  return report_result(*left_out);
}

}  // namespace tarvik
