#include "report/sheet.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

#include "format/csv.hpp"
#include "format/ods.hpp"
#include "format/xlsx.hpp"

namespace tarvik {
namespace {

std::string_view format_name(OutputFormat format) { return format == OutputFormat::Xlsx ? "XLSX" : "ODS"; }

// The text of a field as a number cell; nothing when it is not a number.
std::optional<double> number_field(std::string_view text) {
  double value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

struct SheetFile::State {
  OutputFormat format;
  std::filesystem::path temp_dir;
  std::optional<OdsWriter> ods;
  std::optional<XlsxWriter> xlsx;
  std::optional<std::string> failure;
};

SheetFile::SheetFile(OutputFormat format, const SheetName& sheet, const std::filesystem::path& temp_dir)
    : state_(std::make_unique<State>(
          State{.format = format, .temp_dir = temp_dir, .ods = {}, .xlsx = {}, .failure = {}})) {
  if (format == OutputFormat::Xlsx) {
    auto writer = XlsxWriter::create(sheet, temp_dir);
    if (writer) {
      state_->xlsx.emplace(std::move(*writer));
    } else {
      state_->failure = writer.error();
    }
  } else {
    auto writer = OdsWriter::create(sheet.name, temp_dir);
    if (writer) {
      state_->ods.emplace(std::move(*writer));
    } else {
      state_->failure = writer.error();
    }
  }
}

SheetFile::SheetFile(SheetFile&&) noexcept = default;
SheetFile::~SheetFile() = default;

void SheetFile::add_row(std::span<const SheetCell> cells) {
  if (state_->ods) state_->ods->add_row(cells);
  if (state_->xlsx) state_->xlsx->add_row(cells);
}

std::expected<void, std::string> SheetFile::finish(ReportSink& sink) {
  State& s = *state_;
  const auto failed = [&](const std::string& reason) {
    return std::unexpected("Failed to write " + std::string(format_name(s.format)) + ": " + sink.name() +
                           ": " + reason);
  };
  if (s.failure) return failed(*s.failure);
  auto fd = sink.seekable_file(s.temp_dir);
  if (!fd) return failed(fd.error());
  auto written = s.ods ? s.ods->finish(*fd) : s.xlsx->finish(*fd);
  if (!written) return failed(written.error());
  return {};
}

TableRows::TableRows(std::ostream& out, std::span<const TableColumn> columns)
    : TableRows(OutputFormat::Csv, out, nullptr, {}, {}, columns) {}

TableRows::TableRows(OutputFormat format, std::ostream& out, ReportSink* sink, const SheetName& sheet,
                     const std::filesystem::path& temp_dir, std::span<const TableColumn> columns)
    : out_(out), sink_(sink), columns_(columns.begin(), columns.end()) {
  if (is_spreadsheet(format) && sink != nullptr) {
    sheet_.emplace(format, sheet, temp_dir);
    for (const TableColumn& column : columns_) cells_.emplace_back(column.header);
    sheet_->add_row(cells_);
    return;
  }
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) line_ += ',';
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
    const CellKind kind = i < columns_.size() ? columns_[i].kind : CellKind::Text;
    if ((kind == CellKind::Number || kind == CellKind::Price) && field.empty()) {
      cells_.emplace_back(SheetEmpty{});
    } else if (kind == CellKind::Number) {
      const auto number = number_field(field);
      cells_.push_back(number ? SheetCell(*number) : SheetCell(field));
    } else if (kind == CellKind::Price) {
      const auto number = number_field(field);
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
  if (!sheet_) return {};
  return sheet_->finish(*sink_);
}

}  // namespace tarvik
