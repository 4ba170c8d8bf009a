#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/records.hpp"
#include "report/display.hpp"
#include "report/sheet.hpp"

namespace tarvik {

// An amount of money in whole cents: exact to add, and wide enough that no
// sum a program could hold overflows.
__extension__ using Cents = __int128;

// What a subscription's price says. A price is its SalesPrice per seat and
// billing period; a subscription whose cycle is one-time, none or unknown,
// or that has no price, is not priced. A price that cannot be right
// (negative, not finite, above 10^9) is shown as sent and never summed.
enum class PriceKind { Priced, NotPriced, Bad };

struct SubscriptionPrice {
  PriceKind kind = PriceKind::NotPriced;
  double unit = 0;         // the price as sent, when there is one
  int months = 0;          // of one billing period, when priced
  std::int64_t seats = 0;  // an absent seat count counts as none
  std::string_view currency;
};

// Returns the price of the subscription, its currency CurrencyCode, else
// Currency, else empty.
SubscriptionPrice subscription_price(const Subscription& subscription);

// Returns the months one billing period of the cycle covers; 0 for
// one-time, none or an unknown cycle.
int billing_months(std::optional<std::int32_t> billing_cycle);

// Returns seats × price for one billing period, in cents rounded half away
// from zero; 0 unless priced.
Cents period_cents(const SubscriptionPrice& price, std::int64_t seats);
Cents period_cents(const SubscriptionPrice& price);
// Returns seats × price ÷ months, rounded to the cent.
Cents monthly_cents(const SubscriptionPrice& price);
// Returns 12 × seats × price ÷ months, rounded to the cent (so that an
// annual price comes back whole).
Cents annual_cents(const SubscriptionPrice& price);

// Returns the amount with two decimals, as in "1234.50" or "-0.05".
std::string money_text(Cents amount);

// Returns the amount as a number for JSON and sheets.
double money_number(Cents amount);

// Returns the price as sent in its shortest exact form, with at least two
// decimals: "6.00", "12.345", "-1.50", "inf".
std::string unit_price_text(double price);

// Returns the warning for a subscription whose price is left out of the
// totals: "  ⚠ Subscription 7 of customer Contoso (1) has the price -3.00;
// it is left out of the totals", the name terminal-safe.
std::string bad_price_warning(const Subscription& subscription, std::string_view customer,
                              std::uint64_t customer_id);

// Sums of one currency.
struct CurrencyTotal {
  std::size_t subscriptions = 0;
  SeatSum seats = 0;
  Cents first = 0;   // Monthly, or the value at stake
  Cents second = 0;  // Annual, or the value at renewal
};

// Totals by currency, in the order of the currency codes; the empty code
// (no currency sent) first.
using CurrencyTotals = std::map<std::string, CurrencyTotal, std::less<>>;

// Returns the currency as a table shows it: the code, or "—" when none was sent.
std::string_view currency_label(std::string_view currency);

// What a subscription that ends or can be cancelled puts at stake: the
// value of one billing period at its seats, and at the seats of the next
// term when one is scheduled (else at its own).
struct ValueAtStake {
  SubscriptionPrice price;
  std::optional<std::int64_t> next_seats;
  std::optional<std::string> next_term;
  Cents value = 0;
  Cents at_renewal = 0;
};

// Returns the value at stake of the subscription, its next term read from
// the instructions scheduled for it.
ValueAtStake value_at_stake(const Subscription& subscription);

// The columns the full reports of ending and cancellable subscriptions add,
// in order: Value, NextSeats, NextTerm, ValueAtRenewal, Currency.
inline constexpr TableColumn k_value_columns[] = {{"Value", CellKind::Price},
                                                  {"NextSeats", CellKind::Number},
                                                  {"NextTerm"},
                                                  {"ValueAtRenewal", CellKind::Price},
                                                  {"Currency"}};

// Returns the value's fields as CSV writes them (amounts empty unless priced).
std::array<std::string, 5> value_fields(const ValueAtStake& value);

// Adds the members "value", "next_seats", "next_term", "value_at_renewal"
// and "currency" to a JSON object (null where absent or not priced).
void add_value_members(nlohmann::json& object, const ValueAtStake& value);

// Returns the header, rule and a row of the value's columns in a table,
// each starting with the two spaces that part them from the columns before.
std::string value_table_header();
std::string value_table_rule();
std::string value_table_cells(const ValueAtStake& value);

// Adds a priced value to its currency's total (first: at stake, second: at renewal).
void add_value(CurrencyTotals& totals, const ValueAtStake& value);

// Returns the lines that end a table with values: per currency,
// "  Value at stake EUR: 1234.00 · at renewal 1300.00".
std::string value_summary(const CurrencyTotals& totals);

}  // namespace tarvik
