#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvik {

// A status or billing-cycle code and the label the reports print for it.
struct CodeLabel {
  std::int32_t code;
  std::string_view label;
};

// The subscription status codes that have a label of their own, in code
// order: the API's documented status values, and 3 and 6, which older
// answers carry.
inline constexpr std::array<CodeLabel, 9> k_status_labels{{
    {1, "active"},
    {2, "suspended"},
    {3, "deleted"},
    {4, "deleted"},
    {6, "disabled"},
    {8, "cancelled"},
    {16, "converted"},
    {32, "expired"},
    {64, "pending"},
}};

// The label of a status that is absent or has none of its own.
inline constexpr std::string_view k_unknown_status = "unknown";

// A billing-cycle code, its label, and the months one billing period
// covers (0 for a cycle that is not a recurring period).
struct BillingCycle {
  std::int32_t code;
  std::string_view label;
  int months;
};

// The billing-cycle codes that have a label of their own, in code order, as
// the API documents its billing cycles. Code 0 ("unknown" there) has none.
inline constexpr std::array<BillingCycle, 8> k_billing_labels{{
    {1, "monthly", 1},
    {2, "annual", 12},
    {3, "none", 0},
    {4, "one-time", 0},
    {5, "biannual", 6},
    {7, "biennial", 24},
    {8, "triennial", 36},
    {9, "quarterly", 3},
}};

// The number of distinct status labels, "unknown" included.
constexpr std::size_t status_label_count() {
  std::size_t count = 1;
  for (std::size_t i = 0; i < k_status_labels.size(); ++i) {
    bool seen = false;
    for (std::size_t j = 0; j < i; ++j) seen = seen || k_status_labels[j].label == k_status_labels[i].label;
    if (!seen) ++count;
  }
  return count;
}

// Returns every label a report can print for a status, each once, in code
// order, "unknown" last.
constexpr std::array<std::string_view, status_label_count()> all_status_labels() {
  std::array<std::string_view, status_label_count()> labels{};
  std::size_t count = 0;
  for (const CodeLabel& known : k_status_labels) {
    bool seen = false;
    for (std::size_t i = 0; i < count; ++i) seen = seen || labels[i] == known.label;
    if (!seen) labels[count++] = known.label;
  }
  labels[count] = k_unknown_status;
  return labels;
}

}  // namespace tarvik
