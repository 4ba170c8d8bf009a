#include "util/lower_case.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvik {
namespace {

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
      {"ΟΔΟΣ", "οδος"},    // final sigma in context
      {"Straße", "straße"},
      {"", ""},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(lower_case(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace tarvik
