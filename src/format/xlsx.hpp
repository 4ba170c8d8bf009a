#pragma once

#include <expected>
#include <memory>
#include <string>

#include "format/sheet_writer.hpp"

namespace tarvik {

// The most UTF-16 units an XLSX cell's text holds; a longer text is cut on
// a character boundary.
inline constexpr std::size_t k_xlsx_longest_text = 32767;

// Starts an Office Open XML workbook (XLSX) of one sheet, written a row at
// a time (see SheetWriter): `options.sheet`'s name, its title as the
// document's title, the program's name and version as its creator. The
// first row is the header: bold, frozen, under an autofilter that covers
// every row; each column is as wide as its longest cell in the first 1,000
// rows (8 to 60 characters). Numbers are number cells, prices show two
// decimals, dates yyyy-mm-dd, moments yyyy-mm-dd hh:mm:ss. Fails with the
// cause.
std::expected<std::unique_ptr<SheetWriter>, std::string> make_xlsx_writer(const SheetOptions& options);

}  // namespace tarvik
