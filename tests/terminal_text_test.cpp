/*
 * Checks that text from the API cannot drive a terminal, first on the conversion functions and the
 * stream buffer, then on whole program runs against a fake server that puts control characters
 * into names, dates and error bodies. Tables and status lines must come out with replacement
 * characters, while CSV and JSON keep the text as data.
 */
#include "util/terminal_text.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fake_server.hpp"
#include "harness.hpp"
#include "util/utf8.hpp"

namespace tarvik {
namespace {

// The UTF-8 bytes of U+FFFD. A std::string and not a bare literal, so that expected texts can be
// joined with +.
const std::string fffd = "\xEF\xBF\xBD";

TEST(TerminalSafe, ReplacesEachControlByOneReplacementCharacter) {
  // The NUL case passes its length, 8, because the text would otherwise end at the zero byte. The
  // C1 CSI case is split into two literals because "\x9B2J" would take the 2 as another hex digit.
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

// Quoted on one line, a run of line breaks and tabs reads as one space.
TEST(TerminalSafe, OneLineQuotesTurnBreaksIntoSpaces) {
  // CR, LF and TAB in a row give one space, the single LF another, and the trailing TAB becomes a
  // space that is not trimmed.
  EXPECT_EQ(one_line_safe("a\r\n\tb\nc\x1b[0m\t"), "a b c" + fffd + "[0m ");
  EXPECT_EQ(one_line_safe("\n"), " ");
}

// Report text for a terminal: line breaks stay, every other control goes,
// also when a character arrives in pieces across writes and flushes.
TEST(TerminalSafe, BufferKeepsLineBreaksAndJoinsSplitCharacters) {
  std::ostringstream target;
  {
    TerminalSafeBuffer buffer(*target.rdbuf());
    std::ostream out(&buffer);
    // The write stops two bytes into a three-byte character. The flush must hold these bytes back,
    // so the target ends in "Tail".
    out << "a,\x1b[31mb\r\n"
        << "Tail\xE2\x80" << std::flush;
    EXPECT_EQ(target.str(), "a," + fffd + "[31mb" + fffd + "\nTail");
    // AE completes U+202E, which is replaced as one character. E2 82 AC is split the same way but
    // forms the euro sign, which passes. No flush follows the last byte; the end of the scope
    // closes the buffer before the check.
    out << "\xAEspin\n\xE2\x82" << std::flush << "\xAC";
  }
  EXPECT_EQ(target.str(), "a," + fffd + "[31mb" + fffd + "\nTail" + fffd + "spin\n\xE2\x82\xAC");
}

// A signed-in run against a fake API whose names and texts try to drive
// the terminal: escape sequences, CR and LF, TAB, and a right-to-left
// override.
class HostileApiText : public ::testing::Test {
 protected:
  // Two organizations make the program list the choices, so their names reach the status lines.
  // Customer 1 has two subscriptions, customer 2 has none, and the request for customer 3 fails.
  void SetUp() override {
    auto& service = server.service();
    service.set_organizations(
        {{.id = 7, .name = "Partner\x1b]0;owned\x07"}, {.id = 8, .name = "Other\rOrg"}});
    service.set_customers({
        {.id = 1, .name = "Evil\x1b[2J\r\nCo\xE2\x80\xAE", .domain = "evil\tcom"},
        {.id = 2, .name = std::string(33, 'A') + "\x1b[31m", .domain = "cut.example"},
        {.id = 3, .name = "Broken\x1b[5m", .domain = "broken.example"},
    });
    Subscription hidden;
    hidden.id = 11;
    hidden.name = "Office\x1b[8m 365";
    hidden.quantity = 5;
    hidden.status = 1;
    hidden.end_date = "2025-06-10T00:00:00";
    Subscription odd_date;
    odd_date.id = 12;
    odd_date.name = "Plain plan";
    odd_date.quantity = 1;
    odd_date.status = 1;
    // Not a date, so the tree prints the text itself, with its escape character replaced.
    odd_date.end_date = "soon\x1b[0m";
    service.set_subscriptions(1, {hidden, odd_date});
    server.set_reply("/api/v1/subscriptions/?OrganizationId=7&Page=1&PageSize=100&CustomerTenantId=3",
                     {.status = 500, .body = "\x1b[31mboom\r\n"});
  }

  testing::RunResult run(std::vector<std::string> args) {
    return testing::run_tarvik(testing::Invocation{
        .args = std::move(args), .env = testing::credentials_env(), .api_base = server.base_url()});
  }

  testing::FakeServer server;
};

// Returns where the first character that could drive a terminal sits in the
// text, or "none". Line breaks end lines and are allowed.
std::string first_control(const std::string& text) {
  // Walks whole characters and asks terminal_safe whether it would change each one. Going byte by
  // byte would miss a multi-byte control such as U+202E. The replacement character is left
  // unchanged, so converted text passes.
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step step = next_utf8(std::string_view(text).substr(at));
    if (step.code_point != '\n' &&
        terminal_safe(text.substr(at, step.length)) != text.substr(at, step.length)) {
      return "control at byte " + std::to_string(at);
    }
    at += step.length;
  }
  return "none";
}

// Appears on the error stream ahead of a command's own lines. ESC, BEL and CR each show as one
// replacement character.
const std::string k_err_head = testing::banner() +
                               "  ✅ Connected to Cloud-iQ API\n"
                               "  Multiple organizations found:\n"
                               "    7 — Partner�]0;owned�\n"
                               "    8 — Other�Org\n"
                               "  Using first one. Override with --org <id>\n"
                               "  Organization: Partner�]0;owned� (7)\n";

TEST_F(HostileApiText, NoTableFormAndNoStatusLineCarriesAControl) {
  const std::vector<std::vector<std::string>> commands = {
      {"customers", "list"},
      {"--format", "ods", "customers", "list"},
      {"customers", "search", "co"},
      {"customers", "show", "1"},
      {"subscriptions", "list", "1"},
      {"subscriptions", "expiring"},
      {"tree"},
      {"tree", "--depth", "customers"},
      {"--format", "ods", "tree"},
  };
  // Looks for controls and not at the exit status, because customer 3 makes the tree report fail.
  for (const auto& command : commands) {
    SCOPED_TRACE(::testing::PrintToString(command));
    const auto result = run(command);
    EXPECT_EQ(first_control(result.out), "none") << result.out;
    EXPECT_EQ(first_control(result.err), "none") << result.err;
  }
}

// CR and LF in the first name become two replacement characters, so the row does not break. The
// second name has 33 letters ahead of its escape sequence, which falls into the cut part.
TEST_F(HostileApiText, CustomerTableKeepsOneAlignedRowPerCustomer) {
  const auto result = run({"customers", "list"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "  ID        Name                                 Domain\n"
            "  ──────    ───────────                          ──────\n"
            "  1         Evil�[2J��Co�                        evil�com\n"
            "  2         AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA…   cut.example\n"
            "  3         Broken�[5m                           broken.example\n"
            "\n"
            "  3 customer(s)\n");
  EXPECT_EQ(result.err, k_err_head + "  Fetching customers...\n");
}

// The same error body appears in two forms: the tree turns its CR and LF into two replacement
// characters, the skip message into one space. The unread customer gives status 1, though the tree
// is printed to its end. Seats are 5 + 1 = 6, and the unreadable date does not count as expiring.
TEST_F(HostileApiText, TreeTableShowsNamesErrorsAndDatesMadeSafe) {
  const auto result = run({"tree"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out,
            "\n"
            "  Partner�]0;owned� (Org: 7)\n"
            "  ├── Evil�[2J��Co� — evil�com\n"
            "  │     ├── Office�[8m 365                                5 seats       active    2025-06-10 ⚠\n"
            "  │     └── Plain plan                                    1 seat        active    soon�[0m\n"
            "  ├── AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA�[31m — cut.example\n"
            "  │     (no subscriptions)\n"
            "  └── Broken�[5m — broken.example\n"
            "        (error: HTTP 500 Internal Server Error — �[31mboom��)\n"
            "\n"
            "  ────────────────────────────────────────────────────\n"
            "  3 customers · 2 subscriptions · 6 total seats\n"
            "  ⚠ 1 subscription(s) expiring within 30 days\n");
  EXPECT_EQ(result.err,
            k_err_head +
                "  Fetching customers...\n"
                "  ⚠ Skipped customer Broken�[5m (3): HTTP 500 Internal Server Error — �[31mboom \n"
                "❌ Incomplete report: 1 customer(s) could not be read\n");
}

// CSV quotes the first name for its line break; ESC or TAB alone causes no quoting. JSON escapes
// those controls by its own rules, while the right-to-left override stays as raw UTF-8.
TEST_F(HostileApiText, CsvAndJsonKeepTheTextAsReceived) {
  const auto csv = run({"--format", "csv", "customers", "list"});
  EXPECT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out,
            "ID,Name,Domain\n"
            "1,\"Evil\x1b[2J\r\nCo\xE2\x80\xAE\",evil\tcom\n"
            "2,AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\x1b[31m,cut.example\n"
            "3,Broken\x1b[5m,broken.example\n");

  const auto json = run({"--format", "json", "customers", "list"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "[\n"
            "  {\n"
            "    \"domain\": \"evil\\tcom\",\n"
            "    \"id\": 1,\n"
            "    \"name\": \"Evil\\u001b[2J\\r\\nCo\xE2\x80\xAE\"\n"
            "  },\n"
            "  {\n"
            "    \"domain\": \"cut.example\",\n"
            "    \"id\": 2,\n"
            "    \"name\": \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\\u001b[31m\"\n"
            "  },\n"
            "  {\n"
            "    \"domain\": \"broken.example\",\n"
            "    \"id\": 3,\n"
            "    \"name\": \"Broken\\u001b[5m\"\n"
            "  }\n"
            "]\n");
}

// The customer request fails after the organization was read, so the opening lines are still
// there. The CR and LF that end the body become one space ahead of the message's own line end.
TEST_F(HostileApiText, ErrorLineShowsTheApiBodyMadeSafe) {
  server.set_reply("/api/v1/customertenants/", {.status = 500, .body = "\x1b]0;owned\x07 failed\r\n"});
  const auto result = run({"customers", "list"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, k_err_head +
                            "  Fetching customers...\n"
                            "❌ HTTP 500 Internal Server Error — �]0;owned� failed \n");
}

}  // namespace
}  // namespace tarvik
