#include "api/record_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "format/json_reader.hpp"

#ifdef TARVIK_HAVE_SIMDJSON
#include <simdjson.h>

#include <cmath>
#include <limits>
#endif

namespace tarvik {

namespace {

using Step = JsonReader::Step;

#ifdef TARVIK_HAVE_SIMDJSON
using FastValue = simdjson::dom::element;
#else
struct FastValue {};
#endif

// One field of a record: its two keys and how to read its value into the
// record, with the JSON reader or from a parsed document (see read_fast).
// A field is required unless its member is a std::optional. A field the
// positional form does not hold is read from the object form only.
template <class Record>
struct Field {
  std::string_view primary;
  std::string_view alternate;
  bool required;
  bool (*read)(JsonReader&, Record&);
  bool (*read_fast)(FastValue, Record&);
  // Appends the member's value to a text that tells every value apart
  // (see fields_text).
  void (*show)(const Record&, std::string&);
  bool positional = true;
};

// Every record declares its expected texts and its fields, in declaration
// order, in a specialisation of Schema.
template <class Record>
struct Schema;

template <class T>
concept IsRecord = requires {
  Schema<T>::fields;
};

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

// The targets are non-const references, so no conversion takes place: a member whose type has no
// overload fails to compile instead of being read as a neighbouring type.
bool read_value(JsonReader& in, std::string& out) { return in.read_string(out); }
bool read_value(JsonReader& in, std::uint64_t& out) { return in.read_u64(out); }
bool read_value(JsonReader& in, std::int64_t& out) { return in.read_i64(out); }
bool read_value(JsonReader& in, std::int32_t& out) { return in.read_i32(out); }
bool read_value(JsonReader& in, double& out) { return in.read_f64(out); }
bool read_value(JsonReader& in, bool& out) { return in.read_bool(out); }
// Declared ahead of the templates that call them: argument-dependent lookup does not search the
// unnamed namespace, so a later definition alone would not be found for a nested record or list.
template <IsRecord Record>
bool read_value(JsonReader& in, Record& out);
template <class Item>
bool read_value(JsonReader& in, std::vector<Item>& out);

// A billing cycle's code, or its text.
bool read_value(JsonReader& in, BillingCycleValue& out) {
  const int c = in.begin_value();
  if (c < 0) return false;
  if (c == '"') return in.read_string(out.emplace<std::string>());
  if (c == '-' || (c >= '0' && c <= '9')) return in.read_i32(out.emplace<std::int32_t>());
  return in.invalid_type("a billing cycle code or text");
}

// Null leaves an optional field absent; anything else is read as its type.
template <class T>
bool read_value(JsonReader& in, std::optional<T>& out) {
  switch (in.optional_value()) {
    case JsonReader::Presence::null:
      return true;
    case JsonReader::Presence::failed:
      return false;
    case JsonReader::Presence::value:
      break;
  }
  return read_value(in, out.emplace());
}

// The fast path: a body that simdjson parsed (strict RFC 8259, UTF-8
// checked, escapes decoded) is read from its document. Each step takes only
// what the JSON reader would read into the same record; anything else (a
// mismatch of type or range, a duplicate or missing field, the positional
// form, a number whose reading could differ) declines, and the JSON reader
// then reads the body from the start and words the error.
#ifdef TARVIK_HAVE_SIMDJSON
// Whether `body`, valid JSON, holds the number -0: outside its strings, the
// text "-0" that no digit, fraction or exponent continues (and that is not
// an exponent's sign). Looked for quickly first; only a candidate is
// checked against the strings.
bool holds_negative_zero_number(std::string_view body) {
  const auto ends_number = [&](std::size_t i) {
    if (i >= body.size()) return true;
    const char c = body[i];
    return c == ',' || c == '}' || c == ']' || c == ' ' || c == '\n' || c == '\r' || c == '\t';
  };
  bool candidate = false;
  for (std::size_t i = body.find("-0"); i != std::string_view::npos; i = body.find("-0", i + 1)) {
    if (ends_number(i + 2)) {
      candidate = true;
      break;
    }
  }
  if (!candidate) return false;
  bool in_string = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '-' && i > 0 && body[i - 1] != 'e' && body[i - 1] != 'E' && i + 1 < body.size() &&
               body[i + 1] == '0' && ends_number(i + 2)) {
      return true;
    }
  }
  return false;
}

// The body the fast path is reading, for what its document cannot tell:
// whether a number was written "-0". Asked at most once per body.
struct FastBody {
  std::string_view text;
  enum class Answer : std::uint8_t { unknown, no, yes } negative_zero = Answer::unknown;

  void start(std::string_view body) {
    text = body;
    negative_zero = Answer::unknown;
  }
  bool holds_negative_zero() {
    if (negative_zero == Answer::unknown) {
      negative_zero = holds_negative_zero_number(text) ? Answer::yes : Answer::no;
    }
    return negative_zero == Answer::yes;
  }
};
thread_local FastBody t_fast_body;

bool fast_value(FastValue in, std::string& out) {
  std::string_view text;
  if (in.get_string().get(text) != simdjson::SUCCESS) return false;
  out.assign(text);
  return true;
}
bool fast_value(FastValue in, std::uint64_t& out) { return in.get_uint64().get(out) == simdjson::SUCCESS; }
bool fast_value(FastValue in, std::int64_t& out) { return in.get_int64().get(out) == simdjson::SUCCESS; }
bool fast_value(FastValue in, std::int32_t& out) {
  std::int64_t value = 0;
  if (in.get_int64().get(value) != simdjson::SUCCESS || value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  out = static_cast<std::int32_t>(value);
  return true;
}
// A double is taken as simdjson converted it: both it and the reader round
// correctly, and both keep the sign of a zero written with a fraction or an
// exponent and of a value too small for a double. Only an integer written
// "-0" differs: simdjson gives the integer 0, the reader -0.0. So an integer
// 0 is taken as +0.0 unless the body holds that text.
bool fast_value(FastValue in, double& out) {
  switch (in.type()) {
    case simdjson::dom::element_type::INT64: {
      const std::int64_t value = in.get_int64().value_unsafe();
      out = static_cast<double>(value);
      return value != 0 || !t_fast_body.holds_negative_zero();
    }
    case simdjson::dom::element_type::UINT64:
      out = static_cast<double>(in.get_uint64().value_unsafe());
      return true;
    case simdjson::dom::element_type::DOUBLE:
      out = in.get_double().value_unsafe();
      return true;
    default:
      return false;
  }
}
bool fast_value(FastValue in, bool& out) { return in.get_bool().get(out) == simdjson::SUCCESS; }
bool fast_value(FastValue in, BillingCycleValue& out) {
  if (in.is_string()) return fast_value(in, out.emplace<std::string>());
  return fast_value(in, out.emplace<std::int32_t>());
}
template <IsRecord Record>
bool fast_value(FastValue in, Record& out);
template <class Item>
bool fast_value(FastValue in, std::vector<Item>& out) {
  simdjson::dom::array items;
  if (in.get_array().get(items) != simdjson::SUCCESS) return false;
  out.reserve(items.size());
  for (const FastValue item : items) {
    if (!fast_value(item, out.emplace_back())) return false;
  }
  return true;
}
template <class T>
bool fast_value(FastValue in, std::optional<T>& out) {
  return in.is_null() || fast_value(in, out.emplace());
}
#endif

// A text of every value, telling apart what the records tell apart: texts
// by their length and bytes, doubles by their bits (so -0.0 is not 0.0),
// absent values from present ones.
void show_value(const std::string& value, std::string& out) {
  out += std::to_string(value.size());
  out += ':';
  out += value;
}
void show_value(std::uint64_t value, std::string& out) { out += std::to_string(value) + "u"; }
void show_value(std::int64_t value, std::string& out) { out += std::to_string(value) + "i"; }
void show_value(std::int32_t value, std::string& out) { out += std::to_string(value) + "w"; }
void show_value(double value, std::string& out) {
  out += std::to_string(std::bit_cast<std::uint64_t>(value)) + "d";
}
void show_value(bool value, std::string& out) { out += value ? "true" : "false"; }
void show_value(const BillingCycleValue& value, std::string& out) {
  std::visit([&](const auto& held) { show_value(held, out); }, value);
}
template <IsRecord Record>
void show_value(const Record& value, std::string& out);
template <class Item>
void show_value(const std::vector<Item>& items, std::string& out) {
  out += '[';
  for (const Item& item : items) {
    show_value(item, out);
    out += ',';
  }
  out += ']';
}
template <class T>
void show_value(const std::optional<T>& value, std::string& out) {
  if (value) {
    show_value(*value, out);
  } else {
    out += '-';
  }
}

// Never defined. It is named inside decltype to get the record type out of a member pointer.
template <class Record, class Member>
Record record_of(Member Record::*);

template <auto member>
constexpr auto field(std::string_view primary, std::string_view alternate) {
  using Record = decltype(record_of(member));
  using Member = std::remove_reference_t<decltype(std::declval<Record&>().*member)>;
  return Field<Record>{primary,
                       alternate,
                       !is_optional<Member>,
                       [](JsonReader& in, Record& record) { return read_value(in, record.*member); },
                       [](FastValue in, Record& record) {
#ifdef TARVIK_HAVE_SIMDJSON
                         return fast_value(in, record.*member);
#else
                         static_cast<void>(in);
                         static_cast<void>(record);
                         return false;
#endif
                       },
                       [](const Record& record, std::string& out) { show_value(record.*member, out); }};
}

// A field the API documents that came after the positional form was fixed:
// optional, and read from the object form only.
template <auto member>
constexpr auto object_only_field(std::string_view primary, std::string_view alternate) {
  auto out = field<member>(primary, alternate);
  out.positional = false;
  return out;
}

// Object-only fields come after every positional one, so the positional form
// is the first `positional_count` fields.
template <class Record>
constexpr std::size_t positional_count() {
  constexpr const auto& fields = Schema<Record>::fields;
  std::size_t count = 0;
  while (count < fields.size() && fields[count].positional) ++count;
  for (std::size_t i = count; i < fields.size(); ++i) {
    if (fields[i].positional || fields[i].required) throw "object-only fields come last and are optional";
  }
  return count;
}

// Keep the entries of each table in the order of the struct's members, since the array form goes
// by position. The schema of a nested record stands above that of the record holding it, because a
// specialisation must be declared before its first use.
template <>
struct Schema<ProductReference> {
  static constexpr std::string_view expected = "struct ProductReference";
  static constexpr std::array fields{
      field<&ProductReference::id>("id", "Id"),
      field<&ProductReference::part_number>("part_number", "PartNumber"),
      field<&ProductReference::item_legal_name>("item_legal_name", "ItemLegalName"),
      field<&ProductReference::item_name>("item_name", "ItemName"),
  };
};

template <>
struct Schema<CustomerTenantReference> {
  static constexpr std::string_view expected = "struct CustomerTenantReference";
  static constexpr std::array fields{
      field<&CustomerTenantReference::id>("id", "Id"),
      field<&CustomerTenantReference::publisher_customer_id>("publisher_customer_id", "PublisherCustomerId"),
  };
};

template <>
struct Schema<ObjectReference> {
  static constexpr std::string_view expected = "struct ObjectReference";
  static constexpr std::array fields{
      field<&ObjectReference::id>("id", "Id"),
      field<&ObjectReference::name>("name", "Name"),
  };
};

template <>
struct Schema<NextTermProduct> {
  static constexpr std::string_view expected = "struct NextTermProduct";
  static constexpr bool object_only = true;
  static constexpr std::array fields{
      field<&NextTermProduct::term_duration>("term_duration", "TermDuration"),
      field<&NextTermProduct::billing_cycle>("billing_cycle", "BillingCycle"),
  };
};

template <>
struct Schema<NextTermInstructions> {
  static constexpr std::string_view expected = "struct NextTermInstructions";
  static constexpr bool object_only = true;
  static constexpr std::array fields{
      field<&NextTermInstructions::quantity>("quantity", "Quantity"),
      field<&NextTermInstructions::term_duration>("term_duration", "TermDuration"),
      field<&NextTermInstructions::billing_cycle>("billing_cycle", "BillingCycle"),
      field<&NextTermInstructions::product>("product", "Product"),
  };
  // The term and billing cycle given with the product stand for the
  // instructions' own when those are absent.
  static void finish(NextTermInstructions& out) {
    if (!out.product) return;
    if (!out.term_duration) out.term_duration = out.product->term_duration;
    if (!out.billing_cycle) out.billing_cycle = out.product->billing_cycle;
  }
};

// The status texts the API may write in place of the code ("Active",
// "CustomerCancellation"), matched without regard to case.
constexpr struct {
  std::string_view text;
  std::int32_t code;
} k_status_texts[] = {
    {"none", 0},       {"active", 1},    {"suspended", 2}, {"deleted", 4},
    {"disabled", 6},   {"cancelled", 8}, {"canceled", 8},  {"customercancellation", 8},
    {"converted", 16}, {"expired", 32},  {"pending", 64},
};

// A status text's code; an unknown text is 0, which no label names.
std::int32_t status_code_of(std::string_view text) {
  for (const auto& known : k_status_texts) {
    if (known.text.size() == text.size() &&
        std::equal(text.begin(), text.end(), known.text.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        })) {
      return known.code;
    }
  }
  return 0;
}

// The subscription's status: its code, or a text that stands for one.
constexpr Field<Subscription> status_field() {
  auto out = field<&Subscription::status>("status", "Status");
  out.read = [](JsonReader& in, Subscription& record) {
    switch (in.optional_value()) {
      case JsonReader::Presence::null:
        return true;
      case JsonReader::Presence::failed:
        return false;
      case JsonReader::Presence::value:
        break;
    }
    if (in.begin_value() == '"') {
      std::string text;
      if (!in.read_string(text)) return false;
      record.status = status_code_of(text);
      return true;
    }
    return in.read_i32(record.status.emplace());
  };
#ifdef TARVIK_HAVE_SIMDJSON
  out.read_fast = [](FastValue in, Subscription& record) {
    if (in.is_string()) {
      record.status = status_code_of(in.get_string().value_unsafe());
      return true;
    }
    return fast_value(in, record.status);
  };
#endif
  return out;
}

template <>
struct Schema<Subscription> {
  static constexpr std::string_view expected = "struct Subscription";
  static constexpr std::array fields{
      field<&Subscription::id>("id", "Id"),
      field<&Subscription::name>("name", "Name"),
      field<&Subscription::quantity>("quantity", "Quantity"),
      status_field(),
      field<&Subscription::start_date>("start_date", "StartDate"),
      field<&Subscription::end_date>("end_date", "EndDate"),
      field<&Subscription::commitment_end_date>("commitment_end_date", "CommitmentEndDate"),
      field<&Subscription::term_duration>("term_duration", "TermDuration"),
      field<&Subscription::billing_cycle>("billing_cycle", "BillingCycle"),
      field<&Subscription::is_trial>("is_trial", "IsTrial"),
      field<&Subscription::auto_renew_enabled>("auto_renew_enabled", "AutoRenewEnabled"),
      field<&Subscription::sales_price>("sales_price", "SalesPrice"),
      field<&Subscription::product>("product", "Product"),
      field<&Subscription::customer_tenant>("customer_tenant", "CustomerTenant"),
      field<&Subscription::publisher>("publisher", "Publisher"),
      object_only_field<&Subscription::effective_start_date>("effective_start_date", "EffectiveStartDate"),
      object_only_field<&Subscription::cancellation_allowed_until>("cancellation_allowed_until",
                                                                   "CancellationAllowedUntilDate"),
      object_only_field<&Subscription::creation_date>("creation_date", "CreationDate"),
      object_only_field<&Subscription::next_term>("next_term", "ScheduledNextTermInstructions"),
      object_only_field<&Subscription::state>("state", "State"),
      object_only_field<&Subscription::currency_code>("currency_code", "CurrencyCode"),
      object_only_field<&Subscription::currency>("currency", "Currency"),
  };
  // A State text stands for the status when there is none.
  static void finish(Subscription& out) {
    if (!out.status && out.state) out.status = status_code_of(*out.state);
  }
};

template <>
struct Schema<CustomerTenant> {
  static constexpr std::string_view expected = "struct CustomerTenant";
  static constexpr std::array fields{
      field<&CustomerTenant::id>("id", "Id"),
      field<&CustomerTenant::name>("name", "Name"),
      field<&CustomerTenant::domain>("domain", "Domain"),
      object_only_field<&CustomerTenant::domain_prefix>("domain_prefix", "DomainPrefix"),
      object_only_field<&CustomerTenant::entity_status>("entity_status", "EntityStatus"),
      object_only_field<&CustomerTenant::organization>("organization", "Organization"),
  };
};

template <>
struct Schema<Organization> {
  static constexpr std::string_view expected = "struct Organization";
  static constexpr std::array fields{
      field<&Organization::id>("id", "Id"),
      field<&Organization::name>("name", "Name"),
  };
};

// With every member optional, an object holding just an error reads well, and so does an empty
// one. The caller has to look at which members are set.
template <>
struct Schema<TokenResponse> {
  static constexpr std::string_view expected = "struct TokenResponse";
  static constexpr std::array fields{
      field<&TokenResponse::access_token>("access_token", "AccessToken"),
      field<&TokenResponse::expires_in>("expires_in", "ExpiresIn"),
      field<&TokenResponse::error>("error", "Error"),
  };
};

template <>
struct Schema<OrganizationCollection> {
  static constexpr std::string_view expected = "struct OrganizationCollection";
  static constexpr std::array fields{
      field<&OrganizationCollection::items>("items", "Items"),
      object_only_field<&OrganizationCollection::total_hits>("total_hits", "TotalHits"),
  };
};

template <>
struct Schema<CustomerTenantCollection> {
  static constexpr std::string_view expected = "struct CustomerTenantCollection";
  static constexpr std::array fields{
      field<&CustomerTenantCollection::items>("items", "Items"),
      field<&CustomerTenantCollection::total_hits>("total_hits", "TotalHits"),
  };
};

template <>
struct Schema<SubscriptionCollection> {
  static constexpr std::string_view expected = "struct SubscriptionCollection";
  static constexpr std::array fields{
      field<&SubscriptionCollection::items>("items", "Items"),
      field<&SubscriptionCollection::total_hits>("total_hits", "TotalHits"),
  };
};

template <>
struct Schema<UsageCost> {
  static constexpr std::string_view expected = "struct UsageCost";
  static constexpr std::array fields{
      field<&UsageCost::supplier>("supplier", "Supplier"),
      field<&UsageCost::account_id>("account_id", "AccountId"),
      field<&UsageCost::account_name>("account_name", "AccountName"),
      field<&UsageCost::subscription_name>("subscription_name", "SubscriptionName"),
      field<&UsageCost::subscription_id>("subscription_id", "SubscriptionId"),
      field<&UsageCost::amount>("amount", "Amount"),
      field<&UsageCost::currency_code>("currency_code", "CurrencyCode"),
  };
};

template <>
struct Schema<UsageCostCollection> {
  static constexpr std::string_view expected = "struct UsageCostCollection";
  static constexpr std::array fields{
      field<&UsageCostCollection::items>("items", "Items"),
      field<&UsageCostCollection::total_hits>("total_hits", "TotalHits"),
  };
};

// Where a record's keys, both forms of each field, are found: an
// open-addressed table built when the program is compiled, so a member's
// key costs one hash and, for a known key, usually one comparison.
constexpr std::size_t key_hash(std::string_view key) {
  if (key.empty()) return 0;
  const auto byte = [&](std::size_t i) {
    return static_cast<std::size_t>(static_cast<unsigned char>(key[i]));
  };
  return key.size() * 97 + byte(0) * 31 + byte(key.size() / 2) * 7 + byte(key.size() - 1);
}

// Compares a key eight bytes at a time; keys are short, and a call to
// memcmp for each would cost more than the comparison.
inline bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  std::size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return false;
  }
  for (; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

template <class Record>
struct KeyTable {
  static constexpr std::size_t field_count = Schema<Record>::fields.size();
  static constexpr std::size_t slots = std::bit_ceil(field_count * 4);
  static constexpr std::uint8_t empty = 0xFF;
  static_assert(field_count < empty);

  std::array<std::string_view, slots> keys{};
  std::array<std::uint8_t, slots> fields{};

  constexpr KeyTable() {
    fields.fill(empty);
    for (std::size_t i = 0; i < field_count; ++i) {
      for (const std::string_view key :
           {Schema<Record>::fields[i].primary, Schema<Record>::fields[i].alternate}) {
        std::size_t slot = key_hash(key) & (slots - 1);
        while (fields[slot] != empty) slot = (slot + 1) & (slots - 1);
        keys[slot] = key;
        fields[slot] = static_cast<std::uint8_t>(i);
      }
    }
  }

  // Returns the index of the field that `key` names, or field_count.
  std::size_t find(std::string_view key) const {
    for (std::size_t slot = key_hash(key) & (slots - 1); fields[slot] != empty;
         slot = (slot + 1) & (slots - 1)) {
      if (same_key(keys[slot], key)) return fields[slot];
    }
    return field_count;
  }
};

template <class Record>
inline constexpr KeyTable<Record> k_keys{};

// Closes the backtick that the first part opened: "missing field `" and "id" give "missing field
// `id`".
std::string with_key(std::string_view before, std::string_view key) {
  std::string out(before);
  out += key;
  out += '`';
  return out;
}

// Completes a record whose members were all read, where its schema says how.
template <class Record>
void finish(Record& out) {
  if constexpr (requires { Schema<Record>::finish(out); }) Schema<Record>::finish(out);
}

// Whether a record is read from its object form alone, as the parts of a
// record that came after its positional form was fixed are.
template <class Record>
constexpr bool object_only() {
  if constexpr (requires { Schema<Record>::object_only; }) {
    return Schema<Record>::object_only;
  } else {
    return false;
  }
}

// The object form: members in any order under either key; unknown keys are
// skipped, a field may be given once, and required fields must be given.
template <class Record>
bool read_members(JsonReader& in, Record& out) {
  constexpr const auto& fields = Schema<Record>::fields;
  constexpr std::size_t not_found = fields.size();
  std::array<bool, fields.size()> seen{};
  bool first = true;
  for (;;) {
    const Step step = in.next_member(first);
    if (step == Step::failed) return false;
    if (step == Step::end) break;
    std::string_view key;
    if (!in.read_key(key)) return false;
    const std::size_t index = k_keys<Record>.find(key);
    if (index == not_found) {
      if (!in.expect_colon() || !in.skip_value()) return false;
      continue;
    }
    if (seen[index]) {
      in.peek_nonspace();
      return in.fail(with_key("duplicate field `", fields[index].primary));
    }
    seen[index] = true;
    if (!in.expect_colon() || !fields[index].read(in, out)) return false;
  }
  in.advance();  // the closing brace
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return in.fail(with_key("missing field `", fields[i].primary));
  }
  finish(out);
  return true;
}

// The positional form: one array element per field, in declaration order.
template <class Record>
bool read_positional(JsonReader& in, Record& out) {
  constexpr const auto& fields = Schema<Record>::fields;
  constexpr std::size_t count = positional_count<Record>();
  bool first = true;
  for (std::size_t i = 0; i < count; ++i) {
    const Step step = in.next_element(first);
    if (step == Step::failed) return false;
    if (step == Step::end) {
      in.advance();  // the closing bracket
      std::string message = "invalid length " + std::to_string(i) + ", expected ";
      message += Schema<Record>::expected;
      message += " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
      return in.fail(std::move(message));
    }
    if (!fields[i].read(in, out)) return false;
  }
  return in.end_positional();
}

template <IsRecord Record>
bool read_value(JsonReader& in, Record& out) {
  const int c = in.begin_value();
  if (c < 0) return false;
  if (c == '{') {
    in.advance();
    return read_members(in, out);
  }
  if constexpr (!object_only<Record>()) {
    if (c == '[') {
      in.advance();
      return read_positional(in, out);
    }
  }
  return in.invalid_type(Schema<Record>::expected);
}

template <class Item>
bool read_value(JsonReader& in, std::vector<Item>& out) {
  const int c = in.begin_value();
  if (c < 0) return false;
  if (c != '[') return in.invalid_type("a sequence");
  in.advance();
  bool first = true;
  for (;;) {
    const Step step = in.next_element(first);
    if (step == Step::failed) return false;
    if (step == Step::end) break;
    // Each item is read in place in the vector, so a failed one stays there as the last element.
    if (!read_value(in, out.emplace_back())) return false;
  }
  in.advance();  // the closing bracket
  return true;
}

template <IsRecord Record>
void show_value(const Record& value, std::string& out) {
  out += '{';
  for (const auto& field : Schema<Record>::fields) {
    out += field.primary;
    out += '=';
    field.show(value, out);
    out += ';';
  }
  out += '}';
}

#ifdef TARVIK_HAVE_SIMDJSON
// The object form only; members as in read_members.
template <IsRecord Record>
bool fast_value(FastValue in, Record& out) {
  constexpr const auto& fields = Schema<Record>::fields;
  simdjson::dom::object members;
  if (in.get_object().get(members) != simdjson::SUCCESS) return false;
  std::array<bool, fields.size()> seen{};
  for (const simdjson::dom::key_value_pair member : members) {
    const std::size_t index = k_keys<Record>.find(member.key);
    if (index == fields.size()) continue;
    if (seen[index]) return false;
    seen[index] = true;
    if (!fields[index].read_fast(member.value, out)) return false;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return false;
  }
  finish(out);
  return true;
}

// Bodies up to this size take the fast path; the parser keeps room for the
// largest it has read, so larger ones go to the JSON reader alone.
constexpr std::size_t k_fast_body_limit = std::size_t{8} << 20;
#endif

// A body may start with a UTF-8 byte-order mark, as some servers' JSON
// does; both paths read what follows it.
std::string_view without_byte_order_mark(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  return body;
}

template <class Record>
bool read_fast(std::string_view body, Record& out) {
#ifdef TARVIK_HAVE_SIMDJSON
  body = without_byte_order_mark(body);
  if (body.size() > k_fast_body_limit) return false;
  thread_local simdjson::dom::parser parser;
  thread_local std::string padded;
  padded.assign(body);
  padded.append(simdjson::SIMDJSON_PADDING, '\0');
  FastValue document;
  if (parser.parse(padded.data(), body.size(), false).get(document) != simdjson::SUCCESS) return false;
  t_fast_body.start(body);
  return fast_value(document, out);
#else
  static_cast<void>(body);
  static_cast<void>(out);
  return false;
#endif
}

template <class Record>
std::optional<ParseError> read_with_reader(std::string_view body, Record& out) {
  JsonReader in(without_byte_order_mark(body));
  if (read_value(in, out) && in.end_of_text()) return std::nullopt;
  return in.error();
}

template <class Record>
std::optional<ParseError> read_whole(std::string_view body, Record& out) {
  if (read_fast(body, out)) return std::nullopt;
  out = Record{};
  return read_with_reader(body, out);
}

}  // namespace

// The readers of every record of TARVIK_BODY_RECORDS, made here once.
template <class Record>
std::optional<ParseError> read_body(std::string_view body, Record& out) {
  return read_whole(body, out);
}
template <class Record>
std::optional<ParseError> read_body_with_reader(std::string_view body, Record& out) {
  return read_with_reader(body, out);
}
template <class Record>
bool read_body_fast(std::string_view body, Record& out) {
  return read_fast(body, out);
}
template <class Record>
std::string fields_text(const Record& record) {
  std::string out;
  show_value(record, out);
  return out;
}

#define TARVIK_READERS(Record)                                                                  \
  template std::optional<ParseError> read_body(std::string_view body, Record& out);             \
  template std::optional<ParseError> read_body_with_reader(std::string_view body, Record& out); \
  template bool read_body_fast(std::string_view body, Record& out);                             \
  template std::string fields_text(const Record& record);
TARVIK_BODY_RECORDS(TARVIK_READERS)
#undef TARVIK_READERS

bool has_fast_reader() {
#ifdef TARVIK_HAVE_SIMDJSON
  return true;
#else
  return false;
#endif
}

}  // namespace tarvik
