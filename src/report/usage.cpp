/*
 * Fetches one month's usage items, organization by organization, into one shared list of rows, and
 * writes that list as a text table, tabular rows or JSON. For each organization usage() appends
 * its rows, sorts just that slice and walks it once to build the totals, which only the text table
 * shows. Totals are summed in whole cents per currency; an amount that is not finite or is too
 * large stays in its row but out of the totals, and a warning about it follows the report. The
 * month helpers check and format the month that usage() turns into its date range.
 */
#include "report/usage.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>
#include <type_traits>
#include <vector>

#include "api/api_client.hpp"
#include "format/json_writer.hpp"
#include "report/display.hpp"
#include "report/every_organization.hpp"
#include "report/padding.hpp"
#include "report/price.hpp"
#include "report/sheet.hpp"
#include "util/terminal_text.hpp"

namespace tarvik {
namespace {

constexpr std::size_t k_account_width = 25;
constexpr std::size_t k_account_id_width = 10;
constexpr std::size_t k_subscription_width = 30;
constexpr std::size_t k_supplier_width = 12;
constexpr std::size_t k_amount_width = 12;

// Amounts beyond this, either way, cannot be one month's usage.
constexpr double k_absurd_amount = 1e9;

// One usage item with its amount already judged. When summed is false, cents stays 0 and says
// nothing about the amount; the item's own optional amount tells a missing one from one that was
// refused.
struct UsageRow {
  const Organization* organization = nullptr;  // under `--org all`
  UsageCost item;
  bool summed = false;  // its amount counts in the totals
  Cents cents = 0;
};

// One account's totals, in the order of the sorted rows.
struct AccountTotals {
  std::string label;  // "Contoso (1)"
  CurrencyTotals totals;
};

// One organization's slice of the shared rows, from first_row up to but not including end_row,
// with its totals. The slice is held as indexes, which stay good while the row vector grows and
// reallocates; equal indexes mean the organization had no usage.
struct OrganizationUsage {
  const Organization* organization = nullptr;
  std::size_t first_row = 0;
  std::size_t end_row = 0;
  std::vector<AccountTotals> accounts;
  CurrencyTotals totals;
};

std::string_view text_of(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view();
}

std::string account_id_text(const UsageCost& item) {
  return item.account_id ? std::to_string(*item.account_id) : std::string();
}

// A summed amount is shown from its cents, so the rows agree with the totals built from them. An
// amount that was refused is shown from the value received, and a missing one gives an empty text,
// which the table prints as a dash.
std::string amount_field(const UsageRow& row) {
  if (row.summed) return money_text(row.cents);
  return row.item.amount ? unit_price_text(*row.item.amount) : std::string();
}

bool same_account(const UsageCost& a, const UsageCost& b) {
  return a.account_name == b.account_name && a.account_id == b.account_id;
}

std::string account_label(const UsageCost& item) {
  return (item.account_name ? terminal_safe(*item.account_name) : std::string("(unknown)")) + " (" +
         (item.account_id ? std::to_string(*item.account_id) : std::string("—")) + ")";
}

// "1234.56 EUR · 5.00 USD"; amounts without a currency come first, bare.
std::string amounts_text(const CurrencyTotals& totals) {
  std::string text;
  for (const auto& [currency, total] : totals) {
    if (!text.empty()) text += " · ";
    text += money_text(total.first);
    if (!currency.empty()) {
      text += ' ';
      text += terminal_safe(currency);
    }
  }
  return text;
}

// Sorts only the rows from first up to end, so that organizations already in the list keep their
// places. Rows of one account end up next to each other, which the grouping in usage() needs. A
// missing name compares as an empty text and a missing id comes before every number. Rows that
// tie, such as two that are not summed in the same account, keep the order they were received in.
void sort_rows(std::vector<UsageRow>& rows, std::size_t first, std::size_t end) {
  std::stable_sort(rows.begin() + static_cast<std::ptrdiff_t>(first),
                   rows.begin() + static_cast<std::ptrdiff_t>(end), [](const UsageRow& a, const UsageRow& b) {
                     const std::string_view a_name = text_of(a.item.account_name);
                     const std::string_view b_name = text_of(b.item.account_name);
                     if (a_name != b_name) return a_name < b_name;
                     if (a.item.account_id != b.item.account_id) return a.item.account_id < b.item.account_id;
                     // Largest first; an amount that is not summed after every one that is.
                     if (a.summed != b.summed) return a.summed;
                     return a.cents > b.cents;
                   });
}

void print_table(std::ostream& out, const std::vector<UsageRow>& rows,
                 const std::vector<OrganizationUsage>& parts, const CurrencyTotals& overall,
                 UsageMonth month) {
  out << "\n  Azure usage in " << month_text(month) << ":\n";
  for (const OrganizationUsage& part : parts) {
    if (part.organization != nullptr) out << organization_heading(*part.organization);
    out << '\n';
    if (part.first_row == part.end_row) {
      out << "  No usage in " << month_text(month) << ".\n";
      continue;
    }
    out << "  " << pad("Account", k_account_width) << "  " << pad("AccountID", k_account_id_width) << "  "
        << pad("Subscription", k_subscription_width) << "  " << pad("Supplier", k_supplier_width) << "  "
        << pad_left("Amount", k_amount_width) << "  Currency\n";
    out << "  " << pad("───────", k_account_width) << "  " << pad("─────────", k_account_id_width) << "  "
        << pad("────────────", k_subscription_width) << "  " << pad("────────", k_supplier_width) << "  "
        << pad_left("──────", k_amount_width) << "  ────────\n";
    for (std::size_t i = part.first_row; i < part.end_row; ++i) {
      const UsageCost& item = rows[i].item;
      const std::string amount = amount_field(rows[i]);
      out << "  "
          << pad(truncate(terminal_safe(item.account_name.value_or("(unknown)")), k_account_width),
                 k_account_width)
          << "  " << pad(item.account_id ? std::to_string(*item.account_id) : "—", k_account_id_width) << "  "
          << pad(truncate(terminal_safe(item.subscription_name.value_or("(unknown)")), k_subscription_width),
                 k_subscription_width)
          << "  "
          << pad(truncate(terminal_safe(item.supplier.value_or("—")), k_supplier_width), k_supplier_width)
          << "  " << pad_left(amount.empty() ? "—" : amount, k_amount_width) << "  "
          << terminal_safe(currency_label(text_of(item.currency_code))) << '\n';
    }
    out << '\n';
    for (const AccountTotals& account : part.accounts) {
      // An account whose rows were all left out of the sums has no currency entry, so it gets no
      // line here though its rows are listed above.
      if (!account.totals.empty())
        out << "  " << account.label << ": " << amounts_text(account.totals) << '\n';
    }
    if (!part.totals.empty()) out << "  Total: " << amounts_text(part.totals) << '\n';
  }
  // With a single part that has no organization, the overall sum would only repeat the "Total"
  // line, so it is left out. A lone part with an organization still gets it.
  if (parts.size() > 1 || (parts.size() == 1 && parts.front().organization != nullptr)) {
    out << "\n  All organizations: " << (overall.empty() ? "no usage" : amounts_text(overall)) << '\n';
  }
}

constexpr TableColumn k_columns[] = {
    {"Account"},  {"AccountID", CellKind::Number}, {"Subscription"}, {"SubscriptionID"},
    {"Supplier"}, {"Amount", CellKind::Price},     {"Currency"}};

void add_rows(OrganizationRows& table, const std::vector<UsageRow>& rows) {
  for (const UsageRow& row : rows) {
    table.set_organization(row.organization);
    const UsageCost& item = row.item;
    table.add({text_of(item.account_name), account_id_text(item), text_of(item.subscription_name),
               text_of(item.subscription_id), text_of(item.supplier), amount_field(row),
               text_of(item.currency_code)});
  }
}

void print_json(std::ostream& out, const std::vector<UsageRow>& rows) {
  auto document = nlohmann::json::array();
  for (const UsageRow& row : rows) {
    const UsageCost& item = row.item;
    nlohmann::json object = {
        {"account", json_or_null(item.account_name)},
        {"account_id", json_or_null(item.account_id)},
        {"amount", row.summed ? nlohmann::json(money_number(row.cents)) : json_or_null(item.amount)},
        {"currency", json_or_null(item.currency_code)},
        {"subscription", json_or_null(item.subscription_name)},
        {"subscription_id", json_or_null(item.subscription_id)},
        {"supplier", json_or_null(item.supplier)},
    };
    add_organization_members(object, row.organization);
    document.push_back(std::move(object));
  }
  write_json(out, document);
}

// Returns before touching the map when the row is not summed: indexing would create a zero entry
// for its currency, and the table relies on empty totals to skip a line. Items without a currency
// code share the entry with the empty key. The subscriptions counter grows by one per row, not per
// distinct subscription.
void add_amount(CurrencyTotals& totals, const UsageRow& row) {
  if (!row.summed) return;
  CurrencyTotal& total = totals[std::string(text_of(row.item.currency_code))];
  ++total.subscriptions;
  total.first += row.cents;
}

}  // namespace

std::optional<UsageMonth> parse_month(std::string_view text) {
  // The fixed length keeps "2026-1" out and makes the positions used below valid. Every other
  // character must then be a digit, so the conversion needs no checks of its own; "2026-13" passes
  // this far and fails the month range.
  if (text.size() != 7 || text[4] != '-') return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != 4 && (text[i] < '0' || text[i] > '9')) return std::nullopt;
  }
  const auto digits = [&](std::size_t from, std::size_t count) {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const int month = digits(5, 2);
  if (month < 1 || month > 12) return std::nullopt;
  return UsageMonth{digits(0, 4), static_cast<unsigned>(month)};
}

UsageMonth last_month(std::chrono::system_clock::time_point now) {
  const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(now)};
  // Subtracting from a year and month, without the day, carries over the year: any day in January
  // 2026 gives December 2025. It also avoids a date that does not exist, such as 31 February.
  const auto before = std::chrono::year_month{today.year(), today.month()} - std::chrono::months{1};
  return {static_cast<int>(before.year()), static_cast<unsigned>(before.month())};
}

std::optional<std::string> month_refused(std::string_view text, std::chrono::system_clock::time_point now) {
  const std::string invalid = "invalid value '" + std::string(text) + "' for '--month <MONTH>'";
  const auto month = parse_month(text);
  if (!month) return invalid + ": not a month as YYYY-MM, such as 2026-12";
  const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(now)};
  const UsageMonth current{static_cast<int>(today.year()), static_cast<unsigned>(today.month())};
  // The default comparison looks at the year first and then the month. The current month itself is
  // accepted, though its usage may still be growing.
  if (*month > current) return invalid + ": the month lies in the future";
  return std::nullopt;
}

std::string month_text(UsageMonth month) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u", month.year, month.month);
  return text;
}

CommandResult usage(ReportContext& ctx, UsageMonth month) {
  // The calendar finds the month's last day, leap years included: February 2028 is requested from
  // 2028-02-01 to 2028-02-29. The month must be 1 to 12, as parse_month() and last_month() return
  // it.
  const std::chrono::year_month_day last{std::chrono::year{month.year} / std::chrono::month{month.month} /
                                         std::chrono::last};
  const std::string from = month_text(month) + "-01";
  char to[16];
  std::snprintf(to, sizeof to, "%s-%02u", month_text(month).c_str(), static_cast<unsigned>(last.day()));
  ctx.err << "  Fetching Azure usage for " << month_text(month) << "...\n";

  std::vector<UsageRow> rows;
  std::vector<OrganizationUsage> parts;
  CurrencyTotals overall;
  std::string warnings;  // the amounts left out of the totals
  const auto left_out = each_organization(
      ctx, [&](const Organization* organization) -> std::expected<std::size_t, std::string> {
        auto items = ctx.api.get_usage_costs(from, to);
        if (!items) return std::unexpected(std::move(items.error()));
        OrganizationUsage part{.organization = organization,
                               .first_row = rows.size(),
                               .end_row = 0,
                               .accounts = {},
                               .totals = {}};
        for (UsageCost& item : *items) {
          UsageRow row{.organization = organization, .item = std::move(item), .summed = false, .cents = 0};
          // Refers into the row, since the item has been moved there, so it may be used only until
          // the row itself is moved into the list.
          const auto& amount = row.item.amount;
          // The finite check and the limit come before the conversion to cents, as converting a
          // NaN or a value beyond the integer's range is undefined. Negative amounts within the
          // limit are summed too and lower the totals.
          if (amount && std::isfinite(*amount) && std::fabs(*amount) <= k_absurd_amount) {
            row.summed = true;
            // Rounds each item to the nearest cent, halves away from zero, before summing: 0.125
            // becomes 13 cents and -0.125 becomes -13. The totals therefore add up the amounts as
            // shown, not the unrounded ones.
            row.cents = static_cast<Cents>(std::roundl(static_cast<long double>(*amount) * 100));
          } else if (amount) {
            warnings += "  ⚠ The usage of " +
                        terminal_safe(row.item.subscription_name.value_or("(unknown)")) + " of account " +
                        account_label(row.item) + " has the amount " + unit_price_text(*amount) +
                        "; it is left out of the totals\n";
          }
          rows.push_back(std::move(row));
        }
        part.end_row = rows.size();
        sort_rows(rows, part.first_row, part.end_row);
        for (std::size_t i = part.first_row; i < part.end_row; ++i) {
          // Starts a new account whenever the row differs from the one before, so sorted rows of
          // accounts A, A, B give two entries. The test for an empty list must come first: it
          // stops the first row from reading rows[i - 1], which for index 0 would lie outside the
          // vector.
          if (part.accounts.empty() || !same_account(rows[i - 1].item, rows[i].item) || i == part.first_row)
            part.accounts.push_back({account_label(rows[i].item), {}});
          add_amount(part.accounts.back().totals, rows[i]);
          add_amount(part.totals, rows[i]);
          add_amount(overall, rows[i]);
        }
        parts.push_back(std::move(part));
        return 0;
      });
  if (!left_out) return std::unexpected(left_out.error());

  const auto written = by_form(
      format_spec(ctx.format).form,
      [&]() -> std::expected<void, std::string> {
        print_table(ctx.out, rows, parts, overall, month);
        return {};
      },
      [&] {
        OrganizationRows table(ctx, k_columns);
        add_rows(table, rows);
        return table.finish();
      },
      [&]() -> std::expected<void, std::string> {
        print_json(ctx.out, rows);
        return {};
      });
  if (!written) return std::unexpected(written.error());
  // Held back until the report has been written, so the warnings do not land in the middle of it;
  // if writing fails, they are not printed.
  ctx.err << warnings;
  return report_result(*left_out);
}

}  // namespace tarvik
