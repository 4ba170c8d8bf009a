/*
 * Checks the helpers that turn subscription data into report text and day counts: date parsing,
 * expiry decisions, name fallbacks, byte-wise truncation, code labels and seat totals. Tables of
 * rows pair an input with its expected result, and the loop below a table feeds each row to the
 * helper and streams the input where a failure would otherwise be hard to place. The date tests
 * build on one another: parsed values come first, then the choice of end date, then the days left,
 * then the expiry window. Functions that depend on the current time receive it as an argument, so
 * one pinned instant keeps those results repeatable.
 */
#include "report/display.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace tarvik {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DateTime; inside the unnamed namespace below it would not be found. The time is printed as a raw
// nanosecond count so that a difference below one second shows: 2025-03-31 10:20:30 appears as
// "2025-3-31 +37230000000000ns".
void PrintTo(const DateTime& value, std::ostream* os) {
  *os << static_cast<int>(value.date.year()) << '-' << static_cast<unsigned>(value.date.month()) << '-'
      << static_cast<unsigned>(value.date.day()) << " +" << value.time_of_day.count() << "ns";
}

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Taking nanoseconds lets the rows add hours, minutes and fractions freely, because each coarser
// duration converts to it without loss.
DateTime at(year_month_day date, nanoseconds time) { return DateTime{date, time}; }

// An offset is accepted here but not applied, so 10:20:30+02:00 stays 10:20:30; parse_moment below
// differs in exactly this. The letter Z is tolerated in any number and at odd places. Seconds may
// be left out, but a fraction may not follow bare minutes. Date and time need exactly one
// separator: T, t or a space.
TEST(ParseDate, AcceptsTheApiFormsAndRejectsTheRest) {
  const struct Case {
    std::string text;
    // An empty optional means the text must be refused. Fractions are scaled to nanoseconds and
    // cut after nine digits: .5 becomes 500 ms, and .1234567891 becomes 123,456,789 ns with the
    // last digit dropped, not rounded.
    std::optional<DateTime> expected;
  } cases[] = {
      {"2025-03-31T10:20:30", at(2025y / 3 / 31, 10h + 20min + 30s)},
      {"2025-03-31T10:20:30Z", at(2025y / 3 / 31, 10h + 20min + 30s)},
      {"2025-03-31T10:20:30.1234567Z", at(2025y / 3 / 31, 10h + 20min + 30s + 123'456'700ns)},
      {"2025-03-31T10:20:30.5", at(2025y / 3 / 31, 10h + 20min + 30s + 500ms)},
      {"2025-03-31T10:20:30.1234567891", at(2025y / 3 / 31, 10h + 20min + 30s + 123'456'789ns)},
      {"2025-03-31T10:20:30+02:00", at(2025y / 3 / 31, 10h + 20min + 30s)},
      {"Z2025-03-31TZ10:20:30ZZ", at(2025y / 3 / 31, 10h + 20min + 30s)},
      {"2025-03-31T10:20:30Z+02:00Z", at(2025y / 3 / 31, 10h + 20min + 30s)},
      {"2024-02-29T23:59:59", at(2024y / 2 / 29, 23h + 59min + 59s)},
      {"0000-01-01T00:00:00", at(year{0} / 1 / 1, 0ns)},
      {"9999-12-31T23:59:59.999999999", at(9999y / 12 / 31, 23h + 59min + 59s + 999'999'999ns)},
      {"2025-03-31T10:20:30-05:00", at(2025y / 3 / 31, 10h + 20min + 30s)},
      {"2015-11-23T13:55:00.37+01:00", at(2015y / 11 / 23, 13h + 55min + 370ms)},
      {"2022-09-25 23:59:59.000", at(2022y / 9 / 25, 23h + 59min + 59s)},
      {"9999-12-21T00:00:00Z", at(9999y / 12 / 21, 0ns)},
      {"2025-03-31T10:20:30.5-05:00", at(2025y / 3 / 31, 10h + 20min + 30s + 500ms)},
      {"2025-03-31T10:20-05:00", at(2025y / 3 / 31, 10h + 20min)},
      {"2025-03-31t10:20:30z", at(2025y / 3 / 31, 10h + 20min + 30s)},
      {"2025-03-31T09:18Z", at(2025y / 3 / 31, 9h + 18min)},
      {"2025-03-31 09:18", at(2025y / 3 / 31, 9h + 18min)},
      {"2025-03-31T09:18.5", std::nullopt},
      {"2025-03-31T09:1", std::nullopt},
      {"2025-03-31T09", std::nullopt},
      {"2025-03-31", std::nullopt},
      {"31.03.2025", std::nullopt},
      {"", std::nullopt},
      {"2025-02-30T00:00:00", std::nullopt},
      {"2025-13-01T00:00:00", std::nullopt},
      {"2025-03-31T24:00:00", std::nullopt},
      {"2025-03-31T10:60:00", std::nullopt},
      {"2025-03-31T10:20:60", std::nullopt},
      {"2025-03-31T10:20:30.", std::nullopt},
      {"2025-03-31T10:20:30.x", std::nullopt},
      {"2025-3-31T10:20:30", std::nullopt},
      {" 2025-03-31T10:20:30", std::nullopt},
      {"2025-03-31  10:20:30", std::nullopt},
      {"2025-03-31T10:20:30 ", std::nullopt},
      {"-025-03-31T10:20:30", std::nullopt},
  };
  // Comparing the optionals covers both outcomes at once: two empty ones are equal, and two filled
  // ones are equal when date and time match.
  for (const auto& c : cases) EXPECT_EQ(parse_date(c.text), c.expected) << c.text;
}

// A cancellation deadline is read as a moment: its offset is applied, and
// a zone that cannot be read leaves it unread rather than read wrong.
TEST(ParseMoment, AppliesTheOffsetAndRefusesWhatItCannotRead) {
  // Zone syntax is stricter than for parse_date: one Z or one offset, with nothing after it and no
  // space before it. The offset may be written +01:00, +0530 or -03, but the hour needs two
  // digits, stays below 24, and the minutes stay below 60.
  const struct Case {
    std::string text;
    // The expected value is in UTC, so the offset is subtracted: 09:18+0530 gives 03:48, and
    // 09:18:51.25-05:00 gives 14:18:51.25. The date has to carry along, as 05:00 on 1 June at
    // +14:00 is 15:00 on 31 May.
    std::optional<DateTime> expected;
  } cases[] = {
      {"2025-03-31T10:20:30", at(2025y / 3 / 31, 10h + 20min + 30s)},
      {"2025-03-31T10:20:30Z", at(2025y / 3 / 31, 10h + 20min + 30s)},
      {"2025-03-31t10:20:30z", at(2025y / 3 / 31, 10h + 20min + 30s)},
      {"2025-03-31T09:18Z", at(2025y / 3 / 31, 9h + 18min)},
      {"2025-03-31 23:59:59.000", at(2025y / 3 / 31, 23h + 59min + 59s)},
      {"2025-03-31T09:18:51+01:00", at(2025y / 3 / 31, 8h + 18min + 51s)},
      {"2025-03-31T09:18:51.25-05:00", at(2025y / 3 / 31, 14h + 18min + 51s + 250ms)},
      {"2025-03-31T09:18+0530", at(2025y / 3 / 31, 3h + 48min)},
      {"2025-03-31T09:18-03", at(2025y / 3 / 31, 12h + 18min)},
      // Across midnight, a month, a year.
      {"2025-06-01T05:00:00+14:00", at(2025y / 5 / 31, 15h)},
      {"2025-12-31T22:00:00-02:30", at(2026y / 1 / 1, 30min)},
      {"2024-03-01T00:30:00+01:00", at(2024y / 2 / 29, 23h + 30min)},
      {"0000-01-01T00:00:00-01:00", at(year{0} / 1 / 1, 1h)},
      {"2025-03-31T10:20:30+24:00", std::nullopt},
      {"2025-03-31T10:20:30+01:60", std::nullopt},
      {"2025-03-31T10:20:30+1:00", std::nullopt},
      {"2025-03-31T10:20:30+01:00Z", std::nullopt},
      {"2025-03-31T10:20:30ZZ", std::nullopt},
      {"2025-03-31T10:20:30 +01:00", std::nullopt},
      {"2025-03-31T10:20:60Z", std::nullopt},
      {"2025-03-31", std::nullopt},
      {"31.03.2025", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_moment(c.text), c.expected) << c.text;
}

// Three outcomes are told apart: a dash for an absent or year-9999 date, the date part of a
// readable text, and otherwise the text unchanged. Bare forms such as "9999" and "99990101" also
// give the dash, so that check cannot depend on a full date and time being present.
TEST(FormatDate, ShowsTheDateOrAPlaceholderOrTheTextItself) {
  const struct Case {
    // The offset does not shift the shown day: midnight at +01:00 on 31 March still shows 31
    // March, although in UTC it is the day before.
    std::optional<std::string> text;
    std::string expected;
  } cases[] = {
      {std::nullopt, "—"},
      {"9999-12-31T00:00:00", "—"},
      {"9999", "—"},
      {"99990101", "—"},
      {"2025-03-31T23:59:59Z", "2025-03-31"},
      {"2025-03-31T00:00:00.5+01:00", "2025-03-31"},
      {"0001-02-03T04:05:06", "0001-02-03"},
      {"0000-10-20T00:00:00", "0000-10-20"},
      {"2025-03-31", "2025-03-31"},
      {"31.03.2025", "31.03.2025"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(format_date(c.text), c.expected) << c.text.value_or("(absent)");
}

// The steps share one subscription and build on each other, so their order matters.
TEST(EffectiveEndDate, PrefersEndDateOverCommitmentEndDate) {
  Subscription s;
  EXPECT_EQ(effective_end_date(s), std::nullopt);
  s.commitment_end_date = "2025-05-01T00:00:00";
  EXPECT_EQ(effective_end_date(s), "2025-05-01T00:00:00");
  // The commitment end date stays set, which makes this a test of precedence and not just of
  // reading the only value there is.
  s.end_date = "2025-04-01T00:00:00";
  EXPECT_EQ(effective_end_date(s), "2025-04-01T00:00:00");
  s.end_date = "";
  EXPECT_EQ(effective_end_date(s), "");
}

// An end date that can be tested is a date or a year-9999 one; the end date
// itself decides, a commitment end date only when it is absent.
TEST(HasEndDate, TellsAnEndThatCanBeTestedFromOneThatCannot) {
  // Being testable needs a time as well as a date, apart from the year-9999 forms: "2025-06-15"
  // alone is false, while "9999" is true. An unreadable end date does not fall back to a readable
  // commitment end date.
  const struct Case {
    std::optional<std::string> end_date;
    std::optional<std::string> commitment_end_date;
    bool expected;
  } cases[] = {
      {std::nullopt, std::nullopt, false},
      {"2025-06-15T00:00:00", std::nullopt, true},
      {"2022-09-25 23:59:59.000", std::nullopt, true},
      {"2025-06-15T10:00:00-05:00", std::nullopt, true},
      {"9999-12-21T00:00:00Z", std::nullopt, true},
      {"9999", std::nullopt, true},
      {std::nullopt, "2025-06-15T00:00:00", true},
      {"15.06.2025", std::nullopt, false},
      {"2025-06-15", std::nullopt, false},
      {"", "2025-06-15T00:00:00", false},
      {"2025-06-15t00:00z", std::nullopt, true},
  };
  // The two predicates are never both true for a row. "15.06.2025" is unreadable, whereas a
  // subscription with neither date makes both false, so callers can tell a bad date from a missing
  // one.
  for (const auto& c : cases) {
    Subscription s;
    s.end_date = c.end_date;
    s.commitment_end_date = c.commitment_end_date;
    // The fallback texts given to value_or only label a failure and take no part in the
    // comparison.
    EXPECT_EQ(has_end_date(s), c.expected)
        << c.end_date.value_or("absent") << " / " << c.commitment_end_date.value_or("absent");
    // An end date that cannot be tested is either absent or unreadable.
    EXPECT_EQ(has_unreadable_end_date(s), !c.expected && (c.end_date || c.commitment_end_date))
        << c.end_date.value_or("absent") << " / " << c.commitment_end_date.value_or("absent");
  }
}

// The clock is pinned at 2025-06-15 12:00:00 UTC.
const system_clock::time_point k_now = sys_days{2025y / 6 / 15} + 12h;

// Rounding toward zero makes day 0 almost two days wide: from just under 24 hours past to just
// under 24 hours ahead. The date 2025-06-14T13:00 lies 23 hours back and gives 0; an hour earlier
// is a full day and gives -1. Rounding down would already give -1 for ten minutes past.
TEST(DaysUntil, TruncatesTowardZeroAtEveryBoundary) {
  const struct Case {
    std::optional<std::string> text;
    // Year 9999 and unreadable or absent texts have no day count. The row for year 0 is 739,782.5
    // days back, far beyond the roughly 106,751 days that a signed 64-bit nanosecond count can
    // hold, so the difference cannot be formed in that unit.
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"2025-06-15T12:00:00", 0},
      {"2025-06-15T11:50:00", 0},            // ten minutes past
      {"2025-06-15T00:00:00", 0},            // 12 hours past
      {"2025-06-14T13:00:00", 0},            // 23 hours past
      {"2025-06-14T12:00:00.000000001", 0},  // a nanosecond short of a day past
      {"2025-06-14T12:00:00", -1},           // exactly a day past
      {"2025-06-14T11:00:00", -1},           // 25 hours past
      {"2025-06-16T11:59:59.999999999", 0},  // a nanosecond short of a day ahead
      {"2025-06-16T12:00:00", 1},
      {"2025-06-17T11:00:00Z", 1},  // 47 hours ahead
      {"2025-07-15T13:00:00", 30},  // 30 days and an hour ahead
      {"2025-07-16T12:00:00", 31},
      {"2025-03-31T10:20:30+02:00", -76},
      {"0000-01-01T00:00:00", -739'782},
      {"9998-12-31T23:59:59.999999999", 2'912'277},
      {"9999-12-31T00:00:00", std::nullopt},
      {"2025-06-15", std::nullopt},
      {"2025-06-15T12:00:00-05:00", 0},  // the offset is not applied
      {"2025-06-16 12:00:00.000", 1},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(days_until(c.text, k_now), c.expected) << c.text.value_or("(absent)");
}

// The clock's extremes leave no headroom for plain subtraction, which could overflow and flip the
// sign. Only the sign is checked, because the range of system_clock depends on the standard
// library's tick length.
TEST(DaysUntil, TakesAnyClockValue) {
  const auto earliest = system_clock::time_point::min();
  const auto latest = system_clock::time_point::max();
  EXPECT_GT(days_until("9998-01-01T00:00:00", earliest), 0);
  EXPECT_LT(days_until("0000-01-01T00:00:00", latest), 0);
}

// Exact near now, held at 100,000 days far away and at any clock value.
TEST(TimeUntil, IsExactNearNowAndBoundedFarAway) {
  // 100,000 days are 8.64e18 ns, which still fits below the signed 64-bit limit of about 9.22e18,
  // so both the bound and its negation can be represented.
  const auto bound = duration_cast<nanoseconds>(days{100'000});
  const struct Case {
    DateTime date;
    system_clock::time_point now;
    // Positive means the date is still ahead of now, negative that it has passed. A date in year
    // 9999 gets no special treatment here and simply reaches the bound, unlike in days_until.
    nanoseconds expected;
  } cases[] = {
      {at(2025y / June / 15, 12h), k_now, 0ns},
      {at(2025y / June / 15, 12h + 1ns), k_now, 1ns},
      {at(2025y / June / 15, 11h + 59min + 59s), k_now, -1s},
      {at(2025y / June / 18, 12h), k_now, 72h},
      {at(2024y / June / 15, 12h), k_now, -days{365}},
      {at(9999y / December / 31, 0h), k_now, bound},
      {at(0y / January / 1, 0h), k_now, -bound},
      {at(9999y / December / 31, 0h), system_clock::time_point::min(), bound},
      {at(0y / January / 1, 0h), system_clock::time_point::max(), -bound},
  };
  // PrintToString goes through the PrintTo overload above, so the message shows a readable date.
  for (const auto& c : cases)
    EXPECT_EQ(time_until(c.date, c.now), c.expected) << ::testing::PrintToString(c.date);
}

// The window compares the truncated day count and includes both ends. With a limit of 30, a date
// 30 days and an hour ahead counts as day 30 and is inside, while 31 full days are outside. A
// limit of 0 still admits dates up to just under 24 hours on either side of now.
TEST(InExpiryWindow, HoldsDaysFromZeroToTheLimit) {
  const struct Case {
    std::optional<std::string> end_date;
    std::optional<std::string> commitment_end_date;
    // The limit is unsigned but the day count is signed, so negative counts must be excluded
    // before the two are compared. Converted to unsigned, -1 would become the largest value and
    // wrongly pass the row that uses the maximum limit for a date 25 hours past.
    std::uint64_t days;
    bool expected;
  } cases[] = {
      {"2025-06-15T00:00:00", std::nullopt, 30, true},   // 12 hours past: day 0
      {"2025-06-14T13:00:00", std::nullopt, 30, true},   // 23 hours past
      {"2025-06-14T11:00:00", std::nullopt, 30, false},  // 25 hours past
      {"2025-07-15T13:00:00", std::nullopt, 30, true},   // day 30
      {"2025-07-16T12:00:00", std::nullopt, 30, false},  // day 31
      {"2025-06-14T12:00:00.000000001", std::nullopt, 0, true},
      {"2025-06-14T12:00:00", std::nullopt, 0, false},
      {"2025-06-16T11:59:59.999999999", std::nullopt, 0, true},
      {"2025-06-16T12:00:00", std::nullopt, 0, false},
      {"9998-12-31T00:00:00", std::nullopt, std::numeric_limits<std::uint64_t>::max(), true},
      {"2025-06-14T11:00:00", std::nullopt, std::numeric_limits<std::uint64_t>::max(), false},
      {std::nullopt, "2025-06-20T00:00:00", 30, true},
      {"2025-09-01T00:00:00", "2025-06-20T00:00:00", 30, false},
      {"9999-01-01T00:00:00", std::nullopt, std::numeric_limits<std::uint64_t>::max(), false},
      {"not a date", std::nullopt, 30, false},
      {std::nullopt, std::nullopt, 30, false},
  };
  // When both dates are set, only the end date counts: an end in September is outside the window
  // even though the commitment ends within five days.
  for (const auto& c : cases) {
    Subscription s;
    s.end_date = c.end_date;
    s.commitment_end_date = c.commitment_end_date;
    EXPECT_EQ(in_expiry_window(s, c.days, k_now), c.expected)
        << c.end_date.value_or("(absent)") << " / " << c.commitment_end_date.value_or("(absent)")
        << " N=" << c.days;
  }
}

// An empty or blank name is no name: the next one in line stands for it.
TEST(ProductName, TakesTheFirstPresentName) {
  // The order of preference is the subscription's own name, then the fourth, third and second
  // fields of the product, then "(unknown)". Blank covers spaces, tabs and line breaks, but a name
  // that is used keeps its surrounding spaces, as " Office " shows.
  const struct Case {
    std::optional<std::string> name;
    std::optional<ProductReference> product;
    // Only a value of true adds the " [TRIAL]" suffix; false and absent both leave the label equal
    // to the name.
    std::optional<bool> is_trial;
    std::string expected_name;
    std::string expected_label;
  } cases[] = {
      {"Office", ProductReference{1, "P", "Legal", "Item"}, std::nullopt, "Office", "Office"},
      {"", ProductReference{1, "P", "Legal", "Item"}, std::nullopt, "Item", "Item"},
      {" \t", ProductReference{1, "P", "Legal", "Item"}, true, "Item", "Item [TRIAL]"},
      {"", ProductReference{1, "P", "Legal", ""}, std::nullopt, "Legal", "Legal"},
      {std::nullopt, ProductReference{1, "P", " ", "\n"}, std::nullopt, "P", "P"},
      {"", ProductReference{1, "", "", ""}, std::nullopt, "(unknown)", "(unknown)"},
      {"  ", ProductReference{1, "  ", std::nullopt, "\r\n"}, true, "(unknown)", "(unknown) [TRIAL]"},
      // The documented example product: both names empty.
      {std::nullopt, ProductReference{133518, "85e8de32-c3cd-40aa-aaf1-0878859ee204", "", ""}, std::nullopt,
       "85e8de32-c3cd-40aa-aaf1-0878859ee204", "85e8de32-c3cd-40aa-aaf1-0878859ee204"},
      {" Office ", ProductReference{}, std::nullopt, " Office ", " Office "},
      {std::nullopt, ProductReference{1, "P", "Legal", "Item"}, true, "Item", "Item [TRIAL]"},
      {std::nullopt, ProductReference{1, "P", "Legal", std::nullopt}, false, "Legal", "Legal"},
      {std::nullopt, ProductReference{std::nullopt, "P", std::nullopt, std::nullopt}, std::nullopt, "P", "P"},
      {std::nullopt, ProductReference{}, true, "(unknown)", "(unknown) [TRIAL]"},
      {std::nullopt, std::nullopt, std::nullopt, "(unknown)", "(unknown)"},
  };
  for (const auto& c : cases) {
    Subscription s;
    s.name = c.name;
    s.product = c.product;
    s.is_trial = c.is_trial;
    EXPECT_EQ(product_name(s), c.expected_name);
    EXPECT_EQ(product_label(s), c.expected_label);
  }
}

// The blank rule matches that of product_name, but here the caller supplies the replacement text.
// Whitespace decides only whether a name counts as present and is not trimmed from the result.
TEST(CustomerName, AnEmptyOrBlankNameFallsBackAsAnAbsentOne) {
  const struct {
    std::optional<std::string> name;
    std::string shown;
  } cases[] = {
      {"Contoso", "Contoso"}, {std::nullopt, "(no name)"}, {"", "(no name)"}, {" \t ", "(no name)"},
      {" x", " x"},
  };
  for (const auto& c : cases) {
    CustomerTenant customer{1, c.name, std::nullopt};
    EXPECT_EQ(customer_name_or(customer, "(no name)"), c.shown) << c.name.value_or("(absent)");
  }
}

// Width counts bytes of the UTF-8 text, and the ellipsis counts as one although it takes three
// bytes. Text that fits is returned whole; otherwise at most width - 1 bytes are kept. For "a€bcd"
// at width 4, three bytes would end inside "€", so the cut moves back to one byte and gives "a…".
TEST(Truncate, CutsByBytesAtACharacterBoundary) {
  const struct Case {
    std::string text;
    // Zero is a valid width: non-empty text then becomes just the ellipsis, so width - 1 must not
    // be computed unguarded, as it would wrap around in this unsigned type.
    std::size_t width;
    std::string expected;
  } cases[] = {
      {"abcd", 3, "ab…"},
      {"abc", 3, "abc"},
      {"", 3, ""},
      {"", 0, ""},
      {"abcd", 1, "…"},
      {"abcd", 0, "…"},
      {std::string(40, 'x'), 35, std::string(34, 'x') + "…"},
      {"aäb", 3, "a…"},   // the cut falls inside "ä": moved back before it
      {"aäb", 4, "aäb"},  // four bytes fit
      {"aäbc", 4, "aä…"},
      {"äbcd", 2, "…"},
      {"a€bcd", 4, "a…"},  // "€" is three bytes
      {"a€bcd", 5, "a€…"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate(c.text, c.width), c.expected) << c.text << " / " << c.width;
}

TEST(Labels, MapCodesAndFallBack) {
  // Each row sends one number through two unrelated mappings, so 5 is a known billing code but an
  // unknown status. Status codes match as whole values and not as bit flags: 33 is unknown even
  // though 32 and 1 are both known.
  const struct StatusCase {
    std::optional<std::int32_t> code;
    std::string_view status;
    std::string_view billing;
  } cases[] = {
      {1, "active", "monthly"},
      {2, "suspended", "annual"},
      {3, "deleted", "none"},
      {4, "deleted", "one-time"},
      {5, "unknown", "biannual"},
      {6, "disabled", "—"},
      {7, "unknown", "biennial"},
      {8, "cancelled", "triennial"},
      {9, "unknown", "quarterly"},
      {10, "unknown", "—"},
      {16, "converted", "—"},
      {31, "unknown", "—"},
      {32, "expired", "—"},
      {33, "unknown", "—"},
      {64, "pending", "—"},
      {65, "unknown", "—"},
      {128, "unknown", "—"},
      {0, "unknown", "—"},
      {-1, "unknown", "—"},
      {std::numeric_limits<std::int32_t>::min(), "unknown", "—"},
      {std::numeric_limits<std::int32_t>::max(), "unknown", "—"},
      {std::nullopt, "unknown", "—"},
  };
  for (const auto& c : cases) {
    // The -999 is only printed for an absent code; no row uses it as a real one.
    EXPECT_EQ(status_label(c.code), c.status) << c.code.value_or(-999);
    EXPECT_EQ(billing_label(c.code), c.billing) << c.code.value_or(-999);
  }
  // An absent flag reads the same as false, so the output does not distinguish unknown from no.
  EXPECT_EQ(yes_no(true), "yes");
  EXPECT_EQ(yes_no(false), "no");
  EXPECT_EQ(yes_no(std::nullopt), "no");
}

// Only exactly 1 takes the singular; 0 and -1 are plural. Zero is a real quantity and stays
// distinct from an absent one, which shows the dash. The smallest 64-bit value must be printed
// without negating it first, since its positive counterpart does not fit.
TEST(SeatsText, NamesSeatsOrShowsADash) {
  const struct Case {
    std::optional<std::int64_t> quantity;
    std::string expected;
  } cases[] = {
      {1, "1 seat"},       {0, "0 seats"},
      {25, "25 seats"},    {-1, "-1 seats"},
      {-2, "-2 seats"},    {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808 seats"},
      {std::nullopt, "—"},
  };
  for (const auto& c : cases) EXPECT_EQ(seats_text(c.quantity), c.expected);
}

// The total has to be wider than its inputs: max + max + 2 is exactly 2^64, and min + min is
// -2^64. Intermediate sums matter too, as max + max already leaves the signed 64-bit range before
// the 2 is added.
TEST(SeatSum, StaysExactPastTheLimitsOfSixtyFourBits) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  const struct Case {
    std::vector<std::optional<std::int64_t>> quantities;
    std::string expected;
  } cases[] = {
      {{}, "0"},
      {{std::nullopt, 5, std::nullopt, -7}, "-2"},
      {{max, max, 2}, "18446744073709551616"},
      {{min, min}, "-18446744073709551616"},
      {{max, min}, "-1"},
      {{min}, "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    // The sum has to start at zero, since add_seats accumulates into the variable it is given.
    // Absent quantities leave it unchanged, so the row with 5, -7 and two gaps ends at -2, and an
    // empty list yields "0".
    SeatSum sum = 0;
    for (const auto quantity : c.quantities) add_seats(sum, quantity);
    EXPECT_EQ(seat_sum_text(sum), c.expected);
  }
}

}  // namespace
}  // namespace tarvik
