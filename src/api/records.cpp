/*
 * Fills the gaps of a listed subscription from its detailed reading, offers the body readers
 * through std::expected, and hashes usage items into keys. Parsing is left to read_body, whose
 * optional error becomes the failed side of the result. A key comes from feeding fields in turn
 * into one running 64-bit hash, so their order is part of it.
 */
#include "api/records.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "api/record_reader.hpp"

namespace tarvik {

namespace {

template <class T>
void take_if_missing(std::optional<T>& listed, std::optional<T>& detailed) {
  // Only absence counts: a listed quantity of 0 stays 0 though the detail says 5.
  if (!listed) listed = std::move(detailed);
}

}  // namespace

// The ids are neither compared nor copied, so the caller must pair two readings of one
// subscription. Nested records are taken whole or not at all: a listed product with only an id
// gains no name from the detail.
void take_missing_fields(Subscription& listed, Subscription detailed) {
  take_if_missing(listed.name, detailed.name);
  take_if_missing(listed.quantity, detailed.quantity);
  take_if_missing(listed.status, detailed.status);
  take_if_missing(listed.start_date, detailed.start_date);
  take_if_missing(listed.end_date, detailed.end_date);
  take_if_missing(listed.commitment_end_date, detailed.commitment_end_date);
  take_if_missing(listed.term_duration, detailed.term_duration);
  take_if_missing(listed.billing_cycle, detailed.billing_cycle);
  take_if_missing(listed.is_trial, detailed.is_trial);
  take_if_missing(listed.auto_renew_enabled, detailed.auto_renew_enabled);
  take_if_missing(listed.sales_price, detailed.sales_price);
  take_if_missing(listed.product, detailed.product);
  take_if_missing(listed.customer_tenant, detailed.customer_tenant);
  take_if_missing(listed.publisher, detailed.publisher);
  take_if_missing(listed.effective_start_date, detailed.effective_start_date);
  take_if_missing(listed.cancellation_allowed_until, detailed.cancellation_allowed_until);
  take_if_missing(listed.creation_date, detailed.creation_date);
  take_if_missing(listed.next_term, detailed.next_term);
  take_if_missing(listed.state, detailed.state);
  // The currency is the listed one's when it has either form, else the
  // detailed one's: one form given in the listing outranks both in the detail.
  if (!listed.currency_code && !listed.currency) {
    listed.currency_code = std::move(detailed.currency_code);
    listed.currency = std::move(detailed.currency);
  }
}

template <class Record>
std::expected<Record, ParseError> read_record(std::string_view body) {
  Record record;
  if (auto error = read_body(body, record)) return std::unexpected(std::move(*error));
  return record;
}

// The template's body is defined here alone, so a record left out of the list compiles elsewhere
// but fails to link.
#define TARVIK_READ_RECORD(Record) template std::expected<Record, ParseError> read_record(std::string_view);
TARVIK_BODY_RECORDS(TARVIK_READ_RECORD)
#undef TARVIK_READ_RECORD

namespace {

// FNV-1a, 64 bits, over bytes fed to it in turn.
struct KeyHash {
  std::uint64_t value = 14695981039346656037ULL;

  void bytes(const void* data, std::size_t size) {
    const auto* byte = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) value = (value ^ byte[i]) * 1099511628211ULL;
  }
  // A presence byte, then the value; a text's length before it, so that
  // no two sequences of fields feed the same bytes.
  void field(const std::optional<std::string>& text) {
    presence(text.has_value());
    if (!text) return;
    // "ab" then "c" feeds the lengths 2 and 1, "a" then "bc" 1 and 2, so equal joined characters
    // still differ.
    const std::uint64_t size = text->size();
    bytes(&size, sizeof size);
    bytes(text->data(), text->size());
  }
  // Texts take the overload above; here the string object's own memory would be hashed, not its
  // characters.
  template <class Number>
  void field(const std::optional<Number>& number) {
    presence(number.has_value());
    if (number) bytes(&*number, sizeof *number);
  }
  void presence(bool present) {
    const unsigned char flag = present ? 1 : 0;
    bytes(&flag, 1);
  }
};

}  // namespace

// The item's id stays out, being the place meant for this key.
std::uint64_t usage_key(const UsageCost& item) {
  KeyHash hash;
  hash.field(item.supplier);
  hash.field(item.account_id);
  hash.field(item.account_name);
  hash.field(item.subscription_name);
  hash.field(item.subscription_id);
  hash.field(item.amount);
  hash.field(item.currency_code);
  return hash.value;
}

}  // namespace tarvik
