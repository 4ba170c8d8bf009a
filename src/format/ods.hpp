#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "format/sheet_cell.hpp"

namespace tarvik {

// One spreadsheet cell: a number or a price (a float cell), a text (a
// string cell), a date (a date cell) or nothing (an empty cell).
using OdsCell = SheetCell;

// Writes an OpenDocument spreadsheet with one sheet a row at a time, so
// that a large sheet never sits in memory whole: the rows wait, deflated,
// in an unnamed temporary file until finish() packs them.
class OdsWriter {
 public:
  // Starts the sheet `sheet_name`, whose rows wait in `temp_dir`. Fails
  // with the cause, such as "cannot create a temporary file in /tmp: No
  // space left on device".
  static std::expected<OdsWriter, std::string> create(std::string_view sheet_name,
                                                      const std::filesystem::path& temp_dir);

  OdsWriter(OdsWriter&&) noexcept;
  OdsWriter& operator=(OdsWriter&&) noexcept;
  ~OdsWriter();

  // Adds the next row. The first row sets the sheet's column count. A
  // failure to write is kept for finish().
  void add_row(std::span<const OdsCell> cells);

  // Ends the sheet and packs the spreadsheet into `fd`, a new, empty file
  // that can be written and sought in. Fails with the first failure's cause.
  std::expected<void, std::string> finish(int fd);

 private:
  struct State;
  explicit OdsWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tarvik
