// Feeds arbitrary bytes to every record reader. Beyond the sanitizers it
// checks that a failure carries a position inside the body, that every text
// that reaches a record is valid UTF-8, for plain ASCII bodies, that the
// reader agrees with nlohmann-json on what is syntactically valid JSON, and,
// where the build has the simdjson fast path, that every body the fast path
// takes is read by the JSON reader alone into the very same record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/record_reader.hpp"

namespace {

using namespace tarvik;

void check(bool condition) {
  if (!condition) std::abort();
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80                 ? 1
                      : b >= 0xC2 && b <= 0xDF ? 2
                      : b >= 0xE0 && b <= 0xEF ? 3
                      : b >= 0xF0 && b <= 0xF4 ? 4
                                               : 0;
    if (len == 0 || s.size() - i < len) return false;
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    const std::uint32_t min = len == 1 ? 0 : len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Every text of the record, shown whole by fields_text (the rest of which
// is ASCII), is valid UTF-8.
template <class Record>
void check_record(const Record& record) {
  check(is_valid_utf8(fields_text(record)));
}

// Messages that only a syntax error of the JSON text produces (with no \u
// escapes and no bytes above 0x7F in the body).
bool is_syntax_message(std::string_view message) {
  static constexpr std::array<std::string_view, 12> k_syntax = {
      "EOF while parsing",    "expected `:`",   "expected `,` or", "expected ident",
      "expected value",       "invalid escape", "invalid number",  "control character",
      "key must be a string", "trailing comma", "unexpected end",  "lone leading"};
  for (const auto prefix : k_syntax) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

// How nlohmann-json judges the body. It also rejects numbers beyond a
// double's range, which are valid syntax in values that the records skip.
enum class Verdict { valid, invalid, overflow };

Verdict nlohmann_verdict(std::string_view body) {
  try {
    [[maybe_unused]] const auto parsed = nlohmann::json::parse(body);
    return Verdict::valid;
  } catch (const nlohmann::json::exception& e) {
    return std::string_view(e.what()).find("number overflow") != std::string_view::npos ? Verdict::overflow
                                                                                        : Verdict::invalid;
  }
}

template <class Record>
void read_one(std::string_view body, bool compare) {
  if (has_fast_reader()) {
    Record fast;
    if (read_body_fast(body, fast)) {
      Record slow;
      check(!read_body_with_reader(body, slow));
      check(fields_text(fast) == fields_text(slow));
    }
  }

  Record record;
  const std::optional<ParseError> error = read_body(body, record);
  if (!error) {
    check_record(record);
    if (compare) check(nlohmann_verdict(body) != Verdict::invalid);
    return;
  }
  check(!error->message.empty());
  check(error->line >= 1);
  std::size_t lines = 1;
  for (const char c : body) lines += c == '\n' ? 1 : 0;
  check(error->line <= lines);
  check(error->column <= body.size());
  if (compare && is_syntax_message(error->message)) check(nlohmann_verdict(body) != Verdict::valid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  bool compare = body.find("\\u") == std::string_view::npos;
  for (const char c : body) compare = compare && static_cast<unsigned char>(c) < 0x80;
#define TARVIK_READ_ONE(Record) read_one<Record>(body, compare);
  TARVIK_BODY_RECORDS(TARVIK_READ_ONE)
#undef TARVIK_READ_ONE
  return 0;
}
