#include "format/csv.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvik {
namespace {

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
  EXPECT_EQ(csv_line({"1", "A, B", "", "x\"y"}), "1,\"A, B\",,\"x\"\"y\"\n");
  EXPECT_EQ(csv_line({}), "\n");
}

}  // namespace
}  // namespace tarvik
