/*
 * Changes, builds and reads small JSON texts about subscriptions, with no state shared between the
 * three functions. The quantity edit and the refusal check both walk one object's top-level
 * members with a JsonReader, in the fixed order next member, key, colon, value. The next-term body
 * is instead built from scratch with nlohmann::json.
 */
#include "api/subscription_document.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "format/json_reader.hpp"

namespace tarvik {

std::expected<std::string, std::string> with_quantity(std::string_view document, std::int64_t quantity) {
  JsonReader reader(document);
  if (reader.peek_nonspace() != '{')
    return std::unexpected(std::string("The subscription is no JSON object"));
  reader.advance();
  // Where the value of the seat count begins and ends.
  std::optional<std::pair<std::size_t, std::size_t>> found;
  bool first = true;
  for (;;) {
    const JsonReader::Step step = reader.next_member(first);
    if (step == JsonReader::Step::end) break;
    std::string_view key;
    if (step == JsonReader::Step::failed || !reader.read_key(key) || !reader.expect_colon() ||
        reader.begin_value() < 0) {
      return std::unexpected("The subscription could not be read: " + reader.error().text());
    }
    // Keys inside nested objects never get here, because skip_value() passes over each value
    // whole.
    const bool seats = key == "Quantity" || key == "quantity";
    const std::size_t start = reader.position();
    if (!reader.skip_value())
      return std::unexpected("The subscription could not be read: " + reader.error().text());
    // Emplacing again replaces the earlier range, so of several matching members the last one is
    // changed. In {"Quantity":5} the range is 12 to 13, and a quantity of 20 gives
    // {"Quantity":20}.
    if (seats) found.emplace(start, reader.position());
  }
  if (!found) return std::unexpected(std::string("The subscription has no seat count (Quantity) to change"));
  std::string changed(document);
  changed.replace(found->first, found->second - found->first, std::to_string(quantity));
  return changed;
}

std::string next_term_body(std::optional<std::int64_t> quantity, const std::optional<std::string>& term,
                           std::optional<std::int32_t> billing_cycle) {
  // Starting from an explicit object makes a call with nothing given return {} instead of null.
  nlohmann::json body = nlohmann::json::object();
  if (billing_cycle) body["billingCycle"] = *billing_cycle;
  if (quantity) body["quantity"] = *quantity;
  if (term) body["termDuration"] = *term;
  return body.dump();
}

std::optional<std::string> refusal_reason(std::string_view body) {
  JsonReader reader(body);
  if (reader.peek_nonspace() != '{') return std::nullopt;
  reader.advance();
  std::optional<bool> successful;
  std::string code;
  std::string description;
  bool first = true;
  for (;;) {
    const JsonReader::Step step = reader.next_member(first);
    if (step == JsonReader::Step::end) break;
    std::string_view key;
    if (step == JsonReader::Step::failed || !reader.read_key(key) || !reader.expect_colon())
      return std::nullopt;
    const std::string name(key);
    // A null flag is skipped like an unknown member and leaves `successful` unset, as if it were
    // missing.
    if ((name == "IsSuccessful" || name == "isSuccessful") && reader.begin_value() != 'n') {
      bool flag = false;
      if (!reader.read_bool(flag)) return std::nullopt;
      successful = flag;
    } else if ((name == "ErrorReasonCode" || name == "errorReasonCode" || name == "ErrorDescription" ||
                name == "errorDescription") &&
               reader.begin_value() == '"') {
      // The prefix up to the R tells the reason code from the description, in either spelling.
      if (!reader.read_string(name.starts_with("ErrorR") || name.starts_with("errorR") ? code : description))
        return std::nullopt;
    } else if (!reader.skip_value()) {
      return std::nullopt;
    }
  }
  // An explicit true wins over any code or description. An unset optional equals neither true nor
  // false, so an answer without the flag goes on to be judged by its texts.
  if (successful == true) return std::nullopt;
  if (code.empty() && description.empty()) {
    if (successful == false) return std::string("the API did not say why");
    return std::nullopt;
  }
  if (code.empty()) return description;
  if (description.empty()) return code;
  return code + ": " + description;
}

}  // namespace tarvik
