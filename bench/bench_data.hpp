#pragma once

#include <chrono>
#include <cstdint>
#include <string>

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
  s.product = ProductReference{index, "CFQ7TTC0LCHC:" + std::to_string(index), "Microsoft 365 Business Premium",
                               "M365 BP"};
  s.customer_tenant = CustomerTenantReference{customer, "tenant-" + std::to_string(customer)};
  s.publisher = ObjectReference{1, "Microsoft"};
  return s;
}

}  // namespace tarvik::bench
