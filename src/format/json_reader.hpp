#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "format/parse_error.hpp"

namespace tarvik {

// Strict RFC 8259 reader that the record readers drive token by token, so a
// body goes straight into records without a document tree. It is written for
// this program rather than taken from a JSON library because its failure
// messages and their positions are part of the program's output; nlohmann-json
// is only used for writing.
//
// Positions: every failure records a byte index into the body, shown as the
// line (1 + line feeds before the start of that index's line) and the column
// (bytes between the start of the line and the index). Two indexes are used:
//   - "here": the bytes consumed so far. Used after a token was read (a bad
//     escape or literal, a number, a string, a type or range mismatch of a
//     whole value), so the column is that of the token's last byte; a raw
//     line feed inside a string therefore fails at column 0 of the next line.
//   - "next": one past the byte being looked at, capped at the body's length.
//     Used for an unexpected byte where a structural character or a value was
//     expected, so the column is the 1-based column of the offending byte
//     ("trailing characters", "trailing comma", "expected `,` or `]`" ...).
// An empty body fails "EOF while parsing a value at line 1 column 0". A
// mismatch found at an opening bracket ("invalid type: map") is reported
// before it; one found at a closing bracket (missing field, invalid length)
// just after it; a duplicate key just after the key and any blanks after it.
//
// The same steps check skipped values and records, so a skipped value fails
// as a record would: "trailing comma" before any `]` or `}`, "EOF while
// parsing a value" when the body ends after a comma. Skipped values are only
// checked for syntax: numbers beyond a double's range, lone surrogate escapes
// and bytes that are not UTF-8 pass there. In text that is read (keys of
// records and text values), a \u escape of a trailing surrogate on its own, or
// of a leading one followed by anything but a trailing one, fails with "lone
// leading surrogate in hex escape" ("unexpected end of hex escape" when no \u
// follows the leading one), and bytes that are not UTF-8 fail with "invalid
// unicode code point" just after the closing quote.
class JsonReader {
 public:
  // What looking for the next member or element found.
  enum class Step { item, end, failed };
  // What an optional value turned out to be.
  enum class Presence { null, value, failed };

  explicit JsonReader(std::string_view text) : text_(text) {}

  // Skips whitespace and returns the byte ahead, or -1 at the end of the body.
  int peek_nonspace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return -1;
  }
  // Consumes the byte that peek_nonspace returned.
  void advance() { ++pos_; }
  // Returns how many bytes of the body were consumed.
  std::size_t position() const { return pos_; }

  // Skips whitespace and returns the first byte of a value; fails with "EOF
  // while parsing a value" and returns -1 at the end of the body.
  int begin_value() {
    if (pos_ < text_.size() && !is_blank(text_[pos_])) return static_cast<unsigned char>(text_[pos_]);
    return begin_value_after_blanks();
  }
  // Checks for a literal null (consumed) where an optional value may stand.
  Presence optional_value() {
    if (pos_ < text_.size() && text_[pos_] != 'n' && !is_blank(text_[pos_])) return Presence::value;
    return optional_value_after_blanks();
  }

  // Looks for the next key of an object whose `{` is consumed; at `end` the
  // `}` is still ahead. `first` is true until the first member was seen.
  Step next_member(bool& first) {
    // Compact bodies: the key's quote straight after the brace or comma.
    if (text_.size() - pos_ >= 2) {
      if (first && text_[pos_] == '"') {
        first = false;
        return Step::item;
      }
      if (!first && text_[pos_] == ',' && text_[pos_ + 1] == '"') {
        ++pos_;
        return Step::item;
      }
    }
    return next_member_in_full(first);
  }
  // Reads the key that next_member found; `key` stays valid until the next call.
  bool read_key(std::string_view& key);
  // Consumes the `:` after a key.
  bool expect_colon() {
    if (pos_ < text_.size() && text_[pos_] == ':') {
      ++pos_;
      return true;
    }
    return expect_colon_after_blanks();
  }
  // Looks for the next element of an array whose `[` is consumed; at `end`
  // the `]` is still ahead.
  Step next_element(bool& first) {
    // Compact bodies: a value straight after the bracket or comma.
    if (text_.size() - pos_ >= 2) {
      const char c = text_[pos_];
      if (first && c != ']' && !is_blank(c)) {
        first = false;
        return Step::item;
      }
      if (!first && c == ',' && text_[pos_ + 1] != ']' && !is_blank(text_[pos_ + 1])) {
        ++pos_;
        return Step::item;
      }
    }
    return next_element_in_full(first);
  }
  // Closes a positional array after its last expected element.
  bool end_positional();
  // Accepts only whitespace up to the end of the body.
  bool end_of_text();

  // Typed values; each fails with "invalid type" or "invalid value" naming the
  // found value and the expected type.
  bool read_string(std::string& out);
  bool read_u64(std::uint64_t& out);
  bool read_i64(std::int64_t& out);
  bool read_i32(std::int32_t& out);
  bool read_f64(double& out);
  bool read_bool(bool& out);
  // Skips one value of any size and nesting, checking only its syntax.
  bool skip_value();
  // Fails with "invalid type: ..., expected {expected}" for the value ahead.
  bool invalid_type(std::string_view expected);

  // Records a failure at the bytes consumed so far; returns false.
  bool fail(std::string message);
  // Records a failure at the byte ahead; returns false.
  bool fail_at_next(std::string message);
  // Returns the recorded failure with its line and column.
  ParseError error() const;

 private:
  struct Number;
  struct NumberShape {
    std::size_t start = 0;
    std::uint64_t significand = 0;
    bool floating = false;        // fraction, exponent, or more than 64 bits
    bool all_zero = true;         // every digit before the exponent is 0
    std::int64_t int_digits = 0;  // digits before the point, a lone 0 excluded
    std::int64_t frac_zeros = 0;  // zeros after the point before another digit
    std::int64_t exponent = 0;    // capped far beyond any double's range
  };

  static bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  int begin_value_after_blanks();
  Presence optional_value_after_blanks();
  Step next_member_in_full(bool& first);
  bool expect_colon_after_blanks();
  Step next_element_in_full(bool& first);
  bool parse_ident(std::string_view rest);
  bool scan_number(bool negative, NumberShape& out);
  bool parse_number(bool negative, Number& out);
  bool read_number(std::string_view expected, Number& out);
  bool parse_string(std::string& out);
  bool parse_escape(std::string& out);
  bool parse_unicode_escape(std::string& out);
  bool decode_hex_escape(std::uint16_t& out);
  bool skip_string();
  bool skip_escape();
  static std::uint64_t special_bytes(std::uint64_t word);
  std::size_t find_string_special(std::size_t from) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string scratch_;
  std::string message_;
  std::size_t error_pos_ = 0;
};

}  // namespace tarvik
