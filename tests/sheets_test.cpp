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
  // The paths stand in single quotes so that blanks in them survive the shell; options is left
  // bare, so that --flags and its value arrive as two arguments. Error output is folded in, which
  // puts a Python traceback into the text the failing test prints.
  const std::string command = std::string("'") + k_python +
                              "' '" TARVIK_SOURCE_DIR "/tests/xlsx_check.py' '" + xlsx.string() + "' '" +
                              csv.string() + "' " + options + " 2>&1";
  std::string output;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    // A reader that ends with an error leaves a mark as the last line, so a check on the end of
    // the text fails even when the cells before it looked right.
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
  // Runs before each test on a fixture of its own, so a test may replace customers or
  // subscriptions on the server without touching the others.
  void SetUp() override {
    // A skip here ends the test before its body, for the ODS tests as well, since they share this
    // fixture.
    if (std::system((std::string(k_python) + " -c 'import openpyxl' >/dev/null 2>&1").c_str()) != 0)
      GTEST_SKIP() << "python3-openpyxl is not installed";
    auto& service = server.service();
    service.set_organizations({{.id = 7, .name = "Partner Org"}});
    // The comma in the second name must be quoted in CSV but not in a sheet, its missing domain
    // gives an empty cell, and the third name has a letter outside ASCII.
    service.set_customers(
        {{1, "Contoso", "contoso.com"}, {2, "Fabrikam, Inc.", std::nullopt}, {3, "Ωmega", "omega.gr"}});
    // Subscription 11 fills the columns the others leave empty, and its cancellation and end dates
    // put it in the cancellable and the expiring report.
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
    // With an id and a term but no name, quantity, status or dates, this one shows what each
    // column does without a value.
    Subscription bare;
    bare.id = 12;
    // In XLSX a text such as _x0041_ stands for one character, here A, so the literal has to be
    // escaped itself to read back as written. The control character cannot stand in XML as it is
    // and needs the same kind of escape.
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
    // Not an ISO date, so it does not become a date cell; the StartDate column of the full export
    // lists the kind s because of it.
    other.start_date = "01.02.2024";
    other.end_date = "2025-06-20T00:00:00";
    other.cancellation_allowed_until = "2025-06-03T12:00:00Z";
    service.set_subscriptions(2, {other});
    service.set_subscriptions(3, {});
    // The second record has an account name and nothing else, which is why the other columns of
    // the usage report list the kind e.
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

  // Runs inside the temporary directory, so the relative names given to --out land there and can
  // be read back or counted.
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
    // Extra words for the reader; the two license exports pass --flags with their Trial and
    // AutoRenew columns.
    std::string flags = {};
  };
  // Each kinds text is the reader's JSON line: a column's list holds each kind once, e for empty,
  // n for a number, s for text, d for a date, with the number format after it. Searching for o
  // gives Domain no e, because Fabrikam, Inc., the customer without a domain, does not match. The
  // detailed costs take in unknown status, so subscription 12, with neither quantity nor price,
  // brings an e to Seats and UnitPrice.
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
       R"("DaysLeft": ["n"], "CancelBy": ["d yyyy-mm-dd hh:mm:ss"], "Value": ["e", "n 0.00"], "NextSeats": ["e"], )"
       R"("NextTerm": ["e"], "ValueAtRenewal": ["e", "n 0.00"], "Currency": ["e", "s"]})"},
      {{"subscriptions", "cancellable"},
       "Cancellable",
       "Cancellable subscriptions",
       R"({"Customer": ["s"], "CustomerID": ["n"], "SubID": ["n"], "Product": ["s"], "Seats": ["n"], )"
       R"("Status": ["s"], "AutoRenew": ["s"], "Term": ["e", "s"], "CancelBy": ["d yyyy-mm-dd hh:mm:ss"], )"
       R"("HoursLeft": ["n"]})"},
      {{"subscriptions", "cancellable", "--full"},
       "Cancellable",
       "Cancellable subscriptions",
       R"({"Customer": ["s"], "CustomerID": ["n"], "SubID": ["n"], "Product": ["s"], "Seats": ["n"], )"
       R"("Status": ["s"], "AutoRenew": ["s"], "Term": ["e", "s"], "CancelBy": ["d yyyy-mm-dd hh:mm:ss"], )"
       R"("HoursLeft": ["n"], "Value": ["e", "n 0.00"], "NextSeats": ["e"], "NextTerm": ["e"], )"
       R"("ValueAtRenewal": ["e", "n 0.00"], "Currency": ["e", "s"]})"},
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
      // Options for the whole program come first and the command's own words follow; the ending of
      // the file name picks the format.
      std::vector<std::string> csv_args = {"--jobs", jobs, "--out", "report.csv"};
      csv_args.insert(csv_args.end(), c.command.begin(), c.command.end());
      ASSERT_EQ(run(csv_args).status, 0);
      std::vector<std::string> xlsx_args = {"--jobs", jobs, "--out", "report.xlsx"};
      xlsx_args.insert(xlsx_args.end(), c.command.begin(), c.command.end());
      const auto written = run(xlsx_args);
      ASSERT_EQ(written.status, 0) << written.err;
      EXPECT_EQ(written.out, "");
      const std::string seen = read_back_xlsx(dir.path() / "report.xlsx", dir.path() / "report.csv", c.flags);
      // What is left is the line of kinds and a count line. The search from size() - 2 steps over
      // the final newline, so the first newline found from the front and from the back are the
      // same one only if there are exactly two lines.
      const std::string rows = cells_part(seen);
      EXPECT_TRUE(rows.starts_with(c.kinds + "\n")) << seen;
      // No line of differences: the kinds, then the count.
      EXPECT_EQ(rows.find('\n'), rows.rfind('\n', rows.size() - 2)) << seen;
      // The first line of the reader describes the workbook. Freezing at A2 keeps row 1 in view.
      // Of the filter only the start is compared here, because its end moves with the rows and
      // columns of each report.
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
  // Customer 3 adds a fifth subscription to the export, whose 80 letters run past the upper limit
  // of 60.
  Subscription wide;
  wide.id = 31;
  wide.name = std::string(80, 'W');
  server.service().set_subscriptions(3, {wide});
  ASSERT_EQ(run({"--out", "l.csv", "export", "licenses", "--full"}).status, 0);
  ASSERT_EQ(run({"--format", "xlsx", "--out", "l.sheet", "export", "licenses", "--full"}).status, 0);
  const std::string seen =
      read_back_xlsx(dir.path() / "l.sheet", dir.path() / "l.csv", "--flags Trial,AutoRenew");
  // Sixteen columns give P and five rows below the header give 6. Each width is a count of
  // characters plus 0.7109375: Fabrikam, Inc. has 14, SubID is raised to 8, the 80 letters are
  // held to 60, and the term of subscription 12 counts 18, its control character as one and the
  // literal _x0041_ as seven.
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
  // Eleven names and no rows: the header of the short export, written by hand, as the reader needs
  // a CSV to hold the workbook against.
  dir.write("empty.csv",
            "Customer,CustomerID,Domain,SubID,Product,Seats,Status,Trial,Billing,EndDate,AutoRenew\n");
  const std::string seen = read_back_xlsx(dir.path() / "licenses.xlsx", dir.path() / "empty.csv");
  // With no rows the filter still covers the header, from A1 to K1, K being the eleventh column.
  EXPECT_NE(seen.find(R"("filter": "A1:K1")"), std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with("rows 0\n")) << seen;
}

// The other reports' ODS sheets: the sheet's name, numbers as float cells,
// dates and moments as date cells, an absent date an empty cell.
TEST_F(Sheets, ReportsAsOdsHoldNumbersAndDates) {
  for (const std::string jobs : {"1", "8"}) {
    SCOPED_TRACE("--jobs " + jobs);
    ASSERT_EQ(run({"--jobs", jobs, "--out", "expiring.ods", "subscriptions", "expiring"}).status, 0);
    // Compared in full, so an extra row would fail it: subscriptions 12 and 13 do not appear,
    // having no end date within reach. Numbers are float cells with their plain digits, and dates
    // keep the day alone.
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
    // Subscription 12 shows two ways to be without a value: quantity and end date are cells of no
    // type, while product, status and billing carry words or a dash as text.
    EXPECT_NE(
        subs.find(
            "[[\"float\", \"12\"], [\"string\", \"(unknown)\"], [null, \"\"], [\"string\", \"unknown\"], "
            "[\"string\", \"no\"], [\"string\", \"—\"], [null, \"\"]]\n"),
        std::string::npos)
        << subs;
    ASSERT_EQ(run({"--jobs", jobs, "--out", "cancel.ods", "subscriptions", "cancellable"}).status, 0);
    const std::string cancel = testing::read_back_ods(dir.path() / "cancel.ods");
    // The deadline of 10:00 on 2 June keeps its time of day, and the hours left are a number, 22
    // by the clock of the test run.
    EXPECT_NE(
        cancel.find("[\"string\", \"P1Y\"], [\"date\", \"2025-06-02 10:00:00\"], [\"float\", \"22\"]]\n"),
        std::string::npos)
        << cancel;
  }
}

// Runs `command` through the shell and returns what it printed.
std::string shell_output(const std::string& command) {
  // Error output is added to the text and a nonzero exit leaves [failed] at its end. The
  // redirection is appended to the command, so it applies to the last program in it.
  std::string output;
  if (std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    if (::pclose(pipe) != 0) output += "[failed]\n";
  }
  return output;
}

// Every ODS sheet shows itself as the XLSX sheet does: a bold, frozen
// header row, an autofilter over header and rows, widths from the content,
// dates as yyyy-mm-dd, moments with their time of day, prices with two
// decimals; read back by odfpy.
TEST_F(Sheets, EveryOdsSheetIsAtParWithXlsx) {
  struct Case {
    std::vector<std::string> command;
    std::string filter;  // the autofilter's range
    std::string shown;   // each column's shown form in the first data row
  };
  // The end of each range follows from the rows: 3 customers, 2 cancellable subscriptions, 4
  // licenses, and for the tree 4 subscriptions plus one row for the customer without any, which
  // with the header makes I6. The empty strings are columns shown without a special form, while
  // dates, moments and the price each have their own.
  const std::vector<Case> cases = {
      {{"customers", "list"}, "'Customers'.A1:'Customers'.C4", R"(["", "", ""])"},
      {{"subscriptions", "cancellable"},
       "'Cancellable'.A1:'Cancellable'.J3",
       R"(["", "", "", "", "", "", "", "", "yyyy-mm-dd hh:mm:ss", ""])"},
      {{"tree"}, "'Tree'.A1:'Tree'.I6", R"(["", "", "", "", "", "", "", "", "yyyy-mm-dd"])"},
      {{"export", "licenses", "--full"},
       "'Licenses'.A1:'Licenses'.P5",
       R"(["", "", "", "", "", "", "", "", "", "", "", "yyyy-mm-dd", "yyyy-mm-dd", "", "0.00", ""])"},
  };
  for (const auto& c : cases) {
    for (const std::string jobs : {"1", "8"}) {
      SCOPED_TRACE(c.command.front() + ", --jobs " + jobs);
      std::vector<std::string> args = {"--jobs", jobs, "--out", "report.ods"};
      args.insert(args.end(), c.command.begin(), c.command.end());
      const auto written = run(args);
      ASSERT_EQ(written.status, 0) << written.err;
      const std::string seen = testing::read_back_ods(dir.path() / "report.ods", "--styles");
      EXPECT_NE(
          seen.find(R"({"bold": true, "frozen_rows": 1, "filter": [")" + c.filter + R"("], "widths": [")"),
          std::string::npos)
          << seen;
      EXPECT_NE(seen.find(R"(, "shown": )" + c.shown + "}"), std::string::npos) << seen;
    }
  }
  // The widths follow the longest cell, 8 to 60 characters, as in XLSX.
  Subscription wide;
  wide.id = 31;
  wide.name = std::string(80, 'W');
  server.service().set_subscriptions(3, {wide});
  ASSERT_EQ(run({"--out", "wide.ods", "export", "licenses"}).status, 0);
  const std::string seen = testing::read_back_ods(dir.path() / "wide.ods", "--styles");
  // A column is two characters wider than its longest cell, at twelve to the inch: 14 give 16/12,
  // or 1.3333in, the least of 8 gives 0.8333in, and 60, to which the 80 letters are held, gives
  // 5.1667in. The second column takes the least, since the ODS export heads it CustID where CSV
  // and XLSX have CustomerID.
  EXPECT_NE(seen.find(R"("widths": ["1.3333in", "0.8333in", "1.0833in", "0.8333in", "5.1667in", )"),
            std::string::npos)
      << seen;
  // The values stay as they were: the cells of the full subscription.
  const std::string cells = testing::read_back_ods(dir.path() / "wide.ods", "--texts");
  // With --texts a number also lists the text it shows, so 25 appears twice, once as value and
  // once as shown.
  EXPECT_NE(cells.find(R"([["string", "Contoso"], ["float", "1", "1"], ["string", "contoso.com"], )"
                       R"(["float", "11", "11"], ["string", "Microsoft 365 E3"], ["float", "25", "25"], )"
                       R"(["string", "active"], ["string", "no"], ["string", "monthly"], )"
                       R"(["date", "2025-06-15"], ["string", "yes"]])"),
            std::string::npos)
      << cells;
}

// LibreOffice, where it is installed, reads the ODS sheets as they are
// meant: its CSV conversion shows the cells as the styles show them, and a
// PDF render of every sheet shows no "###" (a column too narrow for its
// numbers or dates).
TEST_F(Sheets, LibreOfficeShowsTheOdsSheetsWhole) {
  if (std::system("command -v soffice >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "LibreOffice (soffice, Debian's libreoffice-calc-nogui) is not installed";
  // A profile inside the temporary directory keeps the conversion apart from a LibreOffice that
  // may already be running under the user's own profile.
  const std::string profile = "-env:UserInstallation=file://" + (dir.path() / "profile").string();
  std::vector<std::string> sheets;
  const std::vector<std::vector<std::string>> commands = {{"export", "licenses", "--full"},
                                                          {"subscriptions", "cancellable"},
                                                          {"subscriptions", "expiring", "--full"},
                                                          {"tree", "--depth", "subscriptions"},
                                                          {"customers", "list"}};
  for (const auto& command : commands) {
    // The second word names the file, as in licenses.ods or list.ods, but tree has an option in
    // that place. The names must differ, because the converted files keep the stem and share one
    // directory.
    const std::string name = (command.front() == "tree" ? command.front() : command[1]) + ".ods";
    std::vector<std::string> args = {"--out", name};
    args.insert(args.end(), command.begin(), command.end());
    ASSERT_EQ(run(args).status, 0);
    sheets.push_back("'" + (dir.path() / name).string() + "'");
  }
  const std::string out = "'" + dir.path().string() + "/converted'";
  std::string all;
  for (const std::string& sheet : sheets) all += " " + sheet;
  shell_output(
      "soffice " + profile +
      " --headless --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true' --outdir " +
      out + " " + all);
  // The ODS export heads its second column CustID, so this line differs from the header of the CSV
  // export.
  EXPECT_TRUE(
      dir.read("converted/licenses.csv")
          .starts_with("Customer,CustID,Domain,SubID,Product,PartNumber,Seats,Status,Trial,Billing,Term,"
                       "StartDate,EndDate,AutoRenew,Price,Publisher\n"))
      << dir.read("converted/licenses.csv");
  // The price 12.5 comes out as 12.50, which shows that the cell's style was applied and not just
  // its value carried over.
  EXPECT_NE(dir.read("converted/licenses.csv").find(",P1Y,2024-06-15,2025-06-15,yes,12.50,Microsoft\n"),
            std::string::npos)
      << dir.read("converted/licenses.csv");
  EXPECT_NE(dir.read("converted/cancellable.csv").find(",P1Y,2025-06-02 10:00:00,"), std::string::npos)
      << dir.read("converted/cancellable.csv");
  // Placed after the CSV checks, so those have been made even where the PDF part is skipped.
  if (std::system("command -v pdftotext >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "pdftotext (Debian's poppler-utils) is not installed to read the PDF render";
  shell_output("soffice " + profile + " --headless --convert-to pdf --outdir " + out + " " + all);
  for (const std::string name : {"licenses", "cancellable", "expiring", "tree", "list"}) {
    const std::string text =
        shell_output("pdftotext -layout '" + (dir.path() / "converted" / (name + ".pdf")).string() + "' -");
    // Looking for a known name first keeps an empty or failed render from passing, as it would
    // hold no ### either.
    EXPECT_NE(text.find("Contoso"), std::string::npos) << name << ":\n" << text;
    EXPECT_EQ(text.find("###"), std::string::npos) << name << ":\n" << text;
  }
}

// diff writes its changes as a sheet too, and refuses a sheet as input.
TEST_F(Sheets, DiffWritesASheetAndReadsNone) {
  const std::string header =
      "Customer,CustomerID,Domain,SubID,Product,Seats,Status,Trial,Billing,EndDate,AutoRenew\n";
  // Subscription 11 goes from 25 to 30 seats and subscription 12 is new, which makes the two rows
  // expected below.
  dir.write("old.csv", header + "Contoso,1,contoso.com,11,E3,25,active,false,monthly,2025-06-15,true\n");
  dir.write("new.csv", header + "Contoso,1,contoso.com,11,E3,30,active,false,monthly,2025-06-15,true\n" +
                           "Contoso,1,contoso.com,12,E5,1,active,false,monthly,—,false\n");
  ASSERT_EQ(run({"--out", "changes.csv", "diff", "old.csv", "new.csv"}).status, 0);
  const auto written = run({"--out", "changes.xlsx", "diff", "old.csv", "new.csv"});
  ASSERT_EQ(written.status, 0) << written.err;
  const std::string seen = read_back_xlsx(dir.path() / "changes.xlsx", dir.path() / "changes.csv");
  // Old and New are text even for the seats, since one column takes the values of whichever field
  // changed. The added subscription has no single field to name, hence the e in Field, Old and
  // New.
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
    std::string tip = {};
  };
  const std::string tip = "  tip: add --out FILE.xlsx to write a spreadsheet\n\n";
  // The diff case names files that were never created, so the missing --out is reported ahead of
  // the missing files. For customers show it makes no difference whether --out is there or what
  // its ending is; the error names the format asked for.
  const std::vector<Case> cases = {
      {{"--format", "xlsx", "customers", "list"},
       "--format xlsx needs --out FILE for this command",
       "Usage: tarvik customers list",
       tip},
      {{"--format", "xlsx", "diff", "a.csv", "b.csv"},
       "--format xlsx needs --out FILE for this command",
       "Usage: tarvik diff [OPTIONS] <OLD> <NEW>",
       tip},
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
    EXPECT_EQ(result.err, banner() + "error: " + c.error + "\n\n" + c.tip + c.usage +
                              "\n\nFor more information, try '--help'.\n");
    // Holds only while the server has seen no successful run, so these cases come before the ones
    // below that do read from it.
    EXPECT_TRUE(server.requests().empty());
  }
  // ODS without --out: the table, as for the command without a sheet, and
  // for a command that writes a sheet, the tip of --out after it.
  for (const std::string jobs : {"1", "8"}) {
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"customers", "list"}, std::vector<std::string>{"tree"},
          std::vector<std::string>{"customers", "show", "1"}}) {
      SCOPED_TRACE(command.front() + ", --jobs " + jobs);
      std::vector<std::string> ods = {"--jobs", jobs, "--format", "ods"};
      ods.insert(ods.end(), command.begin(), command.end());
      const auto table = run(ods);
      EXPECT_EQ(table.status, 0) << table.err;
      const auto plain = run(command);
      EXPECT_EQ(table.out, plain.out);
      // The three words are customers show 1, the one command here that writes no sheet and so
      // gets no tip.
      const std::string ods_tip =
          command.size() == 3 ? "" : "  tip: add --out FILE.ods to write a spreadsheet\n";
      EXPECT_EQ(table.err, plain.err + ods_tip);
    }
  }
  // The export writes its own file: no tip.
  const auto exported = run({"--format", "ods", "export", "licenses"});
  EXPECT_EQ(exported.err.find("tip:"), std::string::npos) << exported.err;
  // Once the export's own file is gone the directory must be empty, which shows that neither the
  // refused runs nor the table runs left a file.
  fs::remove(dir.path() / "licenses.ods");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A spreadsheet never goes to a terminal: --out naming one is refused
// before anything is written to it.
TEST_F(Sheets, SpreadsheetToATerminalIsRefused) {
  // Makes a pseudo-terminal whose far side serves as the --out path; O_NOCTTY keeps it from
  // becoming the controlling terminal of the test.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // The name is copied at once, since ptsname returns a buffer it may use again. The master stays
  // open until the end, because the terminal's path goes away with it.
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
  // Each of these takes 4 bytes in UTF-8, 2 units in UTF-16 and 1 code point, so the name is
  // 40,000 units long and the three counts cannot be mistaken for each other.
  std::string emoji;
  for (int i = 0; i < 20000; ++i) emoji += "\U0001F600";
  Subscription letters;
  letters.id = 41;
  letters.name = std::string(40000, 'x');
  Subscription faces;
  faces.id = 42;
  faces.name = emoji;
  // Exactly at the limit, so it must pass uncut and stay out of the count of 2 below.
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
    // Each line gives code points, then UTF-16 units, in the order of the subscriptions. The limit
    // of 32,767 is odd, so 16,383 faces fill 32,766 units and the last unit stays free, as half a
    // pair would be no character. The script passes over cells of up to 1000 characters, so the
    // other products do not appear.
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
      // The format follows from the ending here, and the message repeats the path as it was given,
      // not as an absolute one.
      auto missing_dir = run({"--jobs", jobs, "--out", "missing/l." + format, "export", "licenses"});
      EXPECT_EQ(missing_dir.status, 1);
      EXPECT_TRUE(missing_dir.err.ends_with("❌ Failed to write " + name + ": missing/l." + format +
                                            ": No such file or directory\n"))
          << missing_dir.err;

      for (const std::string command : {"tree", "export"}) {
        // /dev/full can be opened but fails each write for want of space, so the error arises
        // while writing. Its name has no ending, hence --format.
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

  // The export says it saved the file only once the file is in place.
  for (const std::string format : {"ods", "xlsx"}) {
    for (const std::string jobs : {"1", "8"}) {
      SCOPED_TRACE(format + " at --jobs " + jobs);
      const auto full = run({"--jobs", jobs, "--out", "/dev/full", "--format", format, "export", "licenses"});
      EXPECT_EQ(full.status, 1);
      const std::string failed = "❌ Failed to write " + std::string(format == "ods" ? "ODS" : "XLSX") +
                                 ": /dev/full: No space left on device\n";
      // The failure follows straight on the line of what was collected: 4 licenses from 3
      // customers, the third having none. A line of success between them would break the match.
      EXPECT_TRUE(full.err.ends_with("  Collected 4 license(s) from 3 customer(s)\n" + failed)) << full.err;
      const auto saved = run({"--jobs", jobs, "--out", "l." + format, "export", "licenses"});
      EXPECT_EQ(saved.status, 0) << saved.err;
      EXPECT_TRUE(
          saved.err.ends_with("  Collected 4 license(s) from 3 customer(s)\n  ✅ Saved: l." + format + "\n"))
          << saved.err;
      fs::remove(dir.path() / ("l." + format));
    }
  }

  // A file system that fills up while the workbook is packed, where the
  // test may mount one.
  const fs::path small = dir.path() / "small";
  fs::create_directory(small);
  // Mounting takes privileges; without them the test ends here and what it has checked so far
  // stands. The limit holds for this mount alone, so files written elsewhere are not affected by
  // it.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) return;
  // Enough rows with differing ids and names that the packed file outgrows 64k in both formats.
  std::vector<Subscription> many(6000);
  for (std::size_t i = 0; i < many.size(); ++i) {
    many[i].id = 1000 + i;
    many[i].name = "Microsoft 365 E3, seat block " + std::to_string(i);
  }
  server.service().set_subscriptions(3, many);
  for (const std::string format : {"xlsx", "ods"}) {
    const std::string name = format == "xlsx" ? "XLSX" : "ODS";
    const std::string kept = "small/kept." + format;
    // Written once for each format and not again between the job counts, so the second run also
    // finds the file the first one failed to replace.
    dir.write(kept, "the old report\n");
    for (const std::string jobs : {"1", "8"}) {
      SCOPED_TRACE(format + ", --jobs " + jobs);
      const auto result = run({"--jobs", jobs, "--out", kept, "export", "licenses", "--full"});
      EXPECT_EQ(result.status, 1);
      EXPECT_TRUE(
          result.err.ends_with("\n❌ Failed to write " + name + ": " + kept + ": No space left on device\n"))
          << result.err;
      EXPECT_EQ(dir.read(kept), "the old report\n");
      // The kept file must be the single entry: a half-written file beside it would count as a
      // second.
      EXPECT_EQ(std::distance(fs::directory_iterator(small), {}), 1);
    }
    fs::remove(dir.path() / kept);
  }
  ::umount(small.c_str());
}

}  // namespace
}  // namespace tarvik
