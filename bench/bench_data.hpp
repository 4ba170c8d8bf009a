#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "bench_clock.hpp"
#include "cloudiq/cloudiq_service.hpp"

namespace tarvik::bench {

// Returns subscription `index` of `customer` as the benchmarks serve it: a
// full record of every field the export reads, ending on `end_date`, with
// the shapes partners' pages have: 7 in 100 free (trials, free products:
// a price of 0), and one in 20 with an empty product name.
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
  s.sales_price = index % 15 == 7 ? 0.0 : 12.5 + static_cast<double>(index);
  s.product = ProductReference{index, "CFQ7TTC0LCHC:" + std::to_string(index),
                               "Microsoft 365 Business Premium", index % 20 == 3 ? "" : "M365 BP"};
  s.customer_tenant = CustomerTenantReference{customer, "tenant-" + std::to_string(customer)};
  s.publisher = ObjectReference{1, "Microsoft"};
  return s;
}

// Returns the subscription as the API writes it (cloudiq::to_json: its
// fields in key order among members the records skip, next-term
// instructions nested in it), with what the record cannot say: a free
// subscription's price written 0.0, or 0 for every tenth customer; and, one
// in eight, the fields it has no value for written null rather than left
// out, and an organization object the records skip.
inline std::string subscription_json(const Subscription& s, std::uint64_t index) {
  std::string text = cloudiq::to_json(s);
  const bool integer_zero = s.sales_price == 0.0 && s.id / 1000 % 10 == 0;
  if (!integer_zero && index % 8 != 5) return text;
  nlohmann::json object = nlohmann::json::parse(text);
  if (integer_zero) object["SalesPrice"] = 0;
  if (index % 8 == 5) {
    object["CommitmentEndDate"] = nullptr;
    object["EffectiveStartDate"] = nullptr;
    object["Product"]["ItemLegalName"] = nullptr;
    object["Organization"] = {{"Id", 1}, {"Name", "Bench Partner"}, {"ParentId", nullptr}};
  }
  return object.dump();
}

// Serves the benchmarks' data set from `service` (the fake Cloud-iQ
// server's): organization 1, "Bench Partner", with `customers` customers,
// each with `per_customer` subscriptions from make_subscription, the end
// date of each given by `end_date(customer, index)`, written as
// subscription_json writes them.
template <typename EndDate>
void serve_data_set(cloudiq::CloudIqService& service, std::uint64_t customers, std::uint64_t per_customer,
                    EndDate end_date) {
  service.set_organizations({{1, "Bench Partner"}});
  std::vector<CustomerTenant> tenants;
  for (std::uint64_t c = 1; c <= customers; ++c) {
    tenants.push_back({c, "Customer " + std::to_string(c), "customer" + std::to_string(c) + ".example"});
    std::vector<std::string> subscriptions;
    subscriptions.reserve(per_customer);
    for (std::uint64_t i = 0; i < per_customer; ++i)
      subscriptions.push_back(subscription_json(make_subscription(c, i, end_date(c, i)), i));
    service.set_subscriptions_json(c, std::move(subscriptions));
  }
  service.set_customers(tenants);
}

}  // namespace tarvik::bench
