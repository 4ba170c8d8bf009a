/*
 * Writes a report's rows either as CSV text at once or into a spreadsheet packed at the end.
 * TableRows chooses when constructed: without a sheet, each row goes straight to the stream; with
 * one, each field becomes a cell by its column's kind and passes through SheetFile to the format's
 * writer. Nothing reaches the sink's file before finish(), which also reports a failure kept since
 * construction. The sink and streams are held by pointer or reference and must outlive these
 * objects.
 */
#include "report/sheet.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

#include "format/csv.hpp"
#include "format/xlsx.hpp"

namespace tarvik {
namespace {

// The text of a field as a number cell; nothing when it is not a number.
std::optional<double> number_field(std::string_view text) {
  double value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole field must be read, so "12 seats" is not a number although it starts with one. "inf"
  // and "nan" do parse.
  if (failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A count as "1,048,575".
std::string grouped(std::size_t count) {
  const std::string digits = std::to_string(count);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits left are a multiple of three: in 1048575 before index 1, with
    // 6 left, and index 4, with 3 left.
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

}  // namespace

SheetTarget sheet_target(ReportContext& ctx) {
  // Calling an empty std::function throws, so a context without a clock dates the sheet at the
  // clock's epoch.
  return {.sink = &ctx.sink,
          .sheet = ctx.sheet,
          .temp_dir = ctx.temp_dir,
          .created = ctx.now ? ctx.now() : std::chrono::system_clock::time_point{},
          .err = &ctx.err};
}

struct SheetFile::State {
  const FormatSpec& format;
  SheetTarget target;
  std::size_t most_rows;
  // Includes the header and the rows beyond the limit, so it can exceed most_rows.
  std::size_t rows = 0;
  std::unique_ptr<SheetWriter> writer;
  std::optional<std::string> failure;
};

SheetFile::SheetFile(OutputFormat format, const SheetTarget& target, std::size_t most_rows)
    : state_(std::make_unique<State>(State{.format = format_spec(format),
                                           .target = target,
                                           .most_rows = most_rows,
                                           .writer = {},
                                           .failure = {}})) {
  auto writer =
      state_->format.writer({.sheet = target.sheet, .temp_dir = target.temp_dir, .created = target.created});
  if (writer) {
    state_->writer = std::move(*writer);
  } else {
    // A constructor has no result to return the error in, so it waits here for finish(); until
    // then add_row() only counts.
    state_->failure = writer.error();
  }
}

// Defined here because unique_ptr needs the complete State to destroy it, and the header only
// declares that type.
SheetFile::SheetFile(SheetFile&&) noexcept = default;
SheetFile::~SheetFile() = default;

void SheetFile::add_row(std::span<const SheetCell> cells) {
  State& s = *state_;
  // Rows beyond what a sheet holds are counted, for the refusal.
  if (++s.rows <= s.most_rows && s.writer) s.writer->add_row(cells);
}

std::expected<void, std::string> SheetFile::finish() {
  State& s = *state_;
  // Both numbers leave out the header: with a limit of 1048576, a count of 1048577 is reported as
  // 1048576 rows against at most 1,048,575.
  if (s.rows > s.most_rows) {
    return std::unexpected(std::to_string(s.rows - 1) + " rows do not fit one sheet (at most " +
                           grouped(s.most_rows - 1) + " below the header); use --format csv or json");
  }
  ReportSink& sink = *s.target.sink;
  const auto failed = [&](const std::string& reason) {
    return std::unexpected("Failed to write " + std::string(s.format.name) + ": " + sink.name() + ": " +
                           reason);
  };
  // Has to precede the use of the writer below, which is null when a failure is set.
  if (s.failure) return failed(*s.failure);
  auto fd = sink.seekable_file(s.target.temp_dir);
  if (!fd) return failed(fd.error());
  if (auto written = s.writer->finish(*fd); !written) return failed(written.error());
  if (const std::size_t cut = s.writer->cut_texts(); cut > 0 && s.target.err != nullptr) {
    *s.target.err << "  ⚠ " << cut << " cell(s) held more than the " << grouped(k_xlsx_longest_text)
                  << " characters an " << s.format.name << " cell takes and were cut\n";
  }
  return {};
}

TableRows::TableRows(std::ostream& out, std::span<const TableColumn> columns)
    : TableRows(OutputFormat::Csv, out, {}, columns) {}

TableRows::TableRows(OutputFormat format, std::ostream& out, const SheetTarget& target,
                     std::span<const TableColumn> columns)
    : out_(out), columns_(columns.begin(), columns.end()) {
  // A spreadsheet format without a sink falls through to CSV. The header row is the sheet's first
  // and counts towards its limit.
  if (is_spreadsheet(format) && target.sink != nullptr) {
    sheet_.emplace(format, target);
    for (const TableColumn& column : columns_) cells_.emplace_back(column.header);
    sheet_->add_row(cells_);
    return;
  }
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) line_ += ',';
    // Headers skip the quoting add() gives to fields, so a column header must not contain a comma,
    // a quote or a line break.
    line_ += columns_[i].header;
  }
  line_ += '\n';
  out_ << line_;
}

void TableRows::add(std::span<const std::string_view> fields) {
  if (!sheet_) {
    line_.clear();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) line_ += ',';
      append_csv_field(line_, fields[i]);
    }
    line_ += '\n';
    out_ << line_;
    return;
  }
  cells_.clear();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string_view field = fields[i];
    // Fields beyond the last column are taken as text.
    const CellKind kind = i < columns_.size() ? columns_[i].kind : CellKind::Text;
    if ((kind == CellKind::Number || kind == CellKind::Price) && field.empty()) {
      cells_.emplace_back(SheetEmpty{});
    } else if (kind == CellKind::Number) {
      const auto number = number_field(field);
      cells_.push_back(number ? SheetCell(*number) : SheetCell(field));
    } else if (kind == CellKind::Price) {
      const auto number = number_field(field);
      // "12.50" becomes the price 12.5, while "inf", which number_field() accepts, stays a text.
      const bool finite = number && std::isfinite(*number);
      cells_.push_back(finite ? SheetCell(SheetPrice{*number}) : SheetCell(field));
    } else if (kind == CellKind::Date && (field.empty() || field == "—")) {
      cells_.emplace_back(SheetEmpty{});
    } else if (kind == CellKind::Date) {
      const auto date = sheet_date(field);
      cells_.push_back(date ? SheetCell(*date) : SheetCell(field));
    } else if (kind == CellKind::DateTime && field.empty()) {
      cells_.emplace_back(SheetEmpty{});
    } else if (kind == CellKind::DateTime) {
      const auto moment = sheet_date_time(field);
      cells_.push_back(moment ? SheetCell(*moment) : SheetCell(field));
    } else {
      cells_.emplace_back(field);
    }
  }
  sheet_->add_row(cells_);
}

std::expected<void, std::string> TableRows::finish() {
  // CSV lines went to the stream as they were added, so only a sheet has work left.
  if (!sheet_) return {};
  return sheet_->finish();
}

}  // namespace tarvik
