/*
 * Turns values into the text that reports print: padded columns, quoted CSV, lower-cased text and
 * the wording for customers left out. csv_line() and csv_field() both rest on append_csv_field(),
 * which appends in place so that a line needs no temporary string per field.
 */
#include "report/text.hpp"

#include <algorithm>
#include <limits>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "util/terminal_text.hpp"

namespace tarvik {

std::string pad(std::string_view text, std::size_t width) {
  std::string result{text};
  const std::size_t length = code_points(text);
  if (length < width) result.append(width - length, ' ');
  return result;
}

std::string csv_field(std::string_view text) {
  std::string field;
  append_csv_field(field, text);
  return field;
}

void append_csv_field(std::string& out, std::string_view text) {
  // One pass over the text, not one search of the four characters per byte.
  const bool quoted = std::any_of(text.begin(), text.end(),
                                  [](char c) { return c == ',' || c == '"' || c == '\r' || c == '\n'; });
  if (!quoted) {
    out += text;
    return;
  }
  out += '"';
  // Doubling inner quotes turns a"b,c into "a""b,c".
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string csv_line(std::initializer_list<std::string_view> fields) {
  std::string line;
  bool first = true;
  for (const auto field : fields) {
    if (!first) line += ',';
    first = false;
    append_csv_field(line, field);
  }
  line += '\n';
  return line;
}

std::string lower_case(std::string_view text) {
  // ICU counts in 32-bit lengths; no name or query comes near that.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    // Longer text comes back unchanged, since its size would not fit the cast below.
    return std::string{text};
  }
  auto unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece{text.data(), static_cast<std::int32_t>(text.size())});
  unicode.toLower(icu::Locale::getRoot());
  std::string result;
  unicode.toUTF8String(result);
  return result;
}

std::string skipped_customer_warning(const CustomerTenant& customer, std::string_view error) {
  std::string line = "  ⚠ Skipped customer ";
  line += customer.name ? terminal_safe(*customer.name) : "(no name)";
  line += " (" + std::to_string(customer.id) + "): ";
  line += one_line_safe(error);
  line += '\n';
  return line;
}

namespace {

constexpr std::string_view k_incomplete_report = "Incomplete report: ";

}  // namespace

// Two skipped customers give "Incomplete report: 2 customer(s) could not be read".
std::string incomplete_report_error(std::size_t skipped) {
  return std::string(k_incomplete_report) + std::to_string(skipped) + " customer(s) could not be read";
}

// Recognizes the error by its opening words alone, so both functions must keep sharing the
// constant.
bool is_incomplete_report(std::string_view error) { return error.starts_with(k_incomplete_report); }

}  // namespace tarvik
