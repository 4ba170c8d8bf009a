#pragma once

#include <array>
#include <string>

namespace tarvik {

// The statuses after which a GET is sent again when retries are asked for,
// besides getting no answer at all. The `--retries` help is built from it.
inline constexpr auto k_retryable_statuses = std::to_array<long>({429, 502, 503, 504});

// Returns whether an answer with this status is sent again.
constexpr bool retryable_status(long status) {
  for (const long retryable : k_retryable_statuses) {
    if (status == retryable) return true;
  }
  return false;
}

// Returns the statuses as the help lists them: "429, 502, 503, 504".
inline std::string retryable_statuses_text() {
  std::string text;
  for (const long status : k_retryable_statuses) {
    if (!text.empty()) text += ", ";
    text += std::to_string(status);
  }
  return text;
}

}  // namespace tarvik
