/*
 * Checks that pad fills text with trailing spaces up to a width counted in code points, not bytes,
 * and returns text that is already that wide unchanged.
 */
#include "report/padding.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/utf8.hpp"

namespace tarvik {
namespace {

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
  // These take one, three and four UTF-8 bytes, eight in all.
  EXPECT_EQ(code_points("a€😀"), 3u);
}

}  // namespace
}  // namespace tarvik
