#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tarvik {

// Which subscriptions a report keeps; the default keeps every one.
struct SubscriptionFilter {
  bool without_auto_renew = false;                        // leave out those whose auto-renewal is on
  std::optional<std::vector<std::string_view>> statuses;  // keep only these status labels
};

}  // namespace tarvik
