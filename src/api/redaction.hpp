#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// The texts a secret of the run could come back as inside an API text: as
// typed (a blank also as "+"); in Base64 with or without padding, and as
// it reads at each of the three offsets inside a larger Base64 text, in
// the standard and URL alphabets; in hex, lower and upper case; longest
// first. Each is also found when an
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

}  // namespace tarvik
