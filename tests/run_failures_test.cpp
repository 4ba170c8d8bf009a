// Failures that must show as what they are, whatever --jobs: a failed write,
// a report without a single customer, a screen that cannot reach standard
// output; and report text for standard output held in bounded memory.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "harness.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using testing::banner;
using testing::credentials_env;
using testing::Invocation;
using testing::run_tarvik;
using testing::TempDir;

// Stands for a report from an earlier run: tests write it first, then check that a failed run left
// it alone or that a successful one replaced it.
constexpr auto k_old_report = "yesterday's complete report\n";
// Must match the request for Fabrikam's first page exactly, so it repeats organization 7 and
// customer 2 from serve. If those ids change there, the failing reply no longer applies and the
// skipped customer is not reported.
constexpr auto k_failing_customer =
    "/api/v1/subscriptions/?OrganizationId=7&Page=1&PageSize=100&CustomerTenantId=2";

// One organization, two customers: Contoso with `rows` subscriptions,
// Fabrikam with one.
class RunFailures : public ::testing::Test {
 protected:
  // The run then finds rows + 1 subscriptions in total, which is where the 1501 licenses expected
  // from serve(1500) come from.
  void serve(std::size_t rows) {
    server.service().set_organizations({{.id = 7, .name = "Partner Org"}});
    server.service().set_customers({{.id = 1, .name = "Contoso", .domain = "contoso.com"},
                                    {.id = 2, .name = "Fabrikam", .domain = std::nullopt}});
    std::vector<Subscription> many(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      many[i].id = 1000 + i;
      // The number makes each name distinct, so a lost, repeated or reordered row shows when
      // reports are compared. The comma has to survive as part of a CSV field.
      many[i].name = "Microsoft 365 E3, seat block " + std::to_string(i);
    }
    server.service().set_subscriptions(1, many);
    Subscription one;
    one.id = 21;
    server.service().set_subscriptions(2, {one});
  }

  // The working directory is the test's own, so a relative --out path lands in dir and can be read
  // back through it.
  testing::RunResult run(std::vector<std::string> args, Environment env = credentials_env(),
                         RunLimits limits = {}) {
    return run_tarvik(Invocation{.args = std::move(args),
                                 .env = std::move(env),
                                 .cwd = dir.path(),
                                 .api_base = server.base_url(),
                                 .limits = limits});
  }

  // GoogleTest builds a new fixture for each test, so replies set on the server do not carry over
  // to the next one. Within a test they stay in force across its loops.
  testing::FakeServer server;
  TempDir dir;
};

// A small file system that fills up, where the test may mount one;
// /dev/full everywhere.
std::vector<std::string> full_targets(const fs::path& dir) {
  // Each write to /dev/full fails with ENOSPC, the same error that a full file system gives, so
  // both targets expect one message.
  std::vector<std::string> targets = {"/dev/full"};
  const fs::path small = dir / "small";
  fs::create_directory(small);
  // Mounting takes privileges that a test run often lacks; a refusal just leaves this target out.
  // The path is relative to dir, where the runs start. A caller that gets this second target has
  // to unmount it.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") == 0) targets.push_back("small/lic.csv");
  return targets;
}

TEST_F(RunFailures, WriteFailureIsTheErrorNotTheIncompleteReport) {
  serve(3000);  // far more than the small file system holds
  server.set_reply(k_failing_customer, {.status = 500, .body = "boom"});
  const auto targets = full_targets(dir.path());
  for (const std::string& target : targets) {
    // One job and eight must give the same outcome, though with eight the customers may be read
    // while rows are being written.
    for (const std::string jobs : {"1", "8"}) {
      SCOPED_TRACE(target + ", --jobs " + jobs);
      const auto result = run({"--jobs", jobs, "--out", target, "export", "licenses", "--full"});
      EXPECT_EQ(result.status, 1);
      EXPECT_NE(result.err.find("  ⚠ Skipped customer Fabrikam (2): HTTP 500 Internal Server Error — boom\n"),
                std::string::npos)
          << result.err;
      // Checking the end of the output, not just its presence, makes the write error the last
      // word: the skipped customer is still named above it, but is not given as the reason for the
      // failure.
      EXPECT_TRUE(result.err.ends_with("\n❌ Cannot write " + target + ": No space left on device\n"))
          << result.err;
    }
  }
  if (targets.size() > 1) {
    // No partial file may stay behind. This has to be checked before unmounting, since afterwards
    // the path shows the empty directory underneath and the check would pass whatever was written.
    EXPECT_TRUE(fs::is_empty(dir.path() / "small"));
    ::umount((dir.path() / "small").c_str());
  }
}

TEST_F(RunFailures, NoCustomerReadIsAFailureThatReplacesNothing) {
  serve(1);
  // Without a query, the path stands for the subscription requests of both customers, so none can
  // be read.
  server.set_reply("/api/v1/subscriptions/", {.status = 500, .body = "boom"});
  const std::vector<std::vector<std::string>> commands = {
      {"export", "licenses"}, {"subscriptions", "expiring"}, {"tree", "--depth", "subscriptions"}};
  for (const auto& command : commands) {
    for (const std::string jobs : {"1", "8"}) {
      for (const bool to_file : {true, false}) {
        SCOPED_TRACE(command.front() + ", --jobs " + jobs + (to_file ? ", to a file" : ""));
        // Written anew for each run, so a report replaced by one combination cannot affect the
        // next.
        dir.write("report.csv", k_old_report);
        std::vector<std::string> args = {"--jobs", jobs};
        if (to_file) args.insert(args.end(), {"--out", "report.csv"});
        args.insert(args.end(), command.begin(), command.end());
        const auto result = run(args);
        EXPECT_EQ(result.status, 1);
        // Fabrikam comes last with eight jobs too, so the messages follow the order of the
        // customers and not the order in which replies arrive.
        EXPECT_TRUE(result.err.ends_with(
            "  ⚠ Skipped customer Fabrikam (2): HTTP 500 Internal Server Error — boom\n"
            "❌ No customer could be read; the last error: HTTP 500 Internal Server Error — boom\n"))
            << result.err;
        EXPECT_EQ(dir.read("report.csv"), k_old_report);
      }
    }
  }
}

TEST(ScreenOnStandardOutput, AFailedWriteIsAnError) {
  const std::vector<std::vector<std::string>> screens = {{"--help"}, {"--version"}, {"completion", "bash"}};
  for (const auto& screen : screens) {
    SCOPED_TRACE(screen.front());
    // Standard output is /dev/full here and closed in the next run. The two fail with different
    // errors, ENOSPC and EBADF, and the message has to name the one that occurred.
    auto result = testing::run_binary(screen, {}, "", false, "/dev/full");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, banner() + "❌ Cannot write to standard output: No space left on device\n");
    result = testing::run_binary(screen, {}, "", /*close_stdout=*/true);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, banner() + "❌ Cannot write to standard output: Bad file descriptor\n");
    // With a working standard output the same screen succeeds and prints only the banner as its
    // messages, which ties the failures above to the output.
    result = testing::run_binary(screen);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, banner());
  }
}

TEST(ScreenOnStandardOutput, CompletionScriptGoesToTheOutFile) {
  TempDir dir;
  const std::string script = run_tarvik(Invocation{.args = {"completion", "bash"}, .cwd = dir.path()}).out;
  // An empty script would make the later comparison with the file meaningless, so the test stops
  // here.
  ASSERT_NE(script, "");
  dir.write("tarvik.bash", k_old_report);
  const auto result =
      run_tarvik(Invocation{.args = {"--out", "tarvik.bash", "completion", "bash"}, .cwd = dir.path()});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, banner() + "  📄 Writing output to: tarvik.bash\n");
  EXPECT_EQ(dir.read("tarvik.bash"), script);
  // One entry means the script's file alone: no temporary file was left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);

  const auto failed = run_tarvik(
      Invocation{.args = {"--out", "missing/tarvik.bash", "completion", "bash"}, .cwd = dir.path()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.err.ends_with("❌ Cannot create missing/tarvik.bash: No such file or directory\n"))
      << failed.err;
}

// Text beyond what memory holds waits in an unnamed file in $TMPDIR: the
// same bytes come out, after the same lines, and nothing is left there.
// The run holds 16 KiB in memory (4 MiB by default), to pass it quickly.
TEST_F(RunFailures, LongReportForStandardOutputWaitsInATemporaryFile) {
  serve(1500);  // about 150 KB of CSV
  // 16 shifted left by 10 is 16384 bytes, so a report of about 150 KB passes the limit several
  // times over.
  const RunLimits limits{.held_in_memory = std::size_t{16} << 10};
  const fs::path temp = dir.path() / "temp";
  fs::create_directory(temp);
  Environment env = credentials_env();
  env["TMPDIR"] = temp.string();
  // The same report written to a file gives the bytes that standard output has to match.
  const auto to_file = run({"--out", "licenses.csv", "export", "licenses"}, env, limits);
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  const std::string expected = dir.read("licenses.csv");
  // Requires more than 131072 bytes. Should the report ever shrink below that, this stops the test
  // before it passes without having used the temporary file.
  ASSERT_GT(expected.size(), 8 * limits.held_in_memory);
  for (const std::string jobs : {"1", "8"}) {
    SCOPED_TRACE("--jobs " + jobs);
    const auto result = run({"--jobs", jobs, "export", "licenses"}, env, limits);
    EXPECT_EQ(result.status, 0);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both reports in full; the
    // messages below are cut to their last 300 characters for the same reason.
    EXPECT_TRUE(result.out == expected);
    EXPECT_TRUE(
        result.err.ends_with("  Collected 1501 license(s) from 2 customer(s)\n"
                             "  Tip: use --out licenses.csv or --out licenses.ods to save to file\n"))
        << result.err.substr(result.err.size() > 300 ? result.err.size() - 300 : 0);
    EXPECT_TRUE(fs::is_empty(temp));
  }

  env["TMPDIR"] = (dir.path() / "missing").string();
  const auto result = run({"export", "licenses"}, env, limits);
  EXPECT_EQ(result.status, 1);
  // The report fails as a whole: no first part of it may reach standard output before the error.
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.ends_with(
      "❌ Cannot hold the report for standard output: cannot create a temporary file in " +
      (dir.path() / "missing").string() + ": No such file or directory\n"))
      << result.err;
}

// A spreadsheet's rows wait for their packing in an unnamed file in $TMPDIR
// too, whatever --jobs, and a $TMPDIR that cannot take one is named.
TEST_F(RunFailures, SpreadsheetRowsWaitInTheTemporaryDirectory) {
  serve(3);
  const fs::path temp = dir.path() / "temp";
  fs::create_directory(temp);
  const fs::path missing = dir.path() / "missing";
  for (const std::string jobs : {"1", "8"}) {
    SCOPED_TRACE("--jobs " + jobs);
    Environment env = credentials_env();
    env["TMPDIR"] = temp.string();
    // No --out is given, so the spreadsheet gets its default name, licenses.ods, in the working
    // directory.
    const auto written = run({"--jobs", jobs, "--format", "ods", "export", "licenses"}, env);
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "licenses.ods"));
    EXPECT_TRUE(fs::is_empty(temp));

    env["TMPDIR"] = missing.string();
    // The second name matters: licenses.ods already exists from the run before, so only a fresh
    // name can show that the refused run created no file.
    const auto refused =
        run({"--jobs", jobs, "--format", "ods", "--out", "other.ods", "export", "licenses"}, env);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.ends_with("❌ Failed to write ODS: other.ods: cannot create a temporary file in " +
                                      missing.string() + ": No such file or directory\n"))
        << refused.err;
    EXPECT_FALSE(fs::exists(dir.path() / "other.ods"));
  }
}

}  // namespace
}  // namespace tarvik
