#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "format/sheet_cell.hpp"

namespace tarvik {

// The most rows one sheet holds, its header included: what XLSX allows and
// what LibreOffice reads of an ODS sheet (it drops the rest without a word).
inline constexpr std::size_t k_sheet_rows = 1048576;

// What a spreadsheet file is written with.
struct SheetOptions {
  SheetName sheet;
  std::filesystem::path temp_dir;                      // where the rows wait, deflated
  std::chrono::system_clock::time_point created = {};  // the document's date, where it keeps one
};

// One sheet written a row at a time into a spreadsheet package (ODS or
// XLSX), so that a large sheet never sits in memory whole: the rows wait,
// deflated, in an unnamed temporary file until finish() packs them. The
// first row is the header; a writer is given at most `k_sheet_rows`.
class SheetWriter {
 public:
  virtual ~SheetWriter() = default;

  // Adds the next row. A failure is kept for finish().
  virtual void add_row(std::span<const SheetCell> cells) = 0;

  // Ends the sheet and packs the spreadsheet into `fd`, a new, empty file
  // that can be written and sought in. Fails with the first failure's cause.
  virtual std::expected<void, std::string> finish(int fd) = 0;

  // How many texts were cut to the most a cell of the format holds.
  virtual std::size_t cut_texts() const { return 0; }
};

// Starts a sheet in one spreadsheet format; fails with the cause, such as
// "cannot create a temporary file in /tmp: No space left on device".
using MakeSheetWriter = std::expected<std::unique_ptr<SheetWriter>, std::string> (*)(const SheetOptions&);

}  // namespace tarvik
