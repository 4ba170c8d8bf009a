#include "api/api_error.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "util/encoding.hpp"
#include "util/escapes.hpp"
#include "util/utf8.hpp"

namespace tarvik {
namespace {

constexpr std::size_t k_quote_limit = 500;
constexpr std::string_view k_redacted = "[redacted]";

void sort_longest_first(std::vector<std::string>& texts) {
  std::sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

// Returns where `form` ends when the text from `at` spells it with escapes
// (JSON, percent-encoding, HTML references, see escape_at) read for what
// they mean, or `at` when it does not. An escape that does not fit the form
// is taken as it stands.
std::size_t escaped_end(std::string_view text, std::size_t at, std::string_view form) {
  std::size_t p = at;
  std::size_t matched = 0;
  while (matched < form.size()) {
    if (p >= text.size()) return at;
    if (const auto escape = escape_at(text, p); escape && form.substr(matched).starts_with(escape->meaning)) {
      matched += escape->meaning.size();
      p += escape->length;
    } else if (text[p] == form[matched]) {
      ++matched;
      ++p;
    } else {
      return at;
    }
  }
  return p;
}

// Returns where the longest spelling of a secret form that starts at `at`
// ends, or `at`.
std::size_t secret_end(std::string_view text, std::size_t at, const SecretForms& secrets) {
  std::size_t end = at;
  for (const std::string& secret : secrets.texts) {
    if (text.substr(at).starts_with(secret)) end = std::max(end, at + secret.size());
    end = std::max(end, escaped_end(text, at, secret));
  }
  return end;
}

// Returns the text with every stretch that any secret form covers replaced
// by one "[redacted]", built only until it holds more than `limit` bytes, so
// that a huge text costs no more than its head. Overlapping secrets are
// redacted as one stretch: no part of either is left.
std::string redacted_head(std::string_view text, const SecretForms& secrets, std::size_t limit) {
  std::string head;
  std::size_t at = 0;
  while (at < text.size() && head.size() <= limit) {
    std::size_t end = secret_end(text, at, secrets);
    if (end == at) {
      head += text[at++];
      continue;
    }
    for (std::size_t inside = at + 1; inside < end; ++inside)
      end = std::max(end, secret_end(text, inside, secrets));
    head += k_redacted;
    at = end;
  }
  return head;
}

}  // namespace

SecretForms secret_forms(std::initializer_list<std::string_view> secrets) {
  SecretForms forms;
  for (const std::string_view secret : secrets) {
    if (secret.empty()) continue;
    forms.texts.emplace_back(secret);
    // Form-encoding writes a blank as "+"; its other escapes are read back.
    std::string plus(secret);
    std::replace(plus.begin(), plus.end(), ' ', '+');
    forms.texts.push_back(std::move(plus));
    // Base64 with and without padding, in the standard and URL alphabets.
    std::string base64 = base64_encode(secret);
    std::string url = base64;
    std::replace(url.begin(), url.end(), '+', '-');
    std::replace(url.begin(), url.end(), '/', '_');
    for (std::string* encoded : {&base64, &url}) {
      forms.texts.push_back(*encoded);
      forms.texts.push_back(encoded->substr(0, encoded->find('=')));
    }
  }
  sort_longest_first(forms.texts);
  return forms;
}

void add_secret_forms(SecretForms& forms, const SecretForms& more) {
  forms.texts.insert(forms.texts.end(), more.texts.begin(), more.texts.end());
  sort_longest_first(forms.texts);
}

std::string redacted_prefix(std::string_view text, const SecretForms& secrets, std::size_t limit) {
  return std::string(utf8_prefix(redacted_head(text, secrets, limit), limit));
}

std::string quote_api_text(std::string_view text, const SecretForms& secrets) {
  std::string head = redacted_head(text, secrets, k_quote_limit);
  if (head.size() <= k_quote_limit) return head;
  std::string cut(utf8_prefix(head, k_quote_limit));
  cut += "\u2026";
  return cut;
}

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
  if (ec != std::errc() || end == error.data() || end == error.data() + error.size() || *end != ' ')
    return std::nullopt;
  return status;
}

}  // namespace tarvik
