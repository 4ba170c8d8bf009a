#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "format/input_buffer.hpp"
#include "report/report.hpp"

namespace tarvik {

// One license export to compare: its name as the user typed it, and its bytes.
struct ExportSource {
  std::string path;
  ReadBytes read;
};

// What a command on files alone works with: the format, the report's text
// stream, and how to open an input file named as the user typed it (the
// driver's, which fails with the line to print); for a spreadsheet format,
// the sink whose file takes the sheet, its name, where its rows wait, the
// clock that dates it and the stream for its warnings.
struct FileContext {
  OutputFormat format = OutputFormat::Table;
  std::ostream& out;
  std::function<std::expected<ExportSource, std::string>(const std::string& shown)> open;
  ReportSink* sink = nullptr;
  SheetName sheet = {};
  std::filesystem::path temp_dir = {};
  Clock now = {};
  std::ostream* err = nullptr;  // where lines besides the one error go
};

// Compares two license exports by subscription id and writes what was
// added, removed and changed as a table, CSV, JSON or, with a sink, a sheet. Reads
// OLD whole and keeps it, then NEW a row at a time; nothing is written
// before both are read. Returns Found when `exit_status` is set and there
// is a change; fails with the line to print when a file cannot be read or
// is no license export (see read_export), or when one holds a
// subscription twice.
CommandResult diff_licenses(ExportSource old_file, ExportSource new_file, const FileContext& files,
                            bool exit_status);

}  // namespace tarvik
