/*
 * Checks the report's text helpers by exact output: padding, CSV quoting, lower-casing and the
 * wording of warnings. Each test but the last runs a table of inputs through a helper and compares
 * the strings byte for byte. The tests share no state.
 */
#include "report/text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarvik {
namespace {

// Six box-drawing characters take 18 bytes in UTF-8, yet at width 8 they still get two spaces.
TEST(Pad, CountsCodePointsAndNeverCuts) {
  const struct Case {
    std::string text;
    std::size_t width;
    std::string expected;
  } cases[] = {
      {"ID", 8, "ID      "},
      {"──────", 8, "──────  "},
      {"Ωmega ü", 9, "Ωmega ü  "},
      {"exactly8", 8, "exactly8"},
      {"longer than eight", 8, "longer than eight"},
      {"", 3, "   "},
      {"abc", 0, "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(pad(c.text, c.width), c.expected);
  EXPECT_EQ(code_points("a€😀"), 3u);
}

// A comma, double quote, line feed or carriage return forces quoting, and inner quotes are
// doubled, so a lone quote becomes four.
TEST(Csv, QuotesOnlyFieldsThatNeedIt) {
  const struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"with space; and 'single' quotes", "with space; and 'single' quotes"},
      {"Contoso, Ltd", "\"Contoso, Ltd\""},
      {"the \"best\"", "\"the \"\"best\"\"\""},
      {"\"", "\"\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {"Ünïcode", "Ünïcode"},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_field(c.text), c.expected);
  // An empty field leaves two adjacent commas.
  EXPECT_EQ(csv_line({"1", "A, B", "", "x\"y"}), "1,\"A, B\",,\"x\"\"y\"\n");
  EXPECT_EQ(csv_line({}), "\n");
}

// The invalid byte 0xFF must come back as U+FFFD, not raw.
TEST(LowerCase, MapsAllOfUnicode) {
  const struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"CONTOSO.com", "contoso.com"},
      {"ΑΘΗΝΑ", "αθηνα"},
      {"МОСКВА Ёж", "москва ёж"},
      {"ÀÉÎÕÜ", "àéîõü"},
      {"İ", "i\xCC\x87"},  // full mapping: i followed by a combining dot
      {"ΟΔΟΣ", "οδος"},     // final sigma in context
      {"Straße", "straße"},
      {"", ""},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(lower_case(c.text), c.expected) << c.text;
}

// The second id is the largest unsigned 64-bit value, so a signed conversion would print it
// wrongly. The domain does not replace a missing name.
TEST(ReportWarnings, NameTheCustomerAndCountTheGaps) {
  EXPECT_EQ(skipped_customer_warning(CustomerTenant{3, "Contoso", std::nullopt},
                                     "HTTP 500 Internal Server Error — boom"),
            "  ⚠ Skipped customer Contoso (3): HTTP 500 Internal Server Error — boom\n");
  EXPECT_EQ(skipped_customer_warning(CustomerTenant{18446744073709551615u, std::nullopt, "x.com"}, "Network error: down"),
            "  ⚠ Skipped customer (no name) (18446744073709551615): Network error: down\n");
  EXPECT_EQ(incomplete_report_error(2), "Incomplete report: 2 customer(s) could not be read");
}

}  // namespace
}  // namespace tarvik
