#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "format/sheet_cell.hpp"

namespace tarvik {

// Writes an Office Open XML workbook (XLSX) with one sheet a row at a time,
// so that a large sheet never sits in memory whole: libxlsxwriter, in its
// constant-memory mode, makes the workbook around the rows, and the rows
// wait, deflated, in an unnamed temporary file in `temp_dir` until finish()
// packs them into it (see xlsx.cpp). The first row is the header: bold,
// frozen, under an autofilter that covers every row;
// each column is as wide as its longest cell in the first 1,000 rows
// (8 to 60 characters). Numbers are number cells, prices show two
// decimals, dates show yyyy-mm-dd.
class XlsxWriter {
 public:
  // Starts the sheet; `title` is the document's title, and the program's
  // name and version its creator. Fails with the cause.
  static std::expected<XlsxWriter, std::string> create(const SheetName& sheet,
                                                       const std::filesystem::path& temp_dir);

  XlsxWriter(XlsxWriter&&) noexcept;
  XlsxWriter& operator=(XlsxWriter&&) noexcept;
  ~XlsxWriter();

  // Adds the next row. A failure is kept for finish().
  void add_row(std::span<const SheetCell> cells);

  // Ends the sheet and packs the workbook into `fd`, a new, empty file that
  // can be written and sought in. Fails with the first failure's cause.
  std::expected<void, std::string> finish(int fd);

 private:
  struct State;
  explicit XlsxWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tarvik
