/*
 * Turns the text of a sample data file into lists of JSON records and loads those lists into the
 * service. Reading parses the text, replaces relative dates throughout the tree, then checks the
 * ids and links between records while dumping each record back to text. Dates go first because a
 * dumped record is a plain string that is not parsed again here. The first fault ends the reading
 * with a message, so a caller gets a complete data set or none, and serve takes only a complete
 * one.
 */
#include "sample_api/sample_data.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

namespace tarvik::sample {

namespace {

using Json = nlohmann::ordered_json;

std::string date_text(std::chrono::sys_days day, const std::string& time) {
  const std::chrono::year_month_day date{day};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text + time;
}

// Replaces every relative date inside `value` by its text; fails with what
// is wrong with the first one that is malformed.
std::optional<std::string> resolve_dates(Json& value, std::chrono::sys_days today) {
  // Any object with an "in_days" member counts as a relative date, wherever it stands in the file.
  // It is replaced whole, so no other member may sit beside it except "time".
  if (value.is_object() && value.contains("in_days")) {
    const Json& days = value["in_days"];
    if (!days.is_number_integer()) return "\"in_days\" must be a whole number";
    std::string time = "T00:00:00";
    for (const auto& [key, member] : value.items()) {
      if (key == "time") {
        if (!member.is_string()) return "\"time\" must be a text such as \"T12:00:00Z\"";
        time = member.get<std::string>();
      } else if (key != "in_days") {
        return "a relative date takes only \"in_days\" and \"time\", not \"" + key + "\"";
      }
    }
    // The text replaces the object in its parent. With today 2024-03-01, {"in_days": -1, "time":
    // "T12:00:00Z"} becomes "2024-02-29T12:00:00Z".
    value = date_text(today + std::chrono::days{days.get<std::int64_t>()}, time);
    return std::nullopt;
  }
  // Objects and arrays are both walked depth first, in file order; other values stay as they are.
  if (value.is_structured()) {
    for (Json& member : value) {
      if (auto error = resolve_dates(member, today)) return error;
    }
  }
  return std::nullopt;
}

// Returns the id of a record in object form ("Id" or "id") or positional
// form (first element).
std::optional<std::uint64_t> id_of(const Json& record) {
  // The parser stores a whole number without a minus sign as unsigned, so 7 is an id while -7, 7.0
  // and "7" are not.
  if (record.is_array() && !record.empty() && record.front().is_number_unsigned()) {
    return record.front().get<std::uint64_t>();
  }
  if (!record.is_object()) return std::nullopt;
  for (const char* key : {"Id", "id"}) {
    if (const auto found = record.find(key); found != record.end() && found->is_number_unsigned()) {
      return found->get<std::uint64_t>();
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<SampleData, std::string> read_sample_data(std::string_view text, std::chrono::sys_days today) {
  Json file;
  try {
    file = Json::parse(text);
  } catch (const Json::parse_error& error) {
    return std::unexpected(std::string("not valid JSON: ") + error.what());
  }
  if (!file.is_object() || !file.contains("organizations") || !file["organizations"].is_array() ||
      !file.contains("customers") || !file["customers"].is_array()) {
    return std::unexpected("expected an object with the arrays \"organizations\" and \"customers\"");
  }
  if (auto error = resolve_dates(file, today)) return std::unexpected(*error);

  SampleData data;
  std::set<std::uint64_t> organization_ids;
  for (const Json& organization : file["organizations"]) {
    const auto id = id_of(organization);
    if (!id) return std::unexpected("organization without an id: " + organization.dump());
    organization_ids.insert(*id);
    data.organizations.push_back(organization.dump());
    // Indexing the map creates the empty list, so serve also passes on an organization that no
    // customer entry names.
    data.customers[*id];  // an organization without customers lists none
  }

  std::set<std::uint64_t> customer_ids;
  std::set<std::uint64_t> subscription_ids;
  std::size_t entry_number = 0;
  for (const Json& entry : file["customers"]) {
    const std::string where = "customer entry " + std::to_string(++entry_number);
    // The contains checks must come before the indexing: on a const Json, operator[] requires the
    // key to exist.
    if (!entry.is_object() || !entry.contains("tenant") || !entry.contains("subscriptions") ||
        !entry["subscriptions"].is_array()) {
      return std::unexpected(where +
                             ": expected \"organization_id\", \"tenant\" and a \"subscriptions\" array");
    }
    // A missing "organization_id" gives null here, which the number check below rejects.
    const Json& organization = entry.value("organization_id", Json());
    if (!organization.is_number_unsigned() || !organization_ids.contains(organization.get<std::uint64_t>())) {
      return std::unexpected(where + ": \"organization_id\" is not one of the organizations");
    }
    const auto id = id_of(entry["tenant"]);
    if (!id) return std::unexpected(where + ": the tenant has no id");
    // Tenant ids must be unique across all organizations, since subscriptions are keyed by tenant
    // id alone.
    if (!customer_ids.insert(*id).second) {
      return std::unexpected(where + ": customer id " + std::to_string(*id) + " is used twice");
    }
    data.customers[organization.get<std::uint64_t>()].push_back(entry["tenant"].dump());

    // This creates the customer's list even when its "subscriptions" array is empty.
    std::vector<std::string>& subscriptions = data.subscriptions[*id];
    for (const Json& subscription : entry["subscriptions"]) {
      const auto subscription_id = id_of(subscription);
      if (!subscription_id) return std::unexpected(where + ": a subscription has no id");
      if (!subscription_ids.insert(*subscription_id).second) {
        return std::unexpected(where + ": subscription id " + std::to_string(*subscription_id) +
                               " is used twice");
      }
      subscriptions.push_back(subscription.dump());
    }
    if (!entry.contains("details")) continue;
    if (!entry["details"].is_array()) return std::unexpected(where + ": \"details\" must be an array");
    for (const Json& detail : entry["details"]) {
      const auto detail_id = id_of(detail);
      // A listed subscription may be positional, but a detailed one must be an object. The set
      // holds ids from this entry and earlier ones, so a detail cannot refer to a later entry.
      if (!detail_id || !detail.is_object() || !subscription_ids.contains(*detail_id)) {
        return std::unexpected(where + ": a detailed subscription is not one of the subscriptions listed");
      }
      data.details.push_back(detail.dump());
    }
  }
  return data;
}

void serve(const SampleData& data, cloudiq::CloudIqService& service) {
  service.set_organizations_json(data.organizations);
  for (const auto& [organization, customers] : data.customers) {
    service.set_organization_customers_json(organization, customers);
  }
  for (const auto& [customer, subscriptions] : data.subscriptions) {
    service.set_subscriptions_json(customer, subscriptions);
  }
  service.set_subscription_details_json(data.details);
}

}  // namespace tarvik::sample
