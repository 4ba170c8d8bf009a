#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvik {
namespace {

TEST(DecodeUtf8Lossy, ReplacesEachMaximalInvalidSubpartOnce) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80"},  // é — 😀
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\x80\x80", fffd + fffd},                        // lone continuation bytes
      {"\xC0\xAF", fffd + fffd},                        // overlong lead byte
      {"\xE0\x80\x80", fffd + fffd + fffd},             // overlong three-byte form
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF0\x9F\x98"
       "A",
       fffd + "A"},                   // truncated, then more text
      {"end\xE2\x82", "end" + fffd},  // truncated at the end
  };
  for (const auto& [bytes, decoded] : cases) EXPECT_EQ(decode_utf8_lossy(bytes), decoded) << bytes;
}

TEST(Utf8, ValidatesCountsAndCutsAtCharacterBoundaries) {
  const struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"ascii", true},
      {"\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"end\xE2\x82", false},       // truncated
      {"\x80", false},              // lone continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;

  EXPECT_EQ(code_points("a\xE2\x82\xAC\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(utf8_prefix("a\xE2\x82\xAC", 3), "a");
  EXPECT_EQ(utf8_prefix("a\xE2\x82\xAC", 4), "a\xE2\x82\xAC");
  EXPECT_EQ(utf8_prefix("abc", 10), "abc");
}

TEST(Utf8, FindsEveryNonAsciiByteWhereverItFallsInAnAsciiRun) {
  // ASCII is skipped eight bytes at a time, so place the byte at every
  // offset within and after such a block.
  const std::string tail(9, 'z');
  for (std::size_t before = 0; before <= 17; ++before) {
    const std::string head(before, 'a');
    EXPECT_FALSE(is_valid_utf8(head + "\xFF" + tail)) << before;
    EXPECT_EQ(decode_utf8_lossy(head + "\xFF" + tail), head + "\xEF\xBF\xBD" + tail) << before;
    EXPECT_TRUE(is_valid_utf8(head + "\xC3\xA9" + tail)) << before;
    EXPECT_EQ(decode_utf8_lossy(head + "\xC3\xA9" + tail), head + "\xC3\xA9" + tail) << before;
  }
}

TEST(Utf8, AppendAndNextRoundTripEveryEncodingLength) {
  for (const std::uint32_t code_point : {0x24u, 0xE9u, 0x20ACu, 0xFFFDu, 0x1F600u, 0x10FFFFu}) {
    std::string text;
    append_utf8(text, code_point);
    const Utf8Step step = next_utf8(text);
    EXPECT_EQ(step.code_point, static_cast<std::int32_t>(code_point));
    EXPECT_EQ(step.length, text.size());
  }
}

}  // namespace
}  // namespace tarvik
