#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// Writes the document pretty-printed with two-space indentation, invalid
// UTF-8 replaced by U+FFFD, then "\n".
void write_json(std::ostream& out, const nlohmann::json& document);

// Returns the value as JSON, or null when it is absent.
template <typename T>
nlohmann::json json_or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Appends the text as a JSON string, escaped as write_json escapes it.
void append_json_string(std::string& out, std::string_view text);

// Appends the number as write_json writes it.
void append_json_number(std::string& out, std::int64_t value);
void append_json_number(std::string& out, std::uint64_t value);
void append_json_number(std::string& out, double value);

// Appends true or false.
void append_json_bool(std::string& out, bool value);

// Builds a JSON array of objects that all have the members `keys`, in the
// order given, one object at a time into text the caller drains as it
// likes. With the keys in ascending order the bytes are those write_json
// gives for the same array.
class JsonObjectArray {
 public:
  explicit JsonObjectArray(std::span<const std::string_view> keys);

  // Appends the next object to `out`; `member_value(member, out)` appends
  // the value of member `member` (an index into the keys) through the
  // append_json_ functions.
  template <typename MemberValue>
  void add(std::string& out, MemberValue&& member_value) {
    out += count_++ == 0 ? "[\n  {" : ",\n  {";
    for (std::size_t member = 0; member < prefixes_.size(); ++member) {
      out += prefixes_[member];
      member_value(member, out);
    }
    if (!prefixes_.empty()) out += "\n  ";
    out += '}';
  }

  // Appends the end of the array, or [] when no object was added.
  void finish(std::string& out) const;

 private:
  std::vector<std::string> prefixes_;  // what goes before each member's value
  std::size_t count_ = 0;
};

}  // namespace tarvik
