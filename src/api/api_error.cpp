#include "api/api_error.hpp"

#include <utility>

namespace tarvik {

std::expected<std::string, std::string> answer_body(HttpResult answer, Endpoint endpoint) {
  if (!answer) {
    if (answer.error().kind == HttpError::Kind::NotCompleted) {
      return std::unexpected("Network error: " + answer.error().description);
    }
    return std::unexpected(std::move(answer.error().description));
  }
  if (answer->status >= 200 && answer->status <= 299) return std::move(answer->body);
  switch (endpoint) {
    case Endpoint::Resource:
      return std::unexpected("HTTP " + status_text(answer->status) + " \u2014 " + answer->body);
    case Endpoint::Token:
      return std::unexpected("Auth failed (HTTP " + status_text(answer->status) + "): " + answer->body);
  }
  return std::unexpected(std::string("HTTP ") + status_text(answer->status));
}

}  // namespace tarvik
