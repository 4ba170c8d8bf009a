#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace tarvik {

class ApiClient;

// The report formats a run can ask for.
enum class OutputFormat { Table, Csv, Json, Ods };

// How deep the organization tree goes.
enum class TreeDepth { Customers, Tenants, Subscriptions };

// Reads the current UTC time; passed in so tests can pin it.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// What every report command works with. `out` is the report output (the
// `--out` file or standard output); `err` carries progress and status lines.
struct ReportContext {
  ApiClient& api;
  OutputFormat format = OutputFormat::Table;
  std::ostream& out;
  std::ostream& err;
  Clock now;
  std::filesystem::path cwd;           // relative file paths are taken from here
  std::optional<std::string> out_path;  // `--out` as typed
  bool err_is_terminal = false;         // progress may rewrite its line in place
  bool org_given = false;               // the organization was named on the command line
};

// How a command that succeeded ends the run.
enum class Outcome {
  Done,   // exit status 0
  Found,  // the report lists what the user asked to be alerted to: exit status 3
};

// A command's outcome, else the line the driver prints.
using CommandResult = std::expected<Outcome, std::string>;

}  // namespace tarvik
