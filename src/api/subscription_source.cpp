/*
 * Hands each customer's subscriptions to a callback, together with the customer's index in the
 * list passed in. One source forwards to the API's listing per customer, one splits a single
 * organization-wide listing by customer, and one wraps another source and fills in subscriptions
 * that lack an end date from their details. A returned error concerns the run as a whole, while
 * the failure of one customer travels inside its own delivery.
 */
#include "api/subscription_source.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

namespace tarvik {

std::expected<void, std::string> ListingPerCustomer::each(const std::vector<CustomerTenant>& customers,
                                                          const SubscriptionDelivery& deliver) {
  return api_.get_subscriptions_each(customers, deliver);
}

std::expected<void, std::string> OrganizationListing::each(const std::vector<CustomerTenant>& customers,
                                                           const SubscriptionDelivery& deliver) {
  // Counts for this call alone, so it is reset even when there are no customers; left_out_in_all_
  // adds up over calls.
  left_out_ = 0;
  if (customers.empty()) return {};
  auto listed = api_.get_organization_subscriptions();
  if (!listed) {
    std::string text = std::move(listed.error().text);
    if (listed.error().refused) text += "; try again without --bulk";
    return std::unexpected(std::move(text));
  }
  const SubscriptionStore& store = listed->store;
  std::vector<PackedSubscription>& subscriptions = listed->items;

  // A customer listed twice gets its subscriptions at its first place.
  std::unordered_map<std::uint64_t, std::size_t> index_of;
  index_of.reserve(customers.size());
  for (std::size_t i = 0; i < customers.size(); ++i) index_of.emplace(customers[i].id, i);
  constexpr std::size_t nobody = std::numeric_limits<std::size_t>::max();
  // Added after the customers, and emplace() keeps an existing entry, so an id that is in both
  // lists still gets its subscriptions. The marker keeps ignored ids apart from unknown ones,
  // which count as left out.
  for (const std::uint64_t id : ignored_) index_of.emplace(id, nobody);

  // Group the listing by customer, keeping its order within each: a
  // counting sort of the positions by the customer's index.
  std::size_t owned = 0;
  std::vector<std::size_t> owner(subscriptions.size(), nobody);
  // Counts go one place up, so that the running sum turns them into start positions. With 2, 0 and
  // 1 subscriptions the counts {0,2,0,1} become {0,2,2,3}: customer 0 has places 0 and 1, customer
  // 1 none and customer 2 place 2.
  std::vector<std::size_t> first(customers.size() + 1, 0);
  for (std::size_t at = 0; at < subscriptions.size(); ++at) {
    const auto& customer = subscriptions[at].customer;
    const auto found = customer ? index_of.find(*customer) : index_of.end();
    if (found == index_of.end()) {
      ++left_out_;
      continue;
    }
    if (found->second == nobody) continue;  // a customer left out on purpose
    ++owned;
    owner[at] = found->second;
    ++first[found->second + 1];
  }
  for (std::size_t i = 0; i < customers.size(); ++i) first[i + 1] += first[i];
  std::vector<std::size_t> grouped(owned);
  {
    // A copy to advance, because `first` must still hold the bounds of each group for the delivery
    // below.
    std::vector<std::size_t> next(first.begin(), first.end() - 1);
    for (std::size_t at = 0; at < subscriptions.size(); ++at) {
      if (owner[at] != nobody) grouped[next[owner[at]]++] = at;
    }
  }
  owner = {};
  left_out_in_all_ += left_out_;

  // Every customer gets a delivery, with an empty list if it has no subscriptions or is a repeat
  // of an earlier one. Unpacking one group at a time avoids holding the whole listing unpacked.
  for (std::size_t i = 0; i < customers.size(); ++i) {
    std::vector<Subscription> own;
    own.reserve(first[i + 1] - first[i]);
    for (std::size_t g = first[i]; g < first[i + 1]; ++g) {
      store.unpack_into(subscriptions[grouped[g]], own.emplace_back());
    }
    deliver(i, std::move(own));
  }
  return {};
}

// Works in two passes: the wrapped source lists the customers, then the missing details are read
// in one run and merged in. Customers before the first one with a missing end date are delivered
// during the first pass.
std::expected<void, std::string> WithEndDates::each(const std::vector<CustomerTenant>& customers,
                                                    const SubscriptionDelivery& deliver) {
  // A customer held back until its subscriptions without an end date are
  // read in detail.
  struct Held {
    std::size_t index = 0;
    std::expected<std::vector<PackedSubscription>, std::string> listed;
    std::vector<std::size_t> dateless;  // their places in `listed`
  };
  std::vector<Held> held;
  SubscriptionStore store;
  std::vector<std::uint64_t> ids;  // to read in detail, in customer order
  auto ran = listed_.each(customers, [&](std::size_t index, SubscriptionList list) {
    // Once one customer is held, all later ones are held too, even complete or failed ones, so
    // that deliveries keep the order of the listing.
    if (held.empty() && (!list || std::none_of(list->begin(), list->end(), lacks_end_date))) {
      deliver(index, std::move(list));
      return;
    }
    Held customer{index, std::unexpected(std::string()), {}};
    if (!list) {
      customer.listed = std::unexpected(std::move(list.error()));
    } else {
      std::vector<PackedSubscription> packed;
      packed.reserve(list->size());
      for (Subscription& subscription : *list) {
        if (lacks_end_date(subscription)) {
          // Taken before the push_back, so it is the index this subscription is about to get.
          // `ids` grows in step, which later lets a detail find its place by counting alone.
          customer.dateless.push_back(packed.size());
          ids.push_back(subscription.id);
        }
        packed.push_back(store.pack(subscription));
      }
      customer.listed = std::move(packed);
    }
    held.push_back(std::move(customer));
  });
  // If the listing run failed, the customers held so far are not delivered. Past this line `ids`
  // is not empty, since the first customer held always lacks an end date somewhere.
  if (!ran || held.empty()) return ran;
  if (announce_) announce_(ids.size());

  // The customer the next detail belongs to, its subscriptions unpacked
  // once the first came, how many came and the first that failed.
  std::size_t at = 0;
  std::optional<std::vector<Subscription>> open;
  std::size_t got = 0;
  std::optional<std::string> failed;
  const auto unpack_all = [&](const std::vector<PackedSubscription>& packed) {
    std::vector<Subscription> subscriptions;
    subscriptions.reserve(packed.size());
    for (const PackedSubscription& one : packed) store.unpack_into(one, subscriptions.emplace_back());
    return subscriptions;
  };
  const auto deliver_ready = [&] {
    // A customer is ready when as many details came as it has dateless subscriptions. Those with
    // none pass at once: with 2, 0 and 1 missing, the second detail releases the first two
    // customers and the third waits.
    for (; at < held.size() && got == held[at].dateless.size(); ++at) {
      Held& customer = held[at];
      if (!customer.listed) {
        deliver(customer.index, std::unexpected(std::move(customer.listed.error())));
      } else if (failed) {
        deliver(customer.index, std::unexpected(std::move(*failed)));
      } else {
        // `open` is unset for a customer that needed no details, whose list is unpacked only now.
        deliver(customer.index, open ? std::move(*open) : unpack_all(*customer.listed));
      }
      customer.listed = std::vector<PackedSubscription>();
      open.reset();
      failed.reset();
      got = 0;
    }
  };
  deliver_ready();
  // The index argument is ignored, so this relies on the details arriving in the order of `ids`,
  // failed ones included.
  auto detailed = api_.get_subscription_details_each(
      ids, [&](std::size_t, std::expected<Subscription, std::string> detail) {
        Held& customer = held[at];
        if (!open) open = unpack_all(*customer.listed);
        if (!detail) {
          // The first error stands for the whole customer. Its remaining details are still
          // counted, or `got` would never reach the number awaited.
          if (!failed) failed = std::move(detail.error());
        } else if (!failed) {
          take_missing_fields((*open)[customer.dateless[got]], std::move(*detail));
        }
        // Counted after the merge, which uses `got` as the place, and before deliver_ready(),
        // which compares it and may reset it for the next customer.
        ++got;
        deliver_ready();
      });
  return detailed;
}

}  // namespace tarvik
