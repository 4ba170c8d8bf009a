/*
 * Turns a finished HTTP exchange into its body or one line of text for the user, and reads the
 * status back out of such a line. The two functions are tied by the text itself: answered_status()
 * parses the prefix that answer_body() writes for Endpoint::Resource, so a change to that wording
 * must be made in both.
 */
#include "api/api_error.hpp"

#include <charconv>
#include <utility>

#include "api/reason_phrases.hpp"

namespace tarvik {

std::expected<std::string, std::string> answer_body(HttpResult answer, Endpoint endpoint,
                                                    const SecretForms& secrets) {
  if (!answer) {
    if (answer.error().kind == HttpError::Kind::NotCompleted) {
      return std::unexpected("Network error: " + answer.error().description);
    }
    return std::unexpected(std::move(answer.error().description));
  }
  if (answer->status >= 200 && answer->status <= 299) return std::move(answer->body);
  const std::string status = status_text(answer->status);
  const std::string body = quote_api_text(answer->body, secrets);
  switch (endpoint) {
    case Endpoint::Resource:
      return std::unexpected("HTTP " + status + " \u2014 " + body);
    case Endpoint::Token:
      return std::unexpected("Auth failed (HTTP " + status + "): " + body);
  }
  return std::unexpected("HTTP " + status);
}

std::optional<long> answered_status(std::string_view error) {
  constexpr std::string_view prefix = "HTTP ";
  if (!error.starts_with(prefix)) return std::nullopt;
  error.remove_prefix(prefix.size());
  long status = 0;
  const auto [end, ec] = std::from_chars(error.data(), error.data() + error.size(), status);
  // A blank must follow the digits: "HTTP 404 Not Found" gives 404, "HTTP 404" with nothing after
  // it gives no status.
  if (ec != std::errc() || end == error.data() || end == error.data() + error.size() || *end != ' ')
    return std::nullopt;
  return status;
}

}  // namespace tarvik
