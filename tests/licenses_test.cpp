/*
 * Runs the license export against a fake server and compares the outcome string, standard output,
 * progress lines and written files with exact expected text. The fixture loads one set of
 * customers and subscriptions, and the CSV, JSON and spreadsheet expectations are different
 * renderings of those same records, so a change to one record touches several constants. Tests
 * that need other data replace the server's lists before they export. One test goes through the
 * program's command line instead of calling the export directly, and the last one holds the README
 * to the column table the export uses.
 */
#include "export/licenses.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fake_server.hpp"
#include "format/json_writer.hpp"
#include "harness.hpp"
#include "main/report_output.hpp"
#include "ods_check.hpp"
#include "report_fixture.hpp"

namespace tarvik {
namespace {

using testing::k_incomplete;

// Export tests run against the fake Cloud-iQ server, as organization 1. Four
// customers: one whose subscriptions cover every column (one full, one with
// nothing but an id, a trial, a year-9999 end), one without name or domain,
// one whose subscriptions cannot be read, and one without subscriptions.
class ExportCommand : public testing::ReportCommandTest {
 protected:
  // Each record here feeds the expected CSV, JSON and spreadsheet texts below, which also fix what
  // the codes turn into: status 1 is active, 2 suspended and 32 expired; billing cycle 1 is
  // monthly, 2 annual and 3 none.
  ExportCommand() {
    // Relative output names such as "licenses.csv" are looked up in this directory afterwards, so
    // the working directory must be the temporary one before a test exports.
    cwd_ = dir_.path();
    auto& service = server_.service();
    service.set_customers({
        {1, "Contoso", "contoso.com"},
        {2, std::nullopt, std::nullopt},
        {3, "Fabrikam", "fabrikam.com"},
        {4, "Empty Co", "empty.example"},
    });

    // Its own name differs from both names in the product reference, which shows that the
    // subscription's name wins. The two dates come with and without a trailing Z, and both are cut
    // to the day: "2025-03-31T00:00:00" becomes 2025-03-31.
    Subscription full;
    full.id = 11;
    full.name = "Microsoft 365 E3";
    full.product = ProductReference{99, "CFQ7TTC0LFLX", "Microsoft 365 E3 (legal)", "M365 E3"};
    full.quantity = 25;
    full.status = 1;
    full.is_trial = false;
    full.billing_cycle = 1;
    full.term_duration = "P1Y";
    full.start_date = "2024-04-01T00:00:00Z";
    full.end_date = "2025-03-31T00:00:00";
    full.auto_renew_enabled = true;
    full.sales_price = 12.5;
    full.publisher = ObjectReference{1, "Microsoft"};

    // Shows the fallback of each column: product "(unknown)", 0 seats, status "unknown", false for
    // the flags and a dash for billing and dates.
    Subscription bare;
    bare.id = 12;

    // Without a name of its own, it takes the last name in the product reference, whose comma
    // forces quotes in CSV. With no end_date, the commitment end date fills the column, so this
    // one is not counted among those lacking an end date. A publisher that has an id but no name
    // comes out empty.
    Subscription trial;
    trial.id = 13;
    trial.product = ProductReference{std::nullopt, std::nullopt, std::nullopt, "Teams Essentials, EEA"};
    trial.quantity = 1;
    trial.status = 1;
    trial.is_trial = true;
    trial.billing_cycle = 2;
    trial.commitment_end_date = "2025-04-30T10:00:00";
    trial.auto_renew_enabled = false;
    trial.publisher = ObjectReference{1, std::nullopt};

    // An end in year 9999 is shown as no end date, yet it counts as a known one, so no details are
    // read for it. A start date in another notation passes through unchanged, as does the quantity
    // of -1.
    Subscription forever;
    forever.id = 14;
    forever.name = "Visio Plan 2";
    forever.quantity = -1;
    forever.status = 2;
    forever.billing_cycle = 3;
    forever.term_duration = "P1M";
    forever.start_date = "01.02.2024";
    forever.end_date = "9999-12-31T23:59:59";
    forever.sales_price = 1234.567;

    // Belongs to the customer without name or domain. The quotes in its name are doubled in CSV
    // and escaped with a backslash in JSON.
    Subscription quoted;
    quoted.id = 21;
    quoted.name = "Plan \"Pro\"";
    quoted.quantity = 3;
    quoted.status = 32;

    // Customer 1 gives four rows and customer 2 one, which makes the 5 licenses of the progress
    // line. Its 4 customers include the skipped one and the empty one.
    service.set_subscriptions(1, {full, bare, trial, forever});
    service.set_subscriptions(2, {quoted});
    service.set_subscriptions(4, {});
    // One customer's failure does not end the export: the others are still written, a warning
    // quotes the reply's text, and the outcome becomes k_incomplete instead of "ok".
    server_.set_reply(subscriptions_target(3), testing::Reply{500, "boom"});
  }

  // Exports in `format`, to `out_path` when given, and returns the outcome.
  // A spreadsheet always goes to a file, "licenses.ods" unless named.
  std::string run_export(OutputFormat format, bool full, std::optional<std::string> out_path = std::nullopt) {
    if (!out_path && format == OutputFormat::Ods) out_path = "licenses.ods";
    // Assigned on every call, even when empty, so that a file name from an earlier export in the
    // same test does not carry over to the next.
    out_path_ = std::move(out_path);
    // The returned string is "ok", k_incomplete or the text of the error that stopped the export;
    // the tests compare it directly.
    return run(format, [full](ReportContext& ctx) { return export_licenses(ctx, full); });
  }

  // Holds for the fixture's own records only; a test that replaces the customers has to spell out
  // its own lines. The two subscriptions without an end date are 12 and 21.
  static std::string err_lines(bool full) {
    return std::string("  Exporting ") + (full ? "full" : "compact") +
           " license overview...\n"
           // Two of the subscriptions listed have no end date.
           "  Reading details of 2 subscription(s) without an end date...\n"
           "  ⚠ Skipped customer Fabrikam (3): HTTP 500 Internal Server Error — boom\n"
           "  Collected 5 license(s) from 4 customer(s)\n";
  }

  // GoogleTest builds a new fixture object for each test, so files written by one test are not
  // seen by the emptiness checks of another.
  testing::TempDir dir_;
};

// Expected after CSV text on standard output, and absent when the report goes to a file or is
// JSON.
constexpr auto k_tip = "  Tip: use --out licenses.csv or --out licenses.ods to save to file\n";

// Rows keep the order of the customers and, within one, of the subscriptions. A missing name or
// domain is an empty field, while a missing billing cycle or date is a dash.
constexpr auto k_compact_csv =
    "Customer,CustomerID,Domain,SubID,Product,Seats,Status,Trial,Billing,EndDate,AutoRenew\n"
    "Contoso,1,contoso.com,11,Microsoft 365 E3,25,active,false,monthly,2025-03-31,true\n"
    "Contoso,1,contoso.com,12,(unknown),0,unknown,false,—,—,false\n"
    "Contoso,1,contoso.com,13,\"Teams Essentials, EEA\",1,active,true,annual,2025-04-30,false\n"
    "Contoso,1,contoso.com,14,Visio Plan 2,-1,suspended,false,none,—,false\n"
    ",2,,21,\"Plan \"\"Pro\"\"\",3,expired,false,—,—,false\n";

// Adds PartNumber, Term, StartDate, Price and Publisher in between the compact columns, not at the
// end. Prices are rounded to two decimals here, 1234.567 to 1234.57, and a missing price reads
// 0.00.
constexpr auto k_full_csv =
    "Customer,CustomerID,Domain,SubID,Product,PartNumber,Seats,Status,Trial,Billing,Term,StartDate,EndDate,"
    "AutoRenew,Price,Publisher\n"
    "Contoso,1,contoso.com,11,Microsoft 365 "
    "E3,CFQ7TTC0LFLX,25,active,false,monthly,P1Y,2024-04-01,2025-03-31,"
    "true,12.50,Microsoft\n"
    "Contoso,1,contoso.com,12,(unknown),,0,unknown,false,—,,—,—,false,0.00,\n"
    "Contoso,1,contoso.com,13,\"Teams Essentials, EEA\",,1,active,true,annual,,—,2025-04-30,false,0.00,\n"
    "Contoso,1,contoso.com,14,Visio Plan 2,,-1,suspended,false,none,P1M,01.02.2024,—,false,1234.57,\n"
    ",2,,21,\"Plan \"\"Pro\"\"\",,3,expired,false,—,,—,—,false,0.00,\n";

// The export has no table layout of its own: asking for a table gives the same bytes as asking for
// CSV, tip included.
TEST_F(ExportCommand, CsvForCsvAndTableFormats) {
  struct Case {
    OutputFormat format;
    bool full;
    const char* csv;
  };
  // Both streams are compared whole on each pass, so this relies on a run leaving nothing of the
  // previous one in out_ and err_.
  for (const Case& c :
       {Case{OutputFormat::Csv, false, k_compact_csv}, Case{OutputFormat::Table, false, k_compact_csv},
        Case{OutputFormat::Csv, true, k_full_csv}, Case{OutputFormat::Table, true, k_full_csv}}) {
    EXPECT_EQ(run_export(c.format, c.full), k_incomplete);
    EXPECT_EQ(out_.str(), c.csv);
    EXPECT_EQ(err_.str(), err_lines(c.full) + k_tip);
  }
}

TEST_F(ExportCommand, CsvToAFileHasNoTip) {
  EXPECT_EQ(run_export(OutputFormat::Csv, false, "licenses.csv"), k_incomplete);
  EXPECT_EQ(dir_.read("licenses.csv"), k_compact_csv);
  EXPECT_EQ(err_.str(), err_lines(false));
}

// Rows are written as they are collected, but report text meant for standard
// output still comes after every progress line: on a terminal both streams
// are one. Enough rows to fill the write buffer many times over.
TEST_F(ExportCommand, TextForStandardOutputFollowsTheProgressLines) {
  // Given to customer 4, the last in the list, so these rows close the report. With the fixture's
  // five they make the 3005 of the progress line.
  std::vector<Subscription> many(3000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i].id = 1000 + i;
  server_.service().set_subscriptions(4, many);
  for (const OutputFormat format : {OutputFormat::Csv, OutputFormat::Json}) {
    // This test builds its own context instead of going through run_export, so it has to empty the
    // stream itself between the formats.
    err_.str("");
    // Sends the report into the same stream as the progress lines, which makes their relative
    // order visible as it would be on a terminal.
    ReportOutput standard_output(err_);
    ReportContext ctx = context(format, standard_output);
    EXPECT_EQ(testing::outcome(standard_output.finish(export_licenses(ctx, true))), k_incomplete);
    const std::string both = err_.str();
    const std::string collected = "  Collected 3005 license(s) from 4 customer(s)\n";
    // Has to stop the test on failure: npos plus the length below would wrap round to a small
    // offset and the later checks would look at the wrong text.
    ASSERT_NE(both.find(collected), std::string::npos) << both.substr(0, 400);
    const std::string report = both.substr(both.find(collected) + collected.size());
    EXPECT_TRUE(report.starts_with(format == OutputFormat::Csv ? "Customer,CustomerID," : "[\n  {\n"));
    // The last CSV row is a subscription with nothing but an id, hence the ending with no renewal,
    // price 0.00 and an empty publisher. The tip must follow the rows too.
    EXPECT_TRUE(
        report.ends_with(format == OutputFormat::Csv ? std::string(",false,0.00,\n") + k_tip : "}\n]\n"));
    // Guards against a report that has the right start and end but lost its middle. A CSV row of
    // customer 4 takes 82 bytes, so 3000 of them lie well above the 180000 asked for.
    EXPECT_GT(report.size(), std::size_t{3000} * 60);
  }
}

TEST_F(ExportCommand, JsonCompact) {
  EXPECT_EQ(run_export(OutputFormat::Json, false), k_incomplete);
  // Members come in alphabetical order, not in column order. Seats and ids are numbers and the
  // flags are booleans, but missing dates and billing cycles are the same dash text as in CSV, not
  // null.
  EXPECT_EQ(out_.str(), R"json([
  {
    "auto_renew": true,
    "billing": "monthly",
    "customer": "Contoso",
    "customer_id": 1,
    "domain": "contoso.com",
    "end_date": "2025-03-31",
    "is_trial": false,
    "product": "Microsoft 365 E3",
    "seats": 25,
    "status": "active",
    "subscription_id": 11
  },
  {
    "auto_renew": false,
    "billing": "—",
    "customer": "Contoso",
    "customer_id": 1,
    "domain": "contoso.com",
    "end_date": "—",
    "is_trial": false,
    "product": "(unknown)",
    "seats": 0,
    "status": "unknown",
    "subscription_id": 12
  },
  {
    "auto_renew": false,
    "billing": "annual",
    "customer": "Contoso",
    "customer_id": 1,
    "domain": "contoso.com",
    "end_date": "2025-04-30",
    "is_trial": true,
    "product": "Teams Essentials, EEA",
    "seats": 1,
    "status": "active",
    "subscription_id": 13
  },
  {
    "auto_renew": false,
    "billing": "none",
    "customer": "Contoso",
    "customer_id": 1,
    "domain": "contoso.com",
    "end_date": "—",
    "is_trial": false,
    "product": "Visio Plan 2",
    "seats": -1,
    "status": "suspended",
    "subscription_id": 14
  },
  {
    "auto_renew": false,
    "billing": "—",
    "customer": "",
    "customer_id": 2,
    "domain": "",
    "end_date": "—",
    "is_trial": false,
    "product": "Plan \"Pro\"",
    "seats": 3,
    "status": "expired",
    "subscription_id": 21
  }
]
)json");
  EXPECT_EQ(err_.str(), err_lines(false));
}

TEST_F(ExportCommand, JsonFull) {
  EXPECT_EQ(run_export(OutputFormat::Json, true), k_incomplete);
  // The first object is cut out by searching for its closing line and adding that line's 5
  // characters; the last one starts at the final opening brace line.
  const std::string text = out_.str();
  // The first and the last object in full; the others differ from the
  // compact ones only by the five extra members.
  EXPECT_EQ(text.substr(0, text.find("  },\n") + 5), R"json([
  {
    "auto_renew": true,
    "billing": "monthly",
    "customer": "Contoso",
    "customer_id": 1,
    "domain": "contoso.com",
    "end_date": "2025-03-31",
    "is_trial": false,
    "part_number": "CFQ7TTC0LFLX",
    "price": 12.5,
    "product": "Microsoft 365 E3",
    "publisher": "Microsoft",
    "seats": 25,
    "start_date": "2024-04-01",
    "status": "active",
    "subscription_id": 11,
    "term": "P1Y"
  },
)json");
  EXPECT_EQ(text.substr(text.rfind("  {\n")), R"json(  {
    "auto_renew": false,
    "billing": "—",
    "customer": "",
    "customer_id": 2,
    "domain": "",
    "end_date": "—",
    "is_trial": false,
    "part_number": "",
    "price": 0.0,
    "product": "Plan \"Pro\"",
    "publisher": "",
    "seats": 3,
    "start_date": "—",
    "status": "expired",
    "subscription_id": 21,
    "term": ""
  }
]
)json");
  // JSON keeps the price as it was received, unlike the two decimals of CSV.
  EXPECT_NE(text.find("    \"price\": 1234.567,\n"), std::string::npos);
  // parse throws on malformed text, so this also proves that the streamed brackets and commas form
  // one valid array.
  EXPECT_EQ(nlohmann::json::parse(text).size(), 5u);
}

// Rows written as a stream give the very bytes of the whole document written
// at once, also for texts that need escaping and for odd numbers.
TEST_F(ExportCommand, JsonStreamMatchesTheWholeDocument) {
  // The space after \x1f matters: a hex escape takes in all hex digits that follow, so "\x1fdel"
  // would be read as a longer number.
  const std::string odd =
      "quote \" backslash \\ slash / tab \t nl \n cr \r bs \b ff \f us \x1f del \x7f Ωmega 😀";
  // The largest 64-bit value, which would come out changed if the id passed through a signed
  // integer or a double on its way.
  constexpr std::uint64_t id = std::numeric_limits<std::uint64_t>::max();
  // Replaces the fixture's customers, including the one that cannot be read, which is why this
  // export ends in "ok".
  server_.service().set_customers({{id, odd, "x.com"}});
  std::vector<Subscription> subscriptions(3);
  subscriptions[0].id = 1;
  subscriptions[0].name = odd;
  subscriptions[0].quantity = std::numeric_limits<std::int64_t>::min();
  // Prices of very different size, with 1e-7 and 0.1 below, make the two writers agree on
  // exponents and on shortest decimals. They appear in the full export only.
  subscriptions[0].sales_price = 1e20;
  subscriptions[1].id = 2;
  subscriptions[1].sales_price = 1e-7;
  subscriptions[1].is_trial = true;
  subscriptions[2].id = 3;
  subscriptions[2].sales_price = 0.1;
  subscriptions[2].auto_renew_enabled = true;
  server_.service().set_subscriptions(id, subscriptions);

  for (const bool full : {false, true}) {
    auto document = nlohmann::json::array();
    for (const Subscription& subscription : subscriptions) {
      // nlohmann::json takes a braced list as an object only while each element is a pair that
      // starts with a string. The order of the pairs is free, since the keys are sorted.
      nlohmann::json object = {
          {"customer", odd},
          {"customer_id", id},
          {"domain", "x.com"},
          {"subscription_id", subscription.id},
          {"product", subscription.name.value_or("(unknown)")},
          {"seats", subscription.quantity.value_or(0)},
          {"status", "unknown"},
          {"is_trial", subscription.is_trial.value_or(false)},
          {"billing", "—"},
          {"end_date", "—"},
          {"auto_renew", subscription.auto_renew_enabled.value_or(false)},
      };
      if (full) {
        object["part_number"] = "";
        object["term"] = "";
        object["start_date"] = "—";
        object["price"] = subscription.sales_price.value_or(0.0);
        object["publisher"] = "";
      }
      document.push_back(std::move(object));
    }
    // write_json is the reference here: the streamed rows must match its indentation, escapes and
    // final line break byte for byte.
    std::ostringstream whole;
    write_json(whole, document);
    EXPECT_EQ(run_export(OutputFormat::Json, full), "ok");
    EXPECT_EQ(out_.str(), whole.str());
  }
}

// The sheet line and header row of a compact spreadsheet, as `read_back_ods` shows them.
constexpr auto k_compact_ods_sheet =
    "{\"sheet\": \"Licenses\"}\n"
    "[[\"string\", \"Customer\"], [\"string\", \"CustID\"], [\"string\", \"Domain\"], "
    "[\"string\", \"SubID\"], [\"string\", \"Product\"], [\"string\", \"Seats\"], "
    "[\"string\", \"Status\"], [\"string\", \"Trial\"], [\"string\", \"Billing\"], "
    "[\"string\", \"EndDate\"], [\"string\", \"AutoRenew\"]]\n";

// Each cell is a pair of its type and its text. Unlike CSV, a missing date is an empty cell
// without a type, flags read yes or no, and prices stay unrounded. A start date that is not in ISO
// form, 01.02.2024, becomes a string cell instead of a date.
constexpr auto k_full_ods_rows =
    "[[\"string\", \"Customer\"], [\"string\", \"CustID\"], [\"string\", \"Domain\"], [\"string\", "
    "\"SubID\"], "
    "[\"string\", \"Product\"], [\"string\", \"PartNumber\"], [\"string\", \"Seats\"], [\"string\", "
    "\"Status\"], "
    "[\"string\", \"Trial\"], [\"string\", \"Billing\"], [\"string\", \"Term\"], [\"string\", "
    "\"StartDate\"], "
    "[\"string\", \"EndDate\"], [\"string\", \"AutoRenew\"], [\"string\", \"Price\"], [\"string\", "
    "\"Publisher\"]]\n"
    "[[\"string\", \"Contoso\"], [\"float\", \"1\"], [\"string\", \"contoso.com\"], [\"float\", \"11\"], "
    "[\"string\", \"Microsoft 365 E3\"], [\"string\", \"CFQ7TTC0LFLX\"], [\"float\", \"25\"], [\"string\", "
    "\"active\"], "
    "[\"string\", \"no\"], [\"string\", \"monthly\"], [\"string\", \"P1Y\"], [\"date\", \"2024-04-01\"], "
    "[\"date\", \"2025-03-31\"], [\"string\", \"yes\"], [\"float\", \"12.5\"], [\"string\", "
    "\"Microsoft\"]]\n"
    "[[\"string\", \"Contoso\"], [\"float\", \"1\"], [\"string\", \"contoso.com\"], [\"float\", \"12\"], "
    "[\"string\", \"(unknown)\"], [\"string\", \"\"], [\"float\", \"0\"], [\"string\", \"unknown\"], "
    "[\"string\", \"no\"], [\"string\", \"—\"], [\"string\", \"\"], [null, \"\"], "
    "[null, \"\"], [\"string\", \"no\"], [\"float\", \"0\"], [\"string\", \"\"]]\n"
    "[[\"string\", \"Contoso\"], [\"float\", \"1\"], [\"string\", \"contoso.com\"], [\"float\", \"13\"], "
    "[\"string\", \"Teams Essentials, EEA\"], [\"string\", \"\"], [\"float\", \"1\"], [\"string\", "
    "\"active\"], "
    "[\"string\", \"yes\"], [\"string\", \"annual\"], [\"string\", \"\"], [null, \"\"], "
    "[\"date\", \"2025-04-30\"], [\"string\", \"no\"], [\"float\", \"0\"], [\"string\", \"\"]]\n"
    "[[\"string\", \"Contoso\"], [\"float\", \"1\"], [\"string\", \"contoso.com\"], [\"float\", \"14\"], "
    "[\"string\", \"Visio Plan 2\"], [\"string\", \"\"], [\"float\", \"-1\"], [\"string\", \"suspended\"], "
    "[\"string\", \"no\"], [\"string\", \"none\"], [\"string\", \"P1M\"], [\"string\", \"01.02.2024\"], "
    "[null, \"\"], [\"string\", \"no\"], [\"float\", \"1234.567\"], [\"string\", \"\"]]\n"
    "[[\"string\", \"\"], [\"float\", \"2\"], [\"string\", \"\"], [\"float\", \"21\"], "
    "[\"string\", \"Plan \\\"Pro\\\"\"], [\"string\", \"\"], [\"float\", \"3\"], [\"string\", \"expired\"], "
    "[\"string\", \"no\"], [\"string\", \"—\"], [\"string\", \"\"], [null, \"\"], "
    "[null, \"\"], [\"string\", \"no\"], [\"float\", \"0\"], [\"string\", \"\"]]\n";

TEST_F(ExportCommand, OdsFullAtTheDefaultPath) {
  EXPECT_EQ(run_export(OutputFormat::Ods, true), k_incomplete);
  // The spreadsheet goes to the file alone; only progress lines and the saved notice reach the
  // terminal.
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), err_lines(true) + "  ✅ Saved: licenses.ods\n");
  EXPECT_EQ(testing::read_back_ods(dir_.path() / "licenses.ods"),
            std::string(testing::k_ods_package_line) + "{\"sheet\": \"Licenses\"}\n" + k_full_ods_rows);
}

TEST_F(ExportCommand, OdsCompactUnderAnXlsxName) {
  // Needed because the export does not create directories: a path in a missing one fails, as
  // OdsWriteFailureLeavesNoFileAndNoSavedLine shows.
  std::filesystem::create_directory(dir_.path() / "reports");
  // The format passed in decides the content, so the file holds the same kind of spreadsheet
  // whatever its extension says.
  EXPECT_EQ(run_export(OutputFormat::Ods, false, "reports/licenses.xlsx"), k_incomplete);
  EXPECT_EQ(err_.str(), err_lines(false) + "  ✅ Saved: reports/licenses.xlsx\n");
  EXPECT_EQ(
      testing::read_back_ods(dir_.path() / "reports/licenses.xlsx"),
      std::string(testing::k_ods_package_line) + k_compact_ods_sheet +
          "[[\"string\", \"Contoso\"], [\"float\", \"1\"], [\"string\", \"contoso.com\"], [\"float\", "
          "\"11\"], "
          "[\"string\", \"Microsoft 365 E3\"], [\"float\", \"25\"], [\"string\", \"active\"], "
          "[\"string\", \"no\"], [\"string\", \"monthly\"], [\"date\", \"2025-03-31\"], "
          "[\"string\", \"yes\"]]\n"
          "[[\"string\", \"Contoso\"], [\"float\", \"1\"], [\"string\", \"contoso.com\"], [\"float\", "
          "\"12\"], "
          "[\"string\", \"(unknown)\"], [\"float\", \"0\"], [\"string\", \"unknown\"], [\"string\", \"no\"], "
          "[\"string\", \"—\"], [null, \"\"], [\"string\", \"no\"]]\n"
          "[[\"string\", \"Contoso\"], [\"float\", \"1\"], [\"string\", \"contoso.com\"], [\"float\", "
          "\"13\"], "
          "[\"string\", \"Teams Essentials, EEA\"], [\"float\", \"1\"], [\"string\", \"active\"], "
          "[\"string\", \"yes\"], [\"string\", \"annual\"], [\"date\", \"2025-04-30\"], "
          "[\"string\", \"no\"]]\n"
          "[[\"string\", \"Contoso\"], [\"float\", \"1\"], [\"string\", \"contoso.com\"], [\"float\", "
          "\"14\"], "
          "[\"string\", \"Visio Plan 2\"], [\"float\", \"-1\"], [\"string\", \"suspended\"], "
          "[\"string\", \"no\"], [\"string\", \"none\"], [null, \"\"], [\"string\", \"no\"]]\n"
          "[[\"string\", \"\"], [\"float\", \"2\"], [\"string\", \"\"], [\"float\", \"21\"], "
          "[\"string\", \"Plan \\\"Pro\\\"\"], [\"float\", \"3\"], [\"string\", \"expired\"], "
          "[\"string\", \"no\"], [\"string\", \"—\"], [null, \"\"], [\"string\", \"no\"]]\n");
}

TEST_F(ExportCommand, OdsWriteFailureLeavesNoFileAndNoSavedLine) {
  // The directory does not exist, so the write fails after the records were collected. The full
  // progress lines still appear, and the write error is reported in place of k_incomplete.
  const auto result = run_export(OutputFormat::Ods, true, "missing/licenses.ods");
  EXPECT_EQ(result, "Failed to write ODS: missing/licenses.ods: No such file or directory");
  EXPECT_EQ(err_.str(), err_lines(true));
  // Covers leftovers under any name, such as a partly written file, not just licenses.ods.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// No customers is a success, not an error: CSV still has its header, JSON is an empty array and
// the spreadsheet has its header row. With nothing lacking an end date, the line about reading
// details is left out.
TEST_F(ExportCommand, NoCustomers) {
  server_.service().set_customers({});
  const std::string collected =
      "  Exporting compact license overview...\n"
      "  Collected 0 license(s) from 0 customer(s)\n";
  EXPECT_EQ(run_export(OutputFormat::Csv, false), "ok");
  EXPECT_EQ(out_.str(),
            "Customer,CustomerID,Domain,SubID,Product,Seats,Status,Trial,Billing,EndDate,AutoRenew\n");
  EXPECT_EQ(err_.str(), collected + k_tip);
  EXPECT_EQ(run_export(OutputFormat::Json, false), "ok");
  EXPECT_EQ(out_.str(), "[]\n");
  EXPECT_EQ(run_export(OutputFormat::Ods, false), "ok");
  EXPECT_EQ(err_.str(), collected + "  ✅ Saved: licenses.ods\n");
  const std::string ods = testing::read_back_ods(dir_.path() / "licenses.ods");
  // Starts at the sheet line so that the package line before it does not take part in the
  // comparison.
  EXPECT_EQ(ods.substr(ods.find("{\"sheet\"")), k_compact_ods_sheet);
}

TEST_F(ExportCommand, UnreadableCustomerListStopsBeforeAnyOutput) {
  // Unlike a failure for one customer, a failed customer list ends the export with the error
  // itself. Not even a CSV header or an opening JSON bracket may have been written by then.
  server_.set_reply("/api/v1/customertenants/", testing::Reply{500, "down"});
  for (const auto format : {OutputFormat::Csv, OutputFormat::Json, OutputFormat::Ods}) {
    EXPECT_EQ(run_export(format, true), "HTTP 500 Internal Server Error — down");
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), "  Exporting full license overview...\n");
  }
  // The last pass used the default licenses.ods, so an output file created before the customers
  // were read would show up here.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// The whole program: `--out` with an .ods name chooses the spreadsheet, and
// the report output opened for `--out` never touches the finished file.
TEST(ExportRun, OdsThroughTheWholeProgram) {
  testing::FakeServer server;
  // The single organization here is not 1, and the command line names none, so the program has to
  // find it by itself.
  server.service().set_organizations({{7, "Partner Org"}});
  server.service().set_customers({{1, "Contoso", "contoso.com"}});
  Subscription subscription;
  subscription.id = 11;
  subscription.name = "Microsoft 365 E3";
  subscription.quantity = 25;
  subscription.sales_price = 12.5;
  server.service().set_subscriptions(1, {subscription});
  testing::TempDir dir;
  // An older file under the same name must be replaced by the new spreadsheet.
  dir.write("licenses.ods", "stale");

  const auto result =
      testing::run_tarvik(testing::Invocation{.args = {"--out", "licenses.ods", "export", "licenses"},
                                              .env = testing::credentials_env(),
                                              .cwd = dir.path(),
                                              .api_base = server.base_url()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  // Only the end is compared, which leaves room for lines the program may print before the export
  // starts.
  EXPECT_TRUE(
      result.err.ends_with("  Exporting compact license overview...\n"
                           "  Reading details of 1 subscription(s) without an end date...\n"
                           "  Collected 1 license(s) from 1 customer(s)\n"
                           "  ✅ Saved: licenses.ods\n"))
      << result.err;
  const std::string ods = testing::read_back_ods(dir.path() / "licenses.ods");
  EXPECT_EQ(ods.substr(ods.find("{\"sheet\"")),
            "{\"sheet\": \"Licenses\"}\n"
            "[[\"string\", \"Customer\"], [\"string\", \"CustID\"], [\"string\", \"Domain\"], "
            "[\"string\", \"SubID\"], [\"string\", \"Product\"], [\"string\", \"Seats\"], "
            "[\"string\", \"Status\"], [\"string\", \"Trial\"], [\"string\", \"Billing\"], "
            "[\"string\", \"EndDate\"], [\"string\", \"AutoRenew\"]]\n"
            "[[\"string\", \"Contoso\"], [\"float\", \"1\"], [\"string\", \"contoso.com\"], "
            "[\"float\", \"11\"], [\"string\", \"Microsoft 365 E3\"], [\"float\", \"25\"], "
            "[\"string\", \"unknown\"], [\"string\", \"no\"], [\"string\", \"—\"], [null, \"\"], "
            "[\"string\", \"no\"]]\n");
}

}  // namespace
}  // namespace tarvik

namespace tarvik {
namespace {

// The README shows the export's columns as the export writes them: the
// compact and the full CSV header of one organization, and the two
// columns that lead them under --org all, all from export_columns().
TEST(ExportColumns, ReadmeShowsTheHeadersTheExportWrites) {
  std::string compact;
  std::string full;
  std::vector<std::string> leading;
  // Sorts the columns into three groups in table order: organization columns go to `leading` and
  // are kept out of both headers, the rest go to `full`, and those marked compact also to
  // `compact`. The comma is added only once a header has text, giving "Customer" and then
  // "Customer,CustomerID".
  for (const ExportColumn& column : export_columns()) {
    if (column.key.starts_with("organization")) {
      leading.push_back("`" + std::string(column.csv_header) + "`");
      continue;
    }
    full += (full.empty() ? "" : ",") + std::string(column.csv_header);
    if (column.compact) compact += (compact.empty() ? "" : ",") + std::string(column.csv_header);
  }
  std::ifstream file(std::string(TARVIK_SOURCE_DIR) + "/README.md");
  // A README that cannot be opened yields an empty string, so the searches below fail rather than
  // pass unnoticed.
  const std::string readme{std::istreambuf_iterator<char>(file), {}};
  // The command line before the header and the line break after it pin both ends, so a README
  // header with an extra or missing column is not accepted. The organization number is part of the
  // documented text; no server is asked.
  EXPECT_NE(readme.find("$ tarvik --org 54121 export licenses\n" + compact + "\n"), std::string::npos)
      << compact;
  EXPECT_NE(readme.find("$ tarvik --org 54121 export licenses --full\n" + full + "\n"), std::string::npos)
      << full;
  // Stops the test before the next line indexes both entries.
  ASSERT_EQ(leading.size(), 2u);
  EXPECT_NE(readme.find("led by two columns " + leading[0] + " and " + leading[1]), std::string::npos);
}

}  // namespace
}  // namespace tarvik
