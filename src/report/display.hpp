#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/records.hpp"

namespace tarvik {

// A date and time of day as the API writes it: no zone, nanosecond precision,
// any year from 0000 to 9999.
struct DateTime {
  std::chrono::year_month_day date;
  std::chrono::nanoseconds time_of_day{0};

  bool operator==(const DateTime&) const = default;
};

// Parses an API date text ("2025-03-31T10:20:30", the "T" in either case,
// the seconds optional, with or without a fraction of a second); every "Z"
// (either case) is dropped and an offset cut off, never applied. Returns
// nothing when the text is not such a date.
std::optional<DateTime> parse_date(std::string_view text);

// Parses an API date text as a moment in UTC: the same forms, then nothing
// (UTC, as the API means it), "Z" in either case, or an offset
// ("+01:00", "-0500", "+14"), which is applied. Returns nothing when the
// text is not such a date, or its offset cannot be read.
std::optional<DateTime> parse_moment(std::string_view text);

// Returns the date as "YYYY-MM-DD"; "—" when absent or in year 9999; the text
// unchanged when it does not parse.
std::string format_date(const std::optional<std::string>& text);

// Returns the subscription's end date: `end_date`, else `commitment_end_date`.
const std::optional<std::string>& effective_end_date(const Subscription& subscription);

// Returns the whole days from `now` to the date, truncated toward zero;
// nothing when the date is absent, in year 9999 or does not parse.
std::optional<std::int64_t> days_until(const std::optional<std::string>& text,
                                       std::chrono::system_clock::time_point now);

// Returns the time from `now` to the date, exact to the nanosecond within
// 100,000 days either way and held at that bound beyond.
std::chrono::nanoseconds time_until(const DateTime& date, std::chrono::system_clock::time_point now);

// Returns whether the subscription's end date lies 0 to `days` whole days
// ahead of `now`; false when it has no usable end date.
bool in_expiry_window(const Subscription& subscription, std::uint64_t days,
                      std::chrono::system_clock::time_point now);

// Returns whether the subscription's end date can be tested: present and a
// date, or in year 9999 (a subscription that does not end).
bool has_end_date(const Subscription& subscription);

// Returns whether the subscription has an end date that cannot be tested:
// present, not in year 9999, and not a date.
bool has_unreadable_end_date(const Subscription& subscription);

// Returns the first present of the name, the product's item name, legal name
// and part number; "(unknown)" when none is present.
std::string product_name(const Subscription& subscription);

// The same, as a view of the subscription's own text (or of the literal).
std::string_view product_name_view(const Subscription& subscription);

// Returns the customer's name, or `fallback` when it has none or only a
// blank one.
std::string customer_name_or(const CustomerTenant& customer, std::string_view fallback);

// Returns `product_name`, followed by " [TRIAL]" for a trial subscription.
std::string product_label(const Subscription& subscription);

// Returns "1 seat", "{n} seats", or "—" when the count is absent.
std::string seats_text(std::optional<std::int64_t> quantity);

// Returns the text cut to at most `width` bytes, the last cut character
// replaced by "…" when it is longer. Never splits a UTF-8 character.
std::string truncate(std::string_view text, std::size_t width);

// Returns the label of a subscription status code; "unknown" for any other.
std::string_view status_label(std::optional<std::int32_t> status);

// Returns the label of a billing-cycle code; "—" for any other.
std::string_view billing_label(std::optional<std::int32_t> billing_cycle);

// Returns the customer's domain: `domain`, else `domain_prefix` as sent.
const std::optional<std::string>& customer_domain(const CustomerTenant& customer);

// Returns the subscription's start date: `start_date`, else
// `effective_start_date`, else `creation_date`.
const std::optional<std::string>& effective_start_date(const Subscription& subscription);

// Returns "yes" for a present true flag, else "no".
std::string_view yes_no(std::optional<bool> flag);

// A sum of seat counts. It is 128 bits wide, so adding any number of 64-bit
// counts that a program could hold stays exact and never overflows.
__extension__ using SeatSum = __int128;

// Adds the count to the sum when it is present.
void add_seats(SeatSum& sum, std::optional<std::int64_t> quantity);

// Returns the sum in plain decimal.
std::string seat_sum_text(SeatSum sum);

}  // namespace tarvik
