#pragma once

#include "report/report.hpp"

namespace tarvik {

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
