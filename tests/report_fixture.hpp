#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "api/records.hpp"
#include "api/subscription_source.hpp"
#include "fake_server.hpp"
#include "harness.hpp"
#include "report/report.hpp"

namespace tarvik::testing {

// Every format a report writes as text, in the order of the command line's
// choices. (A spreadsheet format reaches a report only with a file to
// write its sheet to; without one, the driver turns ODS into a table.)
inline constexpr OutputFormat k_all_formats[] = {OutputFormat::Table, OutputFormat::Csv, OutputFormat::Json};

// The failure of a report that had to leave out one customer.
inline constexpr auto k_incomplete = "Incomplete report: 1 customer(s) could not be read";

// Returns the command's error text, or "ok".
std::string outcome(const CommandResult& result);

// Returns six subscriptions: active, suspended trial, deleted trial with a
// year-9999 end, a multi-byte name with quotes, nothing but an id, and a
// seat count too wide for its column.
std::vector<Subscription> sample_subscriptions();

// Runs report commands against the fake Cloud-iQ server as organization 1
// with token "test-token", the clock pinned at `now_`, and the report and
// progress streams captured in `out_` and `err_`.
class ReportCommandTest : public ::testing::Test {
 protected:
  ReportCommandTest();

  // Empties both streams, runs `command` in `format` and returns its outcome.
  // The report goes to `out_`, or to the file `out_path_` under `cwd_`,
  // which takes its place as at the end of a run.
  std::string run(OutputFormat format, const std::function<CommandResult(ReportContext&)>& command);

  // Returns the context `run` hands to a command, writing the report to `sink`.
  ReportContext context(OutputFormat format, ReportSink& sink);

  // Returns how many requests the server saw whose target starts with `prefix`.
  std::size_t requests_to(std::string_view prefix) const;

  // Returns the target of the first subscriptions page of one customer.
  static std::string subscriptions_target(std::uint64_t customer);

  FakeServer server_;
  ApiClient api_;
  ListingPerCustomer subscriptions_{api_};
  std::ostringstream out_;
  std::ostringstream err_;
  std::chrono::system_clock::time_point now_ = test_now();
  std::filesystem::path cwd_ = {};                      // where relative `--out` paths go
  std::optional<std::string> out_path_ = std::nullopt;  // `--out` as typed
  SheetName sheet_ = {"Licenses", "License overview"};  // the sheet of a spreadsheet format
};

}  // namespace tarvik::testing
