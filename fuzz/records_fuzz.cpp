// Feeds arbitrary bytes to every record reader. Beyond the sanitizers it
// checks that a failure carries a position inside the body, that every text
// that reaches a record is valid UTF-8, for plain ASCII bodies, that the
// reader agrees with nlohmann-json on what is syntactically valid JSON, and,
// where the build has the simdjson fast path, that every body the fast path
// takes is read by the JSON reader alone into the very same record.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/record_reader.hpp"

namespace {

using namespace tarvik;

void check(bool condition) {
  if (!condition) std::abort();
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80                 ? 1
                      : b >= 0xC2 && b <= 0xDF ? 2
                      : b >= 0xE0 && b <= 0xEF ? 3
                      : b >= 0xF0 && b <= 0xF4 ? 4
                                               : 0;
    if (len == 0 || s.size() - i < len) return false;
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    const std::uint32_t min = len == 1 ? 0 : len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

void check_text(const std::optional<std::string>& text) {
  if (text) check(is_valid_utf8(*text));
}

void check_record(const SubscriptionCollection& page) {
  for (const auto& s : page.items) {
    check_text(s.name);
    check_text(s.start_date);
    check_text(s.end_date);
    check_text(s.commitment_end_date);
    check_text(s.term_duration);
    if (s.product) {
      check_text(s.product->part_number);
      check_text(s.product->item_legal_name);
      check_text(s.product->item_name);
    }
    if (s.customer_tenant) check_text(s.customer_tenant->publisher_customer_id);
    if (s.publisher) check_text(s.publisher->name);
  }
}

void check_record(const CustomerTenantCollection& page) {
  for (const auto& c : page.items) {
    check_text(c.name);
    check_text(c.domain);
  }
}

void check_record(const OrganizationCollection& page) {
  for (const auto& o : page.items) check_text(o.name);
}

void check_record(const Subscription& s) {
  SubscriptionCollection page;
  page.items.push_back(s);
  check_record(page);
}

void check_record(const CustomerTenant& c) {
  check_text(c.name);
  check_text(c.domain);
}

void check_record(const TokenResponse& t) {
  check_text(t.access_token);
  check_text(t.error);
}

// Messages that only a syntax error of the JSON text produces (with no \u
// escapes and no bytes above 0x7F in the body).
bool is_syntax_message(std::string_view message) {
  static constexpr std::array<std::string_view, 12> k_syntax = {
      "EOF while parsing",    "expected `:`",   "expected `,` or", "expected ident",
      "expected value",       "invalid escape", "invalid number",  "control character",
      "key must be a string", "trailing comma", "unexpected end",  "lone leading"};
  for (const auto prefix : k_syntax) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

// How nlohmann-json judges the body. It also rejects numbers beyond a
// double's range, which are valid syntax in values that the records skip.
enum class Verdict { valid, invalid, overflow };

Verdict nlohmann_verdict(std::string_view body) {
  try {
    [[maybe_unused]] const auto parsed = nlohmann::json::parse(body);
    return Verdict::valid;
  } catch (const nlohmann::json::exception& e) {
    return std::string_view(e.what()).find("number overflow") != std::string_view::npos ? Verdict::overflow
                                                                                        : Verdict::invalid;
  }
}

// Every field of a record, doubles by their bits (so -0.0 is not 0.0).
struct Fields {
  std::string text;
  template <class T>
  Fields& operator<<(const std::optional<T>& value) {
    if (!value) {
      text += "-|";
      return *this;
    }
    return *this << *value;
  }
  Fields& operator<<(const std::string& value) {
    text += std::to_string(value.size()) + ":" + value + "|";
    return *this;
  }
  Fields& operator<<(double value) {
    text += std::to_string(std::bit_cast<std::uint64_t>(value)) + "d|";
    return *this;
  }
  Fields& operator<<(bool value) {
    text += value ? "T|" : "F|";
    return *this;
  }
  Fields& operator<<(std::uint64_t value) {
    text += std::to_string(value) + "u|";
    return *this;
  }
  Fields& operator<<(std::int64_t value) {
    text += std::to_string(value) + "i|";
    return *this;
  }
  Fields& operator<<(std::int32_t value) {
    text += std::to_string(value) + "w|";
    return *this;
  }
  Fields& operator<<(const ProductReference& p) {
    return *this << p.id << p.part_number << p.item_legal_name << p.item_name;
  }
  Fields& operator<<(const CustomerTenantReference& c) { return *this << c.id << c.publisher_customer_id; }
  Fields& operator<<(const ObjectReference& o) { return *this << o.id << o.name; }
  Fields& operator<<(const BillingCycleValue& cycle) {
    text += std::to_string(cycle.index()) + "v|";
    return std::visit([&](const auto& value) -> Fields& { return *this << value; }, cycle);
  }
  Fields& operator<<(const NextTermProduct& p) { return *this << p.term_duration << p.billing_cycle; }
  Fields& operator<<(const NextTermInstructions& n) {
    return *this << n.quantity << n.term_duration << n.billing_cycle << n.product;
  }
  Fields& operator<<(const Subscription& s) {
    return *this << s.id << s.name << s.quantity << s.status << s.start_date << s.end_date
                 << s.commitment_end_date << s.term_duration << s.billing_cycle << s.is_trial
                 << s.auto_renew_enabled << s.sales_price << s.product << s.customer_tenant << s.publisher
                 << s.effective_start_date << s.cancellation_allowed_until << s.creation_date << s.next_term;
  }
  Fields& operator<<(const CustomerTenant& c) {
    return *this << c.id << c.name << c.domain << c.domain_prefix << c.entity_status << c.organization;
  }
  Fields& operator<<(const Organization& o) { return *this << o.id << o.name; }
  Fields& operator<<(const TokenResponse& t) { return *this << t.access_token << t.expires_in << t.error; }
  template <class Item>
  Fields& operator<<(const std::vector<Item>& items) {
    text += std::to_string(items.size()) + "[";
    for (const Item& item : items) *this << item;
    text += "]";
    return *this;
  }
  Fields& operator<<(const SubscriptionCollection& c) { return *this << c.items << c.total_hits; }
  Fields& operator<<(const CustomerTenantCollection& c) { return *this << c.items << c.total_hits; }
  Fields& operator<<(const OrganizationCollection& c) { return *this << c.items << c.total_hits; }
};

template <class Record>
std::string fields_of(const Record& record) {
  Fields out;
  out << record;
  return out.text;
}

template <class Record>
void read_one(std::string_view body, bool compare) {
  if (has_fast_reader()) {
    Record fast;
    if (read_body_fast(body, fast)) {
      Record slow;
      check(!read_body_with_reader(body, slow));
      check(fields_of(fast) == fields_of(slow));
    }
  }

  Record record;
  const std::optional<ParseError> error = read_body(body, record);
  if (!error) {
    check_record(record);
    if (compare) check(nlohmann_verdict(body) != Verdict::invalid);
    return;
  }
  check(!error->message.empty());
  check(error->line >= 1);
  std::size_t lines = 1;
  for (const char c : body) lines += c == '\n' ? 1 : 0;
  check(error->line <= lines);
  check(error->column <= body.size());
  if (compare && is_syntax_message(error->message)) check(nlohmann_verdict(body) != Verdict::valid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  bool compare = body.find("\\u") == std::string_view::npos;
  for (const char c : body) compare = compare && static_cast<unsigned char>(c) < 0x80;
  read_one<SubscriptionCollection>(body, compare);
  read_one<CustomerTenantCollection>(body, compare);
  read_one<OrganizationCollection>(body, compare);
  read_one<CustomerTenant>(body, compare);
  read_one<Subscription>(body, compare);
  read_one<TokenResponse>(body, compare);
  return 0;
}
