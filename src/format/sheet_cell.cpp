/*
 * Turns fixed-width date texts into calendar values, or nothing on a mismatch: sheet_date_time
 * hands its first ten characters to sheet_date, and both read their number fields through digits,
 * which does no bounds check of its own.
 */
#include "format/sheet_cell.hpp"

#include <chrono>
#include <cstddef>

namespace tarvik {
namespace {

// The digits of `text` from `at`, `count` of them, as a number.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<SheetDate> sheet_date(std::string_view text) {
  // The length test comes first, so the indexing and the digits calls stay inside the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  if (!year || !month || !day) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)),
                                         std::chrono::month(*month), std::chrono::day(*day)};
  // Refuses days the month lacks, such as 2023-02-29.
  if (!date.ok()) return std::nullopt;
  return SheetDate{static_cast<int>(*year), *month, *day};
}

std::optional<SheetDateTime> sheet_date_time(std::string_view text) {
  if (text.size() != 20 || text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != 'Z')
    return std::nullopt;
  const auto date = sheet_date(text.substr(0, 10));
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  // The emptiness checks precede the dereferences; a leap second, 23:59:60, is refused.
  if (!date || !hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  return SheetDateTime{*date, *hour, *minute, *second};
}

}  // namespace tarvik
