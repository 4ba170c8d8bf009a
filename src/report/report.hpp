#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "format/input_buffer.hpp"
#include "format/sheet_cell.hpp"
#include "report/output_format.hpp"
#include "util/held_text.hpp"

namespace tarvik {

class ApiClient;
class SubscriptionSource;
struct ActingContext;
struct Organization;

// How deep the organization tree goes.
enum class TreeDepth { Customers, Tenants, Subscriptions };

// Reads the current UTC time; passed in so tests can pin it.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Where a report goes. The driver owns it (the `--out` file, written to a
// temporary file that takes the file's place only when the run ends well,
// or standard output); a report writes into it and never opens a path.
class ReportSink {
 public:
  virtual ~ReportSink() = default;

  // Returns the stream for the report's text.
  virtual std::ostream& text() = 0;

  // Returns whether the text goes to a file. Text for standard output
  // shares the terminal with the progress lines, so a long report holds it
  // until they are done.
  virtual bool is_file() const = 0;

  // Returns the destination as the user knows it, such as "licenses.ods".
  virtual const std::string& name() const = 0;

  // Returns a descriptor to write and seek in, for a report packed whole
  // (a spreadsheet) instead of text; a destination that cannot be sought
  // in gets an unnamed file in `spill_dir`, copied to it at the end. Fails
  // with the cause, such as "Permission denied".
  virtual std::expected<int, std::string> seekable_file(const std::filesystem::path& spill_dir) = 0;

  // Asks for "  ✅ Saved: {name}" on `notices` once the file is in place,
  // and never when it could not be put there.
  virtual void announce_when_saved(std::ostream& notices) = 0;
};

// What every report command works with. `out` is the sink's text stream;
// `err` carries progress and status lines.
struct ReportContext {
  ApiClient& api;
  SubscriptionSource& subscriptions;  // each customer's, for the reports over all customers
  OutputFormat format = OutputFormat::Table;
  std::ostream& out;
  std::ostream& err;
  Clock now;
  std::filesystem::path cwd;  // relative input paths are taken from here
  ReportSink& sink;
  std::filesystem::path temp_dir;  // where unnamed temporary files go ($TMPDIR)
  bool err_is_terminal = false;    // progress may rewrite its line in place
  bool org_given = false;          // the organization was named on the command line
  SheetName sheet = {};            // the sheet of a spreadsheet format
  // How much of a report for standard output waits in memory until the
  // progress lines are out; the rest waits in an unnamed file in temp_dir.
  std::size_t held_in_memory = k_held_in_memory;
  // Under `--org all`, every organization of the account in listing order,
  // which the reports over customers each cover in turn; null otherwise.
  const std::vector<Organization>* organizations = nullptr;
  // For a command that changes subscriptions: the terminal, journal,
  // and signals it acts with; null for every report.
  ActingContext* acting = nullptr;
};

// One input file of a command on files alone (a license export to
// compare): its name as the user typed it, and its bytes.
struct ExportSource {
  std::string path;
  ReadBytes read;
};

// What a command on files alone works with, as ReportContext is for the
// commands on the API: the format, the report's text stream, and how to
// open an input file named as the user typed it (the driver's, which fails
// with the line to print); for a spreadsheet format, the sink whose file
// takes the sheet, its name, where its rows wait, the clock that dates it
// and the stream for its warnings.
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

// How a command that succeeded ends the run.
enum class Outcome {
  Done,   // exit status 0
  Found,  // the report lists what the user asked to be alerted to: exit status 3
};

// Why a command failed: the line the driver prints after "❌ ", and what
// the driver does with the report written so far.
struct CommandError {
  enum class Kind {
    Failed,      // the report is dropped
    Incomplete,  // the report is whole but for some customers: it is kept
    NotApplied,  // the plan is whole but not every change was made: it is kept
  };

  // From a ready-to-print line, as every lower layer's error converts.
  CommandError(std::string line, Kind failure = Kind::Failed) : text(std::move(line)), kind(failure) {}

  std::string text;
  Kind kind;
};

// A command's outcome, else its error.
using CommandResult = std::expected<Outcome, CommandError>;

}  // namespace tarvik
