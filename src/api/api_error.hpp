#pragma once

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.hpp"

namespace tarvik {

// The texts a secret of the run could come back as inside an API text: as
// typed (a blank also as "+") and in Base64 with or without padding, in
// the standard and URL alphabets; longest first. Each is also found when an
// API text spells it with JSON string escapes, percent-encoding in either
// case or HTML character references.
struct SecretForms {
  std::vector<std::string> texts;
};

// Returns the forms of each non-empty secret.
SecretForms secret_forms(std::initializer_list<std::string_view> secrets);

// Adds the forms of `more` to `forms`.
void add_secret_forms(SecretForms& forms, const SecretForms& more);

// Returns an API text fit to quote in a message: every stretch that spells
// a secret form replaced by "[redacted]", then cut to its first 500 bytes at a character boundary
// with "…" after a cut.
std::string quote_api_text(std::string_view text, const SecretForms& secrets);

// Returns the first `limit` bytes of an API text, cut at a character
// boundary without a mark, after every secret form was replaced by
// "[redacted]" (as quote_api_text does).
std::string redacted_prefix(std::string_view text, const SecretForms& secrets, std::size_t limit);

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
