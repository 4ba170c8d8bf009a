#include "util/terminal_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvik {
namespace {

const std::string fffd = "\xEF\xBF\xBD";

TEST(TerminalSafe, ReplacesEachControlByOneReplacementCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Contoso Ltd. (EU) #1 ~ 100%", "Contoso Ltd. (EU) #1 ~ 100%"},
      {"Ωmega Ünïcode — Αθήνα · 😀 …", "Ωmega Ünïcode — Αθήνα · 😀 …"},  // non-control Unicode
      {"\x1b]0;title\x07", fffd + "]0;title" + fffd},                  // window title
      {"\x1b[2J", fffd + "[2J"},                                       // clear screen
      {"a\rb\nc\td", "a" + fffd + "b" + fffd + "c" + fffd + "d"},
      {std::string("nul\0byte", 8), "nul" + fffd + "byte"},
      {"del\x7f", "del" + fffd},
      {"\xC2\x9B"
       "2J",
       fffd + "2J"},                                             // C1 CSI
      {"\xC2\x80\xC2\x9F\xC2\xA0", fffd + fffd + "\xC2\xA0"},    // C1 bounds; U+00A0 stays
      {"abc\xE2\x80\xAEgpj.exe", "abc" + fffd + "gpj.exe"},      // RLO
      {"\xE2\x80\xAA\xE2\x80\xAD", fffd + fffd},                 // LRE, LRO
      {"\xE2\x81\xA6x\xE2\x81\xA9", fffd + "x" + fffd},          // LRI ... PDI
      {"\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", fffd + fffd + fffd},  // LRM, RLM, ALM
      {"\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA0",
       "\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA0"},  // ZWJ, NNBSP, WJ stay
      // Bytes that are not UTF-8 are kept as they are: the HTTP layer and the
      // JSON reader only ever hand on valid UTF-8.
      {"bad \xFF\x9B byte \xE2\x80", "bad \xFF\x9B byte \xE2\x80"},
      {"\xE2\x80\x1b", "\xE2\x80" + fffd},
  };
  for (const auto& [text, safe] : cases) EXPECT_EQ(terminal_safe(text), safe) << text;
}

}  // namespace
}  // namespace tarvik
