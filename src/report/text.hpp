#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "api/records.hpp"
#include "util/utf8.hpp"

namespace tarvik {

// Returns the text left-aligned and padded with spaces to `width` code
// points; a longer text is returned whole, never cut.
std::string pad(std::string_view text, std::size_t width);

// Returns one CSV field: between double quotes, inner quotes doubled, when
// it holds a comma, a double quote, CR or LF; otherwise unchanged.
std::string csv_field(std::string_view text);

// Appends the text to `out` as csv_field() returns it.
void append_csv_field(std::string& out, std::string_view text);

// Returns one CSV line: the fields through `csv_field`, joined by "," and
// ended by "\n".
std::string csv_line(std::initializer_list<std::string_view> fields);

// Returns the text with full Unicode lower-casing (root locale); invalid
// UTF-8 comes back as U+FFFD.
std::string lower_case(std::string_view text);

// Returns the warning line for a customer left out of a report because its
// subscriptions could not be read; the name and error pass through
// terminal_safe.
std::string skipped_customer_warning(const CustomerTenant& customer, std::string_view error);

// Returns the error of a report written without `skipped` of its customers.
std::string incomplete_report_error(std::size_t skipped);

// Returns whether a command's error is that of incomplete_report_error: the
// report was written in full, without the customers it names.
bool is_incomplete_report(std::string_view error);

}  // namespace tarvik
