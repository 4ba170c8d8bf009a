/*
 * Parses JSON on demand from one text: the caller asks for a typed value, the next member or the
 * next element, and pos_ moves past what was read. A failure stores its message and byte offset
 * and passes back as false or Step::failed; error() later turns the offset into a line and column.
 * Numbers go through scan_number for the syntax, parse_number for the value, then a range check
 * for the type asked for. Values nobody asks for go through skip_value, which checks their form
 * without decoding them. Decoded keys and the strings quoted in messages share scratch_, so one
 * overwrites the other.
 */
#include "format/json_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "format/json_string_bytes.hpp"
#include "util/utf8.hpp"

namespace tarvik {

namespace {

constexpr std::string_view k_eof_list = "EOF while parsing a list";
constexpr std::string_view k_eof_object = "EOF while parsing an object";
constexpr std::string_view k_eof_string = "EOF while parsing a string";
constexpr std::string_view k_eof_value = "EOF while parsing a value";
constexpr std::string_view k_expected_colon = "expected `:`";
constexpr std::string_view k_expected_list_comma = "expected `,` or `]`";
constexpr std::string_view k_expected_object_comma = "expected `,` or `}`";
constexpr std::string_view k_expected_ident = "expected ident";
constexpr std::string_view k_expected_value = "expected value";
constexpr std::string_view k_invalid_escape = "invalid escape";
constexpr std::string_view k_invalid_number = "invalid number";
constexpr std::string_view k_out_of_range = "number out of range";
constexpr std::string_view k_invalid_code_point = "invalid unicode code point";
constexpr std::string_view k_control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view k_key_not_string = "key must be a string";
constexpr std::string_view k_lone_surrogate = "lone leading surrogate in hex escape";
constexpr std::string_view k_trailing_comma = "trailing comma";
constexpr std::string_view k_trailing_characters = "trailing characters";
constexpr std::string_view k_end_of_hex_escape = "unexpected end of hex escape";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shortest digits that read back as the same double, laid out as Rust's
// float formatting does: "5.0", "0.001", "1e-7", "1.5e300".
std::string format_float(double value) {
  // The shortest scientific form of a double takes at most 24 characters, such as
  // -1.2345678901234567e-308, so the conversion cannot run out of room.
  std::array<char, 64> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  const std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  std::string out;
  std::size_t i = 0;
  if (i < sci.size() && sci[i] == '-') {
    out += '-';
    ++i;
  }
  std::string digits;
  while (i < sci.size() && sci[i] != 'e') {
    if (sci[i] != '.') digits += sci[i];
    ++i;
  }
  int exp10 = 0;
  // from_chars does not take a leading plus, so the one in "1e+20" is stepped over.
  if (i < sci.size())
    std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  // Zero has no leading digit to place the point by; the sign already in `out` gives "-0.0" for
  // negative zero.
  if (digits == "0") return out + "0.0";

  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |value| < 10^kk
  // Zeros to add after the digits; negative when some digits belong behind the point.
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    // 1500 has the digits "15", kk 4 and k 2, which gives "1500.0". 1e16 has kk 17 and takes the
    // exponent form below.
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // 1234.5 has the digits "12345" and kk 4, so the point goes after "1234".
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00001 has kk -4: four zeros, then "1". One power of ten smaller, kk is -5 and the result
    // is "1e-6".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Quotes a decoded text for a message: backslash escapes for the quote, the
// backslash and common controls; \u{..} for any other control character.
std::string quote_text(std::string_view text) {
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // One past the last Unicode code point, so it can stand for "not a control character".
    std::uint32_t control = 0x110000;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\0':
        out += "\\0";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      control = c;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      control = static_cast<unsigned char>(text[i + 1]);
      ++i;
    }
    if (control == 0x110000) {
      out += static_cast<char>(c);
      continue;
    }
    out += "\\u{";
    if (control >= 0x10) out += k_hex[control >> 4];
    out += k_hex[control & 0xF];
    out += '}';
  }
  out += '"';
  return out;
}

std::string concat(std::string_view a, std::string_view b, std::string_view c = {}, std::string_view d = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size() + d.size());
  out += a;
  out += b;
  out += c;
  out += d;
  return out;
}

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  return concat("invalid type: ", found, ", expected ", expected);
}

}  // namespace

// A number as the reader classifies it: whole numbers that fit 64 bits are
// integers, everything else (fraction, exponent, or too many digits) is
// floating point.
struct JsonReader::Number {
  enum class Kind { unsigned_integer, signed_integer, floating_point };
  // Tells which of u, i and f holds the value. Only negative numbers other than -0 become
  // signed_integer; 0 up to the largest 64-bit value is in u.
  Kind kind = Kind::unsigned_integer;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  // Needed for -0, which is stored as the unsigned integer 0: read_f64 brings its sign back from
  // here.
  bool negative = false;

  std::string describe() const {
    switch (kind) {
      case Kind::unsigned_integer:
        return concat("integer `", std::to_string(u), "`");
      case Kind::signed_integer:
        return concat("integer `", std::to_string(i), "`");
      case Kind::floating_point:
        break;
    }
    return concat("floating point `", format_float(f), "`");
  }
};

// For a fault in bytes already consumed: the column then points at the last byte before pos_.
// Returns false so that a caller can fail and return in one statement.
bool JsonReader::fail(std::string message) {
  message_ = std::move(message);
  error_pos_ = pos_;
  return false;
}

// For a fault in the byte at pos_, which is not consumed: the column points at that byte, or at
// the last one when the text has ended.
bool JsonReader::fail_at_next(std::string message) {
  message_ = std::move(message);
  error_pos_ = pos_ < text_.size() ? pos_ + 1 : text_.size();
  return false;
}

ParseError JsonReader::error() const {
  const std::string_view before = text_.substr(0, error_pos_);
  const std::size_t last_feed = before.rfind('\n');
  const std::size_t line_start = last_feed == std::string_view::npos ? 0 : last_feed + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < line_start; ++i) {
    if (text_[i] == '\n') ++line;
  }
  return ParseError{message_, line, error_pos_ - line_start};
}

// Leaves the value's first byte unconsumed, as the caller chooses by it. A negative result means
// the failure is already recorded.
int JsonReader::begin_value_after_blanks() {
  const int c = peek_nonspace();
  if (c < 0) fail_at_next(std::string(k_eof_value));
  return c;
}

JsonReader::Presence JsonReader::optional_value_after_blanks() {
  // No other JSON value begins with n, so one byte decides. The end of the text also counts as a
  // value here and is left for the next read to report.
  if (peek_nonspace() != 'n') return Presence::value;
  ++pos_;
  return parse_ident("ull") ? Presence::null : Presence::failed;
}

// At `item`, pos_ is on the opening quote of the key; at `end` it is on the closing brace, which
// the caller must consume. `first` starts as true for each object and is cleared here, so that
// later members need a comma.
JsonReader::Step JsonReader::next_member_in_full(bool& first) {
  int c = peek_nonspace();
  if (c == '}') return Step::end;
  // In "{,", the comma does not pass this test as `first` is still true; it is then reported as a
  // key that is not a string.
  if (c == ',' && !first) {
    ++pos_;
    c = peek_nonspace();
  } else if (c < 0) {
    fail_at_next(std::string(k_eof_object));
    return Step::failed;
  } else if (first) {
    first = false;
  } else {
    fail_at_next(std::string(k_expected_object_comma));
    return Step::failed;
  }
  if (c == '"') return Step::item;
  // Only reached after a comma, since a brace without one has returned above.
  if (c == '}') {
    fail_at_next(std::string(k_trailing_comma));
  } else if (c < 0) {
    fail_at_next(std::string(k_eof_value));
  } else {
    fail_at_next(std::string(k_key_not_string));
  }
  return Step::failed;
}

// Expects pos_ on the opening quote. A key of plain ASCII without escapes is a view into the text
// and costs no copy; any other is decoded into scratch_, and its view holds only until scratch_ is
// used again, by the next such key or by invalid_type.
bool JsonReader::read_key(std::string_view& key) {
  ++pos_;  // the opening quote
  const std::size_t start = pos_;
  const std::size_t end = find_string_special(start);
  if (end < text_.size() && text_[end] == '"') {
    pos_ = end + 1;
    key = text_.substr(start, end - start);  // all ASCII
    return true;
  }
  // pos_ has not moved past the opening quote's successor, so the key is decoded from its first
  // byte.
  scratch_.clear();
  if (!parse_string(scratch_)) return false;
  key = scratch_;
  return true;
}

bool JsonReader::expect_colon_after_blanks() {
  const int c = peek_nonspace();
  if (c == ':') {
    ++pos_;
    return true;
  }
  return fail_at_next(std::string(c < 0 ? k_eof_object : k_expected_colon));
}

// Works as next_member_in_full does, but does not judge the first element: in "[,1]" the comma
// comes back as an item, and reading it as a value then fails with "expected value".
JsonReader::Step JsonReader::next_element_in_full(bool& first) {
  const int c = peek_nonspace();
  if (c < 0) {
    fail_at_next(std::string(k_eof_list));
    return Step::failed;
  }
  if (c == ']') return Step::end;
  if (first) {
    first = false;
    return Step::item;
  }
  if (c != ',') {
    fail_at_next(std::string(k_expected_list_comma));
    return Step::failed;
  }
  ++pos_;
  const int next = peek_nonspace();
  if (next == ']') {
    fail_at_next(std::string(k_trailing_comma));
    return Step::failed;
  }
  if (next < 0) {
    fail_at_next(std::string(k_eof_value));
    return Step::failed;
  }
  return Step::item;
}

// Closes an array whose elements are read by position, once the last expected one is done. When
// two are expected, "[1,2,3]" fails at the 3 with "trailing characters", while "[1,2,]" gets
// "trailing comma".
bool JsonReader::end_positional() {
  const int c = peek_nonspace();
  if (c == ']') {
    ++pos_;
    return true;
  }
  if (c < 0) return fail_at_next(std::string(k_eof_list));
  if (c == ',') {
    ++pos_;
    const int next = peek_nonspace();
    if (next == ']') return fail_at_next(std::string(k_trailing_comma));
    if (next < 0) return fail_at_next(std::string(k_eof_value));
  }
  return fail_at_next(std::string(k_trailing_characters));
}

bool JsonReader::end_of_text() {
  return peek_nonspace() < 0 || fail_at_next(std::string(k_trailing_characters));
}

// The caller has consumed the first letter and passes the rest. A wrong byte is consumed before
// the failure, so the column points at it. What follows the word is not looked at: the x of
// "nullx" is left for the next step to reject.
bool JsonReader::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (pos_ == text_.size()) return fail(std::string(k_eof_value));
    if (text_[pos_++] != expected) return fail(std::string(k_expected_ident));
  }
  return true;
}

// Strings

// Eight bytes at a time: a word holds a special byte when one of its bytes
// is below 0x20, at or above 0x80, a quote or a backslash. Each test may
// also flag a byte above a truly flagged one (a borrow runs upwards), never
// one below it, so the lowest flagged byte is the first special one. The
// last bytes of a body are read as the body's last word.
std::uint64_t JsonReader::special_bytes(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t high = 0x8080808080808080;
  // The XOR turns a matching byte into zero, and (x - ones) & ~x sets the high bit of a zero byte.
  // The first test finds bytes below 0x20 in the same way, and `word` itself has the high bit set
  // for bytes from 0x80 on.
  const std::uint64_t quote = word ^ (ones * '"');
  const std::uint64_t backslash = word ^ (ones * '\\');
  return (((word - ones * 0x20) & ~word) | word | ((quote - ones) & ~quote) |
          ((backslash - ones) & ~backslash)) &
         high;
}

// Returns the offset of the first special byte at or after `from`, or the size of the text when
// there is none. `from` must not exceed the size, as n - from is unsigned.
std::size_t JsonReader::find_string_special(std::size_t from) const {
  const std::size_t n = text_.size();
  const char* data = text_.data();
  // The lowest byte of a word is the first in memory only on a little-endian machine; others use
  // the table loop at the end, as do texts shorter than eight bytes.
  if constexpr (std::endian::native == std::endian::little) {
    for (; n - from >= 8; from += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, data + from, 8);
      if (const std::uint64_t flagged = special_bytes(word); flagged != 0) {
        // A flag is the top bit of its byte: bit 23 gives 23 / 8 = 2, the third byte.
        return from + static_cast<std::size_t>(std::countr_zero(flagged) / 8);
      }
    }
    // Also keeps the shift below under 64 bits, as a shift by the full width is undefined.
    if (from == n) return n;
    if (n >= 8) {
      std::uint64_t word = 0;
      // With n 10 and from 8, this loads bytes 2 to 9 and shifts by 48 bits, leaving bytes 8 and 9
      // at the bottom. If neither is special, the zero after them is flagged and the result is 8 +
      // 2 = 10, the end.
      std::memcpy(&word, data + n - 8, 8);
      // Shifted down, the word's bytes from `from` on come first and zero
      // bytes, which count as special, fill it up past the end.
      word >>= (8 - (n - from)) * 8;
      return std::min(n, from + static_cast<std::size_t>(std::countr_zero(special_bytes(word)) / 8));
    }
  }
  while (from < n && !k_json_string_special[static_cast<unsigned char>(data[from])]) ++from;
  return from;
}

// Expects pos_ just after the opening quote and ends just after the closing one. `start` marks the
// first byte not yet copied, so plain runs are appended whole, at an escape or at the end. A
// failure can leave part of the text in `out`.
bool JsonReader::parse_string(std::string& out) {
  std::size_t start = pos_;
  bool ascii = true;  // escapes always decode to valid UTF-8
  for (;;) {
    pos_ = find_string_special(pos_);
    if (pos_ == text_.size()) return fail(std::string(k_eof_string));
    const char c = text_[pos_];
    if (!is_ascii(c)) {
      // Only noted here: the bytes stay in the current run and are checked together at the closing
      // quote.
      ascii = false;
      ++pos_;
      continue;
    }
    if (c == '"') {
      out.append(text_.data() + start, pos_ - start);
      ++pos_;
      // The check covers the whole of `out`, not just what was appended, so callers pass it empty.
      // Pure ASCII skips it.
      return ascii || is_valid_utf8(out) || fail(std::string(k_invalid_code_point));
    }
    if (c == '\\') {
      out.append(text_.data() + start, pos_ - start);
      ++pos_;
      if (!parse_escape(out)) return false;
      // The next run starts behind the escape, so its raw bytes are never copied.
      start = pos_;
      continue;
    }
    ++pos_;
    return fail(std::string(k_control_character));
  }
}

// Expects pos_ just after the backslash, and appends the one character the escape stands for.
bool JsonReader::parse_escape(std::string& out) {
  if (pos_ == text_.size()) return fail(std::string(k_eof_string));
  switch (text_[pos_++]) {
    case '"':
      out += '"';
      return true;
    case '\\':
      out += '\\';
      return true;
    case '/':
      out += '/';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u':
      return parse_unicode_escape(out);
    default:
      return fail(std::string(k_invalid_escape));
  }
}

// A \u escape whose "\u" is consumed. A leading surrogate must be followed
// by a \u escape of a trailing one; a trailing surrogate on its own is
// reported as a lone surrogate too.
bool JsonReader::parse_unicode_escape(std::string& out) {
  std::uint16_t first = 0;
  if (!decode_hex_escape(first)) return false;
  if (first >= 0xDC00 && first <= 0xDFFF) return fail(std::string(k_lone_surrogate));
  if (first < 0xD800 || first > 0xDBFF) {
    append_utf8(out, first);
    return true;
  }
  for (const char expected : std::string_view("\\u")) {
    if (pos_ == text_.size()) return fail(std::string(k_eof_string));
    if (text_[pos_++] != expected) return fail(std::string(k_end_of_hex_escape));
  }
  std::uint16_t second = 0;
  if (!decode_hex_escape(second)) return false;
  if (second < 0xDC00 || second > 0xDFFF) return fail(std::string(k_lone_surrogate));
  append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(first) - 0xD800) << 10) +
                       (static_cast<std::uint32_t>(second) - 0xDC00));
  return true;
}

// Reads the four digits as one UTF-16 unit. All four are consumed even when one is wrong, so the
// failure lies behind the last; `out` is set only on success.
bool JsonReader::decode_hex_escape(std::uint16_t& out) {
  if (text_.size() - pos_ < 4) {
    // Puts the failure at the end of the text, where the missing digits would be.
    pos_ = text_.size();
    return fail(std::string(k_eof_string));
  }
  int value = 0;
  bool valid = true;
  for (int k = 0; k < 4; ++k) {
    const int digit = hex_value(text_[pos_++]);
    valid = valid && digit >= 0;
    value = value * 16 + (digit < 0 ? 0 : digit);
  }
  if (!valid) return fail(std::string(k_invalid_escape));
  out = static_cast<std::uint16_t>(value);
  return true;
}

// The counterpart of parse_string for text that is not kept. It accepts what only decoding would
// reject, such as invalid UTF-8 or a lone surrogate, but still fails on control characters,
// unknown escapes and a missing quote.
bool JsonReader::skip_string() {
  for (;;) {
    pos_ = find_string_special(pos_);
    if (pos_ == text_.size()) return fail(std::string(k_eof_string));
    const char c = text_[pos_];
    ++pos_;
    if (!is_ascii(c)) continue;  // skipped text is not decoded
    if (c == '"') return true;
    if (c != '\\') return fail(std::string(k_control_character));
    if (!skip_escape()) return false;
  }
}

// Escapes of skipped text are only checked for form: any four hex digits
// pass, since the text is never decoded.
bool JsonReader::skip_escape() {
  if (pos_ == text_.size()) return fail(std::string(k_eof_string));
  switch (text_[pos_++]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return true;
    case 'u': {
      std::uint16_t ignored = 0;
      return decode_hex_escape(ignored);
    }
    default:
      return fail(std::string(k_invalid_escape));
  }
}

// A value of another type, null included, is a type error and leaves `out` as it was; it is
// cleared only once a string is certain.
bool JsonReader::read_string(std::string& out) {
  const int c = begin_value();
  if (c < 0) return false;
  if (c != '"') return invalid_type("a string");
  ++pos_;
  out.clear();
  return parse_string(out);
}

// Numbers

// The syntax of a number, whose sign, if any, is consumed; also what its
// value needs: whether it is a whole number that fits 64 bits, and enough of
// its magnitude to tell overflow from underflow.
bool JsonReader::scan_number(bool negative, NumberShape& out) {
  const std::size_t n = text_.size();
  // Includes the sign, so that from_chars later reads the number with it.
  out.start = negative ? pos_ - 1 : pos_;
  if (pos_ == n) return fail(std::string(k_eof_value));
  const char lead = text_[pos_++];
  if (lead == '0') {
    // A zero may not be followed by more integer digits: "01" fails at the 1.
    if (pos_ < n && is_digit(text_[pos_])) return fail_at_next(std::string(k_invalid_number));
  } else if (lead >= '1' && lead <= '9') {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t significand = static_cast<std::uint64_t>(lead - '0');
    const std::size_t digits_start = pos_ - 1;
    while (pos_ < n && is_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // True exactly when significand * 10 + digit would overflow. For 18446744073709551615 the
      // last step compares 1844674407370955161 with itself and passes; with a final 6 the limit is
      // one lower and the number becomes floating point.
      if (significand > (max - digit) / 10) {
        out.floating = true;  // beyond 64 bits
      } else {
        significand = significand * 10 + digit;
      }
      ++pos_;
    }
    out.significand = significand;
    out.all_zero = false;
    // Digits before the point, counted only when the integer part is not 0; parse_number estimates
    // the size of the number from it.
    out.int_digits = static_cast<std::int64_t>(pos_ - digits_start);
  } else {
    return fail(std::string(k_invalid_number));
  }

  if (pos_ < n && text_[pos_] == '.') {
    ++pos_;
    out.floating = true;
    const std::size_t digits_start = pos_;
    while (pos_ < n && is_digit(text_[pos_])) {
      if (text_[pos_] != '0') {
        out.all_zero = false;
      } else if (out.all_zero) {
        // Counts the zeros between the point and the first other digit when the integer part is 0:
        // two for 0.0025.
        ++out.frac_zeros;
      }
      ++pos_;
    }
    if (pos_ == digits_start) return fail_at_next(std::string(pos_ == n ? k_eof_value : k_invalid_number));
  }

  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    out.floating = true;
    bool exponent_negative = false;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) exponent_negative = text_[pos_++] == '-';
    if (pos_ == n) return fail(std::string(k_eof_value));
    if (!is_digit(text_[pos_++])) return fail(std::string(k_invalid_number));
    std::int64_t exponent = text_[pos_ - 1] - '0';
    constexpr std::int64_t exponent_cap = std::int64_t{1} << 40;
    while (pos_ < n && is_digit(text_[pos_])) {
      // Digits past the cap are read but not added, so the exponent stays far below the 64-bit
      // limit however long it is. It serves only to tell overflow from underflow, as from_chars
      // reads the text itself.
      if (exponent < exponent_cap) exponent = exponent * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    out.exponent = exponent_negative ? -exponent : exponent;
  }
  return true;
}

// Expects the sign to be consumed already, and leaves pos_ behind the last character of the
// number.
bool JsonReader::parse_number(bool negative, Number& out) {
  NumberShape shape;
  if (!scan_number(negative, shape)) return false;
  out.negative = negative;
  if (!shape.floating) {
    if (!negative || shape.significand == 0) {  // -0 is the integer 0
      out.kind = Number::Kind::unsigned_integer;
      out.u = shape.significand;
      return true;
    }
    // The smallest int64 has a magnitude of 2^63, one more than the largest, hence the + 1.
    // Anything further below goes on as floating point.
    if (shape.significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      out.kind = Number::Kind::signed_integer;
      // The subtraction wraps in unsigned arithmetic and the cast reads the result as negative: 5
      // gives 2^64 - 5, which is -5. The smallest int64 comes out right too, though its magnitude
      // has no signed form.
      out.i = static_cast<std::int64_t>(0 - shape.significand);
      return true;
    }
  }

  out.kind = Number::Kind::floating_point;
  // Zero whatever the exponent, as in 0e999 or -0.0, with the sign kept.
  if (shape.all_zero) {
    out.f = negative ? -0.0 : 0.0;
    return true;
  }
  double value = 0;
  const auto res = std::from_chars(text_.data() + shape.start, text_.data() + pos_, value);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: the decimal magnitude tells which.
    const std::int64_t magnitude =
        shape.int_digits > 0 ? shape.int_digits + shape.exponent : shape.exponent - shape.frac_zeros;
    // 1e400 has one integer digit, so its magnitude is 1 + 400 = 401 and it fails. 0.001e-400 has
    // two leading zeros, so it is -400 - 2 = -402 and becomes zero with its sign.
    if (magnitude > 0) return fail(std::string(k_out_of_range));
    value = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || res.ptr != text_.data() + pos_) {
    return fail(std::string(k_invalid_number));
  }
  out.f = value;
  return true;
}

// `expected` is used only in the message for a value that is not a number. The number is consumed
// before its kind or range is judged by the caller, so those failures lie at its end.
bool JsonReader::read_number(std::string_view expected, Number& out) {
  const int c = begin_value();
  if (c < 0) return false;
  if (c == '-') {
    ++pos_;
    return parse_number(true, out);
  }
  if (c >= '0' && c <= '9') return parse_number(false, out);
  return invalid_type(expected);
}

// A negative integer is an invalid value, but a number with a fraction or an exponent is an
// invalid type even when it is whole, such as 1.0 or 1e3. So is an integer beyond 64 bits. -0
// reads as 0.
bool JsonReader::read_u64(std::uint64_t& out) {
  Number num;
  if (!read_number("u64", num)) return false;
  switch (num.kind) {
    case Number::Kind::unsigned_integer:
      out = num.u;
      return true;
    case Number::Kind::signed_integer:
      return fail(concat("invalid value: ", num.describe(), ", expected u64"));
    case Number::Kind::floating_point:
      break;
  }
  return fail(invalid_type_message(num.describe(), "u64"));
}

bool JsonReader::read_i64(std::int64_t& out) {
  Number num;
  if (!read_number("i64", num)) return false;
  switch (num.kind) {
    case Number::Kind::unsigned_integer:
      // Without this check the cast below would turn 2^63 and above into negative numbers.
      if (num.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(concat("invalid value: ", num.describe(), ", expected i64"));
      }
      out = static_cast<std::int64_t>(num.u);
      return true;
    case Number::Kind::signed_integer:
      out = num.i;
      return true;
    case Number::Kind::floating_point:
      break;
  }
  return fail(invalid_type_message(num.describe(), "i64"));
}

bool JsonReader::read_i32(std::int32_t& out) {
  Number num;
  if (!read_number("i32", num)) return false;
  constexpr std::int32_t min = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
  switch (num.kind) {
    case Number::Kind::unsigned_integer:
      // A break leads to the shared range failure after the switch: 2147483648 gives "invalid
      // value: integer `2147483648`, expected i32".
      if (num.u > static_cast<std::uint64_t>(max)) break;
      out = static_cast<std::int32_t>(num.u);
      return true;
    case Number::Kind::signed_integer:
      if (num.i < min || num.i > max) break;
      out = static_cast<std::int32_t>(num.i);
      return true;
    case Number::Kind::floating_point:
      return fail(invalid_type_message(num.describe(), "i32"));
  }
  return fail(concat("invalid value: ", num.describe(), ", expected i32"));
}

// Takes every kind of number. Integers above 2^53 may be rounded to the nearest double.
bool JsonReader::read_f64(double& out) {
  Number num;
  if (!read_number("f64", num)) return false;
  switch (num.kind) {
    case Number::Kind::unsigned_integer:
      // With this kind, `negative` can be set only for -0.
      out = num.negative ? -0.0 : static_cast<double>(num.u);
      break;
    case Number::Kind::signed_integer:
      out = static_cast<double>(num.i);
      break;
    case Number::Kind::floating_point:
      out = num.f;
      break;
  }
  return true;
}

bool JsonReader::read_bool(bool& out) {
  const int c = begin_value();
  if (c < 0) return false;
  if (c == 't' || c == 'f') {
    ++pos_;
    // Decided by the first letter, before the rest is checked, so `out` counts only when the
    // method returns true.
    out = c == 't';
    return parse_ident(out ? "rue" : "alse");
  }
  return invalid_type("a boolean");
}

// Returns false in every case, so callers can return its result. It reads the value found in order
// to name it, and a malformed one fails with its own syntax error instead: "nul" where a string is
// expected does not become a type error.
bool JsonReader::invalid_type(std::string_view expected) {
  const int c = pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
  std::string found;
  switch (c) {
    case 'n':
      ++pos_;
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
    case 'f':
      ++pos_;
      if (!parse_ident(c == 't' ? "rue" : "alse")) return false;
      found = c == 't' ? "boolean `true`" : "boolean `false`";
      break;
    case '"':
      ++pos_;
      // Overwrites a key that read_key left here.
      scratch_.clear();
      if (!parse_string(scratch_)) return false;
      found = concat("string ", quote_text(scratch_));
      break;
    case '[':
      // Arrays and objects are named by kind and not consumed, so the failure lies just before the
      // bracket.
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      const bool negative = c == '-';
      if (!negative && !(c >= '0' && c <= '9')) return fail_at_next(std::string(k_expected_value));
      if (negative) ++pos_;
      Number num;
      if (!parse_number(negative, num)) return false;
      // For 12 in place of a string the message is "invalid type: integer `12`, expected a
      // string".
      found = num.describe();
      break;
    }
  }
  return fail(invalid_type_message(found, expected));
}

// Skipping

// Walks the value with an explicit stack of open brackets, so nesting depth
// costs memory in proportion to the input and never recursion. Separators,
// keys and ends are checked by the same steps as in records, so a skipped
// value fails with the same messages.
bool JsonReader::skip_value() {
  // One character for each bracket still open, the innermost last. For [1,{}] it goes from "[" to
  // "[{", back to "[" and then to empty, which ends the walk.
  std::string open;
  for (;;) {
    const int c = peek_nonspace();
    bool first = false;
    if (c < 0) return fail_at_next(std::string(k_eof_value));
    if (c == '[' || c == '{') {
      ++pos_;
      open += static_cast<char>(c);
      first = true;
    } else if (c == '"') {
      ++pos_;
      if (!skip_string()) return false;
    } else if (c == '-' || is_digit(static_cast<char>(c))) {
      if (c == '-') ++pos_;
      // Only the syntax matters here: 1e999 is skipped without complaint, though read_f64 would
      // fail on it as out of range.
      NumberShape shape;
      if (!scan_number(c == '-', shape)) return false;
    } else if (c == 'n' || c == 't' || c == 'f') {
      ++pos_;
      if (!parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse")) return false;
    } else {
      return fail_at_next(std::string(k_expected_value));
    }

    // Close what ends here, up to the next element or member.
    for (;;) {
      // A plain value on its own, or the closing of the outermost bracket, completes the skip.
      if (open.empty()) return true;
      const bool in_array = open.back() == '[';
      const Step step = in_array ? next_element(first) : next_member(first);
      if (step == Step::failed) return false;
      if (step == Step::item) break;
      // The step left pos_ on the closing bracket.
      ++pos_;
      open.pop_back();
      // The container just closed was itself an element or member of the one around it, so a comma
      // must come before the next.
      first = false;
    }
    if (open.back() == '{') {
      // The step stopped on the key's opening quote. Key and colon are passed here, so the outer
      // loop starts at the member's value.
      ++pos_;
      if (!skip_string() || !expect_colon()) return false;
    }
  }
}

}  // namespace tarvik
