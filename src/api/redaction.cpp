#include "api/redaction.hpp"

#include <algorithm>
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

// Returns the Base64 characters that stand for `bytes` alone when the
// bytes begin `shift` (0, 1 or 2) bytes into a group of three of a larger
// encoded text: the characters whose six bits all come from `bytes`. Those
// before and after also hold bits of the text around them.
std::string base64_inside(std::string_view bytes, std::size_t shift) {
  std::string placed(shift, '\0');
  placed += bytes;
  placed.append(2, '\0');
  const std::string encoded = base64_encode(placed);
  const std::size_t first = (8 * shift + 5) / 6;
  const std::size_t end = 8 * (shift + bytes.size()) / 6;
  return first < end ? encoded.substr(first, end - first) : std::string{};
}

// Returns the bytes in hexadecimal, two digits each, from `digits`.
std::string hex(std::string_view bytes, const char* digits) {
  std::string text;
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    text += digits[value >> 4];
    text += digits[value & 0xF];
  }
  return text;
}

// Adds `text` in the standard and the URL Base64 alphabet.
void add_both_alphabets(std::vector<std::string>& texts, std::string text) {
  std::string url = text;
  std::replace(url.begin(), url.end(), '+', '-');
  std::replace(url.begin(), url.end(), '/', '_');
  texts.push_back(std::move(text));
  texts.push_back(std::move(url));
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
    forms.texts.push_back(plus);
    // Base64 with and without padding; and, since a secret may be encoded
    // as part of a larger text (an "Authorization: Bearer" header, a form
    // body), what it becomes at each of the three places it can take in a
    // group of Base64: of the secret as typed, with "+" for blanks, and
    // form-encoded as a sign-in sends it. Hex in either case besides.
    const std::string base64 = base64_encode(secret);
    add_both_alphabets(forms.texts, base64);
    add_both_alphabets(forms.texts, base64.substr(0, base64.find('=')));
    for (const std::string& spelt : {std::string(secret), plus, form_encode(secret)}) {
      for (std::size_t shift = 0; shift < 3; ++shift) {
        if (std::string inside = base64_inside(spelt, shift); !inside.empty())
          add_both_alphabets(forms.texts, std::move(inside));
      }
      forms.texts.push_back(hex(spelt, "0123456789abcdef"));
      forms.texts.push_back(hex(spelt, "0123456789ABCDEF"));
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

}  // namespace tarvik
