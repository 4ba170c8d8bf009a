#include "api/api_error.hpp"

#include <algorithm>
#include <utility>

#include "util/encoding.hpp"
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

}  // namespace

SecretForms secret_forms(std::initializer_list<std::string_view> secrets) {
  SecretForms forms;
  for (const std::string_view secret : secrets) {
    if (secret.empty()) continue;
    forms.texts.emplace_back(secret);
    forms.texts.push_back(form_encode(secret));
    forms.texts.push_back(base64_encode(secret));
  }
  sort_longest_first(forms.texts);
  return forms;
}

void add_secret_forms(SecretForms& forms, const SecretForms& more) {
  forms.texts.insert(forms.texts.end(), more.texts.begin(), more.texts.end());
  sort_longest_first(forms.texts);
}

std::string quote_api_text(std::string_view text, const SecretForms& secrets) {
  std::string redacted(text);
  for (const std::string& secret : secrets.texts) {
    for (std::size_t at = redacted.find(secret); at != std::string::npos; at = redacted.find(secret, at)) {
      redacted.replace(at, secret.size(), k_redacted);
      at += k_redacted.size();
    }
  }
  if (redacted.size() <= k_quote_limit) return redacted;
  std::string cut(utf8_prefix(redacted, k_quote_limit));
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

}  // namespace tarvik
