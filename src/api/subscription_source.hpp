#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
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

  // Returns how many subscriptions the last each() read but could hand to
  // none of its customers.
  virtual std::size_t left_out() const { return 0; }
  // Returns the same count over every each() so far, one per organization
  // under `--org all`.
  virtual std::size_t left_out_in_all() const { return 0; }

  // Names the customers that the reports leave out on purpose (removed
  // ones) until the next call: subscriptions of theirs that a source reads
  // anyway are not counted as belonging to no customer.
  virtual void leave_out_customers(std::vector<std::uint64_t> ids) { static_cast<void>(ids); }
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

// The source that reads all of the organization's subscriptions in one
// paged listing, without a customer, and hands each customer those that
// name it (customer_tenant.id), in the order listed. While the listing is
// read every subscription is held packed; a customer's are unpacked only
// when it is delivered. A subscription that names no customer of the list
// is left out and counted (see left_out). An API that refuses the listing
// fails with its error and "; try again without --bulk".
class OrganizationListing final : public SubscriptionSource {
 public:
  explicit OrganizationListing(ApiClient& api) : api_(api) {}

  std::expected<void, std::string> each(const std::vector<CustomerTenant>& customers,
                                        const SubscriptionDelivery& deliver) override;
  std::size_t left_out() const override { return left_out_; }
  std::size_t left_out_in_all() const override { return left_out_in_all_; }
  void leave_out_customers(std::vector<std::uint64_t> ids) override { ignored_ = std::move(ids); }

 private:
  ApiClient& api_;
  std::size_t left_out_ = 0;
  std::size_t left_out_in_all_ = 0;
  std::vector<std::uint64_t> ignored_;  // customers whose subscriptions go to none, uncounted
};

// The source for the reports that need each subscription's end date: it
// hands on another source's subscriptions, reading those that carry no end
// date (neither EndDate nor CommitmentEndDate, as the API's listings may
// leave out) once more on their own, detailed, and filling in every field
// the listed item lacked. As long as every listed subscription has an end
// date it adds no request and hands each customer on as it comes; from the
// first customer with one that has none, the rest are held packed until
// the listings are read, `announce` is told how many subscriptions are to
// be read, and each customer goes on once its details are in. A detailed
// read that fails hands its customer on with that error instead.
class WithEndDates final : public SubscriptionSource {
 public:
  WithEndDates(SubscriptionSource& listed, ApiClient& api, std::function<void(std::size_t count)> announce)
      : listed_(listed), api_(api), announce_(std::move(announce)) {}

  std::expected<void, std::string> each(const std::vector<CustomerTenant>& customers,
                                        const SubscriptionDelivery& deliver) override;
  std::size_t left_out() const override { return listed_.left_out(); }
  std::size_t left_out_in_all() const override { return listed_.left_out_in_all(); }

 private:
  SubscriptionSource& listed_;
  ApiClient& api_;
  std::function<void(std::size_t count)> announce_;
};

}  // namespace tarvik
