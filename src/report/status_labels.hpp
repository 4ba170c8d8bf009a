#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvik {

// A subscription status code and the label the reports print for it.
struct StatusLabel {
  std::int32_t code;
  std::string_view label;
};

// The status codes that have a label of their own, in code order.
inline constexpr std::array<StatusLabel, 6> k_status_labels{{
    {1, "active"},
    {2, "suspended"},
    {3, "deleted"},
    {4, "pending"},
    {6, "disabled"},
    {32, "expired"},
}};

// The label of a status that is absent or has none of its own.
inline constexpr std::string_view k_unknown_status = "unknown";

// Returns every label a report can print for a status, in code order,
// "unknown" last.
constexpr std::array<std::string_view, k_status_labels.size() + 1> all_status_labels() {
  std::array<std::string_view, k_status_labels.size() + 1> labels{};
  for (std::size_t i = 0; i < k_status_labels.size(); ++i) labels[i] = k_status_labels[i].label;
  labels.back() = k_unknown_status;
  return labels;
}

}  // namespace tarvik
