#include "format/json_writer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "format/json_string_bytes.hpp"
#include "util/decimal.hpp"

namespace tarvik {

void write_json(std::ostream& out, const nlohmann::json& document) {
  out << document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

// Plain ASCII, the common case, is escaped here; other text goes through the
// library so that its handling of invalid UTF-8 applies.
void append_json_string(std::string& out, std::string_view text) {
  // Most texts are plain ASCII and go out whole between their quotes.
  if (std::none_of(text.begin(), text.end(),
                   [](char c) { return k_json_string_special[static_cast<unsigned char>(c)]; })) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  static constexpr char k_hex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += k_hex[(c >> 4) & 0xF];
          out += k_hex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void append_json_number(std::string& out, std::int64_t value) { append_decimal(out, value); }

void append_json_number(std::string& out, std::uint64_t value) { append_decimal(out, value); }

// As dump() writes a number (null for one that is not finite), without
// building a document and a string for each: nlohmann-json's own shortest
// form, the one dump() writes into its buffer of 64 characters.
void append_json_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  std::array<char, 64> buffer{};
  char* const end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
}

void append_json_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

JsonObjectArray::JsonObjectArray(std::span<const std::string_view> keys) {
  for (std::size_t member = 0; member < keys.size(); ++member) {
    std::string prefix = member == 0 ? "\n    " : ",\n    ";
    append_json_string(prefix, keys[member]);
    prefix += ": ";
    prefixes_.push_back(std::move(prefix));
  }
}

void JsonObjectArray::finish(std::string& out) const { out += count_ == 0 ? "[]\n" : "\n]\n"; }

}  // namespace tarvik
