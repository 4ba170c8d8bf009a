/*
 * Builds CSV text by appending to a string, with single fields and whole lines sharing one quoting
 * rule.
 */
#include "report/csv.hpp"

#include <algorithm>

namespace tarvik {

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
  for (const char c : text) {
    // The extra quote goes before the original: a"b comes out as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string csv_line(std::initializer_list<std::string_view> fields) {
  std::string line;
  bool first = true;
  for (const auto field : fields) {
    // The flag is needed because an empty first field leaves `line` empty: the fields "" and "x"
    // must give ",x".
    if (!first) line += ',';
    first = false;
    append_csv_field(line, field);
  }
  line += '\n';
  return line;
}

}  // namespace tarvik
