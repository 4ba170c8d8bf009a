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
#include "format/sheet_writer.hpp"

namespace tarvik {

// One spreadsheet cell: a number or a price (a float cell), a text (a
// string cell), a date (a date cell) or nothing (an empty cell).
using OdsCell = SheetCell;

// Starts an OpenDocument spreadsheet (ODS) of one sheet, `options.sheet`'s
// name, written a row at a time (see SheetWriter). Fails with the cause,
// such as "cannot create a temporary file in /tmp: No space left on
// device".
std::expected<std::unique_ptr<SheetWriter>, std::string> make_ods_writer(const SheetOptions& options);

}  // namespace tarvik
