#pragma once

#include <optional>
#include <string_view>
#include <variant>

namespace tarvik {

// A report's sheet: its name, and the document title of its file.
struct SheetName {
  std::string_view name;
  std::string_view title;
};

// A calendar day, shown as yyyy-mm-dd.
struct SheetDate {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
};

// A moment of a day (UTC), shown as yyyy-mm-dd hh:mm:ss.
struct SheetDateTime {
  SheetDate date;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
};

// A number shown with two decimals.
struct SheetPrice {
  double value = 0;
};

// A cell that holds nothing.
struct SheetEmpty {};

// One spreadsheet cell: a number, a text, a price, a date, a moment or nothing.
using SheetCell = std::variant<double, std::string_view, SheetPrice, SheetDate, SheetEmpty, SheetDateTime>;

// Returns the day that a "yyyy-mm-dd" text names, if it names a valid one.
std::optional<SheetDate> sheet_date(std::string_view text);

// Returns the moment that a "yyyy-mm-ddThh:mm:ssZ" text names, if it names a
// valid one.
std::optional<SheetDateTime> sheet_date_time(std::string_view text);

}  // namespace tarvik
