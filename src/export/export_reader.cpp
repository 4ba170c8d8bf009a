#include "export/export_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>

#include "format/csv_reader.hpp"
#include "format/json_reader.hpp"
#include "util/decimal.hpp"

namespace tarvik {
namespace {

using Columns = std::vector<ExportColumn>;

const Columns& columns() { return export_columns(); }

// The columns every export has and a row needs: what matches it and what
// names it in a report.
bool has_required(const std::vector<bool>& has, std::string_view& lacking) {
  for (const std::string_view key : {"customer", "customer_id", "subscription_id", "product"}) {
    const auto at = std::find_if(columns().begin(), columns().end(),
                                 [&](const ExportColumn& column) { return column.key == key; });
    if (!has[static_cast<std::size_t>(at - columns().begin())]) {
      lacking = at->csv_header;
      return false;
    }
  }
  return true;
}

// What a problem calls a column: its key in words ("subscription id").
std::string column_name(const ExportColumn& column) {
  std::string name(column.key);
  std::replace(name.begin(), name.end(), '_', ' ');
  return name;
}

// The value as a problem shows it, cut when long.
std::string shown_value(std::string_view text) {
  constexpr std::size_t k_longest = 40;
  return "\"" + std::string(text.substr(0, k_longest)) + (text.size() > k_longest ? "...\"" : "\"");
}

// The price in the plain form of ExportRow; a finite number only.
bool append_price_value(std::string& out, double price) {
  if (!std::isfinite(price)) return false;
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, price == 0.0 ? 0.0 : price);
  out.append(buffer, result.ptr);
  return true;
}

template <typename Integer>
bool parse_whole(std::string_view text, Integer& value) {
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  return result.ec == std::errc() && result.ptr == end && !text.empty();
}

const std::size_t k_subscription_id = export_column_index("subscription_id");
const std::size_t k_customer_id = export_column_index("customer_id");
const std::size_t k_seats = export_column_index("seats");

// Keeps the fields that identify, count and order a row apart from its texts.
void set_special(ExportRow& row, std::size_t column, std::uint64_t id, std::int64_t count) {
  if (column == k_subscription_id) row.subscription_id = id;
  if (column == k_customer_id) row.customer_id = id;
  if (column == k_seats) row.seats = count;
}

// Returns how many line feeds the text holds, eight bytes at a time.
std::size_t count_line_feeds(std::string_view text) {
  constexpr std::uint64_t k_ones = 0x0101010101010101;
  constexpr std::uint64_t k_low7 = 0x7f7f7f7f7f7f7f7f;
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    const std::uint64_t x = word ^ (k_ones * '\n');  // a zero byte where a line feed was
    const std::uint64_t zero = ~(((x & k_low7) + k_low7) | x | k_low7);
    // At most the top bit of each byte is set: one multiplication adds
    // them up in the top byte (a call to libgcc's popcount otherwise, on a
    // target without the instruction).
    count += static_cast<std::size_t>(((zero >> 7) * k_ones) >> 56);
  }
  for (; i < text.size(); ++i) count += text[i] == '\n' ? 1 : 0;
  return count;
}

// Puts a CSV field into the row in its plain form; returns the problem.
std::optional<std::string> put_csv_value(ExportRow& row, std::size_t column, std::string_view text) {
  const ExportColumn& declared = columns()[column];
  std::string& value = row.values[column];
  value.clear();
  switch (declared.kind) {
    case ExportValue::Text:
      value.assign(text);
      return std::nullopt;
    case ExportValue::Id: {
      std::uint64_t id = 0;
      if (!parse_whole(text, id))
        return column_name(declared) + " " + shown_value(text) + " is not an integer";
      append_decimal(value, id);
      set_special(row, column, id, 0);
      return std::nullopt;
    }
    case ExportValue::Count: {
      std::int64_t count = 0;
      if (!parse_whole(text, count))
        return column_name(declared) + " " + shown_value(text) + " is not an integer";
      append_decimal(value, count);
      set_special(row, column, 0, count);
      return std::nullopt;
    }
    case ExportValue::Flag:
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

// The columns a CSV header names, by position: known columns, each once,
// in export order, among them the required ones. Fails with the problem.
std::expected<std::vector<std::size_t>, std::string> header_columns(
    const std::vector<std::string_view>& header) {
  std::vector<std::size_t> by_position;
  for (const std::string_view name : header) {
    const auto at = std::find_if(columns().begin(), columns().end(),
                                 [&](const ExportColumn& column) { return column.csv_header == name; });
    if (at == columns().end())
      return std::unexpected("unknown column " + shown_value(name) + " in its header");
    const auto column = static_cast<std::size_t>(at - columns().begin());
    if (!by_position.empty() && column <= by_position.back()) {
      const std::string_view before = columns()[by_position.back()].csv_header;
      return std::unexpected(column == by_position.back()
                                 ? "its header has " + shown_value(name) + " twice"
                                 : "its header has " + shown_value(name) + " after " + shown_value(before) +
                                       ", out of export order");
    }
    by_position.push_back(column);
  }
  std::vector<bool> has(columns().size(), false);
  for (const std::size_t column : by_position) has[column] = true;
  std::string_view lacking;
  if (!has_required(has, lacking))
    return std::unexpected("its header has no " + shown_value(lacking) + " column");
  return by_position;
}

std::expected<ExportLayout, std::string> read_csv(const std::string& path, InputBuffer& input,
                                                  const std::function<bool(const ExportRow&)>& row_read) {
  CsvReader reader(input);
  auto problem = [&](const std::string& text) {
    return reader.read_failed() ? "Cannot read " + path + ": " + text
                                : path + ":" + std::to_string(reader.line()) + ": " + text;
  };
  const CsvReader::Step first = reader.next();
  if (first == CsvReader::Step::failed) return std::unexpected(problem(reader.error()));
  if (first != CsvReader::Step::record)
    return std::unexpected(not_an_export(path, "its first line is not the header of one"));
  const auto header = header_columns(reader.fields());
  if (!header) return std::unexpected(not_an_export(path, header.error()));
  const std::vector<std::size_t>& by_position = *header;

  ExportRow row;
  row.layout.has.assign(columns().size(), false);
  for (const std::size_t column : by_position) row.layout.has[column] = true;
  row.values.resize(columns().size());
  for (;;) {
    const CsvReader::Step step = reader.next();
    if (step == CsvReader::Step::end) return row.layout;
    if (step == CsvReader::Step::failed) return std::unexpected(problem(reader.error()));
    const auto& fields = reader.fields();
    if (fields.size() != by_position.size()) {
      return std::unexpected(problem("expected " + std::to_string(by_position.size()) + " fields, found " +
                                     std::to_string(fields.size())));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (auto wrong = put_csv_value(row, by_position[i], fields[i])) return std::unexpected(problem(*wrong));
    }
    if (!row_read(row)) return row.layout;
  }
}

// Reads the JSON array of an export through the JSON reader, a window of
// the input at a time. A window ends after its last line break: the export
// breaks lines only between tokens, so an element cut there fails at the
// window's end, and is read again from its start once more is read. The
// reader's positions, counted from the window's start, are moved to the
// file's.
class JsonRows {
 public:
  // `line` is that of the input's first byte.
  JsonRows(const std::string& path, InputBuffer& input, std::size_t line,
           const std::function<bool(const ExportRow&)>& row_read)
      : path_(path), input_(input), row_read_(row_read), seen_(columns().size()), line_(line) {
    row_.layout.format = ExportFormat::Json;
    row_.values.resize(columns().size());
  }

  std::expected<ExportLayout, std::string> read();

 private:
  enum class Read { done, more, failed };

  std::string_view view() const;
  void consume(std::size_t count);
  std::string where(const JsonReader& reader) const;
  Read failed(const JsonReader& reader, std::string_view text);
  Read not_export(JsonReader& reader, std::string reason);
  Read element(JsonReader& reader, std::string_view text);
  Read value(JsonReader& reader, std::size_t column);
  Read end_row(JsonReader& reader);
  Read too_long(std::size_t start);
  bool pending_too_long();
  std::expected<ExportLayout, std::string> trailing();

  // The column of a key; the export writes them in key order, so the one
  // after the last is tried first.
  std::size_t column_of(std::string_view key) {
    if (++guess_ >= by_key_.size()) guess_ = 0;
    if (columns_[by_key_[guess_]].key != key) {
      const auto found = std::find_if(by_key_.begin(), by_key_.end(),
                                      [&](std::size_t column) { return columns_[column].key == key; });
      if (found == by_key_.end()) return columns_.size();
      guess_ = static_cast<std::size_t>(found - by_key_.begin());
    }
    return by_key_[guess_];
  }
  static std::vector<std::size_t> key_order() {
    std::vector<std::size_t> order(columns().size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [](std::size_t a, std::size_t b) { return columns()[a].key < columns()[b].key; });
    return order;
  }

  const Columns& columns_ = columns();
  const std::vector<std::size_t> by_key_ = key_order();
  std::size_t guess_ = 0;

  const std::string& path_;
  InputBuffer& input_;
  const std::function<bool(const ExportRow&)>& row_read_;
  ExportRow row_;
  std::vector<bool> seen_;
  bool ended_ = false;
  bool stopped_ = false;
  std::size_t line_;        // of the window's first byte
  std::size_t column_ = 0;  // of the window's first byte in its line
  std::string failure_;
};

// The part of the window the reader gets: up to its last line break, or all
// of it at the end of the input or when it holds no line break (JSON on
// one line; see failed()).
std::string_view JsonRows::view() const {
  const std::string_view window = input_.window();
  if (ended_) return window;
  const std::size_t feed = window.rfind('\n');
  return feed == std::string_view::npos ? window : window.substr(0, feed + 1);
}

void JsonRows::consume(std::size_t count) {
  const std::string_view gone = input_.window().substr(0, count);
  const std::size_t feed = gone.rfind('\n');
  if (feed == std::string_view::npos) {
    column_ += count;
  } else {
    line_ += count_line_feeds(gone);
    column_ = count - feed - 1;
  }
  input_.consume(count);
}

std::string JsonRows::where(const JsonReader& reader) const {
  ParseError error = reader.error();
  if (error.line == 1) error.column += column_;
  error.line += line_ - 1;
  return error.text();
}

// Takes the reader's failure, unless it may be only the end of a window
// that more input follows.
JsonRows::Read JsonRows::failed(const JsonReader& reader, std::string_view text) {
  // A failure the end of the text caused comes once the reader has taken it
  // all when the text ends with a line break, which no token holds; else
  // within the few bytes a cut literal, number or escape leaves.
  constexpr std::size_t k_cut_token = 16;
  const std::size_t margin = text.ends_with('\n') ? 0 : k_cut_token;
  if (!ended_ && reader.position() + margin >= text.size()) return Read::more;
  failure_ = path_ + ": " + where(reader);
  return Read::failed;
}

JsonRows::Read JsonRows::not_export(JsonReader& reader, std::string reason) {
  reader.fail(std::move(reason));
  failure_ = not_an_export(path_, where(reader));
  return Read::failed;
}

JsonRows::Read JsonRows::value(JsonReader& reader, std::size_t column) {
  std::string& text = row_.values[column];
  switch (columns_[column].kind) {
    case ExportValue::Text:
      return reader.read_string(text) ? Read::done : Read::failed;
    case ExportValue::Id: {
      std::uint64_t id = 0;
      if (!reader.read_u64(id)) return Read::failed;
      text.clear();
      append_decimal(text, id);
      set_special(row_, column, id, 0);
      return Read::done;
    }
    case ExportValue::Count: {
      std::int64_t count = 0;
      if (!reader.read_i64(count)) return Read::failed;
      text.clear();
      append_decimal(text, count);
      set_special(row_, column, 0, count);
      return Read::done;
    }
    case ExportValue::Flag: {
      bool flag = false;
      if (!reader.read_bool(flag)) return Read::failed;
      text = flag ? "true" : "false";
      return Read::done;
    }
    case ExportValue::Price: {
      double price = 0;
      if (!reader.read_f64(price)) return Read::failed;
      text.clear();
      if (append_price_value(text, price)) return Read::done;
      reader.fail("number out of range");
      return Read::failed;
    }
  }
  return Read::failed;
}

// Reads one element, which must be an object with the keys of an export row.
JsonRows::Read JsonRows::element(JsonReader& reader, std::string_view text) {
  const int c = reader.begin_value();
  if (c < 0) return failed(reader, text);
  if (c != '{') return not_export(reader, "an element of the array is not an object");
  const std::size_t start = reader.position();
  reader.advance();
  std::fill(seen_.begin(), seen_.end(), false);
  for (bool first = true;;) {
    const JsonReader::Step step = reader.next_member(first);
    if (step == JsonReader::Step::failed) return failed(reader, text);
    if (step == JsonReader::Step::end) {
      reader.advance();
      if (reader.position() - start > k_longest_record) return too_long(start);
      return end_row(reader);
    }
    std::string_view key;
    if (!reader.read_key(key)) return failed(reader, text);
    const std::size_t column = column_of(key);
    if (column == columns().size()) return not_export(reader, "unknown key " + shown_value(key));
    if (seen_[column]) return not_export(reader, "key " + shown_value(key) + " appears twice");
    seen_[column] = true;
    if (!reader.expect_colon()) return failed(reader, text);
    if (value(reader, column) == Read::failed) {
      const Read read = failed(reader, text);
      if (read == Read::failed)
        failure_ = path_ + ": " + std::string(columns()[column].key) + ": " + where(reader);
      return read;
    }
  }
}

// Fails for the record that begins `start` bytes into the window.
JsonRows::Read JsonRows::too_long(std::size_t start) {
  const std::size_t line = line_ + count_line_feeds(input_.window().substr(0, start));
  failure_ = path_ + ":" + std::to_string(line) + ": " + std::string(k_record_too_long);
  return Read::failed;
}

// Whether the record the window ends in, not yet whole, is already longer
// than any the reader takes. Blanks before it are dropped; the window then
// holds it from its comma or its start, and after it at most bytes without
// a line break, which an export never writes.
bool JsonRows::pending_too_long() {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::string_view window = input_.window();
  std::size_t blanks = 0;
  while (blanks < window.size() && blank(window[blanks])) ++blanks;
  consume(blanks);
  window = input_.window();
  if (window.size() <= k_longest_record) return false;
  std::size_t start = 0;
  while (start < window.size() && (window[start] == ',' || blank(window[start]))) ++start;
  too_long(start);
  return true;
}

// Takes the object read as a row: the keys of the first one are the file's
// columns, and every other one has the same.
JsonRows::Read JsonRows::end_row(JsonReader& reader) {
  std::string_view lacking;
  if (!has_required(seen_, lacking)) return not_export(reader, "an object without the keys of an export row");
  if (row_.layout.has.empty()) {
    row_.layout.has = seen_;
  } else if (row_.layout.has != seen_) {
    return not_export(reader, "an object with other keys than the one before");
  }
  for (std::size_t i = 0; i < columns().size(); ++i) {
    if (!seen_[i]) row_.values[i].clear();
  }
  stopped_ = !row_read_(row_);
  return Read::done;
}

// After the array, nothing but blanks up to the end of the input.
std::expected<ExportLayout, std::string> JsonRows::trailing() {
  for (;;) {
    const std::string_view text = input_.window();
    JsonReader reader(text);
    if (!reader.end_of_text()) return std::unexpected(path_ + ": " + where(reader));
    consume(text.size());
    if (!input_.read_more()) break;
  }
  if (!input_.failure().empty()) return std::unexpected("Cannot read " + path_ + ": " + input_.failure());
  return row_.layout;
}

std::expected<ExportLayout, std::string> JsonRows::read() {
  bool opened = false;
  bool first = true;
  for (;;) {
    const std::string_view text = view();
    JsonReader reader(text);
    std::size_t done = 0;  // bytes of the window that whole elements took
    Read step = Read::done;
    bool closed = false;
    while (step == Read::done && !closed && !stopped_) {
      if (!opened) {
        if (reader.begin_value() < 0) {
          step = failed(reader, text);
          break;
        }
        reader.advance();  // the `[` the file starts with (the caller saw it)
        opened = true;
      } else {
        const bool was_first = first;
        const JsonReader::Step next = reader.next_element(first);
        if (next == JsonReader::Step::end) {
          reader.advance();
          closed = true;
        } else {
          step = next == JsonReader::Step::failed ? failed(reader, text) : element(reader, text);
          if (step == Read::more) first = was_first;
        }
      }
      if (step == Read::done) done = reader.position();
    }
    if (step == Read::failed) return std::unexpected(failure_);
    consume(done);
    if (stopped_) return row_.layout;
    if (closed) return trailing();
    if (pending_too_long()) return std::unexpected(failure_);
    if (!input_.read_more()) {
      if (!input_.failure().empty()) return std::unexpected("Cannot read " + path_ + ": " + input_.failure());
      ended_ = true;
    }
  }
}

std::expected<ExportLayout, std::string> read_json(const std::string& path, InputBuffer& input,
                                                   std::size_t line,
                                                   const std::function<bool(const ExportRow&)>& row_read) {
  return JsonRows(path, input, line, row_read).read();
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::size_t export_column_index(std::string_view key) {
  const Columns& all = columns();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].key == key) return i;
  }
  return all.size();
}

std::expected<ExportLayout, std::string> read_export(const std::string& path, InputBuffer& input,
                                                     const std::function<bool(const ExportRow&)>& row) {
  // Find the first non-blank byte, keeping what comes before it for the
  // reader unless there is more of it than one window.
  std::size_t line = 1;
  std::size_t checked = 0;
  for (;;) {
    const std::string_view window = input.window();
    while (checked < window.size() && is_blank(window[checked])) ++checked;
    if (checked < window.size() && window.size() >= 4) break;
    if (checked == window.size() && checked >= (std::size_t{1} << 20)) {
      line += static_cast<std::size_t>(std::count(window.begin(), window.end(), '\n'));
      input.consume(checked);
      checked = 0;
    }
    if (!input.read_more()) break;
  }
  if (!input.failure().empty()) return std::unexpected("Cannot read " + path + ": " + input.failure());
  const std::string_view window = input.window();
  if (checked == window.size()) return std::unexpected(not_an_export(path, "the file is empty"));
  if (window.starts_with("PK\x03\x04"))
    return std::unexpected(not_an_export(path, "a spreadsheet; diff reads the CSV or JSON export"));
  if (window[checked] == '[') return read_json(path, input, line, row);
  if (window[checked] == '{') return std::unexpected(not_an_export(path, "not a JSON array"));
  if (line > 1 || checked > 0)
    return std::unexpected(not_an_export(path, "its first line is not the header of one"));
  return read_csv(path, input, row);
}

}  // namespace tarvik
