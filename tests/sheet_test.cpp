// SheetFile, the one way every report's sheet is written: the limit of a
// sheet's rows, the texts cut to fit an XLSX cell, one wording of failures.
#include "report/sheet.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "main/report_output.hpp"
#include "ods_check.hpp"

namespace tarvik {
namespace {

using testing::TempDir;

// Writes `rows` data rows below a header as `format` into `path` through a
// report output, as a run does, and ends it as the run would.
struct Written {
  std::expected<void, std::string> result;
  std::string err;
};

Written write_sheet(OutputFormat format, const std::filesystem::path& path,
                    const std::vector<std::vector<SheetCell>>& rows, std::size_t most_rows = k_sheet_rows) {
  ReportOutput output(path, path.filename().string());
  std::ostringstream err;
  SheetFile sheet(format,
                  {.sink = &output,
                   .sheet = {"Licenses", "License overview"},
                   .temp_dir = std::filesystem::temp_directory_path(),
                   .created = testing::test_now(),
                   .err = &err},
                  most_rows);
  sheet.add_row(std::vector<SheetCell>{std::string_view("Name"), std::string_view("Seats")});
  for (const auto& row : rows) sheet.add_row(row);
  auto finished = sheet.finish();
  const CommandResult ended = finished ? output.finish(Outcome::Done)
                                       : output.finish(std::unexpected(CommandError(finished.error())));
  if (finished && !ended) finished = std::unexpected(ended.error().text);
  return {finished, err.str()};
}

// More rows than a sheet holds: refused in both formats with the same line,
// before the file is touched, so that the old one stays.
TEST(SheetFile, MoreRowsThanASheetHoldsAreRefusedBeforeTheFile) {
  TempDir dir;
  const std::vector<std::vector<SheetCell>> rows(5, {std::string_view("Contoso"), 3.0});
  for (const auto format : {OutputFormat::Ods, OutputFormat::Xlsx}) {
    const std::string name = "old." + std::string(format_spec(format).word);
    dir.write(name, "the old report\n");
    // Four rows below the header fit, five do not.
    const auto refused = write_sheet(format, dir.path() / name, rows, 5);
    ASSERT_FALSE(refused.result);
    EXPECT_EQ(refused.result.error(),
              "5 rows do not fit one sheet (at most 4 below the header); use --format csv or json");
    EXPECT_EQ(dir.read(name), "the old report\n");
    const std::vector<std::vector<SheetCell>> fitting(rows.begin(), rows.end() - 1);
    EXPECT_TRUE(write_sheet(format, dir.path() / name, fitting, 5).result);
  }
  // The default limit, as the line names it.
  const auto refused = write_sheet(OutputFormat::Xlsx, dir.path() / "x.xlsx", rows, 1);
  EXPECT_EQ(refused.result.error(),
            "5 rows do not fit one sheet (at most 0 below the header); use --format csv or json");
  EXPECT_EQ(k_sheet_rows, 1048576u);
}

// A failure to write reads the same in both formats but for the format's name.
TEST(SheetFile, FailuresReadAlikeInBothFormats) {
  TempDir dir;
  for (const auto format : {OutputFormat::Ods, OutputFormat::Xlsx}) {
    const auto failed = write_sheet(format, dir.path() / "missing" / "r.sheet", {});
    ASSERT_FALSE(failed.result);
    EXPECT_EQ(failed.result.error(), "Failed to write " + std::string(format_spec(format).name) +
                                         ": r.sheet: No such file or directory");
  }
}

}  // namespace
}  // namespace tarvik
