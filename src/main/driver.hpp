#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "api/http.hpp"
#include "api/listing.hpp"
#include "build_settings.hpp"
#include "report/report.hpp"
#include "util/environment.hpp"
#include "util/held_text.hpp"

namespace tarvik {

// The bounds a run keeps to. Tests set them low to reach them quickly.
struct RunLimits {
  // Items a listing may hold before it fails.
  std::uint64_t listing_items = k_listing_limit;
  // Bytes of a report for standard output held in memory; the rest waits
  // in an unnamed temporary file.
  std::size_t held_in_memory = k_held_in_memory;
};

// Everything a run takes from the process: handed in by `main`, pinned by tests.
struct RunContext {
  std::vector<std::string> args;
  Environment env;
  std::filesystem::path cwd;
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  int terminal_fd = -1;          // standard input's descriptor when it is a terminal
  bool err_is_terminal = false;  // progress may then rewrite its line in place
  bool out_is_terminal = false;  // report text then shows API text terminal-safe
  // Standard output was closed when the program started (`main` put
  // /dev/null in its place): a report meant for it cannot be delivered.
  bool stdout_closed = false;
  // The user the run works for; a `.env` of another user is ignored.
  uid_t user_id = ::geteuid();
  Clock now;
  HttpOptions http;
  // The Cloud-iQ origin. `main` always passes the build setting; only tests
  // that drive the program in-process point it at their fake server.
  std::string api_base = build::api_base;
  RunLimits limits = {};
};

// Returns the context of this process's own run: its arguments and
// environment, the working directory, the standard streams and which of
// them are terminals, and the system's clock. Whatever else the process
// knows (a closed standard output) its caller sets.
RunContext process_context(int argc, char** argv);

// Returns the effective format: an explicit or default `table` follows the
// ending of the `--out` file name (".csv", ".json", ".ods", ".xlsx", in any
// case).
OutputFormat resolve_format(OutputFormat format, const std::string& out);

// Sets up the process's heap for a run: memory freed between customers is
// kept for the next one instead of going back to the system and being
// faulted in again, which on a large export costs more than the parsing.
// Called once by `main`, before run().
void keep_freed_memory();

// Runs one command from banner to exit and returns the exit status: 0 on
// success, 1 after an error line, 2 for a usage error, 3 when the report
// lists what the command was asked to alert to.
int run(RunContext& context);

}  // namespace tarvik
