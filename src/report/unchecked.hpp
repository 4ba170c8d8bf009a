#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"

namespace tarvik {

// The subscriptions a report could not test (no end date, a date that
// cannot be read), counted, and the first five named for the warning that
// follows the report.
class UncheckedSubscriptions {
 public:
  // Counts the subscription, and names it while fewer than five are named.
  void add(const CustomerTenant& customer, const Subscription& subscription);

  // Counts every subscription of `other` after these, as if added here.
  void add(const UncheckedSubscriptions& other);

  std::size_t size() const { return count_; }

  // Returns "  ⚠ {n} subscription(s) {what}: {first}; {second}…", each
  // named "{customer} — {product} (sub {id})" (a customer without a name as
  // "(no name) {id}"), after the fifth " and {rest} more", and a line
  // break; nothing when none was counted.
  std::string warning(std::string_view what) const;

 private:
  std::size_t count_ = 0;
  std::vector<std::string> named_;
};

}  // namespace tarvik
