/*
 * Writes spreadsheets through the two parts a run uses, a ReportOutput for the destination and the
 * writer from make_ods_writer, and has an independent reader report what landed in the file. The
 * content tests build the rows and the expected report side by side, pass the rows to write_rows
 * and compare. The others look at raw bytes, directory contents, permissions and error texts. Text
 * cells are built from string views, so the strings behind them must stay in place until
 * write_rows returns.
 */
#include "format/ods.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "main/report_output.hpp"
#include "ods_check.hpp"

namespace tarvik {
namespace {

using namespace std::string_view_literals;
using testing::TempDir;

using Rows = std::vector<std::vector<OdsCell>>;

// Writes the rows into a report output for `path`, as a run does.
std::expected<void, std::string> write_rows(const std::filesystem::path& path, const Rows& rows,
                                            std::string_view sheet = "Licenses") {
  // The order is fixed: the output hands out a descriptor that can be sought in, the writer packs
  // the rows into it, and the output is finished last. A step that fails returns its text at once,
  // so a half-packed file never reaches finish(Outcome::Done).
  ReportOutput output(path, path.filename().string());
  const auto fd = output.seekable_file(path.parent_path());
  if (!fd) return std::unexpected(fd.error());
  // The writer's temporary directory is the destination's own, so the directory checks in later
  // tests would also show what the writer left behind.
  auto writer = make_ods_writer({.sheet = {sheet, {}}, .temp_dir = path.parent_path()});
  if (!writer) return std::unexpected(writer.error());
  for (const auto& row : rows) (*writer)->add_row(row);
  if (auto packed = (*writer)->finish(*fd); !packed) return packed;
  if (auto kept = output.finish(Outcome::Done); !kept) return std::unexpected(kept.error().text);
  return {};
}

// Sorted because directory_iterator gives entries in no particular order and callers compare with
// a fixed list.
std::vector<std::string> directory_listing(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Binary mode keeps the bytes as stored, which the offsets in the mimetype test depend on.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(OdsTest, CellsReadBackWithTheirTypesAndExactValues) {
  TempDir dir;
  const auto path = dir.path() / "out.ods";
  // 18446744073709551615 has no exact double and becomes 2^64, hence the 18446744073709551616 read
  // back. The last text is an sv literal, so its length runs past the embedded nul. Control
  // characters and the nul vanish, the stray byte 0xff turns into U+FFFD, and both CR LF and a
  // lone CR read back as one line feed.
  const Rows rows = {
      {std::string_view{"Customer"}, std::string_view{"CustID"}, std::string_view{"Price"}},
      {std::string_view{"Müller & Söhne <GmbH> \"quoted\" 'single'"}, 18446744073709551615.0, 12.5},
      {std::string_view{""}, 0.0, -3.0},
      {std::string_view{"  two leading, a  double and a trailing "}, 1e20, 0.1},
      {std::string_view{"tab\there, line\nbreak, crlf\r\nend, cr\rend"}, 123456789.0,
       std::numeric_limits<double>::infinity()},
      {"ctrl\x01\x1f gone, bad \xff byte, 4-byte 😀, nul\0!"sv, -0.5,
       std::numeric_limits<double>::quiet_NaN()},
  };
  // The sheet name holds an ampersand, angle brackets and quotes, which must be escaped to survive
  // in XML.
  ASSERT_TRUE(write_rows(path, rows, "R&D <\"Licenses\">"));

  // The report has the package line, the sheet name and then one line per row, so comparing it
  // whole also catches a row too many or out of order.
  EXPECT_EQ(
      testing::read_back_ods(path),
      std::string(testing::k_ods_package_line) +
          "{\"sheet\": \"R&D <\\\"Licenses\\\">\"}\n"
          "[[\"string\", \"Customer\"], [\"string\", \"CustID\"], [\"string\", \"Price\"]]\n"
          "[[\"string\", \"Müller & Söhne <GmbH> \\\"quoted\\\" 'single'\"], "
          "[\"float\", \"18446744073709551616\"], [\"float\", \"12.5\"]]\n"
          "[[\"string\", \"\"], [\"float\", \"0\"], [\"float\", \"-3\"]]\n"
          "[[\"string\", \"  two leading, a  double and a trailing \"], [\"float\", \"1e+20\"], "
          "[\"float\", \"0.1\"]]\n"
          "[[\"string\", \"tab\\there, line\\nbreak, crlf\\nend, cr\\nend\"], [\"float\", \"123456789\"], "
          "[\"float\", \"INF\"]]\n"
          "[[\"string\", \"ctrl gone, bad \uFFFD byte, 4-byte 😀, nul!\"], [\"float\", \"-0.5\"], "
          "[\"float\", \"NaN\"]]\n");
}

// What a spreadsheet shows in a number cell reads as the value does: whole
// numbers in plain digits, other numbers in the shortest digits that give the
// value back, never in exponent form. The value itself is xsd:double.
TEST(OdsTest, NumberCellTextReadsAsTheValue) {
  // `value` is the shorter of plain and exponent form, plain on a tie; `text` is what the cell
  // shows. 12300000 and 1.23e+07 both take eight characters, so the plain form stays, while
  // 123000000 takes nine against eight for 1.23e+08.
  struct Case {
    double number;
    std::string value;
    std::string text;
  };
  // 9007199254740992 is 2^53, up to which a double holds every whole number exactly. 0.1 + 0.2 is
  // close to 0.3 but not equal to it and needs seventeen digits, and 0.015 must keep its third
  // decimal instead of being shown as cents.
  const std::vector<Case> cases = {
      {100000.0, "1e+05", "100000"},
      {123456789012.0, "123456789012", "123456789012"},
      {18446744073709551615.0, "18446744073709551616", "18446744073709551616"},
      {0.0, "0", "0"},
      {-25.0, "-25", "-25"},
      {12.5, "12.5", "12.5"},
      {0.1, "0.1", "0.1"},
      {1234.567, "1234.567", "1234.567"},
      {1e-7, "1e-07", "0.0000001"},
      {-1.5e-7, "-1.5e-07", "-0.00000015"},
      {1e20, "1e+20", "100000000000000000000"},
      // Whole numbers where the digits and the exponent form come close.
      {1.0, "1", "1"},
      {10.0, "10", "10"},
      {1000.0, "1000", "1000"},
      {10000000.0, "1e+07", "10000000"},
      {12300000.0, "12300000", "12300000"},
      {123000000.0, "1.23e+08", "123000000"},
      {9007199254740991.0, "9007199254740991", "9007199254740991"},
      {9007199254740992.0, "9007199254740992", "9007199254740992"},
      {1000000000000000.0, "1e+15", "1000000000000000"},
      // Prices: cents that read back, and numbers near them that do not.
      {0.01, "0.01", "0.01"},
      {0.05, "0.05", "0.05"},
      {0.5, "0.5", "0.5"},
      {13.25, "13.25", "13.25"},
      {-0.25, "-0.25", "-0.25"},
      {1234567.89, "1234567.89", "1234567.89"},
      {9999999999999.99, "9999999999999.99", "9999999999999.99"},
      {0.015, "0.015", "0.015"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {-10000000.0, "-1e+07", "-10000000"},
      {0.009, "0.009", "0.009"},
  };
  TempDir dir;
  const auto path = dir.path() / "numbers.ods";
  Rows rows;
  std::string expected = std::string(testing::k_ods_package_line) + "{\"sheet\": \"Licenses\"}\n";
  for (const Case& c : cases) {
    rows.push_back({c.number});
    expected += "[[\"float\", \"" + c.value + "\", \"" + c.text + "\"]]\n";
  }
  ASSERT_TRUE(write_rows(path, rows));
  // With --texts the reader adds the shown text of a number cell as a third element.
  EXPECT_EQ(testing::read_back_ods(path, "--texts"), expected);
}

// A price shows two decimals, its value is the number itself; a date shows
// yyyy-mm-dd, a moment its time of day.
TEST(OdsTest, PricesAndDatesShowAsTheirStylesSay) {
  struct Case {
    SheetCell cell;
    std::string read;  // [value type, value, text] or [value type, text]
  };
  // 1234.567 shows as 1234.57 while its value keeps the third decimal. 0.015 shows as 0.01, not
  // 0.02, because the nearest double lies slightly below 0.015. The year 812 is padded to four
  // digits.
  const std::vector<Case> cases = {
      {SheetPrice{12.5}, R"([["float", "12.5", "12.50"]])"},
      {SheetPrice{0.0}, R"([["float", "0", "0.00"]])"},
      {SheetPrice{-3.0}, R"([["float", "-3", "-3.00"]])"},
      {SheetPrice{1234.567}, R"([["float", "1234.567", "1234.57"]])"},
      {SheetPrice{0.015}, R"([["float", "0.015", "0.01"]])"},
      {SheetPrice{99999999999999.5}, R"([["float", "99999999999999.5", "99999999999999.50"]])"},
      {SheetDate{2025, 6, 15}, R"([["date", "2025-06-15"]])"},
      {SheetDate{812, 1, 2}, R"([["date", "0812-01-02"]])"},
      {SheetDateTime{{2025, 6, 2}, 10, 0, 5}, R"([["date", "2025-06-02 10:00:05"]])"},
  };
  TempDir dir;
  const auto path = dir.path() / "styled.ods";
  Rows rows = {{std::string_view("Header")}};
  std::string expected =
      std::string(testing::k_ods_package_line) + "{\"sheet\": \"Licenses\"}\n[[\"string\", \"Header\"]]\n";
  for (const Case& c : cases) {
    rows.push_back({c.cell});
    expected += c.read + "\n";
  }
  ASSERT_TRUE(write_rows(path, rows));
  EXPECT_EQ(testing::read_back_ods(path, "--texts"), expected);
}

// Texts are written as they are unless a character needs markup; wherever
// in a long text that character falls, it gets its markup.
TEST(OdsTest, MarkupIsFoundAnywhereInALongText) {
  struct Case {
    std::string_view text;
    std::string_view xml;
  };
  // ODF collapses runs of spaces, so the first of two stays and the second becomes a text:s
  // element. A line feed ends the paragraph and opens another; 0x01 is dropped, while 0x7f passes
  // unchanged.
  const Case cases[] = {
      {"  ", " <text:s/>"}, {"&", "&amp;"},   {"<", "&lt;"},         {">", "&gt;"},
      {"\x01", ""},         {"\x7f", "\x7f"}, {"\t", "<text:tab/>"}, {"\n", "</text:p><text:p>"},
      {"\xff", "\uFFFD"},   {"é", "é"},
  };
  TempDir dir;
  const auto path = dir.path() / "texts.ods";
  std::vector<std::string> texts;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    // Offsets 1 to 17 put the character at every position of an 8-byte or 16-byte block, with 24
    // filler letters around it in total. For "&" at 3 the text is three a's, the ampersand and 21
    // b's, and only the ampersand changes in the XML.
    for (std::size_t at = 1; at < 18; ++at) {
      const std::string before(at, 'a');
      const std::string after(24 - at, 'b');
      texts.push_back(before + std::string(c.text) + after);
      expected.push_back("<text:p>" + before + std::string(c.xml) + after + "</text:p>");
    }
  }
  Rows rows;
  // The cells view into `texts`, so they are made only after it has stopped growing; a
  // reallocation would leave earlier views dangling.
  for (const std::string& text : texts) rows.push_back({std::string_view(text)});
  ASSERT_TRUE(write_rows(path, rows));
  const std::string content = testing::read_back_ods(path, "--content");
  for (const std::string& xml : expected) EXPECT_NE(content.find(xml), std::string::npos) << xml;
}

// A ZIP local header takes 30 bytes, followed by the entry's name. With the 8 bytes of "mimetype"
// and no extra field, the data starts at 38, and it is legible there because the entry is stored,
// not deflated.
TEST(OdsTest, MimetypeIsStoredFirstWhereReadersLookForIt) {
  TempDir dir;
  const auto path = dir.path() / "out.ods";
  ASSERT_TRUE(write_rows(path, {{std::string_view{"x"}}}));
  const std::string bytes = slurp(path);
  // The checks below read up to byte 84, and substr throws when its start lies past the end, so a
  // short file has to stop the test here.
  ASSERT_GT(bytes.size(), 100u);
  EXPECT_EQ(bytes.substr(0, 4), "PK\x03\x04");
  EXPECT_EQ(bytes.substr(30, 8), "mimetype");
  EXPECT_EQ(bytes.substr(38, 46), "application/vnd.oasis.opendocument.spreadsheet");
}

// A sheet far larger than one piece of the writer's buffer, of text that
// packs poorly, so that both the XML and its deflated form come in many
// pieces, the first row alone in several: every cell reads back, and the
// entry's CRC and sizes hold.
TEST(OdsTest, LargeSheetsReadBackWhole) {
  TempDir dir;
  const auto path = dir.path() / "large.ods";
  std::vector<std::string> texts;
  // A fixed seed gives the same texts in every run. The multiplication wraps in unsigned
  // arithmetic, and the shift by 16 leaves out the low bits, which vary least in such a generator.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    // The first text joins 20000 numbers of up to 15 digits, roughly 290,000 characters; each
    // later one joins 12.
    for (int j = 0; j < (i == 0 ? 20000 : 12); ++j) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      text += std::to_string(state >> 16);
    }
    texts.push_back(std::move(text));
  }
  Rows rows;
  std::string expected = std::string(testing::k_ods_package_line) + "{\"sheet\": \"Licenses\"}\n";
  // Row numbers stay below 3000, where the reader's form equals that of std::to_string; from
  // 100000 on it could be 1e+05 instead.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    rows.push_back({std::string_view{texts[i]}, static_cast<double>(i)});
    expected += "[[\"string\", \"" + texts[i] + "\"], [\"float\", \"" + std::to_string(i) + "\"]]\n";
  }
  ASSERT_TRUE(write_rows(path, rows));
  // Guards the premise of the test: the packed file must exceed 262144 bytes, or the deflated form
  // might not come in many pieces.
  ASSERT_GT(std::filesystem::file_size(path), std::size_t{1} << 18);
  EXPECT_EQ(testing::read_back_ods(path), expected);
}

// With no add_row call at all, the reader still finds one row with a single cell that has no type
// and no text.
TEST(OdsTest, EmptySheetIsStillAValidDocument) {
  TempDir dir;
  const auto path = dir.path() / "empty.ods";
  ASSERT_TRUE(write_rows(path, {}));
  EXPECT_EQ(testing::read_back_ods(path),
            std::string(testing::k_ods_package_line) + "{\"sheet\": \"Licenses\"}\n[[null, \"\"]]\n");
}

TEST(OdsTest, ReplacesAnExistingFileAndKeepsItsPermissions) {
  TempDir dir;
  const auto path = dir.write("old.ods", "not a spreadsheet");
  // Owner-only access is narrower than a new file usually gets, so losing the old mode in the
  // replacement would show.
  std::filesystem::permissions(path,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(write_rows(path, {{std::string_view{"new"}}}));
  EXPECT_EQ(testing::read_back_ods(path), std::string(testing::k_ods_package_line) +
                                              "{\"sheet\": \"Licenses\"}\n[[\"string\", \"new\"]]\n");
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Only the old name remains, so no temporary file outlives a successful run.
  EXPECT_EQ(directory_listing(dir.path()), std::vector<std::string>{"old.ods"});
}

TEST(OdsTest, FailureNamesThePathAndLeavesNothingBehind) {
  TempDir dir;
  dir.write("plain-file", "x");
  std::filesystem::create_directory(dir.path() / "taken.ods");
  struct Case {
    std::string path;
    std::string cause;
  };
  // In turn: the parent directory does not exist, the parent is a regular file, and the
  // destination itself is a directory. The error is compared whole, so it is the bare cause
  // without a path.
  const std::vector<Case> cases = {
      {"missing/licenses.ods", "No such file or directory"},
      {"plain-file/licenses.ods", "Not a directory"},
      {"taken.ods", "Is a directory"},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / c.path;
    const auto written = write_rows(path, {{std::string_view{"x"}}});
    ASSERT_FALSE(written) << c.path;
    EXPECT_EQ(written.error(), c.cause);
  }
  // Checked after all three failures, so a leftover from any of them would appear here or inside
  // taken.ods.
  EXPECT_EQ(directory_listing(dir.path()), (std::vector<std::string>{"plain-file", "taken.ods"}));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "taken.ods"));
}

TEST(OdsTest, ReadOnlyDirectoryIsRefused) {
  // Permission bits do not stop root, so the write would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  TempDir dir;
  const auto locked = dir.path() / "locked";
  std::filesystem::create_directory(locked);
  // Read and search permission stay, so that is_empty can still list the directory afterwards.
  std::filesystem::permissions(locked,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const auto written = write_rows(locked / "licenses.ods", {{std::string_view{"x"}}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Permission denied");
  EXPECT_TRUE(std::filesystem::is_empty(locked));
}

// A destination that cannot be sought in, such as a device, gets an unnamed
// file in the spill directory to pack into, and a spill directory that
// cannot take one is named.
TEST(OdsTest, ADeviceIsPackedInTheSpillDirectory) {
  TempDir dir;
  ReportOutput device("/dev/null", "/dev/null");
  const auto fd = device.seekable_file(dir.path());
  ASSERT_TRUE(fd) << fd.error();
  EXPECT_EQ(::lseek(*fd, 0, SEEK_END), 0);
  // The descriptor is still open here, yet the directory shows no entry: the file has no name that
  // would need removing.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_TRUE(device.finish(Outcome::Done));

  // A second output, because the first has already been finished.
  ReportOutput refused("/dev/null", "/dev/null");
  const auto missing = dir.path() / "missing";
  EXPECT_EQ(refused.seekable_file(missing).error(),
            "cannot create a temporary file in " + missing.string() + ": No such file or directory");
}

}  // namespace
}  // namespace tarvik
