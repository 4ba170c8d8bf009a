#pragma once

#include <expected>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "api/records.hpp"

namespace tarvik {

// Where the reports that go through every customer get each customer's
// subscriptions: a stream of (customer, its subscriptions or the error that
// stands for them) in the order of the customer listing. Reports consume a
// source and never ask for one customer's listing themselves, so a source
// that reads the subscriptions another way serves every such report.
class SubscriptionSource {
 public:
  virtual ~SubscriptionSource() = default;

  // Hands the subscriptions of each of `customers` to `deliver`, by the
  // customer's index and in that order. Fails, delivering no more, with an
  // error that ends the report (Cloud-iQ stopped answering, a renewal was
  // refused); a customer whose subscriptions alone cannot be read is
  // delivered with its error instead.
  virtual std::expected<void, std::string> each(const std::vector<CustomerTenant>& customers,
                                                const SubscriptionDelivery& deliver) = 0;
};

// The source that lists each customer's subscriptions with a request of its
// own, as many at once as the client may run.
class ListingPerCustomer final : public SubscriptionSource {
 public:
  explicit ListingPerCustomer(ApiClient& api) : api_(api) {}

  std::expected<void, std::string> each(const std::vector<CustomerTenant>& customers,
                                        const SubscriptionDelivery& deliver) override;

 private:
  ApiClient& api_;
};

}  // namespace tarvik
