#include "main/driver.hpp"

#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "fake_server.hpp"
#include "harness.hpp"

namespace tarvik {
namespace {

using testing::banner;
using testing::credentials_env;
using testing::Invocation;
using testing::run_tarvik;
using testing::TempDir;

TEST(Driver, OutputFormatFollowsTheFileName) {
  struct Case {
    OutputFormat given;
    std::string out;
    OutputFormat expected;
  };
  const std::vector<Case> cases = {
      {OutputFormat::Table, "report.csv", OutputFormat::Csv},
      {OutputFormat::Table, "report.json", OutputFormat::Json},
      {OutputFormat::Table, "licenses.ods", OutputFormat::Ods},
      {OutputFormat::Table, "licenses.xlsx", OutputFormat::Xlsx},
      {OutputFormat::Table, "licenses.XLSX", OutputFormat::Xlsx},
      {OutputFormat::Table, "Report.Xlsx", OutputFormat::Xlsx},
      {OutputFormat::Table, "x.ODS", OutputFormat::Ods},
      {OutputFormat::Table, "REPORT.CSV", OutputFormat::Csv},
      {OutputFormat::Table, "r.Json", OutputFormat::Json},
      {OutputFormat::Ods, "licenses.xlsx", OutputFormat::Ods},
      {OutputFormat::Table, "report.csv.txt", OutputFormat::Table},
      {OutputFormat::Table, ".XLSX", OutputFormat::Xlsx},
      {OutputFormat::Table, "notes.txt", OutputFormat::Table},
      {OutputFormat::Table, "csv", OutputFormat::Table},
      {OutputFormat::Json, "report.csv", OutputFormat::Json},
      {OutputFormat::Csv, "report.ods", OutputFormat::Csv},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_format(c.given, c.out), c.expected) << c.out;
  }
}

TEST(Driver, SignInFailureEndsThroughTheErrorExitAndLeavesTheReportFileAlone) {
  TempDir dir;
  dir.write("report.csv", "previous report\n");
  auto result = run_tarvik(Invocation{
      .args = {"--out", "report.csv", "customers", "list"}, .env = credentials_env(), .cwd = dir.path()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with(banner() + "  📄 Writing output to: report.csv\n❌ Network error: "))
      << result.err;
  EXPECT_TRUE(result.err.ends_with("\n"));
  EXPECT_EQ(dir.read("report.csv"), "previous report\n");
}

TEST(Driver, IgnoredDotenvIsReportedAfterTheBanner) {
  TempDir dir;
  const auto dotenv = dir.write(".env", "CRAYON_CLIENT_ID=planted\n");
  std::filesystem::permissions(dotenv, std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  auto result = run_tarvik(Invocation{.args = {"--version"}, .cwd = dir.path()});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "tarvik " + std::string(build::version) + "\n");
  EXPECT_EQ(result.err, banner() + "  ⚠ Ignored " + dotenv.string() + ": writable by every user\n");
}

// A signed-in run against the fake API with one organization and two customers.
class DriverRun : public ::testing::Test {
 protected:
  void SetUp() override {
    server.service().set_organizations({{.id = 7, .name = "Partner Org"}});
    server.service().set_customers({{.id = 1, .name = "Contoso", .domain = "contoso.com"},
                                    {.id = 2, .name = "Fabrikam, Inc.", .domain = std::nullopt}});
  }

  testing::RunResult run(std::vector<std::string> args, Environment env = credentials_env()) {
    return run_tarvik(Invocation{
        .args = std::move(args), .env = std::move(env), .cwd = dir.path(), .api_base = server.base_url()});
  }

  testing::FakeServer server;
  TempDir dir;
};

TEST_F(DriverRun, StreamsOfASuccessfulRun) {
  auto result = run({"--format", "csv", "customers", "list"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "ID,Name,Domain\n1,Contoso,contoso.com\n2,\"Fabrikam, Inc.\",\n");
  EXPECT_EQ(result.err, banner() +
                            "  ✅ Connected to Cloud-iQ API\n"
                            "  Organization: Partner Org (7)\n"
                            "  Fetching customers...\n");
}

TEST_F(DriverRun, ReportGoesToTheOutFileInTheResolvedFormat) {
  struct Case {
    std::vector<std::string> options;
    std::string out;
    std::vector<std::string> command;
    std::string starts_with;
  };
  const std::vector<Case> cases = {
      {{}, "report.csv", {"customers", "list"}, "ID,Name,Domain\n"},
      {{"--format", "table"}, "report.csv", {"customers", "list"}, "ID,Name,Domain\n"},
      {{"--format", "json"}, "report.csv", {"customers", "list"}, "[\n  {\n    \"domain\""},
      {{}, "REPORT.CSV", {"customers", "list"}, "ID,Name,Domain\n"},
      {{}, "notes.txt", {"customers", "list"}, "  ID        Name"},
      {{}, "tree.ods", {"tree"}, "PK\x03\x04"},
      {{}, "tree.xlsx", {"tree"}, "PK\x03\x04"},
      {{}, "Tree.XLSX", {"tree"}, "PK\x03\x04"},
      {{}, "x.ODS", {"tree"}, "PK\x03\x04"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--out", c.out});
    args.insert(args.end(), c.command.begin(), c.command.end());
    auto result = run(args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(banner() + "  📄 Writing output to: " + c.out + "\n  ✅ Connected"))
        << result.err;
    EXPECT_TRUE(dir.read(c.out).starts_with(c.starts_with)) << c.out << ":\n" << dir.read(c.out);
  }
}

TEST_F(DriverRun, DotenvFillsInWhatTheEnvironmentLacks) {
  dir.write(
      ".env",
      "CRAYON_CLIENT_ID=from-file\nCRAYON_CLIENT_SECRET=file-secret\nCRAYON_USERNAME=u\nCRAYON_PASSWORD=p\n");
  std::filesystem::create_directories(dir.path() / "sub");
  auto result = run_tarvik(Invocation{.args = {"customers", "list"},
                                      .env = {{"CRAYON_CLIENT_ID", "from-env"}},
                                      .cwd = dir.path() / "sub",
                                      .api_base = server.base_url(),
                                      .secrets = {"test-token", "file-secret"}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err.find("Enter your"), std::string::npos) << result.err;
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // "from-env:file-secret" in Base64.
  EXPECT_EQ(requests.front().header("Authorization"), "Basic ZnJvbS1lbnY6ZmlsZS1zZWNyZXQ=");
}

// A run nobody answers (cron, a pipe) says which credentials it goes on
// without, before the sign-in that still goes out: a placeholder left in
// `.env` or the environment, and a prompt that standard input did not answer.
TEST_F(DriverRun, AnUnattendedRunSaysWhichCredentialsItLacks) {
  dir.write(".env", "CRAYON_USERNAME=admin@example.com\nCRAYON_PASSWORD=your-password\n");
  for (const std::string jobs : {"1", "8"}) {
    SCOPED_TRACE("--jobs " + jobs);
    auto result = run_tarvik(Invocation{.args = {"--jobs", jobs, "customers", "list"},
                                        .env = {{"CRAYON_CLIENT_SECRET", "your_client_secret"}},
                                        .cwd = dir.path(),
                                        .input = "",
                                        .api_base = server.base_url()});
    EXPECT_TRUE(
        result.err.starts_with(banner() +
                               "  ⚠ CRAYON_CLIENT_SECRET looks like a placeholder and is ignored\n"
                               "  ⚠ CRAYON_PASSWORD in .env looks like a placeholder and is ignored\n"
                               "Enter your Client ID: \n"
                               "  ⚠ CRAYON_CLIENT_ID is not set and standard input gave no answer\n"
                               "Enter your Client Secret: \n"
                               "  ⚠ CRAYON_CLIENT_SECRET is not set and standard input gave no answer\n"
                               "Enter your Password: \n"
                               "  ⚠ CRAYON_PASSWORD is not set and standard input gave no answer\n"))
        << result.err;
    // The sign-in is still sent, as it always was.
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().front().target, "/api/v1/connect/token");
  }
}

// --quiet (or -q) leaves standard error to warnings and errors: no banner,
// progress lines or tips; the report and the exit status are those of the
// run without it.
TEST_F(DriverRun, QuietKeepsWarningsErrorsAndTheReport) {
  Subscription unreadable;
  unreadable.id = 11;
  unreadable.name = "Microsoft 365 E3";
  unreadable.end_date = "31.12.2025";
  unreadable.cancellation_allowed_until = "tomorrow";
  server.service().set_subscriptions(1, {unreadable});
  server.set_reply("/api/v1/subscriptions/?OrganizationId=7&Page=1&PageSize=100&CustomerTenantId=2",
                   {.status = 500, .body = "boom"});
  const std::vector<std::vector<std::string>> commands = {
      {"customers", "list"},
      {"--format", "csv", "subscriptions", "expiring", "--exit-status"},
      {"subscriptions", "cancellable"},
      {"--out", "l.ods", "export", "licenses"},
      {"--format", "ods", "customers", "list"},
      {"--format", "json", "tree"},
  };
  // The lines of `err` that warn or tell of a failure.
  const auto warnings = [](const std::string& err) {
    std::string kept;
    for (std::size_t at = 0; at < err.size();) {
      const std::size_t end = err.find('\n', at) + 1;
      const std::string line = err.substr(at, end - at);
      if (line.find("⚠") != std::string::npos || line.find("❌") != std::string::npos) kept += line;
      at = end;
    }
    return kept;
  };
  for (const auto& command : commands) {
    for (const std::string jobs : {"1", "8"}) {
      for (const std::string quiet : {"--quiet", "-q"}) {
        SCOPED_TRACE(::testing::PrintToString(command) + " " + quiet + " --jobs " + jobs);
        std::vector<std::string> args = {"--jobs", jobs};
        args.insert(args.end(), command.begin(), command.end());
        const auto loud = run(args);
        args.insert(args.begin(), quiet);
        const auto hushed = run(args);
        EXPECT_EQ(hushed.status, loud.status);
        EXPECT_EQ(hushed.out, loud.out);
        EXPECT_EQ(hushed.err, warnings(loud.err)) << loud.err;
      }
    }
  }
  EXPECT_EQ(
      run({"-q", "--format", "csv", "subscriptions", "expiring"}).err,
      "  ⚠ Skipped customer Fabrikam, Inc. (2): HTTP 500 Internal Server Error — boom\n"
      "  ⚠ 1 subscription(s) have an end date that cannot be read: Contoso — Microsoft 365 E3 (sub 11)\n"
      "❌ Incomplete report: 1 customer(s) could not be read\n");
  EXPECT_EQ(run({"--quiet", "--format", "ods", "customers", "list"}).err, "");
  // A failed sign-in still says why.
  server.set_reply("/api/v1/connect/token", {.status = 401, .body = "no"});
  EXPECT_EQ(run({"-q", "customers", "list"}).err, "❌ Auth failed (HTTP 401 Unauthorized): no\n");
}

TEST_F(DriverRun, CommandFailureAfterSignIn) {
  server.set_reply("/api/v1/customertenants/", {.status = 503, .body = "down for maintenance"});
  auto result = run({"customers", "list"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.ends_with(
      "  Fetching customers...\n❌ HTTP 503 Service Unavailable — down for maintenance\n"))
      << result.err;
}

}  // namespace
}  // namespace tarvik
