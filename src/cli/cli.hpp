#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/arg_parser.hpp"
#include "report/report.hpp"

namespace tarvik {

enum class Mode { T1, T2 };

// One command of the table: everything the command is. Its words below the
// program and its help; its own arguments; whether it works on one
// organization (listed, or named by `--org`, before it runs) or on the
// signed-in account alone; the spreadsheet formats it writes its report in
// as a sheet, the sheet's name and its file's title; the file a sheet goes
// to without `--out`, without its ending, if it has one (every command
// writes a table, CSV and JSON; without `--out`, one without a default file
// prints its table for ODS); and the function that runs it. A row runs with one of three
// functions: `run` signs in first, `run_on_files` reads files alone and sends
// no request, and `to_screen` only prints a text made from the command tree.
// A row with none is a group whose subcommands are the rows below its name.
struct CommandRow {
  std::string_view path;
  std::string_view about;
  std::vector<ArgSpec> args = {};
  bool picks_organization = true;
  // It reads the subscriptions of every customer, which `--bulk` may take
  // from one listing of the organization.
  bool through_every_customer = false;
  std::vector<OutputFormat> sheet_formats = {};
  SheetName sheet = {};
  std::string_view spreadsheet = {};
  std::function<CommandResult(ReportContext&, const ArgMatches&)> run = {};
  std::function<CommandResult(FileContext&, const ArgMatches&)> run_on_files = {};
  std::function<std::string(const ArgMatches&, const CommandSpec& top)> to_screen = {};
  std::string_view after_help = {};  // a closing paragraph of the command's help
  // Returns the usage error of arguments that only the clock can judge,
  // such as a date in the future; nothing when they are fine.
  std::function<std::optional<std::string>(const ArgMatches&, std::chrono::system_clock::time_point now)>
      refuse = {};
  // For a command that reads an input file before it signs in (`run` left
  // empty): reads it and returns what runs once the client is ready, or
  // fails with the line to print before any request.
  std::function<std::expected<std::function<CommandResult(ReportContext&)>, std::string>(FileContext&,
                                                                                         const ArgMatches&)>
      prepare = {};
  // It changes subscriptions: it works on one organization, never `--org all`.
  bool changes_subscriptions = false;
  // Options of which at least one must be given, such as "--seats".
  std::vector<std::string_view> needs_one_of = {};

  // Returns whether the command writes its report as a sheet in `format`.
  bool writes_sheet(OutputFormat format) const;
};

// The parsed command line.
struct Cli {
  Mode mode = Mode::T2;
  OutputFormat format = OutputFormat::Table;
  std::optional<std::string> out;
  std::optional<std::uint64_t> org;
  bool all_organizations = false;       // --org all: every organization of the account, in listing order
  std::uint64_t jobs = 1;               // requests in flight at once; the most, with auto_jobs
  bool auto_jobs = false;               // --jobs auto: as many as the API's answers allow
  std::uint64_t retries = 0;            // times a failed GET is sent again
  bool bulk = false;                    // --bulk: the organization's subscriptions in one listing
  bool quiet = false;                   // --quiet: warnings, errors and the report alone
  const CommandRow* command = nullptr;  // its row in the table, which lives as long as the program
  ArgMatches args;                      // the command's own arguments
  std::string usage_path = "tarvik";    // the program and the command's words, as usage lines show them
};

// Parses the process arguments (the first is the program path, whose file
// name is shown in usage lines) into a `Cli`, or returns the screen that ends
// the run instead: help, version, a usage error or a completion script.
std::variant<Cli, ParseExit> parse_command_line(std::span<const std::string> args);

// Returns the usage error `message` of the command line that gave `cli`.
ParseExit usage_error(const Cli& cli, const std::string& message, const std::string& tip = {});

// Returns the commands that write a sheet in `format`, as typed, joined by
// ", ".
std::string sheet_commands(OutputFormat format);

// Returns the command table, one row per command and group in the order
// the help lists them; tests derive their lists of commands from it.
const std::vector<CommandRow>& command_table();

}  // namespace tarvik
