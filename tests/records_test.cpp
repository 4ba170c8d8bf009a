/*
 * Feeds JSON literals to the record reader and compares either the records it yields or the exact
 * one-line error text. Successful reads are mostly flattened by the `show` overloads into a single
 * string, in which an absent field is `-`, so one comparison covers many fields. Failures go
 * through `outcome`, which picks the record type at run time and lets one table hold cases for
 * several types. Subscriptions are usually read by `read_one_subscription`, which wraps an item in
 * a page first, so columns in error cases are counted on full bodies instead. The tests share only
 * constants and these helpers, and can run in any order.
 */
#include "api/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/record_reader.hpp"

namespace tarvik {
namespace {

// Names the record type to parse as a plain value, because a template argument cannot be stored in
// a case table. A new body record needs an enumerator here and a branch in `outcome`.
enum class Reader { organizations, customers, subscriptions, customer, subscription, token };

// Returns "ok" or the parse error's one-line text.
std::string outcome(Reader reader, std::string_view body) {
  // Generic because each `read_record` call returns a different result type; all of them offer a
  // truth test and an error with `text()`.
  auto text = [](const auto& result) { return result ? std::string("ok") : result.error().text(); };
  // There is no default branch, so compilers that check switches over enums can point out an
  // enumerator without a case.
  switch (reader) {
    case Reader::organizations:
      return text(read_record<OrganizationCollection>(body));
    case Reader::customers:
      return text(read_record<CustomerTenantCollection>(body));
    case Reader::subscriptions:
      return text(read_record<SubscriptionCollection>(body));
    case Reader::customer:
      return text(read_record<CustomerTenant>(body));
    case Reader::subscription:
      return text(read_record<Subscription>(body));
    case Reader::token:
      return text(read_record<TokenResponse>(body));
  }
  // Reached only for a value outside the enumerators; it keeps the function returning a string on
  // that path too.
  return "unknown reader";
}

// Renders records as one line each, so a failing comparison shows every field.
template <class T>
std::string show(const std::optional<T>& value) {
  // The bare dash cannot be confused with a string field, because strings are printed in quotes:
  // absent is `-`, a one-dash text is `"-"`.
  if (!value) return "-";
  std::ostringstream out;
  // Seventeen significant digits tell any two doubles apart. With the stream's default of six, 0.1
  // and a slightly misread neighbour would both print as 0.1; here the expected text is
  // 0.10000000000000001.
  out.precision(17);
  // Quotes make an empty string (`""`) differ from an absent one (`-`). The content is written as
  // it is, without escaping.
  if constexpr (std::is_same_v<T, std::string>) {
    out << '"' << *value << '"';
  } else if constexpr (std::is_same_v<T, bool>) {
    // Spelled out because a stream prints a bool as 1 or 0 by default, which would look like a
    // numeric field.
    out << (*value ? "true" : "false");
  } else {
    out << *value;
  }
  return out.str();
}

// Chosen over the template because a non-template overload wins on an equal match. It has to be
// declared above `show(const Subscription&)`, whose call would otherwise bind to the template. The
// braces keep a present product without members, `{- - - -}`, apart from an absent one, `-`.
std::string show(const std::optional<ProductReference>& p) {
  if (!p) return "-";
  return "{" + show(p->id) + " " + show(p->part_number) + " " + show(p->item_legal_name) + " " +
         show(p->item_name) + "}";
}

// Same convention as for the product: `{77 "2b7f3c1e"}` when filled, `{- -}` when the object is
// there but holds nothing, `-` when it is absent.
std::string show(const std::optional<CustomerTenantReference>& c) {
  if (!c) return "-";
  return "{" + show(c->id) + " " + show(c->publisher_customer_id) + "}";
}

// Serves both the publisher of a subscription and the organization of a customer, since both are
// read into an `ObjectReference`.
std::string show(const std::optional<ObjectReference>& o) {
  if (!o) return "-";
  return "{" + show(o->id) + " " + show(o->name) + "}";
}

// Prints fifteen fields in the order of the positional array form, so an expected line can be
// matched place by place with a body. Fields that exist only in the object form, such as
// `effective_start_date`, `currency` or `next_term`, are not printed and need assertions of their
// own. Adding a field here changes the expected line of many tests.
std::string show(const Subscription& s) {
  return std::to_string(s.id) + " " + show(s.name) + " " + show(s.quantity) + " " + show(s.status) + " " +
         show(s.start_date) + " " + show(s.end_date) + " " + show(s.commitment_end_date) + " " +
         show(s.term_duration) + " " + show(s.billing_cycle) + " " + show(s.is_trial) + " " +
         show(s.auto_renew_enabled) + " " + show(s.sales_price) + " " + show(s.product) + " " +
         show(s.customer_tenant) + " " + show(s.publisher);
}

// The total always comes last, so even a page without items gives one line: `total -` when the
// body has no count.
std::vector<std::string> show(const SubscriptionCollection& page) {
  std::vector<std::string> lines;
  for (const auto& s : page.items) lines.push_back(show(s));
  lines.push_back("total " + show(page.total_hits));
  return lines;
}

// Gives tests of a single item the path that a listed subscription takes, inside `Items`. Columns
// in an error would count the ten bytes of the wrapper, so the tests that check positions pass
// whole bodies to `outcome`.
Subscription read_one_subscription(std::string_view item) {
  const auto page = read_record<SubscriptionCollection>("{\"Items\":[" + std::string(item) + "]}");
  // An EXPECT, because the fatal ASSERT macros need a function that returns void. The streamed
  // text is evaluated only when the check fails, so `error()` is not called on a successful read.
  EXPECT_TRUE(page) << page.error().text();
  // After a failed read the caller gets a default-constructed record, and its own comparison then
  // fails as well instead of reading a missing item.
  if (!page || page->items.size() != 1) return {};
  return page->items[0];
}

// Fills all fifteen fields that `show` prints, with keys in the capitalized form. The other two
// spellings in the test below must describe this same record.
constexpr std::string_view k_full_pascal = R"({
  "Id": 501, "Name": "Microsoft 365 E3", "Quantity": 25, "Status": 1,
  "StartDate": "2024-01-15T00:00:00Z", "EndDate": "2025-01-14T00:00:00Z",
  "CommitmentEndDate": "2025-01-14T00:00:00Z", "TermDuration": "P1Y", "BillingCycle": 3,
  "IsTrial": false, "AutoRenewEnabled": true, "SalesPrice": 32.5,
  "Product": {"Id": 9, "PartNumber": "CFQ7TTC0LF8Q:0001", "ItemLegalName": "Microsoft 365 E3", "ItemName": "M365"},
  "CustomerTenant": {"Id": 77, "PublisherCustomerId": "2b7f3c1e"},
  "Publisher": {"Id": 2, "Name": "Microsoft"}
})";

// The expected line for all three spellings. The raw literals are joined by the compiler, so the
// blank at the end of the first one separates the commitment date from the term. The price 32.5 is
// exact in binary and prints without extra digits.
constexpr std::string_view k_full_shown =
    R"(501 "Microsoft 365 E3" 25 1 "2024-01-15T00:00:00Z" "2025-01-14T00:00:00Z" "2025-01-14T00:00:00Z" )"
    R"("P1Y" 3 false true 32.5 {9 "CFQ7TTC0LF8Q:0001" "Microsoft 365 E3" "M365"} {77 "2b7f3c1e"} {2 "Microsoft"})";

// Reads one subscription written three ways and expects the same line each time, so a key or a
// place wired to the wrong field shows up as a difference in that line.
TEST(Records, ReadsEveryFieldUnderEitherKeyForm) {
  const std::string snake = R"({
    "id": 501, "name": "Microsoft 365 E3", "quantity": 25, "status": 1,
    "start_date": "2024-01-15T00:00:00Z", "end_date": "2025-01-14T00:00:00Z",
    "commitment_end_date": "2025-01-14T00:00:00Z", "term_duration": "P1Y", "billing_cycle": 3,
    "is_trial": false, "auto_renew_enabled": true, "sales_price": 32.5,
    "product": {"id": 9, "part_number": "CFQ7TTC0LF8Q:0001", "item_legal_name": "Microsoft 365 E3", "item_name": "M365"},
    "customer_tenant": {"id": 77, "publisher_customer_id": "2b7f3c1e"},
    "publisher": {"id": 2, "name": "Microsoft"}
  })";
  // An array gives fields by place instead of by key. Its last element is an object with one
  // capitalized and one lower-case key, which shows that the forms can be nested in one another
  // and that the key form is settled per key, not per object.
  const std::string positional =
      R"([501, "Microsoft 365 E3", 25, 1, "2024-01-15T00:00:00Z", "2025-01-14T00:00:00Z",
          "2025-01-14T00:00:00Z", "P1Y", 3, false, true, 32.5,
          [9, "CFQ7TTC0LF8Q:0001", "Microsoft 365 E3", "M365"], [77, "2b7f3c1e"], {"Id": 2, "name": "Microsoft"}])";
  EXPECT_EQ(show(read_one_subscription(k_full_pascal)), k_full_shown);
  EXPECT_EQ(show(read_one_subscription(snake)), k_full_shown);
  EXPECT_EQ(show(read_one_subscription(positional)), k_full_shown);
}

// Covers collections, single records, the token answer and blank-filled bodies, checking fields
// directly where `show` has no overload for the record.
TEST(Records, ReadsCollectionsAndSingleRecords) {
  // The second item uses the other key form and has no name: `id` must still be found, and the
  // missing name must come out as absent, not as an empty string or a failure.
  const auto orgs =
      read_record<OrganizationCollection>(R"({"Items":[{"Id":1,"Name":"Partner A"},{"id":2}]})");
  ASSERT_TRUE(orgs) << orgs.error().text();
  ASSERT_EQ(orgs->items.size(), 2u);
  EXPECT_EQ(orgs->items[0].id, 1u);
  EXPECT_EQ(orgs->items[0].name, "Partner A");
  EXPECT_EQ(orgs->items[1].id, 2u);
  EXPECT_EQ(orgs->items[1].name, std::nullopt);

  const auto customers = read_record<CustomerTenantCollection>(
      R"({"items":[{"Id":7,"Name":"Contoso","Domain":"contoso.com"}],"TotalHits":1})");
  ASSERT_TRUE(customers) << customers.error().text();
  ASSERT_EQ(customers->items.size(), 1u);
  EXPECT_EQ(customers->items[0].id, 7u);
  EXPECT_EQ(customers->items[0].domain, "contoso.com");
  EXPECT_EQ(customers->total_hits, 1u);

  // In an array a null holds the place of a missing value: the second element is empty, yet the
  // third still lands in `domain`.
  const auto customer = read_record<CustomerTenant>(R"([42, null, "fabrikam.com"])");
  ASSERT_TRUE(customer) << customer.error().text();
  EXPECT_EQ(customer->id, 42u);
  EXPECT_EQ(customer->name, std::nullopt);
  EXPECT_EQ(customer->domain, "fabrikam.com");

  const auto token =
      read_record<TokenResponse>(R"({"access_token":"abc.def","expires_in":3600,"token_type":"Bearer"})");
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(token->access_token, "abc.def");
  EXPECT_EQ(token->expires_in, 3600u);
  EXPECT_EQ(token->error, std::nullopt);

  // A refusal has no access token, and that is still a successful read: the token's fields are
  // optional, and the caller has to look at `error` to tell the answers apart.
  const auto denied = read_record<TokenResponse>(R"({"Error":"invalid_grant"})");
  ASSERT_TRUE(denied) << denied.error().text();
  EXPECT_EQ(denied->access_token, std::nullopt);
  EXPECT_EQ(denied->error, "invalid_grant");

  // Blanks, tabs and line ends are allowed around every token, before the first and after the
  // last. The page has neither items nor a count, so only the line `total -` remains.
  const auto empty_page = read_record<SubscriptionCollection>(" \r\n\t{ \"Items\" : [ ] } \n");
  ASSERT_TRUE(empty_page) << empty_page.error().text();
  EXPECT_EQ(show(*empty_page), std::vector<std::string>{"total -"});

  // The outer array is the collection in positional form and the inner one is its item list, here
  // empty. Without the inner array, `[]` fails with `invalid length 0`, as the failure table
  // expects.
  const auto nested_positional = read_record<OrganizationCollection>("[[]]");
  ASSERT_TRUE(nested_positional) << nested_positional.error().text();
  EXPECT_TRUE(nested_positional->items.empty());
}

// A body may start with one UTF-8 byte-order mark: both ways of reading
// skip it and read the rest as without it. One anywhere else, or a second,
// is not JSON.
TEST(Records, SkipsOneByteOrderMarkAtTheStartOnBothPaths) {
  // The three bytes of U+FEFF in UTF-8.
  const std::string bom = "\xEF\xBB\xBF";
  const std::string page = R"({"Items":[{"Id":7,"Name":"Contoso"}],"TotalHits":1})";
  // Pairs each body with whether it may be read. The mark is accepted only as the very first
  // bytes: blanks may follow it but not precede it, and a mark with nothing after it leaves an
  // empty body, which is an error.
  const std::pair<std::string, bool> cases[] = {
      {bom + page, true},        {bom + " \r\n" + page, true}, {bom + bom + page, false},
      {" " + bom + page, false}, {page + bom, false},          {bom, false},
  };
  for (const auto& [body, readable] : cases) {
    // Prints the body with its non-ASCII bytes escaped, so that a failure message shows the mark,
    // which is invisible in most output.
    SCOPED_TRACE(::testing::PrintToString(body));
    CustomerTenantCollection with_reader;
    const auto error = read_body_with_reader(body, with_reader);
    // This function returns the error itself, so an empty result means success. That is the
    // reverse of `read_record`, whose result is true on success.
    EXPECT_EQ(!error, readable) << (error ? error->text() : "");
    if (readable) {
      ASSERT_EQ(with_reader.items.size(), 1u);
      EXPECT_EQ(with_reader.items[0].id, 7u);
      EXPECT_EQ(with_reader.items[0].name, "Contoso");
      EXPECT_EQ(with_reader.total_hits, 1u);
    }
    // The fast path exists only in some builds. It reports just true or false and carries no
    // message, so here only acceptance and the values can be compared.
    if (has_fast_reader()) {
      CustomerTenantCollection fast;
      EXPECT_EQ(read_body_fast(body, fast), readable);
      if (readable) {
        ASSERT_EQ(fast.items.size(), 1u);
        EXPECT_EQ(fast.items[0].name, "Contoso");
      }
    }
  }
  // Repeats the check through `read_record`, the entry point that the other tests use, and with
  // another record type, so the mark is not handled for collections alone.
  const auto token = read_record<TokenResponse>(bom + R"({"access_token":"abc.def","expires_in":60})");
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(token->access_token, "abc.def");
}

// Null and a missing member mean the same, but an empty object does not: it yields a record that
// is present with nothing in it. The three reads cover null under each key, empty nested records,
// and null in the fourteen places after the id.
TEST(Records, NullAndEmptyObjectsLeaveFieldsAbsent) {
  EXPECT_EQ(show(read_one_subscription(
                R"({"Id":1,"Name":null,"Quantity":null,"Status":null,"StartDate":null,"EndDate":null,
                    "CommitmentEndDate":null,"TermDuration":null,"BillingCycle":null,"IsTrial":null,
                    "AutoRenewEnabled":null,"SalesPrice":null,"Product":null,"CustomerTenant":null,"Publisher":null})")),
            "1 - - - - - - - - - - - - - -");
  // `{}` and `[null,null]` lead to the same result: the nested record exists and its members are
  // absent, shown as `{- -}` and not as `-`.
  EXPECT_EQ(
      show(read_one_subscription(R"({"Id":1,"Product":{},"CustomerTenant":[null,null],"Publisher":{}})")),
      "1 - - - - - - - - - - - {- - - -} {- -} {- -}");
  EXPECT_EQ(show(read_one_subscription(
                "[1,null,null,null,null,null,null,null,null,null,null,null,null,null,null]")),
            "1 - - - - - - - - - - - - - -");
}

// Checks that numbers at the edges of their field's type come through unchanged and that prices
// round to the nearest double.
TEST(Records, TypedValuesKeepRangesAndPrecision) {
  struct Case {
    std::string item;
    std::string shown;
  };
  // The integers are the limits of u64, i64 and i32. `-0` is accepted even for the unsigned id and
  // reads as 0. A price too small for a double, 1e-400, becomes 0, while one too large is an error
  // in the failure table. 18446744073709551616 is 2^64, one past the largest u64, and as a price
  // it is simply a double. `0e99999999999` is zero however large its exponent.
  const Case cases[] = {
      {R"({"Id":18446744073709551615})", "18446744073709551615 - - - - - - - - - - - - - -"},
      {R"({"Id":0,"Quantity":-9223372036854775808,"Status":-2147483648,"BillingCycle":2147483647})",
       "0 - -9223372036854775808 -2147483648 - - - - 2147483647 - - - - - -"},
      {R"({"Id":-0,"Quantity":9223372036854775807})", "0 - 9223372036854775807 - - - - - - - - - - - -"},
      {R"({"Id":1,"SalesPrice":12})", "1 - - - - - - - - - - 12 - - -"},
      {R"({"Id":1,"SalesPrice":-3})", "1 - - - - - - - - - - -3 - - -"},
      {R"({"Id":1,"SalesPrice":0.1})", "1 - - - - - - - - - - 0.10000000000000001 - - -"},
      {R"({"Id":1,"SalesPrice":1.7976931348623157e308})",
       "1 - - - - - - - - - - 1.7976931348623157e+308 - - -"},
      {R"({"Id":1,"SalesPrice":2.2250738585072014E-308})",
       "1 - - - - - - - - - - 2.2250738585072014e-308 - - -"},
      {R"({"Id":1,"SalesPrice":1e-400})", "1 - - - - - - - - - - 0 - - -"},
      {R"({"Id":1,"SalesPrice":18446744073709551616})", "1 - - - - - - - - - - 1.8446744073709552e+19 - - -"},
      {R"({"Id":1,"SalesPrice":0e99999999999})", "1 - - - - - - - - - - 0 - - -"},
      {R"({"Id":1,"IsTrial":true,"AutoRenewEnabled":false})", "1 - - - - - - - - true false - - - -"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(read_one_subscription(c.item)), c.shown) << c.item;

  // -0.0 and 0.0 compare equal, so only the sign bit can tell whether the sign was kept. The
  // ASSERT comes first because reading through an empty optional is undefined behaviour.
  const auto negative_zero = read_one_subscription(R"({"Id":1,"SalesPrice":-0})");
  ASSERT_TRUE(negative_zero.sales_price);
  EXPECT_TRUE(std::signbit(*negative_zero.sales_price));
}

TEST(Records, DecodesStringEscapes) {
  struct Case {
    std::string literal;
    std::string decoded;
  };
  // A surrogate pair joins into one code point: D83D gives 0x3D times 0x400, DE00 gives 0x200, and
  // with 0x10000 added that is 0x1F600, four bytes in UTF-8. The zero-byte case passes its length,
  // 8, because a string built from a bare pointer would end at the zero. One expected literal is
  // split before `A`, which C++ would otherwise take as a further hex digit of the escape.
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\uD83D\uDE00 smile")", "\xF0\x9F\x98\x80 smile"},
      {R"("nul\u0000byte")", std::string("nul\0byte", 8)},
      {"\"Z\xC3\xBCrich \xE2\x82\xAC\"", "Z\xC3\xBCrich \xE2\x82\xAC"},
      {"\"\xC3\xA9\\u0041\xE2\x82\xAC\\n\xC3\xA9x\"",
       "\xC3\xA9"
       "A\xE2\x82\xAC\n\xC3\xA9x"},
      {R"("")", ""},
  };
  for (const auto& c : cases) {
    // The access token merely carries the string; the literal comes with its own quotes, so the
    // case controls the exact bytes between them.
    const auto token = read_record<TokenResponse>(R"({"access_token":)" + c.literal + "}");
    ASSERT_TRUE(token) << c.literal << ": " << token.error().text();
    EXPECT_EQ(token->access_token, c.decoded) << c.literal;
  }
}

TEST(Records, SkipsUnknownMembersWhateverTheirValue) {
  const std::string unknowns =
      R"("Tags":[],"Extra":{"a":[1,-2.5e-3,{"b":null,"c":[true,false]}],"d":"\uDC00 \" ]}"},"ID":"caps",)"
      R"("iD":1e400,"Organization":{"Id":"not a number"},)"
      "\"\xC3\x9Cnknown\":\"not decoded: \xFF\",";
  // The unknown members come before the id, so reading has to resume at exactly the right byte
  // after each of them for the 5 to be found.
  EXPECT_EQ(show(read_one_subscription("{" + unknowns + R"("Id":5})")), "5 - - - - - - - - - - - - - -");
  // The closing `"x":0` is needed because `unknowns` ends in a comma, and a comma before the brace
  // would be an error of its own.
  EXPECT_EQ(outcome(Reader::token, "{" + unknowns + R"("x":0})"), "ok");
}

// Each message at least once, with the position where reading stopped.
TEST(Records, FailsWithTheMessageAndPosition) {
  // The expected text includes the position, so a change in when the reader notices an error fails
  // here even if the message stays the same.
  struct Case {
    Reader reader;
    std::string body;
    std::string expected;
  };
  using enum Reader;
  // A column counts the bytes consumed on the line, so it is 0 right after a line feed. An
  // unexpected byte is included in the count and a wrong scalar is reported after its last byte,
  // but a wrong array or object before its opening bracket: `{"Items":{}}` gives 9, not 10. A
  // missing field is noticed at the closing brace, and a duplicate at the end of the repeated key,
  // before its value is read.
  const Case cases[] = {
      // End of body.
      {subscriptions, "", "EOF while parsing a value at line 1 column 0"},
      {subscriptions, " \n  ", "EOF while parsing a value at line 2 column 2"},
      {subscriptions, R"({"Items":)", "EOF while parsing a value at line 1 column 9"},
      {subscriptions, R"({"Items":[{"Id":1},)", "EOF while parsing a value at line 1 column 19"},
      {subscriptions, R"({"Items":[{"Id":1,)", "EOF while parsing a value at line 1 column 18"},
      {subscriptions, R"({"Items":[)", "EOF while parsing a list at line 1 column 10"},
      {subscriptions, R"({"Items":[])", "EOF while parsing an object at line 1 column 11"},
      {subscriptions, R"({"Items")", "EOF while parsing an object at line 1 column 8"},
      {subscriptions, R"({"Items)", "EOF while parsing a string at line 1 column 7"},
      {token, R"({"access_token":"abc\)", "EOF while parsing a string at line 1 column 21"},
      {token, R"({"access_token":"\u00)", "EOF while parsing a string at line 1 column 21"},
      {token, R"({"expires_in":nul)", "EOF while parsing a value at line 1 column 17"},
      {token, R"({"expires_in":-)", "EOF while parsing a value at line 1 column 15"},
      {token, R"({"expires_in":1.)", "EOF while parsing a value at line 1 column 16"},
      {token, R"({"expires_in":1e+)", "EOF while parsing a value at line 1 column 17"},
      // Structure.
      {subscriptions, R"({"Items" []})", "expected `:` at line 1 column 10"},
      {subscriptions, R"({"Items":[{"Id":1} {"Id":2}]})", "expected `,` or `]` at line 1 column 20"},
      {subscriptions, R"({"Items":[] "TotalHits":1})", "expected `,` or `}` at line 1 column 13"},
      {subscriptions, R"({"Items":[{Id:1}]})", "key must be a string at line 1 column 12"},
      {subscriptions, R"({"Items":[{"Id":1},]})", "trailing comma at line 1 column 20"},
      {token, R"({"error":"x",})", "trailing comma at line 1 column 14"},
      {subscriptions, R"({"Items":[]}})", "trailing characters at line 1 column 13"},
      {subscriptions, "{\"Items\":[]}\n\n  x", "trailing characters at line 3 column 3"},
      {subscriptions, R"({"Items":[],"TotalHits":+1})", "expected value at line 1 column 25"},
      {token, "x", "expected value at line 1 column 1"},
      {token, R"({"expires_in":nil})", "expected ident at line 1 column 16"},
      {token, R"({"expires_in":[]  ,"error":flase})",
       "invalid type: sequence, expected u64 at line 1 column 14"},
      {token, R"({"error":flase})", "expected ident at line 1 column 11"},
      // Numbers.
      {subscriptions, R"({"Items":[],"TotalHits":01})", "invalid number at line 1 column 26"},
      {token, R"({"expires_in":-a})", "invalid number at line 1 column 16"},
      {token, R"({"expires_in":1.e5})", "invalid number at line 1 column 17"},
      {token, R"({"expires_in":1e+x})", "invalid number at line 1 column 18"},
      {subscriptions, R"({"Items":[{"Id":1,"SalesPrice":1e999}]})",
       "number out of range at line 1 column 36"},
      {subscriptions, R"({"Items":[{"Id":1,"SalesPrice":-1e99999999999}]})",
       "number out of range at line 1 column 45"},
      {subscriptions, R"({"Items":[{"Id":1e309}]})", "number out of range at line 1 column 21"},
      // Strings.
      {token, R"({"error":"\x"})", "invalid escape at line 1 column 12"},
      {token, R"({"error":"\u12G4"})", "invalid escape at line 1 column 16"},
      {token, "{\"error\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {token, "{\"error\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {token, std::string("{\"error\":\"a\0\"}", 14),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {token, R"({"error":"\uDE00"})", "lone leading surrogate in hex escape at line 1 column 16"},
      {token, R"({"error":"\uD800\u0041"})", "lone leading surrogate in hex escape at line 1 column 22"},
      {token, R"({"error":"\uD800 "})", "unexpected end of hex escape at line 1 column 17"},
      {token, R"({"error":"\uD800\n"})", "unexpected end of hex escape at line 1 column 18"},
      {token, "{\"error\":\"a\xFF\"}", "invalid unicode code point at line 1 column 13"},
      {token, "{\"error\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 14"},
      {token, "{\"err\xC0\xAF\":1}", "invalid unicode code point at line 1 column 8"},
      {token, "{\"error\":\"\xC3\xA9\\n\xFF\"}", "invalid unicode code point at line 1 column 16"},
      // Malformed values under unknown keys.
      {subscriptions, R"({"Items":[],"Extra":{"a":[1,]}})", "trailing comma at line 1 column 29"},
      {subscriptions, R"({"Items":[],"Extra":{"a" 1}})", "expected `:` at line 1 column 26"},
      {subscriptions, R"({"Items":[],"Extra":[1 2]})", "expected `,` or `]` at line 1 column 24"},
      {subscriptions, R"({"Items":[],"Extra":{"a":1 "b":2}})", "expected `,` or `}` at line 1 column 28"},
      {subscriptions, R"({"Items":[],"Extra":{1:2}})", "key must be a string at line 1 column 22"},
      {subscriptions, R"({"Items":[],"Extra":[}]})", "expected value at line 1 column 22"},
      {subscriptions, R"({"Items":[],"Extra":[01]})", "invalid number at line 1 column 23"},
      {subscriptions, R"({"Items":[],"Extra":[tru]})", "expected ident at line 1 column 25"},
      {subscriptions, "{\"Items\":[],\"Extra\":\"a\t\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 23"},
      {subscriptions, R"({"Items":[],"Extra":{"a":1,)", "EOF while parsing a value at line 1 column 27"},
      {subscriptions, R"({"Items":[],"Extra":{"a":"\u12)", "EOF while parsing a string at line 1 column 30"},
      // Record rules.
      {subscriptions, "{}", "missing field `items` at line 1 column 2"},
      {subscriptions, R"({"Items":[{"Name":"x"}]})", "missing field `id` at line 1 column 22"},
      {subscriptions, R"({"Items":[{"ID":1}]})", "missing field `id` at line 1 column 18"},
      {organizations, R"({"ITEMS":[], "iTems":[]})", "missing field `items` at line 1 column 24"},
      {subscriptions, R"({"Items":[{"Id":1,"id":2}]})", "duplicate field `id` at line 1 column 22"},
      {subscriptions, R"({"items":[], "Items" :[]})", "duplicate field `items` at line 1 column 21"},
      {subscriptions, R"({"Items":[{"Id":1,"Name":null,"Name":"x"}]})",
       "duplicate field `name` at line 1 column 36"},
      {token, R"({"error":"a","error":"a"})", "duplicate field `error` at line 1 column 20"},
      {organizations, "[]",
       "invalid length 0, expected struct OrganizationCollection with 1 element at line 1 column 2"},
      {organizations, R"({"Items":[[1]]})",
       "invalid length 1, expected struct Organization with 2 elements at line 1 column 13"},
      {customer, R"([1, "a"])",
       "invalid length 2, expected struct CustomerTenant with 3 elements at line 1 column 8"},
      {subscriptions, R"({"Items":[{"Id":1,"Product":[1,"p"]}]})",
       "invalid length 2, expected struct ProductReference with 4 elements at line 1 column 35"},
      {organizations, "[[],1]", "trailing characters at line 1 column 5"},
      {token, "[null,null,null,]", "trailing comma at line 1 column 17"},
      {token, "[null,null,null", "EOF while parsing a list at line 1 column 15"},
      // Found values and expected texts.
      {organizations, "null",
       "invalid type: null, expected struct OrganizationCollection at line 1 column 4"},
      {customers, R"("page")",
       "invalid type: string \"page\", expected struct CustomerTenantCollection at line 1 column 6"},
      {subscriptions, "true",
       "invalid type: boolean `true`, expected struct SubscriptionCollection at line 1 column 4"},
      {customer, "-12", "invalid type: integer `-12`, expected struct CustomerTenant at line 1 column 3"},
      {token, "1.5e3",
       "invalid type: floating point `1500.0`, expected struct TokenResponse at line 1 column 5"},
      {subscriptions, R"({"Items":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {customers, R"({"Items":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
      {subscriptions, R"({"Items":[null]})",
       "invalid type: null, expected struct Subscription at line 1 column 14"},
      {subscriptions, R"({"Items":[{"Id":1,"Status":true}]})",
       "invalid type: boolean `true`, expected i32 at line 1 column 31"},
      {subscriptions, R"({"Items":[{"Id":1,"State":2}]})",
       "invalid type: integer `2`, expected a string at line 1 column 27"},
      {subscriptions, R"({"Items":[{"Id":1,"Quantity":5.0}]})",
       "invalid type: floating point `5.0`, expected i64 at line 1 column 32"},
      {subscriptions, R"({"Items":[{"Id":1,"IsTrial":1}]})",
       "invalid type: integer `1`, expected a boolean at line 1 column 29"},
      {subscriptions, R"({"Items":[{"Id":1,"IsTrial":"true"}]})",
       "invalid type: string \"true\", expected a boolean at line 1 column 34"},
      {subscriptions, R"({"Items":[{"Id":1,"Name":42}]})",
       "invalid type: integer `42`, expected a string at line 1 column 27"},
      {subscriptions, R"({"Items":[{"Id":1,"Name":false}]})",
       "invalid type: boolean `false`, expected a string at line 1 column 30"},
      {subscriptions, R"({"Items":[{"Id":1,"SalesPrice":"12"}]})",
       "invalid type: string \"12\", expected f64 at line 1 column 35"},
      {subscriptions, R"({"Items":[{"Id":true}]})",
       "invalid type: boolean `true`, expected u64 at line 1 column 20"},
      {subscriptions, R"({"Items":[{"Id":1e2}]})",
       "invalid type: floating point `100.0`, expected u64 at line 1 column 19"},
      {subscriptions, R"({"Items":[{"Id":18446744073709551616}]})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 36"},
      {subscriptions, R"({"Items":[{"Id":1,"Product":"x"}]})",
       "invalid type: string \"x\", expected struct ProductReference at line 1 column 31"},
      {subscriptions, R"({"Items":[{"Id":1,"Publisher":7}]})",
       "invalid type: integer `7`, expected struct ObjectReference at line 1 column 31"},
      {subscriptions, R"({"Items":[{"Id":1,"CustomerTenant":true}]})",
       "invalid type: boolean `true`, expected struct CustomerTenantReference at line 1 column 39"},
      {organizations, R"({"Items":["a\"b\\c\td"]})",
       R"(invalid type: string "a\"b\\c\td", expected struct Organization at line 1 column 22)"},
      {token, R"({"expires_in":"\u0001\u007f"})",
       R"(invalid type: string "\u{1}\u{7f}", expected u64 at line 1 column 28)"},
      // Ranges.
      {subscriptions, R"({"Items":[],"TotalHits":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 26"},
      {subscriptions, R"({"Items":[{"Id":1,"Status":2147483648}]})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 37"},
      {subscriptions, R"({"Items":[{"Id":1,"BillingCycle":-2147483649}]})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 44"},
      {subscriptions, R"({"Items":[{"Id":1,"Quantity":9223372036854775808}]})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 48"},
      {subscriptions, R"({"Items":[{"Id":1,"Quantity":-9223372036854775809}]})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 49"},
  };
  // Integers are tried as i64 or u64 before the field's range is checked. So 9223372036854775808
  // in `Quantity` still counts as an integer and is an invalid value, while -9223372036854775809
  // fits neither type, becomes a floating point number and is reported as an invalid type.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.reader, c.body), c.expected) << c.body;
}

// Pins down that columns count bytes, not characters, and that only a line feed starts a new line.
TEST(Records, CountsLinesAndByteColumns) {
  const std::string body =
      "{\n"
      "  \"Items\": [\n"
      "    {\"Id\": 1, \"Name\": \"Z\xC3\xBCrich \xE2\x82\xAC\"},\n"
      "    {\"Name\": \"K\xC3\xB6ln\"}\n"
      "  ]\n"
      "}\n";
  EXPECT_EQ(outcome(Reader::subscriptions, body), "missing field `id` at line 4 column 21");

  const std::string multibyte_before =
      "{\"Items\":[{\"Id\":1,\"Name\":\"\xE2\x82\xAC\xE2\x82\xAC\",\r\n\t\"Quantity\":\"x\"}]}";
  EXPECT_EQ(outcome(Reader::subscriptions, multibyte_before),
            "invalid type: string \"x\", expected i64 at line 2 column 15");

  const std::string crlf_only = "{\r\r\"Items\":[] x";
  EXPECT_EQ(outcome(Reader::subscriptions, crlf_only), "expected `,` or `}` at line 1 column 15");
}

// Uses bodies far deeper and longer than real answers, to show that nesting, length and digit
// count alone cause neither a crash nor a wrong position.
TEST(Records, HandlesHostileSizes) {
  // Deep enough that a skip which called itself once per level could run out of stack.
  constexpr std::size_t depth = 100'000;
  const std::string nest = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_EQ(outcome(Reader::subscriptions, R"({"Items":[],"Deep":)" + nest + "}"), "ok");
  // Built in a lambda called on the spot, so that the string can stay const. Each level adds the
  // five bytes `{"a":`, a width that the cut further down relies on.
  const std::string objects = [] {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += R"({"a":)";
    s += "null";
    return s + std::string(depth, '}');
  }();
  EXPECT_EQ(outcome(Reader::token, R"({"x":)" + objects + "}"), "ok");

  // The body has no line feed, so the column at its end equals its size.
  const std::string truncated = R"({"Items":[],"Deep":)" + std::string(depth, '[');
  EXPECT_EQ(outcome(Reader::subscriptions, truncated),
            "EOF while parsing a list at line 1 column " + std::to_string(truncated.size()));
  // Cuts after 250000 bytes, which is 50000 whole levels of five bytes. The text therefore ends
  // just after a colon, and the reader must ask for a value, not for a key or a string. The 5 in
  // the expected column is the length of `{"x":`.
  const std::string half_open = objects.substr(0, 5 * depth / 2);
  EXPECT_EQ(outcome(Reader::token, R"({"x":)" + half_open),
            "EOF while parsing a value at line 1 column " + std::to_string(5 + half_open.size()));

  // 50 MiB, placed in the body twice: once in a field that is stored and once under an unknown key
  // that is skipped, so both ways of scanning a string get a long run.
  const std::string big(50u << 20, 'a');
  const auto token = read_record<TokenResponse>(R"({"access_token":")" + big + R"(","x":")" + big + "\"}");
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(token->access_token->size(), big.size());

  // The same digits pass under an unknown key, where the number is only checked for its form, and
  // fail in a field, where it must have a value. The 14 is the length of `{"expires_in":`, so the
  // error stands at the last digit.
  const std::string digits(10'000, '7');
  EXPECT_EQ(outcome(Reader::token, R"({"x":)" + digits + "." + digits + "e-5}"), "ok");
  EXPECT_EQ(outcome(Reader::token, R"({"expires_in":)" + digits + "}"),
            "number out of range at line 1 column " + std::to_string(14 + digits.size()));
  // A one with 10000 zeros times 10^-10000 is exactly 1. Converting the digits first would
  // overflow to infinity, so digits and exponent have to be taken together.
  const auto page = read_record<SubscriptionCollection>(R"({"Items":[{"Id":1,"SalesPrice":1)" +
                                                        std::string(10'000, '0') + "e-10000}]}");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->items[0].sales_price, 1.0);
  EXPECT_EQ(outcome(Reader::token, R"({"x":0.)" + std::string(10'000, '0') + "1}"), "ok");
}

// The members the API's reference documents beside the original ones are
// fields of their own, under either key form, in the object form only.
TEST(Records, ReadsTheObjectOnlyFieldsUnderEitherKeyForm) {
  // Holds a body and the two dates expected from it. They need their own columns because `show`
  // does not print them.
  struct SubscriptionCase {
    std::string body;
    std::optional<std::string> effective_start;
    std::optional<std::string> cancellable_until;
  };
  // The lower-case key of the second date is `cancellation_allowed_until`, without the `Date` that
  // ends the capitalized one, so one cannot be derived from the other. The values use several date
  // notations and must come back as written, since the fields hold plain text.
  const SubscriptionCase subscriptions[] = {
      {R"({"Id":1,"StartDate":"2024-01-01T00:00:00","EffectiveStartDate":"2016-01-21T00:00:00Z",)"
       R"("CancellationAllowedUntilDate":"2021-10-14T23:59:00Z"})",
       "2016-01-21T00:00:00Z", "2021-10-14T23:59:00Z"},
      {R"({"id":1,"effective_start_date":"2022-09-25 23:59:59.000",)"
       R"("cancellation_allowed_until":"2015-11-23T13:55:00.37+01:00"})",
       "2022-09-25 23:59:59.000", "2015-11-23T13:55:00.37+01:00"},
      {R"({"Id":1,"EffectiveStartDate":null,"CancellationAllowedUntilDate":null})", std::nullopt,
       std::nullopt},
      {R"({"Id":1})", std::nullopt, std::nullopt},
  };
  for (const auto& c : subscriptions) {
    const Subscription read = read_one_subscription(c.body);
    EXPECT_EQ(read.effective_start_date, c.effective_start) << c.body;
    EXPECT_EQ(read.cancellation_allowed_until, c.cancellable_until) << c.body;
  }
  // Start and effective start are separate fields: the same body gives 2024-01-01 for one and
  // 2016-01-21 for the other, and neither overwrites the other.
  EXPECT_EQ(read_one_subscription(subscriptions[0].body).start_date, "2024-01-01T00:00:00");
  struct CurrencyCase {
    std::string body;
    std::optional<std::string> code;
    std::optional<std::string> currency;
  };
  // The two currency members do not stand in for each other. In the last case `CurrencyCode` is
  // null and stays absent even though `Currency` holds USD.
  const CurrencyCase currencies[] = {
      {R"({"Id":1,"CurrencyCode":"EUR"})", "EUR", std::nullopt},
      {R"({"id":1,"currency_code":"NOK","currency":"SEK"})", "NOK", "SEK"},
      {R"({"Id":1,"Currency":"USD","CurrencyCode":null})", std::nullopt, "USD"},
  };
  for (const auto& c : currencies) {
    const Subscription read = read_one_subscription(c.body);
    EXPECT_EQ(read.currency_code, c.code) << c.body;
    EXPECT_EQ(read.currency, c.currency) << c.body;
  }

  struct CustomerCase {
    std::string body;
    std::optional<std::string> domain;
    std::optional<std::string> prefix;
  };
  // The prefix is not used as a domain and no prefix is taken from the domain: each field is
  // filled only from its own key.
  const CustomerCase customers[] = {
      {R"({"Id":1,"DomainPrefix":"mycustomer"})", std::nullopt, "mycustomer"},
      {R"({"id":1,"domain_prefix":"contoso","domain":"contoso.com"})", "contoso.com", "contoso"},
      {R"({"Id":1,"Domain":"contoso.com","DomainPrefix":null})", "contoso.com", std::nullopt},
  };
  for (const auto& c : customers) {
    const auto read = read_record<CustomerTenant>(c.body);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->domain, c.domain) << c.body;
    EXPECT_EQ(read->domain_prefix, c.prefix) << c.body;
  }

  // The total is taken from the body and not counted from the items, so one item with a total of 3
  // is accepted as it is.
  const auto organizations = read_record<OrganizationCollection>(R"({"Items":[{"Id":1}],"TotalHits":3})");
  ASSERT_TRUE(organizations) << organizations.error().text();
  EXPECT_EQ(organizations->total_hits, 3u);

  // The positional forms keep their length and texts; the new fields stay
  // absent there.
  const auto positional = read_record<CustomerTenant>(R"([42, "Contoso", "contoso.com"])");
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->domain_prefix, std::nullopt);
  // The array is complete after three elements. The reader passes the comma and the blank and then
  // reports the first byte of the fourth element, the quote at column 32.
  EXPECT_EQ(outcome(Reader::customer, R"([42, "Contoso", "contoso.com", "contoso"])"),
            "trailing characters at line 1 column 32");
  EXPECT_EQ(outcome(Reader::customer, R"([42, "Contoso"])"),
            "invalid length 2, expected struct CustomerTenant with 3 elements at line 1 column 15");
  // The fifteen in the message is the number of places in the array form. It must not grow when a
  // field that exists only in objects is added.
  EXPECT_EQ(outcome(Reader::subscriptions, R"({"Items":[[1]]})"),
            "invalid length 1, expected struct Subscription with 15 elements at line 1 column 13");
  EXPECT_EQ(outcome(Reader::organizations, R"([[], 3])"), "trailing characters at line 1 column 6");
  EXPECT_EQ(outcome(Reader::subscriptions, R"({"Items":[{"Id":1,"EffectiveStartDate":7}]})"),
            "invalid type: integer `7`, expected a string at line 1 column 40");
  // Both spellings lead to the same field, so together they count as a duplicate. The message
  // names the field in its lower-case form, whichever spelling came first.
  EXPECT_EQ(outcome(Reader::customer, R"({"Id":1,"DomainPrefix":"a","domain_prefix":"b"})"),
            "duplicate field `domain_prefix` at line 1 column 42");
}

// One body of each resource the API's reference documents, as it shows it,
// read into the records.
TEST(Records, ReadsTheDocumentedBodies) {
  // Holds many members that the assertions do not mention, among them nested objects with their
  // own `Id` and `Name`, which must not end up in the customer's fields.
  const auto customers = read_record<CustomerTenantCollection>(R"({
    "Items": [
      {"Id": 1, "Name": "My customer AB", "Publisher": {"Id": 2, "Name": "Microsoft"},
       "PublisherCustomerId": "cdd0a9df-a6b9-4422-b769-0fa91057d3ab",
       "ExternalPublisherCustomerId": "bff46c03-172d-4728-93d7-f0ad1e26850f",
       "DomainPrefix": "myfirstcustomer", "Reference": "My first customer", "CustomerTenantType": 2,
       "Organization": {"Id": 1, "Name": "My company AB", "ParentId": 2, "CrayonCompanyName": "Crayon AB"},
       "InvoiceProfile": {"Id": 7, "Name": "My invoice profile"}, "EntityStatus": 0},
      {"Id": 1, "Name": "My customer AB", "Publisher": {"Id": 2, "Name": "Microsoft"},
       "PublisherCustomerId": "ba30bd18-8de0-43dc-a955-e27c71be5ee5",
       "ExternalPublisherCustomerId": "d66d608b-3972-49a9-8049-54c9269ba69b",
       "DomainPrefix": "mysecondcustomer", "Reference": "My second customer", "CustomerTenantType": 2,
       "Organization": {"Id": 1, "Name": "My company AB", "ParentId": 2, "CrayonCompanyName": "Crayon AB"},
       "InvoiceProfile": {"Id": 7, "Name": "My invoice profile"}, "EntityStatus": 0}
    ],
    "TotalHits": 2
  })");
  ASSERT_TRUE(customers) << customers.error().text();
  ASSERT_EQ(customers->items.size(), 2u);
  // Both items have the id 1. Repeated ids in a list are kept as separate items, and the prefix
  // checked below proves that this is the second one.
  EXPECT_EQ(customers->items[1].id, 1u);
  EXPECT_EQ(customers->items[1].name, "My customer AB");
  EXPECT_EQ(customers->items[1].domain, std::nullopt);
  EXPECT_EQ(customers->items[1].domain_prefix, "mysecondcustomer");
  EXPECT_EQ(customers->total_hits, 2u);

  const auto customer = read_record<CustomerTenant>(R"({
    "Id": 1, "Name": "My customer AB", "Publisher": {"Id": 2, "Name": "Microsoft"},
    "PublisherCustomerId": "cdd0a9df-a6b9-4422-b769-0fa91057d3ab",
    "ExternalPublisherCustomerId": "bff46c03-172d-4728-93d7-f0ad1e26850f", "DomainPrefix": "mycustomer",
    "Reference": "My customer", "CustomerTenantType": 2,
    "Organization": {"Id": 1, "Name": "My company AB", "ParentId": 2, "CrayonCompanyName": "Crayon AB"},
    "InvoiceProfile": {"Id": 7, "Name": "My invoice profile"}, "EntityStatus": 0
  })");
  ASSERT_TRUE(customer) << customer.error().text();
  EXPECT_EQ(customer->domain_prefix, "mycustomer");
  EXPECT_EQ(customer->domain, std::nullopt);

  // A subscription, with the next term's instructions whose own members
  // (a billing cycle in words, a quantity) are not the subscription's.
  const auto subscription = read_one_subscription(R"({
    "Id": 123, "PublisherSubscriptionId": "f74ccc97-1bc2-462f-9206-88d18635a3a6", "Quantity": 1,
    "Name": "My customer AB", "Status": 1, "OrderId": "08e27c60-a160-439c-9420-207263fbf2b6",
    "Publisher": {"Id": 1, "Name": "Subscription publisher"}, "Organization": {"Id": 3869, "Name": "My company AB"},
    "CustomerTenant": {"Id": 486},
    "Product": {"Id": 133518, "PartNumber": "85e8de32-c3cd-40aa-aaf1-0878859ee204", "ItemLegalName": "",
                "ItemName": ""},
    "CreationDate": "2015-11-23T13:55:00.37+01:00", "AvailableAddonsCount": 0, "TermDuration": "P1Y",
    "CancellationAllowedUntilDate": "2021-10-14T23:59:00Z",
    "ScheduledNextTermInstructions": {
      "Product": {"ProductId": "CFA5TTC0LF8R", "SkuId": "0001", "AvailabilityId": "CAR7TTC0K821",
                  "BillingCycle": "Annual", "TermDuration": "P1Y"},
      "Quantity": 5},
    "Subscriptions": [], "SubscriptionMaxTreshold": 5
  })");
  // The third place is the quantity, 1, and the ninth the billing cycle, absent. If the nested
  // instructions leaked into the subscription, these would read 5 and "Annual". The empty product
  // names print as `""`, since they are present.
  EXPECT_EQ(
      show(subscription),
      R"(123 "My customer AB" 1 1 - - - "P1Y" - - - - {133518 "85e8de32-c3cd-40aa-aaf1-0878859ee204" "" ""} )"
      R"({486 -} {1 "Subscription publisher"})");
  // Checked separately from the line above because `show` leaves out the fields that only the
  // object form has.
  EXPECT_EQ(subscription.cancellation_allowed_until, "2021-10-14T23:59:00Z");
  EXPECT_EQ(subscription.effective_start_date, std::nullopt);

  const auto detailed = read_one_subscription(R"({
    "Id": 123, "PublisherSubscriptionId": "767bc43f-c3af-48e7-b7fa-89889132a655", "Quantity": 1,
    "Name": "My subscription", "Status": 1, "OrderId": "e756bfa7-81ee-4f7d-a452-cbf307a41987",
    "Publisher": {"Id": 1, "Name": "Subscription publisher"}, "Organization": {"Id": 3869, "Name": "My company"},
    "CustomerTenant": {"Id": 486, "PublisherCustomerId": "f39d8f51-ff2c-46b4-8435-84bf67f2a36c"},
    "Product": {"Id": 133518, "PartNumber": "1eda119b-65b0-429d-a063-4d2f9840a83f", "ItemLegalName": "",
                "ItemName": ""},
    "CreationDate": "2015-11-23T13:55:00.37+01:00", "EffectiveStartDate": "2016-01-21T00:00:00Z",
    "CommitmentEndDate": "9999-12-21T00:00:00Z", "SuspensionReasons": "[]", "AcceptAutoSuspension": true,
    "AutoSuspensionDate": "2017-01-21T00:00:00Z", "AvailableAddonsCount": 0, "AttestationAccepted": true,
    "TermDuration": "P1Y", "Subscriptions": [], "SubscriptionMaxTreshold": 5
  })");
  // The far date 9999-12-21 stays plain text, and members such as `SuspensionReasons`, a string
  // that contains brackets, are passed over.
  EXPECT_EQ(
      show(detailed),
      R"(123 "My subscription" 1 1 - - "9999-12-21T00:00:00Z" "P1Y" - - - - )"
      R"({133518 "1eda119b-65b0-429d-a063-4d2f9840a83f" "" ""} {486 "f39d8f51-ff2c-46b4-8435-84bf67f2a36c"} )"
      R"({1 "Subscription publisher"})");
  EXPECT_EQ(detailed.effective_start_date, "2016-01-21T00:00:00Z");

  // The token answer can also come with capitalized keys: `AccessToken` fills the same field as
  // `access_token`. A null `Error` is absent, so it does not look like a refusal.
  const auto token = read_record<TokenResponse>(
      R"({"AccessToken":"eyJ0eXAiOiJKV1Qi","IdentityToken":null,"Error":null,"ExpiresIn":3600,)"
      R"("TokenType":"Bearer","RefreshToken":null})");
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(token->access_token, "eyU8hFOsVbGBD0Rj");
  EXPECT_EQ(token->expires_in, 3600u);
  EXPECT_EQ(token->error, std::nullopt);
}

// Codes are printed bare and texts in quotes, so the code 1 and the text "1" stay distinguishable.
// `get_if` takes a pointer to the variant, hence the address of the dereferenced optional.
std::string show(const std::optional<BillingCycleValue>& cycle) {
  if (!cycle) return "-";
  if (const auto* code = std::get_if<std::int32_t>(&*cycle)) return std::to_string(*code);
  return '"' + std::get<std::string>(*cycle) + '"';
}

// Prints `{quantity term cycle product}`. The product's own term and cycle are shown beside those
// of the instructions, so a test can see which of the two supplied a value.
std::string show(const std::optional<NextTermInstructions>& next) {
  if (!next) return "-";
  std::string product = "-";
  // The inner dash and braces separate a missing product, `-`, from a product without these
  // members, `{- -}`.
  if (next->product)
    product = "{" + show(next->product->term_duration) + " " + show(next->product->billing_cycle) + "}";
  return "{" + show(next->quantity) + " " + show(next->term_duration) + " " + show(next->billing_cycle) +
         " " + product + "}";
}

// A status may come as text, or as a State text where Status is absent: it
// reads, without regard to case, as the code of the same label, and an
// unknown text as the code no label names. It never fails the read.
TEST(Records, ReadsStatusTexts) {
  // Status wins over State in whichever order they arrive: `"State":"Suspended","Status":1` and
  // its reverse both give 1. A null Status counts as absent, so State "Expired" then gives 32. An
  // unrecognized or empty text gives 0, which is a value, while a body with only a null State
  // leaves the field empty.
  const struct {
    std::string_view members;
    std::optional<std::int32_t> status;
  } cases[] = {
      {R"("Status":"Active")", 1},
      {R"("Status":"active")", 1},
      {R"("Status":"SUSPENDED")", 2},
      {R"("Status":"CustomerCancellation")", 8},
      {R"("Status":"Cancelled")", 8},
      {R"("Status":"Deleted")", 4},
      {R"("Status":"Expired")", 32},
      {R"("Status":"Pending")", 64},
      {R"("Status":"Converted")", 16},
      {R"("Status":"Disabled")", 6},
      {R"("Status":"InProvisioning")", 0},
      {R"("Status":"")", 0},
      {R"("State":"Suspended")", 2},
      {R"("state":"active")", 1},
      {R"("State":"Frozen")", 0},
      {R"("State":"Suspended","Status":1)", 1},
      {R"("Status":1,"State":"Suspended")", 1},
      {R"("Status":null,"State":"Expired")", 32},
      {R"("Status":"Pending","State":"Active")", 64},
      {R"("State":null)", std::nullopt},
      {R"("Status":64)", 64},
  };
  for (const auto& c : cases) {
    const std::string item = R"({"Id":1,)" + std::string(c.members) + "}";
    EXPECT_EQ(read_one_subscription(item).status, c.status) << item;
    // The same item is read again as a body of its own, so that a listed and a separately fetched
    // subscription get the same status.
    const auto detailed = read_record<Subscription>(item);
    ASSERT_TRUE(detailed) << detailed.error().text();
    EXPECT_EQ(detailed->status, c.status) << item;
  }
  // The positional form takes a text in its status place too.
  const auto positional = read_record<SubscriptionCollection>(
      R"({"Items":[[7,null,null,"Suspended",null,null,null,null,null,null,null,null,null,null,null]]})");
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->items[0].status, 2);
  // A text and a code are two ways to fill one field, so `Status` followed by `status` is a
  // duplicate. Only State may stand beside Status.
  EXPECT_EQ(outcome(Reader::subscriptions, R"({"Items":[{"Id":1,"Status":"Active","status":1}]})"),
            "duplicate field `status` at line 1 column 44");
}

// The next term's instructions: the API's answers give the term and the
// billing cycle (in words) inside Product, the request that schedules them
// on the instructions themselves (the billing cycle as a code). Both are
// read; the instructions' own win, and the product's stand in for them.
TEST(Records, ReadsTheNextTermInstructionsFromBothPlaces) {
  // The fallback works per field. With a term of P3Y on the instructions and P1Y with cycle 2 on
  // the product, the result takes P3Y from the first and 2 from the second. The product itself
  // keeps what it was given, so its values can still be seen inside the inner braces.
  const struct {
    std::string_view instructions;
    std::string_view shown;
  } cases[] = {
      {R"({"Product":{"ProductId":"CFA5TTC0LF8R","SkuId":"0001","AvailabilityId":"CAR7TTC0K821",)"
       R"("BillingCycle":"Annual","TermDuration":"P1Y"},"Quantity":5})",
       R"({5 "P1Y" "Annual" {"P1Y" "Annual"}})"},
      {R"({"Quantity":3,"TermDuration":"P1M","BillingCycle":1,"CustomTermEndDate":null})",
       R"({3 "P1M" 1 -})"},
      {R"({"TermDuration":"P3Y","Product":{"TermDuration":"P1Y","BillingCycle":2}})",
       R"({- "P3Y" 2 {"P1Y" 2}})"},
      {R"({"BillingCycle":"monthly","Product":{"BillingCycle":"Annual"}})",
       R"({- - "monthly" {- "Annual"}})"},
      {R"({"quantity":7,"term_duration":"P1Y","billing_cycle":9,"product":null})", R"({7 "P1Y" 9 -})"},
      {R"({"Product":{}})", R"({- - - {- -}})"},
      {"{}", "{- - - -}"},
      {"null", "-"},
  };
  for (const auto& c : cases) {
    // The outer quantity and term differ from those in the cases, and the outer billing cycle is
    // left out, so any value that strays from the instructions into the subscription is noticed
    // below.
    const std::string body =
        R"({"Id":1,"Quantity":10,"TermDuration":"P1M","ScheduledNextTermInstructions":)" +
        std::string(c.instructions) + "}";
    const Subscription listed = read_one_subscription(body);
    EXPECT_EQ(show(listed.next_term), c.shown) << body;
    // The subscription's own members stay its own.
    EXPECT_EQ(listed.quantity, 10) << body;
    EXPECT_EQ(listed.term_duration, "P1M") << body;
    EXPECT_EQ(listed.billing_cycle, std::nullopt) << body;
    const auto detailed = read_record<Subscription>(body);
    ASSERT_TRUE(detailed) << detailed.error().text();
    EXPECT_EQ(show(detailed->next_term), c.shown) << body;
  }
  // The lower-case key is `next_term`, much shorter than the capitalized
  // `ScheduledNextTermInstructions`.
  EXPECT_EQ(show(read_one_subscription(R"({"id":1,"next_term":{"Quantity":2}})").next_term), "{2 - - -}");

  // Instructions and their product are accepted as objects only, unlike the older nested records
  // that also have an array form. A number as billing cycle must be a whole i32, and a null still
  // counts as the first use of a key or the second, as the last case shows.
  const struct {
    std::string_view body;
    std::string_view error;
  } failures[] = {
      {R"({"Id":1,"ScheduledNextTermInstructions":[5,"P1Y",1]})",
       "invalid type: sequence, expected struct NextTermInstructions at line 1 column 40"},
      {R"({"Id":1,"ScheduledNextTermInstructions":{"Product":[]}})",
       "invalid type: sequence, expected struct NextTermProduct at line 1 column 51"},
      {R"({"Id":1,"ScheduledNextTermInstructions":{"BillingCycle":true}})",
       "invalid type: boolean `true`, expected a billing cycle code or text at line 1 column 60"},
      {R"({"Id":1,"ScheduledNextTermInstructions":{"BillingCycle":1.5}})",
       "invalid type: floating point `1.5`, expected i32 at line 1 column 59"},
      {R"({"Id":1,"ScheduledNextTermInstructions":{"Quantity":1,"quantity":2}})",
       "duplicate field `quantity` at line 1 column 64"},
      {R"({"Id":1,"ScheduledNextTermInstructions":{},"next_term":null})",
       "duplicate field `next_term` at line 1 column 54"},
  };
  for (const auto& c : failures) EXPECT_EQ(outcome(Reader::subscription, c.body), c.error) << c.body;
  // The positional form keeps its fifteen elements; the instructions have no place there.
  EXPECT_EQ(outcome(Reader::subscription, "[1" + std::string(14 * 5, ' ') + "]"),
            "invalid length 1, expected struct Subscription with 15 elements at line 1 column 73");
}

// The detailed subscription is a body of its own; customer tenants name
// their organization and whether they were removed.
TEST(Records, ReadsTheDetailedSubscriptionAndTheCustomersOrganization) {
  const auto detailed = read_record<Subscription>(
      R"({"Id":123,"CreationDate":"2015-11-23T13:55:00.37+01:00","EffectiveStartDate":"2016-01-21T00:00:00Z",)"
      R"("CommitmentEndDate":"9999-12-21T00:00:00Z","Organization":{"Id":3869,"Name":"My company"}})");
  ASSERT_TRUE(detailed) << detailed.error().text();
  EXPECT_EQ(detailed->creation_date, "2015-11-23T13:55:00.37+01:00");
  EXPECT_EQ(detailed->commitment_end_date, "9999-12-21T00:00:00Z");
  EXPECT_EQ(outcome(Reader::subscription, R"({"Name":"x"})"), "missing field `id` at line 1 column 12");
  // A single record must also fill the whole body: it ends at byte 8, and the `x` after the blank
  // is byte 10.
  EXPECT_EQ(outcome(Reader::subscription, R"({"Id":1} x)"), "trailing characters at line 1 column 10");

  const auto customer = read_record<CustomerTenant>(
      R"({"Id":1,"EntityStatus":1,"Organization":{"Id":54121,"Name":"Nordlys IT Partner Sverige AB","ParentId":2}})");
  ASSERT_TRUE(customer) << customer.error().text();
  // Compares the parsed 1 with the constant, which ties the constant to the value that the API
  // sends. The reader itself stores the number unchanged.
  EXPECT_EQ(customer->entity_status, k_removed_entity);
  EXPECT_EQ(show(customer->organization), R"({54121 "Nordlys IT Partner Sverige AB"})");
  const auto snake = read_record<CustomerTenant>(R"({"id":1,"entity_status":0,"organization":{"id":7}})");
  ASSERT_TRUE(snake) << snake.error().text();
  // Zero is a status that was given, not an absent one.
  EXPECT_EQ(snake->entity_status, 0);
  EXPECT_EQ(show(snake->organization), "{7 -}");
  // Only the status of a subscription is translated from text; this field accepts nothing but a
  // number.
  EXPECT_EQ(outcome(Reader::customer, R"({"Id":1,"EntityStatus":"Removed"})"),
            "invalid type: string \"Removed\", expected i32 at line 1 column 32");
}

// Strings are scanned a word at a time, the body's last bytes as its last
// word: each kind of byte that ends a plain run must be found at every
// offset in a word, next to bytes that a borrow could flag, and at the end.
TEST(Records, FindsTheEndOfAPlainRunAtEveryOffset) {
  // Twenty lengths move the byte under test through every offset of an eight-byte word more than
  // twice, from directly after the opening quote onwards.
  for (std::size_t run = 0; run < 20; ++run) {
    SCOPED_TRACE("run of " + std::to_string(run));
    // `#` is 0x23, one above the quote at 0x22, so it is the neighbour that a subtraction across a
    // whole word could mistake for a quote.
    const std::string plain(run, '#');
    const std::string head = R"({"access_token":")" + plain;
    // The byte under test directly follows `head`. For a run of 0, `head` has 17 bytes and the
    // column is 18.
    const std::string column = std::to_string(head.size() + 1);

    const auto closed = read_record<TokenResponse>(head + R"(","error":"!"})");
    ASSERT_TRUE(closed) << closed.error().text();
    EXPECT_EQ(*closed->access_token, plain);
    // The run before the escape must be kept and scanning must start again after it, where another
    // `#` waits.
    const auto escaped = read_record<TokenResponse>(head + R"(\n#"})");
    ASSERT_TRUE(escaped) << escaped.error().text();
    EXPECT_EQ(*escaped->access_token, plain + "\n#");
    const auto accented = read_record<TokenResponse>(head + "\xC3\xA9\"}");
    ASSERT_TRUE(accented) << accented.error().text();
    EXPECT_EQ(*accented->access_token, plain + "\xC3\xA9");

    EXPECT_EQ(outcome(Reader::token, head + "\x01\"}"),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column);
    // Built with a count because a zero byte inside a plain literal would end the string and drop
    // what follows.
    EXPECT_EQ(outcome(Reader::token, head + std::string(1, '\0') + "\"}"),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column);
    // One column further than a control character: the encoding is reported once the closing quote
    // has been consumed, not at the bad byte.
    EXPECT_EQ(outcome(Reader::token, head + "\xFF\"}"),
              "invalid unicode code point at line 1 column " + std::to_string(head.size() + 2));
    // Nothing follows the run, so the reader must stop at the end of the body, and the column is
    // the body's length.
    EXPECT_EQ(outcome(Reader::token, head),
              "EOF while parsing a string at line 1 column " + std::to_string(head.size()));
    // The same scan applied to a key. The column is the brace and the quote plus the run, and one
    // more in the next check, where the key is closed and the missing colon is reported as an
    // unfinished object.
    EXPECT_EQ(outcome(Reader::token, R"({")" + plain),
              "EOF while parsing a string at line 1 column " + std::to_string(2 + run));
    EXPECT_EQ(outcome(Reader::token, R"({")" + plain + "\""),
              "EOF while parsing an object at line 1 column " + std::to_string(3 + run));
  }
}

// Members and elements written without blanks take a shorter way than
// those with; both must read alike and fail alike.
TEST(Records, ReadsCompactAndSpacedSeparatorsAlike) {
  const auto compact =
      read_record<SubscriptionCollection>(R"({"Items":[{"Id":1,"Status":2},{"Id":3}],"TotalHits":2})");
  // The same page as `compact`, with a blank at each place where JSON allows one between tokens.
  const auto spaced = read_record<SubscriptionCollection>(
      " { \"Items\" : [ { \"Id\" : 1 , \"Status\" : 2 } , { \"Id\" : 3 } ] , "
      "\"TotalHits\" : 2 } ");
  ASSERT_TRUE(compact) << compact.error().text();
  ASSERT_TRUE(spaced) << spaced.error().text();
  ASSERT_EQ(compact->items.size(), 2u);
  EXPECT_EQ(compact->items[1].id, spaced->items[1].id);
  EXPECT_EQ(compact->items[0].status, spaced->items[0].status);
  // The pairs show that a blank moves the column but does not change the message: `},]` fails at
  // 20 and `}, ]` at 21, both as a trailing comma.
  const struct {
    std::string_view body;
    std::string_view error;
  } cases[] = {
      {R"({"Items":[{"Id":1},]})", "trailing comma at line 1 column 20"},
      {R"({"Items":[{"Id":1}, ]})", "trailing comma at line 1 column 21"},
      {R"({"Items":[],})", "trailing comma at line 1 column 13"},
      {R"({"Items":[]"x":1})", "expected `,` or `}` at line 1 column 12"},
      {R"({"Items":[{"Id":1}{"Id":2}]})", "expected `,` or `]` at line 1 column 19"},
      {R"({"Items":[{"Id":1},)", "EOF while parsing a value at line 1 column 19"},
      {R"({"Items" [])", "expected `:` at line 1 column 10"},
      {R"({"Items":[{"Id":1,"Id":2}]})", "duplicate field `id` at line 1 column 22"},
      {R"({"Items":[{"Id":1,"Status":nul}]})", "expected ident at line 1 column 31"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(Reader::subscriptions, c.body), c.error) << c.body;
}

TEST(Records, ParseErrorTextOmitsAnUnknownPosition) {
  EXPECT_EQ((ParseError{"boom", 0, 7}.text()), "boom");
  EXPECT_EQ((ParseError{"boom", 3, 0}.text()), "boom at line 3 column 0");
}

}  // namespace
}  // namespace tarvik
