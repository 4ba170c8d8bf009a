#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cloudiq/cloudiq_service.hpp"

namespace tarvik::sample {

// The sample data set, each record a JSON text exactly as it is served.
struct SampleData {
  std::vector<std::string> organizations;
  // Customer tenants by organization id, in file order.
  std::map<std::uint64_t, std::vector<std::string>> customers;
  // Subscriptions by customer tenant id, in file order, as listed.
  std::map<std::uint64_t, std::vector<std::string>> subscriptions;
  // The detailed records of listed subscriptions that the listing gives
  // with fewer members, in file order.
  std::vector<std::string> details;
};

// Reads the sample data file (layout in make_sample_data.py). Every date
// written as {"in_days": N} becomes the date-time text of the day N days
// after `today`, "YYYY-MM-DDT00:00:00" unless a "time" member gives the
// part after the date. Fails with a line naming the faulty entry.
std::expected<SampleData, std::string> read_sample_data(std::string_view text, std::chrono::sys_days today);

// Puts the data set into the service: customers listed per organization,
// subscriptions per customer tenant, the detailed subscriptions.
void serve(const SampleData& data, cloudiq::CloudIqService& service);

}  // namespace tarvik::sample
