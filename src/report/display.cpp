#include "report/display.hpp"

#include <algorithm>
#include <iterator>

#include "report/status_labels.hpp"
#include "util/blank.hpp"
#include "util/utf8.hpp"

namespace tarvik {

namespace {

constexpr std::string_view k_dash = "—";
constexpr std::string_view k_ellipsis = "…";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits at `pos`, advancing past them.
std::optional<int> read_digits(std::string_view text, std::size_t& pos, std::size_t count) {
  if (text.size() - pos < count) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

bool read_char(std::string_view text, std::size_t& pos, char expected) {
  if (pos >= text.size() || text[pos] != expected) return false;
  ++pos;
  return true;
}

bool is_year_9999(const std::string& text) { return text.starts_with("9999"); }

}  // namespace

namespace {

// A date and time of day read from the start of a text, and where the text
// goes on after it.
struct DateTimeRead {
  DateTime date_time;
  std::size_t end;
};

// Reads "YYYY-MM-DD", a "T" (either case, or a space, as the API writes it
// in some answers), "HH:MM", and optionally ":SS" and a fraction of a
// second, from the start of `s`; nothing when that is not a valid date and
// time of day. Digits of the fraction past the ninth are below a
// nanosecond and are dropped.
std::optional<DateTimeRead> read_date_time(std::string_view s) {
  std::size_t pos = 0;
  const auto year = read_digits(s, pos, 4);
  if (!year || !read_char(s, pos, '-')) return std::nullopt;
  const auto month = read_digits(s, pos, 2);
  if (!month || !read_char(s, pos, '-')) return std::nullopt;
  const auto day = read_digits(s, pos, 2);
  if (!day || !(read_char(s, pos, 'T') || read_char(s, pos, 't') || read_char(s, pos, ' ')))
    return std::nullopt;
  const auto hour = read_digits(s, pos, 2);
  if (!hour || !read_char(s, pos, ':')) return std::nullopt;
  const auto minute = read_digits(s, pos, 2);
  if (!minute) return std::nullopt;
  int second = 0;
  std::int64_t fraction_ns = 0;
  if (read_char(s, pos, ':')) {
    const auto seconds = read_digits(s, pos, 2);
    if (!seconds) return std::nullopt;
    second = *seconds;
    // An optional fraction: a dot and at least one digit.
    if (read_char(s, pos, '.')) {
      const std::size_t first = pos;
      std::int64_t scale = 100'000'000;
      while (pos < s.size() && is_digit(s[pos])) {
        fraction_ns += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      if (pos == first) return std::nullopt;
    }
  }
  const std::chrono::year_month_day date{std::chrono::year{*year},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  if (!date.ok() || *hour > 23 || *minute > 59 || second > 59) return std::nullopt;
  const auto time_of_day = std::chrono::hours{*hour} + std::chrono::minutes{*minute} +
                           std::chrono::seconds{second} + std::chrono::nanoseconds{fraction_ns};
  return DateTimeRead{DateTime{date, time_of_day}, pos};
}

bool is_zulu(char c) { return c == 'Z' || c == 'z'; }

// Reads a UTC offset that makes up the whole of `s`: "+HH:MM", "+HHMM" or
// "+HH", or the same with "-"; nothing when `s` is not one.
std::optional<std::chrono::minutes> read_offset(std::string_view s) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return std::nullopt;
  std::size_t pos = 1;
  const auto hours = read_digits(s, pos, 2);
  if (!hours || *hours > 23) return std::nullopt;
  int minutes = 0;
  if (pos != s.size()) {
    read_char(s, pos, ':');
    const auto read = read_digits(s, pos, 2);
    if (!read || *read > 59 || pos != s.size()) return std::nullopt;
    minutes = *read;
  }
  const std::chrono::minutes offset{*hours * 60 + minutes};
  return s[0] == '-' ? -offset : offset;
}

}  // namespace

std::optional<DateTime> parse_date(std::string_view text) {
  // The text before any '+', without its 'Z's (in either case). A copy is
  // made only for a 'Z' that does not end it: dates are parsed for every
  // row of a report.
  std::string_view s = text.substr(0, text.find('+'));
  while (!s.empty() && is_zulu(s.back())) s.remove_suffix(1);
  std::string cleaned;
  if (std::any_of(s.begin(), s.end(), is_zulu)) {
    std::copy_if(s.begin(), s.end(), std::back_inserter(cleaned), [](char c) { return !is_zulu(c); });
    s = cleaned;
  }
  const auto read = read_date_time(s);
  // A negative offset is dropped as the cut at '+' drops a positive one:
  // times are read as UTC.
  if (!read || (read->end != s.size() && s[read->end] != '-')) return std::nullopt;
  return read->date_time;
}

std::optional<DateTime> parse_moment(std::string_view text) {
  const auto read = read_date_time(text);
  if (!read) return std::nullopt;
  const std::string_view zone = text.substr(read->end);
  if (zone.empty() || (zone.size() == 1 && is_zulu(zone[0]))) return read->date_time;
  const auto offset = read_offset(zone);
  if (!offset) return std::nullopt;
  // Days and the time of day apart, so that no year overflows a count of
  // nanoseconds.
  std::chrono::sys_days day{read->date_time.date};
  std::chrono::nanoseconds time = read->date_time.time_of_day - *offset;
  if (time < std::chrono::nanoseconds::zero()) {
    time += std::chrono::days{1};
    day -= std::chrono::days{1};
  } else if (time >= std::chrono::days{1}) {
    time -= std::chrono::days{1};
    day += std::chrono::days{1};
  }
  return DateTime{std::chrono::year_month_day{day}, time};
}

std::string format_date(const std::optional<std::string>& text) {
  if (!text || is_year_9999(*text)) return std::string{k_dash};
  const auto parsed = parse_date(*text);
  if (!parsed) return *text;
  // Written digit by digit: an export formats two dates a row, and printf
  // cost more than everything else the row needs. A parsed date has a
  // four-digit year and a valid month and day.
  std::string date = "0000-00-00";
  const auto put = [&](std::size_t end, unsigned value) {
    for (std::size_t i = end; value != 0; value /= 10) date[--i] = static_cast<char>('0' + value % 10);
  };
  put(4, static_cast<unsigned>(static_cast<int>(parsed->date.year())));
  put(7, static_cast<unsigned>(parsed->date.month()));
  put(10, static_cast<unsigned>(parsed->date.day()));
  return date;
}

const std::optional<std::string>& effective_end_date(const Subscription& subscription) {
  return subscription.end_date ? subscription.end_date : subscription.commitment_end_date;
}

namespace {

// The whole days and the rest of a day from `now` to the parsed date. Both
// are taken apart so that even the clock's extreme values cannot overflow:
// years 0000 to 9999 in nanoseconds would not fit a 64-bit count, and the
// remainder is never larger than the time itself.
struct Distance {
  std::int64_t days;
  std::chrono::nanoseconds time;  // strictly within one day either way
};

Distance distance(const DateTime& date, std::chrono::system_clock::time_point now) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  auto today = std::chrono::duration_cast<std::chrono::days>(since_epoch);
  auto now_time = since_epoch - today;
  if (now_time < std::chrono::nanoseconds::zero()) {
    now_time += std::chrono::days{1};
    today -= std::chrono::days{1};
  }
  return {(std::chrono::sys_days{date.date}.time_since_epoch() - today).count(), date.time_of_day - now_time};
}

}  // namespace

std::optional<std::int64_t> days_until(const std::optional<std::string>& text,
                                       std::chrono::system_clock::time_point now) {
  if (!text || is_year_9999(*text)) return std::nullopt;
  const auto parsed = parse_date(*text);
  if (!parsed) return std::nullopt;
  const auto [day_diff, time_diff] = distance(*parsed, now);
  if (day_diff > 0 && time_diff < std::chrono::nanoseconds::zero()) return day_diff - 1;
  if (day_diff < 0 && time_diff > std::chrono::nanoseconds::zero()) return day_diff + 1;
  return day_diff;
}

std::chrono::nanoseconds time_until(const DateTime& date, std::chrono::system_clock::time_point now) {
  constexpr std::int64_t k_most_days = 100'000;
  const auto [day_diff, time_diff] = distance(date, now);
  if (day_diff > k_most_days) return std::chrono::days{k_most_days};
  if (day_diff < -k_most_days) return -std::chrono::days{k_most_days};
  return std::chrono::days{day_diff} + time_diff;
}

bool in_expiry_window(const Subscription& subscription, std::uint64_t days,
                      std::chrono::system_clock::time_point now) {
  const auto left = days_until(effective_end_date(subscription), now);
  return left && *left >= 0 && static_cast<std::uint64_t>(*left) <= days;
}

bool has_end_date(const Subscription& subscription) {
  const auto& end = effective_end_date(subscription);
  if (!end) return false;
  return end->starts_with("9999") || parse_date(*end).has_value();
}

bool has_unreadable_end_date(const Subscription& subscription) {
  return effective_end_date(subscription) && !has_end_date(subscription);
}

std::string product_name(const Subscription& subscription) {
  return std::string(product_name_view(subscription));
}

std::string_view product_name_view(const Subscription& subscription) {
  if (const auto* name = given_text(subscription.name)) return *name;
  if (const auto& product = subscription.product) {
    if (const auto* name = given_text(product->item_name)) return *name;
    if (const auto* name = given_text(product->item_legal_name)) return *name;
    if (const auto* name = given_text(product->part_number)) return *name;
  }
  return "(unknown)";
}

std::string customer_name_or(const CustomerTenant& customer, std::string_view fallback) {
  if (const auto* name = given_text(customer.name)) return *name;
  return std::string(fallback);
}

std::string product_label(const Subscription& subscription) {
  auto label = product_name(subscription);
  if (subscription.is_trial.value_or(false)) label += " [TRIAL]";
  return label;
}

std::string seats_text(std::optional<std::int64_t> quantity) {
  if (!quantity) return std::string{k_dash};
  if (*quantity == 1) return "1 seat";
  return std::to_string(*quantity) + " seats";
}

std::string truncate(std::string_view text, std::size_t width) {
  if (text.size() <= width) return std::string{text};
  std::string result{utf8_prefix(text, width == 0 ? 0 : width - 1)};
  result += k_ellipsis;
  return result;
}

std::string_view status_label(std::optional<std::int32_t> status) {
  if (status) {
    for (const CodeLabel& known : k_status_labels) {
      if (known.code == *status) return known.label;
    }
  }
  return k_unknown_status;
}

std::string_view billing_label(std::optional<std::int32_t> billing_cycle) {
  if (billing_cycle) {
    for (const BillingCycle& known : k_billing_labels) {
      if (known.code == *billing_cycle) return known.label;
    }
  }
  return k_dash;
}

const std::optional<std::string>& customer_domain(const CustomerTenant& customer) {
  return customer.domain ? customer.domain : customer.domain_prefix;
}

const std::optional<std::string>& effective_start_date(const Subscription& subscription) {
  if (subscription.start_date) return subscription.start_date;
  if (subscription.effective_start_date) return subscription.effective_start_date;
  return subscription.creation_date;
}

std::string_view yes_no(std::optional<bool> flag) { return flag.value_or(false) ? "yes" : "no"; }

void add_seats(SeatSum& sum, std::optional<std::int64_t> quantity) {
  if (quantity) sum += *quantity;
}

std::string seat_sum_text(SeatSum sum) {
  // Digits are taken from the negative side so that the lowest value needs
  // no negation.
  const bool negative = sum < 0;
  if (!negative) sum = -sum;
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' - static_cast<int>(sum % 10)));
    sum /= 10;
  } while (sum != 0);
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace tarvik
