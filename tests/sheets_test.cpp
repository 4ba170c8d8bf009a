// Every report with a CSV form written as a sheet, read back by readers
// that are not ours: openpyxl for XLSX, odfpy for ODS.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "build_settings.hpp"
#include "fake_server.hpp"
#include "harness.hpp"
#include "ods_check.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using testing::banner;
using testing::credentials_env;
using testing::Invocation;
using testing::run_tarvik;
using testing::TempDir;

// Debian's own python3, which python3-openpyxl serves; another python3
// earlier on PATH may lack the module.
constexpr const char* k_python = "/usr/bin/python3";

// Returns what tests/xlsx_check.py sees in `xlsx` held against `csv`.
std::string read_back_xlsx(const fs::path& xlsx, const fs::path& csv, const std::string& options = "") {
  const std::string command = std::string("'") + k_python +
                              "' '" TARVIK_SOURCE_DIR "/tests/xlsx_check.py' '" + xlsx.string() + "' '" +
                              csv.string() + "' " + options + " 2>&1";
  std::string output;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    if (::pclose(pipe) != 0) output += "[reader failed]\n";
  }
  return output;
}

// The lines after the first, which describes the workbook.
std::string cells_part(const std::string& output) { return output.substr(output.find('\n') + 1); }

// One organization, three customers: one whose subscriptions cover every
// kind of cell (a full one, one with nothing but an id, a trial without an
// end), one with a date the API sent in another form, and one without
// subscriptions.
class Sheets : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system((std::string(k_python) + " -c 'import openpyxl' >/dev/null 2>&1").c_str()) != 0)
      GTEST_SKIP() << "python3-openpyxl is not installed";
    auto& service = server.service();
    service.set_organizations({{.id = 7, .name = "Partner Org"}});
    service.set_customers(
        {{1, "Contoso", "contoso.com"}, {2, "Fabrikam, Inc.", std::nullopt}, {3, "Ωmega", "omega.gr"}});
    Subscription full;
    full.id = 11;
    full.name = "Microsoft 365 E3";
    full.product = ProductReference{99, "CFQ7TTC0LFLX", std::nullopt, "M365 E3"};
    full.quantity = 25;
    full.status = 1;
    full.is_trial = false;
    full.billing_cycle = 1;
    full.term_duration = "P1Y";
    full.start_date = "2024-06-15T00:00:00Z";
    full.end_date = "2025-06-15T00:00:00Z";
    full.auto_renew_enabled = true;
    full.sales_price = 12.5;
    full.currency_code = "EUR";
    full.publisher = ObjectReference{1, "Microsoft"};
    full.cancellation_allowed_until = "2025-06-02T10:00:00Z";
    Subscription bare;
    bare.id = 12;
    bare.term_duration =
        " P1M <&> \x01_x0041_ ";  // spaces at the ends, markup, a control character, an escape
    Subscription trial;
    trial.id = 13;
    trial.name = "Teams Essentials, \"EEA\"";
    trial.quantity = 3;
    trial.status = 1;
    trial.is_trial = true;
    trial.end_date = "9999-12-31T00:00:00";
    service.set_subscriptions(1, {full, bare, trial});
    Subscription other;
    other.id = 21;
    other.name = "Visio Plan 2";
    other.quantity = 1;
    other.status = 1;
    other.start_date = "01.02.2024";
    other.end_date = "2025-06-20T00:00:00";
    other.cancellation_allowed_until = "2025-06-03T12:00:00Z";
    service.set_subscriptions(2, {other});
    service.set_subscriptions(3, {});
    service.set_usage_costs(7, {UsageCost{.supplier = "Microsoft",
                                          .account_id = 1,
                                          .account_name = "Contoso",
                                          .subscription_name = "Azure plan",
                                          .subscription_id = "5d3a-01",
                                          .amount = 1234.5,
                                          .currency_code = "EUR"},
                                UsageCost{.supplier = std::nullopt,
                                          .account_id = std::nullopt,
                                          .account_name = "Fabrikam, Inc.",
                                          .subscription_name = std::nullopt,
                                          .subscription_id = std::nullopt,
                                          .amount = std::nullopt,
                                          .currency_code = std::nullopt}});
  }

  testing::RunResult run(std::vector<std::string> args) {
    return run_tarvik(Invocation{
        .args = std::move(args), .env = credentials_env(), .cwd = dir.path(), .api_base = server.base_url()});
  }

  testing::FakeServer server;
  TempDir dir;
};

// Each report as CSV and as XLSX: the cells hold what the CSV holds, each
// column its one kind of cell, and the workbook says what it is.
TEST_F(Sheets, EveryReportAsXlsxHoldsItsCsv) {
  struct Case {
    std::vector<std::string> command;
    std::string sheet;
    std::string title;
    std::string kinds;  // the kinds of cell of each column
    std::string flags = {};
  };
  const std::vector<Case> cases = {
      {{"customers", "list"},
       "Customers",
       "Customers",
       R"({"ID": ["n"], "Name": ["s"], "Domain": ["e", "s"]})"},
      {{"customers", "search", "o"},
       "Customers",
       "Customer search",
       R"({"ID": ["n"], "Name": ["s"], "Domain": ["s"]})"},
      {{"subscriptions", "list", "--customer", "1"},
       "Subscriptions",
       "Subscriptions",
       R"({"SubscriptionId": ["n"], "Product": ["s"], "Quantity": ["e", "n"], "Status": ["s"], "IsTrial": ["s"], )"
       R"("Billing": ["s"], "EndDate": ["d yyyy-mm-dd", "e"]})"},
      {{"subscriptions", "expiring"},
       "Expiring",
       "Expiring subscriptions",
       R"({"Customer": ["s"], "SubscriptionId": ["n"], "Product": ["s"], "Seats": ["n"], "Status": ["s"], )"
       R"("EndDate": ["d yyyy-mm-dd"]})"},
      {{"subscriptions", "expiring", "--full"},
       "Expiring",
       "Expiring subscriptions",
       R"({"Customer": ["s"], "SubscriptionId": ["n"], "Product": ["s"], "Seats": ["n"], "Status": ["s"], )"
       R"("EndDate": ["d yyyy-mm-dd"], "CustomerID": ["n"], "SubID": ["n"], "AutoRenew": ["s"], "Term": ["e", "s"], )"
       R"("DaysLeft": ["n"], "CancelBy": ["d yyyy-mm-dd hh:mm:ss"]})"},
      {{"subscriptions", "cancellable"},
       "Cancellable",
       "Cancellable subscriptions",
       R"({"Customer": ["s"], "CustomerID": ["n"], "SubID": ["n"], "Product": ["s"], "Seats": ["n"], )"
       R"("Status": ["s"], "AutoRenew": ["s"], "Term": ["e", "s"], "CancelBy": ["d yyyy-mm-dd hh:mm:ss"], )"
       R"("HoursLeft": ["n"]})"},
      {{"costs"},
       "Costs",
       "Costs",
       R"({"Customer": ["s"], "CustomerID": ["n"], "Subscriptions": ["n"], "Seats": ["n"], "Monthly": ["n 0.00"], )"
       R"("Annual": ["n 0.00"], "Currency": ["s"]})"},
      {{"costs", "--full", "--status", "active,unknown"},
       "Costs",
       "Costs",
       R"({"Customer": ["s"], "CustomerID": ["n"], "SubID": ["n"], "Product": ["s"], "Seats": ["e", "n"], )"
       R"("UnitPrice": ["e", "n 0.00"], "Billing": ["s"], "PerPeriod": ["e", "n 0.00"], "Monthly": ["e", "n 0.00"], )"
       R"("Currency": ["e", "s"]})"},
      {{"usage", "--month", "2025-05"},
       "Usage",
       "Azure usage",
       R"({"Account": ["s"], "AccountID": ["e", "n"], "Subscription": ["e", "s"], "SubscriptionID": ["e", "s"], )"
       R"("Supplier": ["e", "s"], "Amount": ["e", "n 0.00"], "Currency": ["e", "s"]})"},
      {{"tree"},
       "Tree",
       "Organization tree",
       R"({"Organization": ["s"], "CustomerId": ["n"], "CustomerName": ["s"], "Domain": ["e", "s"], )"
       R"("SubscriptionId": ["e", "n"], "Product": ["e", "s"], "Seats": ["e", "n"], "Status": ["e", "s"], )"
       R"("Ends": ["d yyyy-mm-dd", "e"]})"},
      {{"organizations", "list"}, "Organizations", "Organizations", R"({"ID": ["n"], "Name": ["s"]})"},
      {{"export", "licenses"},
       "Licenses",
       "License overview",
       R"({"Customer": ["s"], "CustomerID": ["n"], "Domain": ["e", "s"], "SubID": ["n"], "Product": ["s"], )"
       R"("Seats": ["n"], "Status": ["s"], "Trial": ["s"], "Billing": ["s"], "EndDate": ["d yyyy-mm-dd", "e"], )"
       R"("AutoRenew": ["s"]})",
       "--flags Trial,AutoRenew"},
      {{"export", "licenses", "--full"},
       "Licenses",
       "License overview",
       R"({"Customer": ["s"], "CustomerID": ["n"], "Domain": ["e", "s"], "SubID": ["n"], "Product": ["s"], )"
       R"("PartNumber": ["e", "s"], "Seats": ["n"], "Status": ["s"], "Trial": ["s"], "Billing": ["s"], )"
       R"("Term": ["e", "s"], "StartDate": ["d yyyy-mm-dd", "e", "s"], "EndDate": ["d yyyy-mm-dd", "e"], )"
       R"("AutoRenew": ["s"], "Price": ["n 0.00"], "Publisher": ["e", "s"]})",
       "--flags Trial,AutoRenew"},
  };
  for (const auto& c : cases) {
    for (const std::string jobs : {"1", "8"}) {
      SCOPED_TRACE(c.command.front() + " " + (c.command.size() > 1 ? c.command[1] : "") + ", --jobs " + jobs);
      std::vector<std::string> csv_args = {"--jobs", jobs, "--out", "report.csv"};
      csv_args.insert(csv_args.end(), c.command.begin(), c.command.end());
      ASSERT_EQ(run(csv_args).status, 0);
      std::vector<std::string> xlsx_args = {"--jobs", jobs, "--out", "report.xlsx"};
      xlsx_args.insert(xlsx_args.end(), c.command.begin(), c.command.end());
      const auto written = run(xlsx_args);
      ASSERT_EQ(written.status, 0) << written.err;
      EXPECT_EQ(written.out, "");
      const std::string seen = read_back_xlsx(dir.path() / "report.xlsx", dir.path() / "report.csv", c.flags);
      const std::string rows = cells_part(seen);
      EXPECT_TRUE(rows.starts_with(c.kinds + "\n")) << seen;
      // No line of differences: the kinds, then the count.
      EXPECT_EQ(rows.find('\n'), rows.rfind('\n', rows.size() - 2)) << seen;
      EXPECT_NE(seen.find(R"({"sheets": [")" + c.sheet + R"("], "title": ")" + c.title +
                          R"(", "creator": "tarvik )" + std::string(build::version) +
                          R"(", "freeze": "A2", "filter": "A1:)"),
                std::string::npos)
          << seen;
      EXPECT_NE(seen.find(R"("bold": true)"), std::string::npos) << seen;
    }
  }
}

// The workbook of the full export in detail: the autofilter covers header
// and rows, the widths follow the longest cell within 8 to 60, counted in
// characters (an escaped control character is one).
TEST_F(Sheets, ExportFiltersEveryRowAndFitsTheWidths) {
  Subscription wide;
  wide.id = 31;
  wide.name = std::string(80, 'W');
  server.service().set_subscriptions(3, {wide});
  ASSERT_EQ(run({"--out", "l.csv", "export", "licenses", "--full"}).status, 0);
  ASSERT_EQ(run({"--format", "xlsx", "--out", "l.sheet", "export", "licenses", "--full"}).status, 0);
  const std::string seen =
      read_back_xlsx(dir.path() / "l.sheet", dir.path() / "l.csv", "--flags Trial,AutoRenew");
  EXPECT_NE(
      seen.find(
          R"("freeze": "A2", "filter": "A1:P6", "bold": true, )"
          R"("widths": [14.7109375, 10.7109375, 11.7109375, 8.7109375, 60.7109375, 12.7109375, 8.7109375, 8.7109375, )"
          R"(8.7109375, 8.7109375, 18.7109375, 10.7109375, 10.7109375, 9.7109375, 8.7109375, 9.7109375]})"),
      std::string::npos)
      << seen;
  EXPECT_TRUE(seen.ends_with("rows 5\n")) << seen;
}

// Without --out the export writes licenses.xlsx, as ODS writes licenses.ods;
// the sheet of no rows is the header alone.
TEST_F(Sheets, ExportWithoutOutWritesTheDefaultFile) {
  server.service().set_customers({});
  const auto result = run({"--format", "xlsx", "export", "licenses"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.err.ends_with("  Collected 0 license(s) from 0 customer(s)\n  ✅ Saved: licenses.xlsx\n"))
      << result.err;
  dir.write("empty.csv",
            "Customer,CustomerID,Domain,SubID,Product,Seats,Status,Trial,Billing,EndDate,AutoRenew\n");
  const std::string seen = read_back_xlsx(dir.path() / "licenses.xlsx", dir.path() / "empty.csv");
  EXPECT_NE(seen.find(R"("filter": "A1:K1")"), std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with("rows 0\n")) << seen;
}

// The other reports' ODS sheets: the sheet's name, numbers as float cells,
// dates and moments as date cells, an absent date an empty cell.
TEST_F(Sheets, ReportsAsOdsHoldNumbersAndDates) {
  for (const std::string jobs : {"1", "8"}) {
    SCOPED_TRACE("--jobs " + jobs);
    ASSERT_EQ(run({"--jobs", jobs, "--out", "expiring.ods", "subscriptions", "expiring"}).status, 0);
    EXPECT_EQ(testing::read_back_ods(dir.path() / "expiring.ods"),
              std::string(testing::k_ods_package_line) +
                  "{\"sheet\": \"Expiring\"}\n"
                  "[[\"string\", \"Customer\"], [\"string\", \"SubscriptionId\"], [\"string\", \"Product\"], "
                  "[\"string\", \"Seats\"], [\"string\", \"Status\"], [\"string\", \"EndDate\"]]\n"
                  "[[\"string\", \"Contoso\"], [\"float\", \"11\"], [\"string\", \"Microsoft 365 E3\"], "
                  "[\"float\", \"25\"], [\"string\", \"active\"], [\"date\", \"2025-06-15\"]]\n"
                  "[[\"string\", \"Fabrikam, Inc.\"], [\"float\", \"21\"], [\"string\", \"Visio Plan 2\"], "
                  "[\"float\", \"1\"], [\"string\", \"active\"], [\"date\", \"2025-06-20\"]]\n");
    ASSERT_EQ(run({"--jobs", jobs, "--out", "subs.ods", "subscriptions", "list", "--customer", "1"}).status,
              0);
    const std::string subs = testing::read_back_ods(dir.path() / "subs.ods");
    EXPECT_NE(
        subs.find(
            "[[\"float\", \"12\"], [\"string\", \"(unknown)\"], [null, \"\"], [\"string\", \"unknown\"], "
            "[\"string\", \"no\"], [\"string\", \"—\"], [null, \"\"]]\n"),
        std::string::npos)
        << subs;
    ASSERT_EQ(run({"--jobs", jobs, "--out", "cancel.ods", "subscriptions", "cancellable"}).status, 0);
    const std::string cancel = testing::read_back_ods(dir.path() / "cancel.ods");
    EXPECT_NE(
        cancel.find("[\"string\", \"P1Y\"], [\"date\", \"2025-06-02T10:00:00Z\"], [\"float\", \"22\"]]\n"),
        std::string::npos)
        << cancel;
  }
}

// diff writes its changes as a sheet too, and refuses a sheet as input.
TEST_F(Sheets, DiffWritesASheetAndReadsNone) {
  const std::string header =
      "Customer,CustomerID,Domain,SubID,Product,Seats,Status,Trial,Billing,EndDate,AutoRenew\n";
  dir.write("old.csv", header + "Contoso,1,contoso.com,11,E3,25,active,false,monthly,2025-06-15,true\n");
  dir.write("new.csv", header + "Contoso,1,contoso.com,11,E3,30,active,false,monthly,2025-06-15,true\n" +
                           "Contoso,1,contoso.com,12,E5,1,active,false,monthly,—,false\n");
  ASSERT_EQ(run({"--out", "changes.csv", "diff", "old.csv", "new.csv"}).status, 0);
  const auto written = run({"--out", "changes.xlsx", "diff", "old.csv", "new.csv"});
  ASSERT_EQ(written.status, 0) << written.err;
  const std::string seen = read_back_xlsx(dir.path() / "changes.xlsx", dir.path() / "changes.csv");
  EXPECT_EQ(cells_part(seen),
            R"({"Change": ["s"], "CustomerID": ["n"], "Customer": ["s"], "SubID": ["n"], "Product": ["s"], )"
            R"("Field": ["e", "s"], "Old": ["e", "s"], "New": ["e", "s"]})"
            "\nrows 2\n");
  EXPECT_NE(seen.find(R"({"sheets": ["Changes"], "title": "License changes")"), std::string::npos) << seen;

  for (const std::string name : {"changes.xlsx", "sheet.ods"}) {
    if (name == "sheet.ods") {
      ASSERT_EQ(run({"--out", name, "diff", "old.csv", "new.csv"}).status, 0);
    }
    const auto refused = run({"diff", name, "new.csv"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.ends_with(
        "❌ " + name + " is not a license export: a spreadsheet; diff reads the CSV or JSON export\n"))
        << refused.err;
  }
}

// A spreadsheet format against the command: the export and the reports
// with a sheet write it; without --out, ODS prints the table and XLSX is
// refused; customers show writes no sheet. Usage errors come before any
// prompt or request.
TEST_F(Sheets, FormatAndDestinationRules) {
  const std::string sheet_commands =
      "customers list, customers search, subscriptions list, subscriptions expiring, subscriptions "
      "cancellable, costs, usage, tree, export licenses, diff, organizations list";
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: the run succeeds
    std::string usage;
  };
  const std::vector<Case> cases = {
      {{"--format", "xlsx", "customers", "list"},
       "--format xlsx needs --out FILE for this command",
       "Usage: tarvik customers list"},
      {{"--format", "xlsx", "diff", "a.csv", "b.csv"},
       "--format xlsx needs --out FILE for this command",
       "Usage: tarvik diff [OPTIONS] <OLD> <NEW>"},
      {{"--out", "c.xlsx", "customers", "show", "1"},
       "customers show writes no xlsx sheet; the commands that do: " + sheet_commands,
       "Usage: tarvik customers show <ID>"},
      {{"--format", "ods", "--out", "c.txt", "customers", "show", "1"},
       "customers show writes no ods sheet; the commands that do: " + sheet_commands,
       "Usage: tarvik customers show <ID>"},
      {{"--format", "xlsx", "customers", "show", "1"},
       "customers show writes no xlsx sheet; the commands that do: " + sheet_commands,
       "Usage: tarvik customers show <ID>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto result = run(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, banner() + "error: " + c.error + "\n\n" + c.usage +
                              "\n\nFor more information, try '--help'.\n");
    EXPECT_TRUE(server.requests().empty());
  }
  // ODS without --out: the table, as for the command without a sheet.
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"customers", "list"}, std::vector<std::string>{"customers", "show", "1"}}) {
    std::vector<std::string> ods = {"--format", "ods"};
    ods.insert(ods.end(), command.begin(), command.end());
    const auto table = run(ods);
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out, run(command).out);
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A spreadsheet never goes to a terminal: --out naming one is refused
// before anything is written to it.
TEST_F(Sheets, SpreadsheetToATerminalIsRefused) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  for (const std::string format : {"xlsx", "ods"}) {
    const auto result = run({"--format", format, "--out", terminal, "export", "licenses"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, banner() + "error: --format " + format + " writes a file, not to the terminal " +
                              terminal +
                              "\n\nUsage: tarvik export licenses [OPTIONS]\n\nFor more information, try "
                              "'--help'.\n");
    EXPECT_TRUE(server.requests().empty());
  }
  ::close(master);
}

// Texts longer than an XLSX cell holds (32,767 UTF-16 units) are cut on a
// character boundary, a character above U+FFFF counting two, and one line
// warns of how many cells were cut; ODS keeps them whole.
TEST_F(Sheets, LongTextsAreCutToWhatAnXlsxCellHolds) {
  std::string emoji;
  for (int i = 0; i < 20000; ++i) emoji += "\U0001F600";
  Subscription letters;
  letters.id = 41;
  letters.name = std::string(40000, 'x');
  Subscription faces;
  faces.id = 42;
  faces.name = emoji;
  Subscription fitting;
  fitting.id = 43;
  fitting.name = std::string(32767, 'y');
  server.service().set_subscriptions(3, {letters, faces, fitting});
  for (const std::string jobs : {"1", "8"}) {
    SCOPED_TRACE("--jobs " + jobs);
    const auto result = run({"--jobs", jobs, "--out", "long.xlsx", "export", "licenses"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.err.ends_with(
        "  ⚠ 2 cell(s) held more than the 32,767 characters an XLSX cell takes and were cut\n"
        "  ✅ Saved: long.xlsx\n"))
        << result.err;
    // The product column: code points and UTF-16 units of each long name.
    const std::string command = std::string("'") + k_python +
                                "' -c 'import openpyxl, sys; s = openpyxl.load_workbook(sys.argv[1]).active; "
                                "[print(len(c.value), len(c.value.encode(\"utf-16-le\")) // 2) for c in "
                                "s[\"E\"] if c.value and len(c.value) > 1000]' '" +
                                (dir.path() / "long.xlsx").string() + "' 2>&1";
    std::string lengths;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[256];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) lengths.append(buffer, n);
      ::pclose(pipe);
    }
    EXPECT_EQ(lengths, "32767 32767\n16383 32766\n32767 32767\n");
  }
  const auto ods = run({"--out", "long.ods", "export", "licenses"});
  ASSERT_EQ(ods.status, 0) << ods.err;
  EXPECT_EQ(ods.err.find("⚠"), std::string::npos) << ods.err;
}

// A spreadsheet that cannot be written ends the run with its reason, worded
// alike in both formats; a file already at --out stays as it was, and
// nothing is left behind.
TEST_F(Sheets, WriteFailuresKeepTheOldFile) {
  for (const std::string format : {"xlsx", "ods"}) {
    const std::string name = format == "xlsx" ? "XLSX" : "ODS";
    for (const std::string jobs : {"1", "8"}) {
      SCOPED_TRACE(format + ", --jobs " + jobs);
      auto missing_dir = run({"--jobs", jobs, "--out", "missing/l." + format, "export", "licenses"});
      EXPECT_EQ(missing_dir.status, 1);
      EXPECT_TRUE(missing_dir.err.ends_with("❌ Failed to write " + name + ": missing/l." + format +
                                            ": No such file or directory\n"))
          << missing_dir.err;

      for (const std::string command : {"tree", "export"}) {
        std::vector<std::string> args = {"--jobs", jobs, "--out", "/dev/full", "--format", format, command};
        if (command == "export") args.push_back("licenses");
        auto full = run(args);
        EXPECT_EQ(full.status, 1);
        EXPECT_TRUE(
            full.err.ends_with("❌ Failed to write " + name + ": /dev/full: No space left on device\n"))
            << full.err;
      }
    }
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // A file system that fills up while the workbook is packed, where the
  // test may mount one.
  const fs::path small = dir.path() / "small";
  fs::create_directory(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) return;
  std::vector<Subscription> many(6000);
  for (std::size_t i = 0; i < many.size(); ++i) {
    many[i].id = 1000 + i;
    many[i].name = "Microsoft 365 E3, seat block " + std::to_string(i);
  }
  server.service().set_subscriptions(3, many);
  for (const std::string format : {"xlsx", "ods"}) {
    const std::string name = format == "xlsx" ? "XLSX" : "ODS";
    const std::string kept = "small/kept." + format;
    dir.write(kept, "the old report\n");
    for (const std::string jobs : {"1", "8"}) {
      SCOPED_TRACE(format + ", --jobs " + jobs);
      const auto result = run({"--jobs", jobs, "--out", kept, "export", "licenses", "--full"});
      EXPECT_EQ(result.status, 1);
      EXPECT_TRUE(
          result.err.ends_with("\n❌ Failed to write " + name + ": " + kept + ": No space left on device\n"))
          << result.err;
      EXPECT_EQ(dir.read(kept), "the old report\n");
      EXPECT_EQ(std::distance(fs::directory_iterator(small), {}), 1);
    }
    fs::remove(dir.path() / kept);
  }
  ::umount(small.c_str());
}

}  // namespace
}  // namespace tarvik
