#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tarvik {

// Returns one CSV field: between double quotes, inner quotes doubled, when
// it holds a comma, a double quote, CR or LF; otherwise unchanged.
std::string csv_field(std::string_view text);

// Appends the text to `out` as csv_field() returns it.
void append_csv_field(std::string& out, std::string_view text);

// Returns one CSV line: the fields through `csv_field`, joined by "," and
// ended by "\n".
std::string csv_line(std::initializer_list<std::string_view> fields);

}  // namespace tarvik
