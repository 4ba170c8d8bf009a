#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "api/records.hpp"

namespace tarvik::bench {

// Returns the instant the benchmarks' clients run at, 2025-06-01 12:00 UTC,
// so that the data set can place end dates around it.
inline std::chrono::system_clock::time_point bench_now() {
  using namespace std::chrono;
  return sys_days{year{2025} / June / 1} + hours{12};
}

// Returns subscription `index` of `customer` as the benchmarks serve it: a
// full record of every field the export reads, ending on `end_date`.
inline Subscription make_subscription(std::uint64_t customer, std::uint64_t index,
                                      std::string end_date = "2025-03-31T00:00:00Z") {
  Subscription s;
  s.id = customer * 1000 + index;
  s.name = "Microsoft 365 Business Premium " + std::to_string(index);
  s.quantity = static_cast<std::int64_t>(index % 50);
  s.status = 1;
  s.start_date = "2024-04-01T00:00:00Z";
  s.end_date = std::move(end_date);
  s.term_duration = "P1Y";
  s.billing_cycle = 1 + static_cast<std::int32_t>(index % 3);
  s.is_trial = index % 10 == 0;
  s.auto_renew_enabled = true;
  s.sales_price = 12.5 + static_cast<double>(index);
  s.product = ProductReference{index, "CFQ7TTC0LCHC:" + std::to_string(index),
                               "Microsoft 365 Business Premium", "M365 BP"};
  s.customer_tenant = CustomerTenantReference{customer, "tenant-" + std::to_string(customer)};
  s.publisher = ObjectReference{1, "Microsoft"};
  return s;
}

// Serves the benchmarks' data set from `service` (the fake Cloud-iQ
// server's): organization 1, "Bench Partner", with `customers` customers,
// each with `per_customer` subscriptions from make_subscription, the end
// date of each given by `end_date(customer, index)`.
template <typename Service, typename EndDate>
void serve_data_set(Service& service, std::uint64_t customers, std::uint64_t per_customer, EndDate end_date) {
  service.set_organizations({{1, "Bench Partner"}});
  std::vector<CustomerTenant> tenants;
  for (std::uint64_t c = 1; c <= customers; ++c) {
    tenants.push_back({c, "Customer " + std::to_string(c), "customer" + std::to_string(c) + ".example"});
    std::vector<Subscription> subscriptions;
    for (std::uint64_t i = 0; i < per_customer; ++i)
      subscriptions.push_back(make_subscription(c, i, end_date(c, i)));
    service.set_subscriptions(c, subscriptions);
  }
  service.set_customers(tenants);
}

}  // namespace tarvik::bench
