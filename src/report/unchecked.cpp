/*
 * Counts the subscriptions a report could not test but keeps the names of only the first few, so
 * the warning stays one short line. Both overloads of add() fill the same count and name list,
 * which warning() then turns into text.
 */
#include "report/unchecked.hpp"

#include "report/display.hpp"
#include "util/terminal_text.hpp"

namespace tarvik {
namespace {

constexpr std::size_t k_most_named = 5;

}  // namespace

void UncheckedSubscriptions::add(const CustomerTenant& customer, const Subscription& subscription) {
  ++count_;
  if (named_.size() == k_most_named) return;
  std::string name =
      customer.name ? one_line_safe(*customer.name) : "(no name) " + std::to_string(customer.id);
  name += " — ";
  name += one_line_safe(product_name_view(subscription));
  name += " (sub " + std::to_string(subscription.id) + ")";
  named_.push_back(std::move(name));
}

void UncheckedSubscriptions::add(const UncheckedSubscriptions& other) {
  // The whole count is taken even when no more names fit: 4 counted here plus 9 there give 13,
  // with five named and " and 8 more".
  count_ += other.count_;
  for (const std::string& name : other.named_) {
    if (named_.size() == k_most_named) break;
    named_.push_back(name);
  }
}

std::string UncheckedSubscriptions::warning(std::string_view what) const {
  if (count_ == 0) return {};
  std::string line = "  ⚠ " + std::to_string(count_) + " subscription(s) ";
  line += what;
  line += ": ";
  for (std::size_t i = 0; i < named_.size(); ++i) {
    if (i > 0) line += "; ";
    line += named_[i];
  }
  if (count_ > named_.size()) line += " and " + std::to_string(count_ - named_.size()) + " more";
  line += '\n';
  return line;
}

}  // namespace tarvik
