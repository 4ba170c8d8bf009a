/*
 * Turns a subscription's price, seats and billing cycle into whole cents, and renders them as
 * table cells, CSV fields, JSON members and totals per currency. subscription_price() first
 * decides whether there is a usable price, and the functions that compute cents return 0 unless
 * its kind is Priced. The writers of a value test that kind too, so that a missing price does not
 * look like a real zero. The currency in a price is a view into the subscription's strings, so the
 * subscription must outlive the price and a ValueAtStake that holds it.
 */
#include "report/price.hpp"

#include <charconv>
#include <cmath>

#include "report/padding.hpp"
#include "report/status_labels.hpp"
#include "util/terminal_text.hpp"

namespace tarvik {
namespace {

constexpr double k_absurd_price = 1e9;

// An empty string counts as absent, so a currency_code of "" falls through to currency. The
// arguments are references because the result views one of them.
std::string_view first_present(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a && !a->empty()) return *a;
  if (b && !b->empty()) return *b;
  return {};
}

// Rounds a long double number of cents to whole cents, half away from zero.
Cents rounded(long double cents) { return static_cast<Cents>(std::roundl(cents)); }

}  // namespace

int billing_months(std::optional<std::int32_t> billing_cycle) {
  if (!billing_cycle) return 0;
  // The codes have gaps, so the table is searched, not indexed: 5 gives 6 months, while 6 has no
  // entry and gives 0, as the one-time code 4 does.
  for (const BillingCycle& cycle : k_billing_labels) {
    if (cycle.code == *billing_cycle) return cycle.months;
  }
  return 0;
}

SubscriptionPrice subscription_price(const Subscription& subscription) {
  SubscriptionPrice price;
  price.seats = subscription.quantity.value_or(0);
  price.currency = first_present(subscription.currency_code, subscription.currency);
  price.months = billing_months(subscription.billing_cycle);
  // months is reset because an annual cycle without a price would otherwise leave 12 behind. A
  // price without a recurring cycle keeps its unit, though its kind stays NotPriced.
  if (!subscription.sales_price || price.months == 0) {
    price.months = 0;
    if (subscription.sales_price) price.unit = *subscription.sales_price;
    return price;
  }
  price.unit = *subscription.sales_price;
  // NaN and the infinities fail isfinite(); 0 and exactly 1e9 still pass as priced.
  const bool sound = std::isfinite(price.unit) && price.unit >= 0 && price.unit <= k_absurd_price;
  price.kind = sound ? PriceKind::Priced : PriceKind::Bad;
  return price;
}

Cents period_cents(const SubscriptionPrice& price, std::int64_t seats) {
  if (price.kind != PriceKind::Priced) return 0;
  // Rounding comes last, on the whole product: 3 seats at 0.125 are 37.5 cents, so 38, where
  // rounding each seat first would give 39.
  return rounded(static_cast<long double>(seats) * static_cast<long double>(price.unit) * 100);
}

Cents period_cents(const SubscriptionPrice& price) { return period_cents(price, price.seats); }

Cents monthly_cents(const SubscriptionPrice& price) {
  if (price.kind != PriceKind::Priced) return 0;
  // subscription_price() sets Priced only with a nonzero months, so the division is defined. Ten
  // seats at 100.00 a year give 100000 / 12, rounded to 8333 cents.
  return rounded(static_cast<long double>(price.seats) * static_cast<long double>(price.unit) * 100 /
                 price.months);
}

Cents annual_cents(const SubscriptionPrice& price) {
  if (price.kind != PriceKind::Priced) return 0;
  // Worked out from the price and not from monthly_cents(), whose rounding would be multiplied:
  // for ten seats at 100.00 a year, 12 × 8333 is 99996, while this gives 100000.
  return rounded(static_cast<long double>(price.seats) * static_cast<long double>(price.unit) * 1200 /
                 price.months);
}

std::string money_text(Cents amount) {
  // The magnitude of the most negative value still fits the unsigned type.
  __extension__ using Unsigned = unsigned __int128;
  Unsigned magnitude =
      amount < 0 ? Unsigned(0) - static_cast<Unsigned>(amount) : static_cast<Unsigned>(amount);
  // A 128-bit magnitude has at most 39 digits; the point and the sign make 41.
  char digits[48];
  char* start = digits + sizeof digits;
  // Digits are written from the right, and at least three places are made so that small amounts
  // get their zeros: 5 cents become 5, 0, then the point and another 0, which reads "0.05".
  for (int place = 0; place < 3 || magnitude != 0; ++place) {
    if (place == 2) *--start = '.';
    *--start = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  }
  if (amount < 0) *--start = '-';
  return std::string(start, digits + sizeof digits);
}

double money_number(Cents amount) { return static_cast<double>(static_cast<long double>(amount) / 100); }

std::string unit_price_text(double price) {
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, price).ptr;
  std::string text(buffer, end);
  // "inf", "nan" and exponent forms such as "1e+20" have no decimals to fill and pass unchanged.
  if (!std::isfinite(price) || text.find('e') != std::string::npos) return text;
  const std::size_t dot = text.find('.');
  if (dot == std::string::npos) return text + ".00";
  // A distance of 2 means one decimal: "1.5" has size 3 and its point at 1, so it becomes "1.50",
  // while "12.345" keeps all three.
  if (text.size() - dot == 2) text += '0';
  return text;
}

std::string bad_price_warning(const Subscription& subscription, std::string_view customer,
                              std::uint64_t customer_id) {
  return "  ⚠ Subscription " + std::to_string(subscription.id) + " of customer " + terminal_safe(customer) +
         " (" + std::to_string(customer_id) + ") has the price " +
         unit_price_text(subscription.sales_price.value_or(0)) + "; it is left out of the totals\n";
}

std::string_view currency_label(std::string_view currency) { return currency.empty() ? "—" : currency; }

namespace {

// The header, the rule and the cells share these widths, which keeps them aligned. The last three
// equal the lengths of their headers, so a longer header needs a wider column and a longer rule.
// An amount wider than its column is not cut and shifts the rest of its row.
constexpr std::size_t k_value_width = 12;
constexpr std::size_t k_next_seats_width = 9;
constexpr std::size_t k_next_term_width = 8;
constexpr std::size_t k_at_renewal_width = 14;

bool is_priced(const ValueAtStake& value) { return value.price.kind == PriceKind::Priced; }

}  // namespace

ValueAtStake value_at_stake(const Subscription& subscription) {
  const auto& next = subscription.next_term;
  ValueAtStake value{.price = subscription_price(subscription),
                     .next_seats = next ? next->quantity : std::nullopt,
                     .next_term = next ? next->term_duration : std::nullopt,
                     .value = 0,
                     .at_renewal = 0};
  value.value = period_cents(value.price);
  // A next term that gives no seat count is valued at the current seats. With 10 seats at 6.00 and
  // 12 scheduled, value is 6000 cents and at_renewal 7200.
  value.at_renewal = period_cents(value.price, value.next_seats.value_or(value.price.seats));
  return value;
}

std::array<std::string, 5> value_fields(const ValueAtStake& value) {
  const bool priced = is_priced(value);
  // The order must stay that of k_value_columns. The next term and currency go out as sent;
  // terminal_safe() is applied in the table cells instead.
  return {priced ? money_text(value.value) : std::string(),
          value.next_seats ? std::to_string(*value.next_seats) : std::string(), value.next_term.value_or(""),
          priced ? money_text(value.at_renewal) : std::string(), std::string(value.price.currency)};
}

void add_value_members(nlohmann::json& object, const ValueAtStake& value) {
  const bool priced = is_priced(value);
  const auto amount = [&](Cents cents) {
    return priced ? nlohmann::json(money_number(cents)) : nlohmann::json(nullptr);
  };
  object["value"] = amount(value.value);
  object["next_seats"] = value.next_seats ? nlohmann::json(*value.next_seats) : nlohmann::json(nullptr);
  object["next_term"] = value.next_term ? nlohmann::json(*value.next_term) : nlohmann::json(nullptr);
  object["value_at_renewal"] = amount(value.at_renewal);
  object["currency"] = value.price.currency.empty() ? nlohmann::json(nullptr)
                                                    : nlohmann::json(std::string(value.price.currency));
}

std::string value_table_header() {
  return "  " + pad_left("Value", k_value_width) + "  " + pad("NextSeats", k_next_seats_width) + "  " +
         pad("NextTerm", k_next_term_width) + "  " + pad_left("ValueAtRenewal", k_at_renewal_width) +
         "  Currency";
}

std::string value_table_rule() {
  return "  " + pad_left("─────", k_value_width) + "  " + pad("─────────", k_next_seats_width) + "  " +
         pad("────────", k_next_term_width) + "  " + pad_left("──────────────", k_at_renewal_width) +
         "  ────────";
}

std::string value_table_cells(const ValueAtStake& value) {
  const bool priced = is_priced(value);
  return "  " + pad_left(priced ? money_text(value.value) : "—", k_value_width) + "  " +
         pad(value.next_seats ? std::to_string(*value.next_seats) : "—", k_next_seats_width) + "  " +
         pad(value.next_term ? terminal_safe(*value.next_term) : "—", k_next_term_width) + "  " +
         pad_left(priced ? money_text(value.at_renewal) : "—", k_at_renewal_width) + "  " +
         terminal_safe(currency_label(value.price.currency));
}

void add_value(CurrencyTotals& totals, const ValueAtStake& value) {
  if (!is_priced(value)) return;
  // The key is a copy of the currency, so the totals do not depend on the subscription staying
  // alive. A currency met for the first time starts from zeros.
  CurrencyTotal& total = totals[std::string(value.price.currency)];
  ++total.subscriptions;
  total.seats += value.price.seats;
  // Adds cents that are already rounded, so a total equals the sum of the amounts its rows show.
  total.first += value.value;
  total.second += value.at_renewal;
}

std::string value_summary(const CurrencyTotals& totals) {
  // Stays empty when nothing priced was added, so the table then ends without a summary line.
  std::string text;
  for (const auto& [currency, total] : totals) {
    text += "  Value at stake " +
            (currency.empty() ? std::string("(no currency)") : terminal_safe(currency)) + ": " +
            money_text(total.first) + " · at renewal " + money_text(total.second) + "\n";
  }
  return text;
}

}  // namespace tarvik
