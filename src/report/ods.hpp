#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvik {

// One spreadsheet cell: a number (a float cell) or a text (a string cell).
using OdsCell = std::variant<double, std::string_view>;

// Writes an OpenDocument spreadsheet with one sheet a row at a time, so
// that a large sheet never sits in memory whole. The file takes the place
// of its path only through finish() (see TempFile); a writer dropped before
// that leaves the path as it was.
class OdsWriter {
 public:
  // Starts the sheet `sheet_name` of a spreadsheet for `path`. Fails with
  // the cause, such as "Permission denied".
  static std::expected<OdsWriter, std::string> create(const std::filesystem::path& path,
                                                      std::string_view sheet_name);

  OdsWriter(OdsWriter&&) noexcept;
  OdsWriter& operator=(OdsWriter&&) noexcept;
  ~OdsWriter();

  // Adds the next row. The first row sets the sheet's column count. A
  // failure to write is kept for finish().
  void add_row(std::span<const OdsCell> cells);

  // Ends the sheet, packs the spreadsheet and puts it in place. Fails with
  // the first failure's cause.
  std::expected<void, std::string> finish();

 private:
  struct State;
  explicit OdsWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Fills `cells`, which comes in empty, with the cells of row `index`
// (counted from 0). The texts must stay valid until the next call.
using OdsRowSource = std::function<void(std::size_t index, std::vector<OdsCell>& cells)>;

// Writes an OpenDocument spreadsheet with one sheet named `sheet_name` that
// holds `row_count` rows taken one at a time from `row_source`, through an
// OdsWriter. Fails with the cause, such as "Permission denied".
std::expected<void, std::string> write_ods(const std::filesystem::path& path, std::string_view sheet_name,
                                           std::size_t row_count, const OdsRowSource& row_source);

}  // namespace tarvik
