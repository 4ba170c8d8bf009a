#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fake_server.hpp"
#include "format/csv.hpp"
#include "format/csv_reader.hpp"
#include "format/json_writer.hpp"
#include "harness.hpp"

namespace tarvik {
namespace {

using testing::banner;
using testing::Invocation;
using testing::run_tarvik;
using testing::TempDir;

// One exported subscription; every other column is the same in each.
struct Row {
  std::uint64_t customer_id;
  std::string customer;
  std::uint64_t id;
  std::string product;
  std::int64_t seats;
  double price;
  bool auto_renew = true;
};

Row row(std::uint64_t customer_id, std::string customer, std::uint64_t id, std::string product,
        std::int64_t seats, double price, bool auto_renew = true) {
  return Row{customer_id, std::move(customer), id, std::move(product), seats, price, auto_renew};
}

// Last month and this month: Fabrikam's price went up (a full column only),
// Contoso gained 1234, lost 1235 and cut the seats and the renewal of 1236;
// 1237, with a line break in its name, stayed as it was.
std::vector<Row> old_rows() {
  return {row(1, "Fabrikam, Inc.", 2001, "Plan \"Pro\"", 3, 3.0),
          row(3, "Contoso", 1235, "Visio Plan 2", 2, 12.5),
          row(3, "Contoso", 1236, "Exchange Online (Plan 2)", 5, 4.0),
          row(3, "Contoso", 1237, "Line\r\nBreak, \"quoted\"", 1, 0.0)};
}

std::vector<Row> new_rows() {
  return {row(3, "Contoso", 1237, "Line\r\nBreak, \"quoted\"", 1, 0.0),
          row(3, "Contoso", 1236, "Exchange Online (Plan 2)", 8, 4.0, false),
          row(3, "Contoso", 1234, "Microsoft 365 E3", 10, 12.5),
          row(1, "Fabrikam, Inc.", 2001, "Plan \"Pro\"", 3, 3.5)};
}

// The four shapes of export file, as `export licenses` writes them.
struct Shape {
  std::string name;
  bool json;
  bool full;
};
const std::vector<Shape> k_shapes = {{"compact.csv", false, false},
                                     {"full.csv", false, true},
                                     {"compact.json", true, false},
                                     {"full.json", true, true}};

// Returns the export of the rows in `shape`, as the program writes it for
// an API that holds them (customers in order of first appearance).
std::string exported(const std::vector<Row>& rows, const Shape& shape) {
  testing::FakeServer server;
  server.service().set_organizations({{7, "Partner Org"}});
  std::vector<CustomerTenant> customers;
  std::map<std::uint64_t, std::vector<Subscription>> subscriptions;
  for (const Row& r : rows) {
    if (!subscriptions.contains(r.customer_id))
      customers.push_back({r.customer_id, r.customer, "example.com"});
    Subscription subscription;
    subscription.id = r.id;
    subscription.name = r.product;
    subscription.product = ProductReference{std::nullopt, "CFQ7TTC0LFLX", std::nullopt, std::nullopt};
    subscription.quantity = r.seats;
    subscription.status = 1;
    subscription.is_trial = false;
    subscription.billing_cycle = 1;
    subscription.term_duration = "P1Y";
    subscription.start_date = "2025-01-01T00:00:00";
    subscription.end_date = "2026-01-01T00:00:00";
    subscription.auto_renew_enabled = r.auto_renew;
    subscription.sales_price = r.price;
    subscription.publisher = ObjectReference{1, "Microsoft"};
    subscriptions[r.customer_id].push_back(std::move(subscription));
  }
  server.service().set_customers(customers);
  for (auto& [customer, list] : subscriptions) server.service().set_subscriptions(customer, std::move(list));
  std::vector<std::string> args = {"--format", shape.json ? "json" : "csv", "export", "licenses"};
  if (shape.full) args.emplace_back("--full");
  const auto result =
      run_tarvik(Invocation{.args = args, .env = testing::credentials_env(), .api_base = server.base_url()});
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

constexpr auto k_csv_header = "Change,CustomerID,Customer,SubID,Product,Field,Old,New\n";
constexpr auto k_price_line = "changed,1,\"Fabrikam, Inc.\",2001,\"Plan \"\"Pro\"\"\",price,3.00,3.50\n";
constexpr auto k_contoso_lines =
    "added,3,Contoso,1234,Microsoft 365 E3,,,\n"
    "removed,3,Contoso,1235,Visio Plan 2,,,\n"
    "changed,3,Contoso,1236,Exchange Online (Plan 2),seats,5,8\n"
    "changed,3,Contoso,1236,Exchange Online (Plan 2),auto_renew,true,false\n";

class Diff : public ::testing::Test {
 protected:
  // Runs the program with no credentials and nothing on standard input.
  testing::RunResult run(std::vector<std::string> args) {
    return run_tarvik(Invocation{.args = std::move(args), .cwd = dir_.path()});
  }

  TempDir dir_;
};

// Every shape against every other: the columns both files have are compared,
// so a compact file on either side leaves the price out.
TEST_F(Diff, EveryShapeAgainstEveryOther) {
  for (const Shape& old_shape : k_shapes) {
    for (const Shape& new_shape : k_shapes) {
      dir_.write("old-" + old_shape.name, exported(old_rows(), old_shape));
      dir_.write("new-" + new_shape.name, exported(new_rows(), new_shape));
      const auto result = run({"--format", "csv", "diff", "old-" + old_shape.name, "new-" + new_shape.name});
      const std::string expected = std::string(k_csv_header) +
                                   (old_shape.full && new_shape.full ? k_price_line : "") + k_contoso_lines;
      EXPECT_EQ(result.status, 0) << old_shape.name << " " << new_shape.name << "\n" << result.err;
      EXPECT_EQ(result.out, expected) << old_shape.name << " " << new_shape.name;
      EXPECT_EQ(result.err, banner());
    }
  }
}

TEST_F(Diff, JsonAndTable) {
  dir_.write("old.csv", exported(old_rows(), k_shapes[1]));
  dir_.write("new.json", exported(new_rows(), k_shapes[3]));

  const auto json = run({"--format", "json", "diff", "old.csv", "new.json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "[\n"
            "  {\n"
            "    \"change\": \"changed\",\n"
            "    \"customer\": \"Fabrikam, Inc.\",\n"
            "    \"customer_id\": 1,\n"
            "    \"fields\": [\n"
            "      {\n"
            "        \"field\": \"price\",\n"
            "        \"new\": 3.5,\n"
            "        \"old\": 3.0\n"
            "      }\n"
            "    ],\n"
            "    \"product\": \"Plan \\\"Pro\\\"\",\n"
            "    \"subscription_id\": 2001\n"
            "  },\n"
            "  {\n"
            "    \"change\": \"added\",\n"
            "    \"customer\": \"Contoso\",\n"
            "    \"customer_id\": 3,\n"
            "    \"fields\": [],\n"
            "    \"product\": \"Microsoft 365 E3\",\n"
            "    \"subscription_id\": 1234\n"
            "  },\n"
            "  {\n"
            "    \"change\": \"removed\",\n"
            "    \"customer\": \"Contoso\",\n"
            "    \"customer_id\": 3,\n"
            "    \"fields\": [],\n"
            "    \"product\": \"Visio Plan 2\",\n"
            "    \"subscription_id\": 1235\n"
            "  },\n"
            "  {\n"
            "    \"change\": \"changed\",\n"
            "    \"customer\": \"Contoso\",\n"
            "    \"customer_id\": 3,\n"
            "    \"fields\": [\n"
            "      {\n"
            "        \"field\": \"seats\",\n"
            "        \"new\": 8,\n"
            "        \"old\": 5\n"
            "      },\n"
            "      {\n"
            "        \"field\": \"auto_renew\",\n"
            "        \"new\": false,\n"
            "        \"old\": true\n"
            "      }\n"
            "    ],\n"
            "    \"product\": \"Exchange Online (Plan 2)\",\n"
            "    \"subscription_id\": 1236\n"
            "  }\n"
            "]\n");

  const std::string table =
      "  Fabrikam, Inc. · 1\n"
      "    ~ 2001  Plan \"Pro\"\n"
      "        price 3.00 → 3.50\n"
      "\n"
      "  Contoso · 3\n"
      "    + 1234  Microsoft 365 E3\n"
      "    - 1235  Visio Plan 2\n"
      "    ~ 1236  Exchange Online (Plan 2)\n"
      "        seats 5 → 8\n"
      "        auto_renew true → false\n"
      "\n"
      "  1 added, 1 removed, 2 changed; seats 11 → 22\n";
  for (const std::string format : {"table", "ods"}) {
    const auto result = run({"--format", format, "diff", "old.csv", "new.json"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, table) << format;
  }
}

// The exit status tells a script whether anything changed; no credentials
// are read and no option of the API changes anything.
TEST_F(Diff, ExitStatusAndNoChanges) {
  dir_.write("old.json", exported(old_rows(), k_shapes[3]));
  dir_.write("same.csv", exported(old_rows(), k_shapes[1]));
  dir_.write("new.json", exported(new_rows(), k_shapes[3]));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"diff", "old.json", "same.csv"}, 0, "  ✅ No changes.\n"},
      {{"diff", "old.json", "same.csv", "--exit-status"}, 0, "  ✅ No changes.\n"},
      {{"--format", "json", "diff", "old.json", "same.csv"}, 0, "[]\n"},
      {{"--format", "csv", "diff", "same.csv", "old.json", "--exit-status"}, 0, k_csv_header},
      {{"--format", "csv", "diff", "old.json", "new.json", "--exit-status"},
       3,
       std::string(k_csv_header) + k_price_line + k_contoso_lines},
      {{"--format", "csv", "--jobs", "8", "--org", "5", "--retries", "3", "diff", "old.json", "new.json"},
       0,
       std::string(k_csv_header) + k_price_line + k_contoso_lines},
  };
  for (const auto& c : cases) {
    const auto result = run(c.args);
    EXPECT_EQ(result.status, c.status) << c.args.back() << "\n" << result.err;
    EXPECT_EQ(result.out, c.out) << c.args.back();
    EXPECT_EQ(result.err, banner()) << c.args.back();
  }
}

TEST_F(Diff, OutFileTakesItsFormatFromItsName) {
  dir_.write("old.csv", exported(old_rows(), k_shapes[0]));
  dir_.write("new.csv", exported(new_rows(), k_shapes[0]));
  const auto result = run({"--out", "changes.csv", "diff", "old.csv", "new.csv"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, banner() + "  📄 Writing output to: changes.csv\n");
  EXPECT_EQ(dir_.read("changes.csv"), std::string(k_csv_header) + k_contoso_lines);
}

// Each failure: one line, status 1, and the report of an earlier run kept.
TEST_F(Diff, BadInputLeavesTheOldReport) {
  const std::string full_header =
      "Customer,CustomerID,Domain,SubID,Product,PartNumber,Seats,Status,Trial,Billing,Term,StartDate,EndDate,"
      "AutoRenew,Price,Publisher\n";
  const std::string good_row = "A,1,a.com,11,P,,1,active,false,annual,P1Y,—,—,true,1.00,\n";
  dir_.write("good.csv", full_header + good_row);
  dir_.write("folder/x", "");
  struct Case {
    std::string name;
    std::string content;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing.csv", "", "Cannot read missing.csv: No such file or directory"},
      {"folder", "", "Cannot read folder: Is a directory"},
      {"empty.csv", "", "empty.csv is not a license export: the file is empty"},
      {"blank.json", " \n\n", "blank.json is not a license export: the file is empty"},
      {"other.csv", "Change,CustomerID\n",
       "other.csv is not a license export: unknown column \"Change\" in its header"},
      {"newer.csv", "Customer,CustomerID,SubID,Product,Currency\n",
       "newer.csv is not a license export: unknown column \"Currency\" in its header"},
      {"order.csv", "Customer,CustomerID,SubID,Product,Status,Seats\n",
       "order.csv is not a license export: its header has \"Seats\" after \"Status\", out of export order"},
      {"seatstwice.csv", "Customer,CustomerID,SubID,Product,Seats,Seats\n",
       "seatstwice.csv is not a license export: its header has \"Seats\" twice"},
      {"noid.csv", "Customer,CustomerID,Product,Seats\n",
       "noid.csv is not a license export: its header has no \"SubID\" column"},
      {"mixed.json",
       "[\n  {\"customer\": \"A\", \"customer_id\": 1, \"product\": \"P\", \"subscription_id\": 11},\n"
       "  {\"customer\": \"A\", \"customer_id\": 1, \"product\": \"P\", \"seats\": 1, \"subscription_id\": "
       "12}\n]\n",
       "mixed.json is not a license export: an object with other keys than the one before at line 3 column "
       "88"},
      {"long.csv",
       full_header + good_row + "A,1,a.com,12," + std::string(k_longest_record, 'P') + ",,1,active\n",
       "long.csv:3: a record longer than 1 MiB"},
      {"quoted.csv", full_header + "\"A\n" + std::string(k_longest_record, '\n') + "\"\n",
       "quoted.csv:2: a record longer than 1 MiB"},
      {"long.json",
       "[\n  {\"customer\": \"A\", \"customer_id\": 1, \"product\": \"P\", \"subscription_id\": 11},\n  {\n"
       "    \"customer\": \"" +
           std::string(k_longest_record, 'A') + "\",\n    \"customer_id\": 1\n  }\n]\n",
       "long.json:3: a record longer than 1 MiB"},
      {"oneline.json",
       "[" + std::string(2 * k_longest_record, ' ') + "{\"customer\": \"" +
           std::string(2 * k_longest_record, 'A') + "\"}]",
       "oneline.json:1: a record longer than 1 MiB"},
      {"sheet.ods", std::string("PK\x03\x04\x14\0\0\0", 8) + "mimetype",
       "sheet.ods is not a license export: a spreadsheet; diff reads the CSV or JSON export"},
      {"object.json", "{\"customer\": \"A\"}", "object.json is not a license export: not a JSON array"},
      {"numbers.json", "[1, 2]",
       "numbers.json is not a license export: an element of the array is not an object at line 1 column 1"},
      {"keys.json", "[\n  {\"customer\": \"A\"}\n]",
       "keys.json is not a license export: an object without the keys of an export row at line 2 column 19"},
      {"short.csv", full_header + good_row + "A,1,a.com,12,P\n", "short.csv:3: expected 16 fields, found 5"},
      {"quote.csv", full_header + good_row + "\"A,1\n\n", "quote.csv:3: a quoted field is not closed"},
      {"id.csv", full_header + "A,1,a.com,1x,P,,1,active,false,annual,P1Y,—,—,true,1.00,\n",
       "id.csv:2: subscription id \"1x\" is not an integer"},
      {"seats.csv", full_header + "A,1,a.com,11,P,,many,active,false,annual,P1Y,—,—,true,1.00,\n",
       "seats.csv:2: seats \"many\" is not an integer"},
      {"seats.json",
       "[\n  {\"auto_renew\": true, \"billing\": \"b\", \"customer\": \"A\", \"customer_id\": 1,\n"
       "   \"domain\": \"d\", \"end_date\": \"e\", \"is_trial\": false, \"product\": \"P\",\n"
       "   \"status\": \"s\", \"subscription_id\": 11,\n   \"seats\": 1.5\n  }\n]\n",
       "seats.json: seats: invalid type: floating point `1.5`, expected i64 at line 5 column 15"},
      {"syntax.json", "[\n  {\"customer\": }\n]",
       "syntax.json: customer: expected value at line 2 column 16"},
      {"twice.csv", full_header + good_row + good_row, "twice.csv: subscription 11 appears twice"},
  };
  for (const auto& c : cases) {
    if (!c.content.empty() || c.name == "empty.csv") dir_.write(c.name, c.content);
    dir_.write("changes.txt", "the report of last month\n");
    for (const auto& args : {std::vector<std::string>{"--out", "changes.txt", "diff", c.name, "good.csv"},
                             std::vector<std::string>{"--out", "changes.txt", "diff", "good.csv", c.name}}) {
      const auto result = run(args);
      EXPECT_EQ(result.status, 1) << c.name;
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, banner() + "  📄 Writing output to: changes.txt\n❌ " + c.error + "\n") << c.name;
      EXPECT_EQ(dir_.read("changes.txt"), "the report of last month\n") << c.name;
    }
  }
}

// Files far larger than one read: rows cut between reads are read whole,
// and a problem deep in a file is placed on its line.
TEST_F(Diff, LargeFilesAcrossReads) {
  std::vector<Row> before;
  for (std::uint64_t id = 1; id <= 3000; ++id)
    before.push_back(row(id / 10, "Customer", id, "Product", 1, 1.25));
  std::vector<Row> after = before;
  after[2500].seats = 2;
  const std::string changed = std::string(k_csv_header) + "changed,250,Customer,2501,Product,seats,1,2\n";
  for (const Shape& shape : k_shapes) {
    dir_.write("old-" + shape.name, exported(before, shape));
    dir_.write("new-" + shape.name, exported(after, shape));
    const auto result = run({"--format", "csv", "diff", "old-" + shape.name, "new-" + shape.name});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, changed) << shape.name;
  }

  std::string json = exported(before, k_shapes[3]);
  const std::size_t seats = json.rfind("\"seats\": 1");
  json.replace(seats, 11, "\"seats\": \"1\"");
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(json.begin(), json.begin() + seats, '\n'));
  dir_.write("bad.json", json);
  const auto result = run({"diff", "old-full.json", "bad.json"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.ends_with("❌ bad.json: seats: invalid type: string \"1\", expected i64 at line " +
                                   std::to_string(line) + " column 16\n"))
      << result.err;
}

// The CSV export writes a price to the cent, the JSON export whole: when
// either file is CSV, prices compare as the CSV export writes them.
TEST_F(Diff, PricesCompareToTheCentWhenEitherFileIsCsv) {
  const auto priced = [](double a, double b) {
    return std::vector<Row>{row(1, "A", 11, "P", 1, a), row(1, "A", 12, "Q", 1, b)};
  };
  const std::vector<Row> odd = priced(2.6666666, 12.345);
  for (const bool full : {false, true}) {
    const Shape csv{"x.csv", false, full};
    const Shape json{"x.json", true, full};
    dir_.write("one.csv", exported(odd, csv));
    dir_.write("one.json", exported(odd, json));
    for (const std::string format : {"table", "csv", "json"}) {
      for (const auto& [old_file, new_file] :
           {std::pair{"one.csv", "one.json"}, std::pair{"one.json", "one.csv"}}) {
        const auto result = run({"--format", format, "diff", old_file, new_file, "--exit-status"});
        EXPECT_EQ(result.status, 0) << format << " " << old_file << " full " << full << "\n" << result.out;
      }
    }
  }

  // Against a later export: a change below a cent shows between JSON files
  // only; one of a cent shows whatever the formats.
  struct Case {
    std::vector<Row> later;
    Shape old_shape;
    Shape new_shape;
    std::string out;
  };
  const std::string cent = std::string(k_csv_header) + "changed,1,A,12,Q,price,12.35,12.36\n";
  const std::vector<Case> cases = {
      {priced(2.6666667, 12.345), k_shapes[3], k_shapes[3],
       std::string(k_csv_header) + "changed,1,A,11,P,price,2.67,2.67\n"},
      {priced(2.6666667, 12.345), k_shapes[1], k_shapes[3], k_csv_header},
      {priced(2.6666667, 12.345), k_shapes[3], k_shapes[1], k_csv_header},
      {priced(2.6666666, 12.355), k_shapes[1], k_shapes[3], cent},
      {priced(2.6666666, 12.355), k_shapes[3], k_shapes[1], cent},
      {priced(2.6666666, 12.355), k_shapes[1], k_shapes[1], cent},
  };
  for (const Case& c : cases) {
    dir_.write("old-" + c.old_shape.name, exported(odd, c.old_shape));
    dir_.write("new-" + c.new_shape.name, exported(c.later, c.new_shape));
    const auto result =
        run({"--format", "csv", "diff", "old-" + c.old_shape.name, "new-" + c.new_shape.name});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, c.out) << c.old_shape.name << " " << c.new_shape.name << " " << c.later[1].price;
  }
}

// An export of other columns than today's, as one written before a column
// was added: the columns both files have are compared, the rest left out.
TEST_F(Diff, NarrowerExportsCompareTheColumnsBothHave) {
  std::string csv = "Customer,CustomerID,SubID,Product,Seats,Price\n";
  std::string json = "[";
  for (const Row& r : old_rows()) {
    std::ostringstream line;
    line << csv_line({r.customer, std::to_string(r.customer_id), std::to_string(r.id), r.product,
                      std::to_string(r.seats), std::to_string(r.price)});
    csv += line.str();
    std::string object = json.size() == 1 ? "\n  {" : ",\n  {";
    object += "\"customer\": ";
    append_json_string(object, r.customer);
    object += ", \"customer_id\": " + std::to_string(r.customer_id) +
              ", \"price\": " + std::to_string(r.price) + ", \"product\": ";
    append_json_string(object, r.product);
    object +=
        ", \"seats\": " + std::to_string(r.seats) + ", \"subscription_id\": " + std::to_string(r.id) + "}";
    json += object;
  }
  json += "\n]\n";
  dir_.write("old.csv", csv);
  dir_.write("old.json", json);
  // Neither the auto-renewal of 1236 nor anything the old files lack.
  const std::string expected = std::string(k_csv_header) + k_price_line +
                               "added,3,Contoso,1234,Microsoft 365 E3,,,\n"
                               "removed,3,Contoso,1235,Visio Plan 2,,,\n"
                               "changed,3,Contoso,1236,Exchange Online (Plan 2),seats,5,8\n";
  const std::string compact = std::string(k_csv_header) +
                              "added,3,Contoso,1234,Microsoft 365 E3,,,\n"
                              "removed,3,Contoso,1235,Visio Plan 2,,,\n"
                              "changed,3,Contoso,1236,Exchange Online (Plan 2),seats,5,8\n";
  for (const Shape& shape : k_shapes) dir_.write("new-" + shape.name, exported(new_rows(), shape));
  for (const std::string old_file : {"old.csv", "old.json"}) {
    for (const Shape& shape : k_shapes) {
      const auto result = run({"--format", "csv", "diff", old_file, "new-" + shape.name});
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, shape.full ? expected : compact) << old_file << " " << shape.name;
      const auto back = run({"--format", "csv", "diff", "new-" + shape.name, old_file});
      EXPECT_EQ(back.status, 0) << back.err;
      EXPECT_NE(back.out.find("removed,3,Contoso,1234,"), std::string::npos) << old_file << " " << shape.name;
    }
  }
}

// A record of 1 MiB is read; the bound is on the record, not on the file,
// so a long export on one line is read too.
TEST_F(Diff, RecordsUpToTheBound) {
  const std::string header = "Customer,CustomerID,SubID,Product\n";
  const std::string start = "A,1,11,";
  dir_.write("edge.csv", header + start + std::string(k_longest_record - start.size(), 'P') + "\r\n");
  // "edge.csv" ends its one row with CRLF, which the bound does not count.
  dir_.write("small.csv", header + "A,1,11,P\n");
  const auto edge = run({"--format", "csv", "diff", "small.csv", "edge.csv"});
  EXPECT_EQ(edge.status, 0) << edge.err;
  const std::string long_product(k_longest_record - start.size(), 'P');
  EXPECT_EQ(edge.out, std::string(k_csv_header) + "changed,1,A,11," + long_product + ",product,P," +
                          long_product + "\n");

  std::vector<Row> many;
  for (std::uint64_t id = 1; id <= 8000; ++id)
    many.push_back(row(id / 10, "Customer", id, "Product", 1, 1.25));
  const std::string pretty = exported(many, k_shapes[3]);
  std::string one_line;
  for (const char c : pretty) {
    if (c != '\n') one_line += c;
  }
  ASSERT_GT(one_line.size(), 2 * k_longest_record);
  dir_.write("pretty.json", pretty);
  dir_.write("one-line.json", one_line);
  const auto result = run({"diff", "pretty.json", "one-line.json"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "  ✅ No changes.\n");
}

// Exports written by the program itself, from names with quotes, commas and
// line breaks, compare clean against themselves and across formats.
TEST(DiffRun, RealExportsRoundTrip) {
  testing::FakeServer server;
  server.service().set_organizations({{7, "Partner Org"}});
  server.service().set_customers(
      {{1, "Contoso, \"Ltd\"\r\nEurope", "contoso.com"}, {2, std::nullopt, std::nullopt}});
  Subscription odd;
  odd.id = 11;
  odd.name = "Plan \"Pro\",\nline two";
  odd.quantity = 25;
  odd.sales_price = 12.5;
  odd.term_duration = "P1Y\r";
  Subscription bare;
  bare.id = 12;
  Subscription other;
  other.id = 21;
  other.quantity = 3;
  server.service().set_subscriptions(1, {odd, bare});
  server.service().set_subscriptions(2, {other});
  TempDir dir;
  for (const Shape& shape : k_shapes) {
    for (const std::string jobs : {"1", "8"}) {
      std::vector<std::string> args = {"--jobs", jobs,      "--out", jobs + "-" + shape.name,
                                       "export", "licenses"};
      if (shape.full) args.push_back("--full");
      const auto result = run_tarvik(Invocation{
          .args = args, .env = testing::credentials_env(), .cwd = dir.path(), .api_base = server.base_url()});
      ASSERT_EQ(result.status, 0) << result.err;
    }
  }
  for (const Shape& old_shape : k_shapes) {
    for (const Shape& new_shape : k_shapes) {
      const auto result = run_tarvik(
          Invocation{.args = {"diff", "1-" + old_shape.name, "8-" + new_shape.name}, .cwd = dir.path()});
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, "  ✅ No changes.\n") << old_shape.name << " " << new_shape.name;
    }
  }
}

// An endless input without a line break ends the run at the first record's
// bound, in a process whose memory is held far below what reading on would
// take (ASan keeps its shadow memory, so it gets an RSS limit instead).
TEST(DiffRun, EndlessInputStaysWithinAMemoryLimit) {
  TempDir dir;
  dir.write("small.csv", "Customer,CustomerID,SubID,Product\nA,1,11,P\n");
  constexpr std::size_t k_limit_mb = 256;
  for (const auto& [old_file, new_file] :
       {std::pair{"/dev/zero", "small.csv"}, std::pair{"small.csv", "/dev/zero"}}) {
    const std::string err_path = (dir.path() / "err").string();
    const std::string cwd = dir.path().string();
    std::vector<std::string> args = {TARVIK_BINARY, "diff", old_file, new_file};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string asan = "ASAN_OPTIONS=hard_rss_limit_mb=" + std::to_string(k_limit_mb);
    char* envp[] = {asan.data(), nullptr};
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
#ifndef __SANITIZE_ADDRESS__
      const rlimit limit{k_limit_mb << 20, k_limit_mb << 20};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
#endif
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int null = ::open("/dev/null", O_RDWR);
      if (err < 0 || null < 0 || chdir(cwd.c_str()) != 0) _exit(126);
      dup2(null, 0);
      dup2(null, 1);
      dup2(err, 2);
      execve(TARVIK_BINARY, argv.data(), envp);
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::string err = dir.read("err");
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << "\n" << err;
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    EXPECT_TRUE(err.ends_with("\n❌ /dev/zero:1: a record longer than 1 MiB\n")) << err;
  }
}

// Records come out the same however the bytes are split into reads.
TEST(CsvReader, RecordsWhateverTheReads) {
  const std::string text = "a,\"b,\"\"c\"\"\",\r\n\"x\r\ny\",z\n\"\",last";
  const std::vector<std::vector<std::string>> expected = {
      {"a", "b,\"c\"", ""}, {"x\r\ny", "z"}, {"", "last"}};
  const std::vector<std::size_t> lines = {1, 2, 4};
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1000}}) {
    std::size_t at = 0;
    InputBuffer input([&](char* buffer, std::size_t size, std::string&) {
      const std::size_t count = std::min({size, piece, text.size() - at});
      text.copy(buffer, count, at);
      at += count;
      return count;
    });
    CsvReader reader(input);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(reader.next(), CsvReader::Step::record) << piece << " " << reader.error();
      EXPECT_EQ(std::vector<std::string>(reader.fields().begin(), reader.fields().end()), expected[i])
          << piece;
      EXPECT_EQ(reader.line(), lines[i]) << piece;
    }
    EXPECT_EQ(reader.next(), CsvReader::Step::end) << piece;
  }
}

}  // namespace
}  // namespace tarvik
