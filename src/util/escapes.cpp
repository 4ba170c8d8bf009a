/*
 * Decodes the single escape at a given position. escape_at picks a reader by the first character,
 * and the reader returns how many bytes the escape takes and what it means, or nothing when it is
 * malformed or cut off. The JSON and HTML readers hand a code point to encoded, which writes it as
 * UTF-8; the percent reader yields its raw byte.
 */
#include "util/escapes.hpp"

#include <cstdint>

#include "util/utf8.hpp"

namespace tarvik {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns the value of the `count` hex digits at `at`, or nothing.
std::optional<std::uint32_t> hex_at(std::string_view text, std::size_t at, std::size_t count) {
  // Checked up front so the loop stays inside the text. The callers ask for at most 4 digits, so
  // the value cannot overflow.
  if (text.size() < at + count) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const int digit = hex_digit(text[i]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

std::optional<Escape> encoded(std::size_t length, std::uint32_t code_point) {
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return std::nullopt;
  Escape escape{.length = length, .meaning = {}};
  append_utf8(escape.meaning, code_point);
  return escape;
}

std::optional<Escape> json_escape(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size()) return std::nullopt;
  switch (text[at + 1]) {
    case '"':
      return encoded(2, '"');
    case '\\':
      return encoded(2, '\\');
    case '/':
      return encoded(2, '/');
    case 'b':
      return encoded(2, '\b');
    case 'f':
      return encoded(2, '\f');
    case 'n':
      return encoded(2, '\n');
    case 'r':
      return encoded(2, '\r');
    case 't':
      return encoded(2, '\t');
    case 'u':
      break;
    default:
      return std::nullopt;
  }
  const auto unit = hex_at(text, at + 2, 4);
  if (!unit) return std::nullopt;
  if (*unit >= 0xD800 && *unit <= 0xDBFF && text.substr(at + 6).starts_with("\\u")) {
    const auto low = hex_at(text, at + 8, 4);
    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
      return encoded(12, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
    }
  }
  return encoded(6, *unit);
}

std::optional<Escape> percent_escape(std::string_view text, std::size_t at) {
  const auto byte = hex_at(text, at + 1, 2);
  if (!byte) return std::nullopt;
  // Not passed through encoded, since the byte may be just one part of a UTF-8 character: "%C3"
  // means the byte 0xC3, not U+00C3.
  return Escape{.length = 3, .meaning = std::string(1, static_cast<char>(*byte))};
}

std::optional<Escape> html_reference(std::string_view text, std::size_t at) {
  // Long enough for "&#x0010FFFF;" and every name below.
  const std::string_view rest = text.substr(at + 1, 12);
  const std::size_t end = rest.find(';');
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  const std::string_view name = rest.substr(0, end);
  // `end` counts from after the ampersand, so that and the semicolon add two: "&lt;" has end 2 and
  // length 4.
  const std::size_t length = end + 2;
  if (name.front() != '#') {
    struct Named {
      std::string_view name;
      std::uint32_t code_point;
    };
    static constexpr Named k_named[] = {{"quot", '"'}, {"amp", '&'},   {"lt", '<'},
                                        {"gt", '>'},   {"apos", '\''}, {"nbsp", 0xA0}};
    for (const Named& named : k_named) {
      if (named.name == name) return encoded(length, named.code_point);
    }
    return std::nullopt;
  }
  const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    const int digit = hex ? hex_digit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
    // Tested after each digit, so the next multiplication starts from at most 0x10FFFF and fits in
    // 32 bits however many digits follow.
    if (value > 0x10FFFF) return std::nullopt;
  }
  return encoded(length, value);
}

}  // namespace

std::optional<Escape> escape_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  switch (text[at]) {
    case '\\':
      return json_escape(text, at);
    case '%':
      return percent_escape(text, at);
    case '&':
      return html_reference(text, at);
    default:
      return std::nullopt;
  }
}

}  // namespace tarvik
