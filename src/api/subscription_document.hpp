#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik {

// Returns the detailed subscription `document` as the API sent it with only
// the value of its top-level `Quantity` member replaced by `quantity`: every
// other byte, members this program does not know among them, stays as it
// was, so that a PUT of the result changes the seat count and nothing else.
// Fails with the line to print when the document is no JSON object or has
// no `Quantity` (matched as the record reader matches keys).
std::expected<std::string, std::string> with_quantity(std::string_view document, std::int64_t quantity);

// Returns the body of a next-term instructions request that sets what is
// given: {"billingCycle":2,"quantity":20,"termDuration":"P1Y"}.
std::string next_term_body(std::optional<std::int64_t> quantity, const std::optional<std::string>& term,
                           std::optional<std::int32_t> billing_cycle);

// Returns "{ErrorReasonCode}: {ErrorDescription}" (either alone when the
// other is missing or empty) of an answer to a write that says
// `"IsSuccessful": false`, or of any answer without IsSuccessful that
// gives either; nothing for a success or a body that is no such object.
std::optional<std::string> refusal_reason(std::string_view body);

}  // namespace tarvik
