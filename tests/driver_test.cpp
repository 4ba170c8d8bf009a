#include <gtest/gtest.h>

#include "harness.hpp"
#include "main/dotenv.hpp"
#include "main/driver.hpp"

namespace tarvik {
namespace {

using testing::banner;
using testing::credentials_env;
using testing::Invocation;
using testing::run_tarvik;
using testing::TempDir;

TEST(Dotenv, Syntax) {
  Environment env{{"SET", "from process"}};
  apply_dotenv(
      "# comment\n"
      "PLAIN=value\n"
      "export EXPORTED=yes\n"
      "SPACED = padded value   # trailing comment\n"
      "HASH=a#b\n"
      "SINGLE='keeps \\n and # as typed'\n"
      "DOUBLE=\"line\\nbreak \\\"quoted\\\"\"  # comment\n"
      "EMPTY=\n"
      "CRLF=windows\r\n"
      "SET=from file\n"
      "not a pair\n"
      "1BAD=x\n"
      "UNTERMINATED='oops\n"
      "AFTER_QUOTE='x' y\n",
      env);
  const Environment expected{{"SET", "from process"},
                             {"PLAIN", "value"},
                             {"EXPORTED", "yes"},
                             {"SPACED", "padded value"},
                             {"HASH", "a#b"},
                             {"SINGLE", "keeps \\n and # as typed"},
                             {"DOUBLE", "line\nbreak \"quoted\""},
                             {"EMPTY", ""},
                             {"CRLF", "windows"}};
  EXPECT_EQ(env, expected);
}

TEST(Dotenv, NearestFileFromWorkingDirectoryUpwards) {
  TempDir dir;
  dir.write(".env", "FROM=root\nONLY_ROOT=1\n");
  dir.write("a/.env", "FROM=a\n");
  std::filesystem::create_directories(dir.path() / "a/b/c");

  Environment env;
  load_dotenv(dir.path() / "a/b/c", env);
  EXPECT_EQ(env, (Environment{{"FROM", "a"}})) << "only the nearest file is read";

  TempDir garbage;
  garbage.write(".env", std::string("\0\xff\xfe=\n", 5));
  Environment none;
  load_dotenv(garbage.path() / "missing/dir", none);
  EXPECT_TRUE(none.empty());
}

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
      {OutputFormat::Table, "REPORT.CSV", OutputFormat::Table},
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
  auto result = run_tarvik(Invocation{.args = {"--out", "report.csv", "customers", "list"},
                                      .env = credentials_env(),
                                      .cwd = dir.path()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with(banner() + "  📄 Writing output to: report.csv\n❌ Network error: "))
      << result.err;
  EXPECT_TRUE(result.err.ends_with("\n"));
  EXPECT_EQ(dir.read("report.csv"), "previous report\n");
}

TEST(Driver, DotenvSuppliesMissingCredentialsAndTheEnvironmentWins) {
  TempDir dir;
  dir.write(".env",
            "CRAYON_CLIENT_ID=from-file\nCRAYON_CLIENT_SECRET=file-secret\nCRAYON_USERNAME=u\nCRAYON_PASSWORD=p\n");
  std::filesystem::create_directories(dir.path() / "sub");
  // With every credential set there is no prompt; the file filled in what the
  // environment lacked.
  auto result = run_tarvik(Invocation{.args = {"customers", "list"},
                                      .env = {{"CRAYON_CLIENT_ID", "from-env"}},
                                      .cwd = dir.path() / "sub"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err.find("Enter your"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace tarvik
