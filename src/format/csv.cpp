/*
 * Builds CSV text by appending to a string, so a whole line grows in one buffer and a field
 * without special bytes is copied as it stands.
 */
#include "format/csv.hpp"

#include <algorithm>
#include <array>

namespace tarvik {

std::string csv_field(std::string_view text) {
  std::string field;
  append_csv_field(field, text);
  return field;
}

namespace {

// The bytes that make a field quoted.
constexpr std::array<bool, 256> k_quoted = [] {
  std::array<bool, 256> table{};
  // The cast keeps the index in 0 to 255 where char is signed.
  for (const char c : {',', '"', '\r', '\n'}) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

}  // namespace

void append_csv_field(std::string& out, std::string_view text) {
  // One pass over the text with one look-up per byte.
  const bool quoted =
      std::any_of(text.begin(), text.end(), [](char c) { return k_quoted[static_cast<unsigned char>(c)]; });
  if (!quoted) {
    out += text;
    return;
  }
  out += '"';
  for (const char c : text) {
    // So a"b is written as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string csv_line(std::initializer_list<std::string_view> fields) {
  std::string line;
  bool first = true;
  for (const auto field : fields) {
    // An empty field still gets its comma.
    if (!first) line += ',';
    first = false;
    append_csv_field(line, field);
  }
  line += '\n';
  return line;
}

}  // namespace tarvik
