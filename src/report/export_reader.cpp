/*
 * Reads a license export, CSV or JSON, and hands its rows one at a time to a callback in the same
 * plain form for both formats. read_export looks at the first non-blank byte and passes the same
 * InputBuffer on to read_json or read_csv. Each of them fills a single reused ExportRow whose
 * values are indexed by position in columns(), so the callback must copy what it wants to keep.
 * The first problem ends the read and is returned as a text naming the path.
 */
#include "report/export_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "report/csv_reader.hpp"

namespace tarvik {
namespace {

using Columns = std::vector<ExportColumn>;

// Built once, on first use, and never changed, so a position in this list serves as the column's
// index in ExportRow::values and in seen_.
const Columns& columns() {
  static const Columns all = export_columns();
  return all;
}

// The condition groups as (Full or compact) before the "?", so Full counts every column and any
// other width only the compact ones.
std::size_t count_of(ExportWidth width) {
  std::size_t count = 0;
  for (const ExportColumn& column : columns()) count += width == ExportWidth::Full || column.compact ? 1 : 0;
  return count;
}

// What a problem calls a column: its key in words ("subscription id").
std::string column_name(const ExportColumn& column) {
  std::string name(column.key);
  std::replace(name.begin(), name.end(), '_', ' ');
  return name;
}

// The value as a problem shows it, cut when long.
std::string shown_value(std::string_view text) {
  // The limit is in bytes: a value of 41 shows its first 40 and three dots inside the quotes.
  constexpr std::size_t k_longest = 40;
  return "\"" + std::string(text.substr(0, k_longest)) + (text.size() > k_longest ? "...\"" : "\"");
}

// The longest 64-bit values, 18446744073709551615 and -9223372036854775808, take 20 characters
// each, so the buffer suffices and the result needs no error check.
void append_integer(std::string& out, auto value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// The price in the plain form of ExportRow; a finite number only.
bool append_price_value(std::string& out, double price) {
  // from_chars accepts "inf" and "nan" for a double, so such a CSV price gets past parse_whole and
  // is stopped here.
  if (!std::isfinite(price)) return false;
  char buffer[32];
  // to_chars writes the shortest text that reads back as the same double, so 12.50 and 12.5 both
  // become "12.5". The comparison also catches negative zero, which would be written as "-0".
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, price == 0.0 ? 0.0 : price);
  out.append(buffer, result.ptr);
  return true;
}

// Serves doubles too. from_chars takes no leading space or plus sign and reports a value out of
// range; the end check refuses leftovers, as in "12a", where parsing stops after 12.
template <typename Integer>
bool parse_whole(std::string_view text, Integer& value) {
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  return result.ec == std::errc() && result.ptr == end && !text.empty();
}

// Keeps the fields that identify, count and order a row apart from its texts.
void set_special(ExportRow& row, std::size_t column, std::uint64_t id, std::int64_t count) {
  const std::string_view key = columns()[column].key;
  if (key == "subscription_id") row.subscription_id = id;
  if (key == "customer_id") row.customer_id = id;
  if (key == "seats") row.seats = count;
}

// Puts a CSV field into the row in its plain form; returns the problem.
std::optional<std::string> put_csv_value(ExportRow& row, std::size_t column, std::string_view text) {
  const ExportColumn& declared = columns()[column];
  std::string& value = row.values[column];
  // The row is reused and the append helpers add to the end, so the previous row's text has to go
  // first.
  value.clear();
  switch (declared.kind) {
    case ExportValue::Text:
      value.assign(text);
      return std::nullopt;
    case ExportValue::Id: {
      std::uint64_t id = 0;
      if (!parse_whole(text, id))
        return column_name(declared) + " " + shown_value(text) + " is not an integer";
      // Written from the parsed number, not copied from the text, so "007" and "7" give the same
      // value.
      append_integer(value, id);
      set_special(row, column, id, 0);
      return std::nullopt;
    }
    case ExportValue::Count: {
      std::int64_t count = 0;
      if (!parse_whole(text, count))
        return column_name(declared) + " " + shown_value(text) + " is not an integer";
      append_integer(value, count);
      set_special(row, column, 0, count);
      return std::nullopt;
    }
    case ExportValue::Flag:
      // These are the same two spellings that ExportSax::boolean writes, so both formats yield
      // equal texts.
      if (text != "true" && text != "false")
        return column_name(declared) + " " + shown_value(text) + " is not true or false";
      value.assign(text);
      return std::nullopt;
    case ExportValue::Price: {
      double price = 0;
      if (!parse_whole(text, price) || !append_price_value(value, price))
        return column_name(declared) + " " + shown_value(text) + " is not a number";
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string not_an_export(const std::string& path, std::string_view reason) {
  return path + " is not a license export: " + std::string(reason);
}

// The columns a CSV header names, by position, with the width it is of.
std::optional<std::pair<ExportWidth, std::vector<std::size_t>>> header_columns(
    const std::vector<std::string_view>& header) {
  for (const ExportWidth width : {ExportWidth::Compact, ExportWidth::Full}) {
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < columns().size(); ++i) {
      if (width == ExportWidth::Full || columns()[i].compact) chosen.push_back(i);
    }
    // Comparing the counts first keeps header[i] in range below. Each name must then match at its
    // own place, so a reordered header is refused.
    if (chosen.size() != header.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < chosen.size() && same; ++i)
      same = header[i] == columns()[chosen[i]].csv_header;
    if (same) return std::pair{width, chosen};
  }
  return std::nullopt;
}

std::expected<ExportWidth, std::string> read_csv(const std::string& path, InputBuffer& input,
                                                 const std::function<bool(const ExportRow&)>& row_read) {
  CsvReader reader(input);
  auto problem = [&](const std::string& text) {
    return reader.read_failed() ? "Cannot read " + path + ": " + text
                                : path + ":" + std::to_string(reader.line()) + ": " + text;
  };
  const CsvReader::Step first = reader.next();
  if (first == CsvReader::Step::failed) return std::unexpected(problem(reader.error()));
  const auto header = first == CsvReader::Step::record ? header_columns(reader.fields()) : std::nullopt;
  if (!header) return std::unexpected(not_an_export(path, "its first line is not the header of one"));
  // by_position maps a field's place in the line to its column: if columns 0, 2 and 5 were the
  // compact ones, field 1 would go to values[2]. It refers into header, which must outlive the
  // loop.
  const auto& [width, by_position] = *header;

  ExportRow row;
  row.width = width;
  // Every column gets a slot; in a compact export the slots outside by_position are never written
  // and stay empty.
  row.values.resize(columns().size());
  for (;;) {
    const CsvReader::Step step = reader.next();
    // An export with a header and no rows ends here at once and still reports its width.
    if (step == CsvReader::Step::end) return width;
    if (step == CsvReader::Step::failed) return std::unexpected(problem(reader.error()));
    const auto& fields = reader.fields();
    if (fields.size() != by_position.size()) {
      return std::unexpected(problem("expected " + std::to_string(by_position.size()) + " fields, found " +
                                     std::to_string(fields.size())));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (auto wrong = put_csv_value(row, by_position[i], fields[i])) return std::unexpected(problem(*wrong));
    }
    // A false from row_read ends the read early but as a success; the rest of the input goes
    // unchecked.
    if (!row_read(row)) return width;
  }
}

// Hands the JSON reader the input's bytes one at a time, counting lines.
class JsonBytes {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  JsonBytes() = default;
  // `line` counts the lines of the bytes consumed; `byte_line` is the line
  // of the last one (a line break is on the line it ends).
  JsonBytes(InputBuffer& input, std::size_t& line, std::size_t& byte_line)
      : input_(&input), line_(&line), byte_line_(&byte_line) {}

  // Needs a non-empty window. The comparison with the end is what reads more input, so it has to
  // come before each dereference.
  char operator*() const { return input_->window().front(); }
  JsonBytes& operator++() {
    *byte_line_ = *line_;
    // The byte is looked at before consume drops it. Copies of the iterator share the input and
    // both counters, so advancing one advances all, and only a single pass is possible.
    if (input_->window().front() == '\n') ++*line_;
    input_->consume(1);
    return *this;
  }
  // Only ever compared with the end, the default iterator.
  bool operator==(const JsonBytes& other) const {
    // Either side may be the end. A false from read_more can mean the end of input or a failure;
    // read_json tells them apart afterwards.
    InputBuffer* input = input_ ? input_ : other.input_;
    return input == nullptr || (input->window().empty() && !input->read_more());
  }

 private:
  InputBuffer* input_ = nullptr;
  std::size_t* line_ = nullptr;
  std::size_t* byte_line_ = nullptr;
};

// Takes the JSON reader's events for an array of export objects.
class ExportSax {
 public:
  // The path, line and callback are kept as references and must outlive this object. The line
  // changes while the parse runs, so each problem names the current one.
  ExportSax(const std::string& path, const std::size_t& line,
            const std::function<bool(const ExportRow&)>& row_read)
      : path_(path), line_(line), row_read_(row_read), seen_(columns().size()) {
    row_.values.resize(columns().size());
  }

  std::optional<std::string> error;
  ExportWidth width = ExportWidth::Unknown;

  // An absent kind equals no column's kind, so null is refused at every depth.
  bool null() { return value_of_kind(std::nullopt); }
  bool boolean(bool value) {
    if (!expect_value(ExportValue::Flag)) return false;
    row_.values[column_] = value ? "true" : "false";
    return true;
  }
  bool number_integer(std::int64_t value) {
    if (value >= 0) return number_unsigned(static_cast<std::uint64_t>(value));
    if (!expect_integer(true)) return false;
    if (columns()[column_].kind == ExportValue::Price) return put_price(static_cast<double>(value));
    return put_integer(0, value);
  }
  bool number_unsigned(std::uint64_t value) {
    if (!expect_integer(false)) return false;
    switch (columns()[column_].kind) {
      case ExportValue::Price:
        return put_price(static_cast<double>(value));
      case ExportValue::Count:
        // Checked before the cast: 9223372036854775808 fits the unsigned type but would turn
        // negative in the signed one.
        if (value > static_cast<std::uint64_t>(INT64_MAX)) return wrong("is not an integer");
        return put_integer(0, static_cast<std::int64_t>(value));
      // Only ids arrive here, since expect_integer has already refused texts and flags.
      default:
        return put_integer(value, 0);
    }
  }
  // The library also sends integers too large for 64 bits here. Such an id or count is refused, as
  // is 5.0, while a price may be either.
  bool number_float(double value, const std::string&) {
    if (!expect_value(ExportValue::Price)) return false;
    return put_price(value);
  }
  bool string(std::string& value) {
    if (!expect_value(ExportValue::Text)) return false;
    row_.values[column_] = std::move(value);
    return true;
  }
  bool binary(nlohmann::json::binary_t&) { return value_of_kind(std::nullopt); }
  bool start_object(std::size_t) {
    // Depth 1 is directly inside the array, the one place where an object starts a row. The record
    // of seen keys begins afresh, while row_ keeps its old values until they are overwritten.
    if (depth_ == 1) {
      ++depth_;
      std::fill(seen_.begin(), seen_.end(), false);
      keys_ = 0;
      return true;
    }
    return depth_ == 0 ? not_array() : value_of_kind(std::nullopt);
  }
  bool key(std::string& name) {
    column_ = export_column_index(name);
    // An unknown key yields the size of the list, so this test has to come before seen_ is
    // indexed.
    if (column_ == columns().size())
      return fail(
          not_an_export(path_, "unknown key " + shown_value(name) + " on line " + std::to_string(line_)));
    if (seen_[column_])
      return fail(path_ + ":" + std::to_string(line_) + ": key " + shown_value(name) + " appears twice");
    // With duplicates refused above, keys_ equals the number of set flags, which end_row relies
    // on.
    seen_[column_] = true;
    ++keys_;
    return true;
  }
  bool end_object() {
    --depth_;
    return end_row();
  }
  // Only the outermost array is accepted, so end_array can only be closing that one.
  bool start_array(std::size_t) {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    return value_of_kind(std::nullopt);
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& failure) {
    std::string_view message = failure.what();
    // The library's message starts with a bracketed tag such as "[json.exception.parse_error.101]
    // "; only what follows it is kept.
    if (const std::size_t tag_end = message.find("] "); tag_end != std::string_view::npos)
      message.remove_prefix(tag_end + 2);
    return fail(path_ + ": " + std::string(message));
  }

 private:
  bool fail(std::string text) {
    // The first problem is kept, and the false returned makes sax_parse stop.
    if (!error) error = std::move(text);
    return false;
  }
  bool not_array() { return fail(not_an_export(path_, "not a JSON array")); }
  bool wrong(std::string_view what) {
    return fail(path_ + ":" + std::to_string(line_) + ": " + column_name(columns()[column_]) + " " +
                std::string(what));
  }
  // A value other than an element object at the top two levels, or one
  // whose kind does not fit its key.
  bool value_of_kind(std::optional<ExportValue> kind) {
    // The outer depths are settled first because column_ is meaningful only at depth 2, after a
    // key.
    if (depth_ == 0) return not_array();
    if (depth_ == 1)
      return fail(not_an_export(path_, "an element on line " + std::to_string(line_) + " is not an object"));
    const ExportValue expected = columns()[column_].kind;
    if (kind == expected) return true;
    switch (expected) {
      case ExportValue::Text:
        return wrong("is not a string");
      case ExportValue::Id:
      case ExportValue::Count:
        return wrong("is not an integer");
      case ExportValue::Flag:
        return wrong("is not true or false");
      case ExportValue::Price:
        return wrong("is not a number");
    }
    return false;
  }
  bool expect_value(ExportValue kind) {
    if (depth_ == 2 && columns()[column_].kind == ExportValue::Price && kind == ExportValue::Price)
      return true;
    return value_of_kind(kind);
  }
  // An integer fits an id, a count or a price; a negative one no id.
  bool expect_integer(bool negative) {
    // At the outer depths no column applies, so value_of_kind supplies the problem about the array
    // or its element.
    if (depth_ != 2) return value_of_kind(std::nullopt);
    const ExportValue expected = columns()[column_].kind;
    if (expected == ExportValue::Count || expected == ExportValue::Price) return true;
    if (expected == ExportValue::Id && !negative) return true;
    return value_of_kind(std::nullopt);
  }
  bool put_integer(std::uint64_t id, std::int64_t count) {
    std::string& value = row_.values[column_];
    value.clear();
    // Separate parameters let an id above the signed range keep its full value.
    if (columns()[column_].kind == ExportValue::Id) {
      append_integer(value, id);
    } else {
      append_integer(value, count);
    }
    set_special(row_, column_, id, count);
    return true;
  }
  bool put_price(double price) {
    std::string& value = row_.values[column_];
    value.clear();
    return append_price_value(value, price) || wrong("is not a number");
  }
  bool end_row() {
    // The number of keys picks the width to test, and the loop then checks that exactly its
    // columns were seen. An object with the right number of keys but one column swapped for
    // another is refused.
    const ExportWidth shape = keys_ == count_of(ExportWidth::Full)      ? ExportWidth::Full
                              : keys_ == count_of(ExportWidth::Compact) ? ExportWidth::Compact
                                                                        : ExportWidth::Unknown;
    bool complete = shape != ExportWidth::Unknown;
    for (std::size_t i = 0; i < columns().size() && complete; ++i)
      complete = seen_[i] == (shape == ExportWidth::Full || columns()[i].compact);
    const std::string at = " on line " + std::to_string(line_);
    if (!complete)
      return fail(not_an_export(path_, "the object ending" + at + " has not the keys of an export row"));
    // The first row sets the width and later rows must match it. With an empty array it stays
    // Unknown, and read_json returns that.
    if (width != ExportWidth::Unknown && width != shape)
      return fail(not_an_export(path_, "the object ending" + at + " is not as wide as the one before"));
    width = shape;
    row_.width = shape;
    for (std::size_t i = 0; i < columns().size(); ++i) {
      if (!seen_[i]) row_.values[i].clear();
    }
    return row_read_(row_);
  }

  const std::string& path_;
  const std::size_t& line_;
  const std::function<bool(const ExportRow&)>& row_read_;
  ExportRow row_;
  std::vector<bool> seen_;
  std::size_t keys_ = 0;
  // Set by key and used by the value that follows it.
  std::size_t column_ = 0;
  // 0 outside the array, 1 inside it and 2 inside a row's object; anything nested deeper is
  // refused.
  int depth_ = 0;
};

std::expected<ExportWidth, std::string> read_json(const std::string& path, InputBuffer& input,
                                                  std::size_t line,
                                                  const std::function<bool(const ExportRow&)>& row_read) {
  // The reader looks one byte past a number: a problem is on the line of
  // the last byte it took.
  std::size_t byte_line = line;
  ExportSax sax(path, byte_line, row_read);
  const bool parsed = nlohmann::json::sax_parse(JsonBytes(input, line, byte_line), JsonBytes(), &sax);
  // Tested first, because a failed read looks like the end of input to the parser, and its syntax
  // error would hide the cause.
  if (!input.failure().empty()) return std::unexpected("Cannot read " + path + ": " + input.failure());
  if (sax.error) return std::unexpected(*sax.error);
  if (!parsed) return std::unexpected(path + ": the JSON reader stopped");
  return sax.width;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Returns the number of columns for an unknown key, which callers must test before using it as an
// index.
std::size_t export_column_index(std::string_view key) {
  const Columns& all = columns();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].key == key) return i;
  }
  return all.size();
}

std::expected<ExportWidth, std::string> read_export(const std::string& path, InputBuffer& input,
                                                    const std::function<bool(const ExportRow&)>& row) {
  // Find the first non-blank byte, keeping what comes before it for the
  // reader unless there is more of it than one window.
  std::size_t line = 1;
  std::size_t checked = 0;
  for (;;) {
    const std::string_view window = input.window();
    while (checked < window.size() && is_blank(window[checked])) ++checked;
    // Four bytes are needed for the spreadsheet test below. A shorter file such as "[]" leaves the
    // loop when read_more finds no more.
    if (checked < window.size() && window.size() >= 4) break;
    // An all-blank window of at least 1,048,576 bytes is dropped so that blanks do not pile up in
    // memory. Its line breaks are added to line, so that problems found later still name the right
    // one.
    if (checked == window.size() && checked >= (std::size_t{1} << 20)) {
      line += static_cast<std::size_t>(std::count(window.begin(), window.end(), '\n'));
      input.consume(checked);
      checked = 0;
    }
    if (!input.read_more()) break;
  }
  // The loop also ends when reading fails, so this must come before the window is judged empty.
  if (!input.failure().empty()) return std::unexpected("Cannot read " + path + ": " + input.failure());
  const std::string_view window = input.window();
  // True for a file of no bytes and for one of blanks alone.
  if (checked == window.size()) return std::unexpected(not_an_export(path, "the file is empty"));
  if (window.starts_with("PK\x03\x04"))
    return std::unexpected(not_an_export(path, "a spreadsheet; diff reads the CSV or JSON export"));
  if (window[checked] == '[') return read_json(path, input, line, row);
  if (window[checked] == '{') return std::unexpected(not_an_export(path, "not a JSON array"));
  // line tells of line breaks already consumed, checked of blanks still in the window.
  if (line > 1 || checked > 0)
    return std::unexpected(not_an_export(path, "its first line is not the header of one"));
  return read_csv(path, input, row);
}

}  // namespace tarvik
