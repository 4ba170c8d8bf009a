#include "api/subscription_source.hpp"

namespace tarvik {

std::expected<void, std::string> ListingPerCustomer::each(const std::vector<CustomerTenant>& customers,
                                                          const SubscriptionDelivery& deliver) {
  return api_.get_subscriptions_each(customers, deliver);
}

}  // namespace tarvik
