#include "api/subscription_source.hpp"

#include <limits>
#include <unordered_map>
#include <utility>

namespace tarvik {

std::expected<void, std::string> ListingPerCustomer::each(const std::vector<CustomerTenant>& customers,
                                                          const SubscriptionDelivery& deliver) {
  return api_.get_subscriptions_each(customers, deliver);
}

std::expected<void, std::string> OrganizationListing::each(const std::vector<CustomerTenant>& customers,
                                                           const SubscriptionDelivery& deliver) {
  left_out_ = 0;
  if (customers.empty()) return {};
  auto listed = api_.get_organization_subscriptions();
  if (!listed) {
    std::string text = std::move(listed.error().text);
    if (listed.error().refused) text += "; try again without --bulk";
    return std::unexpected(std::move(text));
  }
  std::vector<PackedSubscription>& subscriptions = *listed;

  // A customer listed twice gets its subscriptions at its first place.
  std::unordered_map<std::uint64_t, std::size_t> index_of;
  index_of.reserve(customers.size());
  for (std::size_t i = 0; i < customers.size(); ++i) index_of.emplace(customers[i].id, i);

  // Group the listing by customer, keeping its order within each: a
  // counting sort of the positions by the customer's index.
  constexpr std::size_t nobody = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> owner(subscriptions.size(), nobody);
  std::vector<std::size_t> first(customers.size() + 1, 0);
  for (std::size_t at = 0; at < subscriptions.size(); ++at) {
    const auto& customer = subscriptions[at].customer;
    const auto found = customer ? index_of.find(*customer) : index_of.end();
    if (found == index_of.end()) {
      ++left_out_;
      continue;
    }
    owner[at] = found->second;
    ++first[found->second + 1];
  }
  for (std::size_t i = 0; i < customers.size(); ++i) first[i + 1] += first[i];
  std::vector<std::size_t> grouped(subscriptions.size() - left_out_);
  {
    std::vector<std::size_t> next(first.begin(), first.end() - 1);
    for (std::size_t at = 0; at < subscriptions.size(); ++at) {
      if (owner[at] != nobody) grouped[next[owner[at]]++] = at;
    }
  }
  owner = {};
  left_out_in_all_ += left_out_;

  for (std::size_t i = 0; i < customers.size(); ++i) {
    std::vector<Subscription> own;
    own.reserve(first[i + 1] - first[i]);
    for (std::size_t g = first[i]; g < first[i + 1]; ++g) {
      PackedSubscription& packed = subscriptions[grouped[g]];
      own.push_back(unpack(packed));
      packed.packed = std::string();  // handed on: its memory goes back at once
    }
    deliver(i, std::move(own));
  }
  return {};
}

}  // namespace tarvik
