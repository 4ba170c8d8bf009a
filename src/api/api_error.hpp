#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.hpp"
#include "api/redaction.hpp"

namespace tarvik {

// Which wording a non-2xx answer gets in the user's line.
enum class Endpoint {
  Resource,  // "HTTP 404 Not Found — {body}"
  Token,     // "Auth failed (HTTP 401 Unauthorized): {body}"
};

// Returns the body of a 2xx answer, or the line to show the user: "Network
// error: ..." when no answer came, the body-read failure as it stands, or
// the endpoint's wording of the status and the quoted body.
std::expected<std::string, std::string> answer_body(HttpResult answer, Endpoint endpoint,
                                                    const SecretForms& secrets);

// Returns the status of the answer that an error of answer_body()'s
// Resource wording ("HTTP 404 Not Found — ...") stands for; nothing for
// any other error.
std::optional<long> answered_status(std::string_view error);

}  // namespace tarvik
