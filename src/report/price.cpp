#include "report/price.hpp"

#include <charconv>
#include <cmath>

#include "report/status_labels.hpp"
#include "util/terminal_text.hpp"

namespace tarvik {
namespace {

constexpr double k_absurd_price = 1e9;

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
  if (!subscription.sales_price || price.months == 0) {
    price.months = 0;
    if (subscription.sales_price) price.unit = *subscription.sales_price;
    return price;
  }
  price.unit = *subscription.sales_price;
  const bool sound = std::isfinite(price.unit) && price.unit >= 0 && price.unit <= k_absurd_price;
  price.kind = sound ? PriceKind::Priced : PriceKind::Bad;
  return price;
}

Cents period_cents(const SubscriptionPrice& price, std::int64_t seats) {
  if (price.kind != PriceKind::Priced) return 0;
  return rounded(static_cast<long double>(seats) * static_cast<long double>(price.unit) * 100);
}

Cents period_cents(const SubscriptionPrice& price) { return period_cents(price, price.seats); }

Cents monthly_cents(const SubscriptionPrice& price) {
  if (price.kind != PriceKind::Priced) return 0;
  return rounded(static_cast<long double>(price.seats) * static_cast<long double>(price.unit) * 100 /
                 price.months);
}

Cents annual_cents(const SubscriptionPrice& price) {
  if (price.kind != PriceKind::Priced) return 0;
  return rounded(static_cast<long double>(price.seats) * static_cast<long double>(price.unit) * 1200 /
                 price.months);
}

std::string money_text(Cents amount) {
  const bool negative = amount < 0;
  // The magnitude of the most negative value still fits the unsigned type.
  __extension__ using Unsigned = unsigned __int128;
  Unsigned magnitude = negative ? Unsigned(0) - static_cast<Unsigned>(amount) : static_cast<Unsigned>(amount);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  digits.insert(digits.size() - 2, 1, '.');
  return negative ? "-" + digits : digits;
}

double money_number(Cents amount) { return static_cast<double>(static_cast<long double>(amount) / 100); }

std::string unit_price_text(double price) {
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, price).ptr;
  std::string text(buffer, end);
  if (!std::isfinite(price) || text.find('e') != std::string::npos) return text;
  const std::size_t dot = text.find('.');
  if (dot == std::string::npos) return text + ".00";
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

}  // namespace tarvik
