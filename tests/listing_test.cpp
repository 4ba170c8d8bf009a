#include "api/listing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/records.hpp"

namespace tarvik {
namespace {

// A page of the items numbered `first` to `last`, announcing `total`.
Page<CustomerTenant> numbered(std::uint64_t first, std::uint64_t last,
                              std::optional<std::uint64_t> total = std::nullopt) {
  Page<CustomerTenant> page{{}, total};
  for (std::uint64_t id = first; id <= last; ++id) page.items.push_back({.id = id, .name = {}, .domain = {}});
  return page;
}

// Feeds pages of `sizes` items, numbered on from 1, to a collector of
// `limit` items until it ends; returns "complete N" with the items it
// holds, or the reason it stopped.
std::string collect(std::uint64_t limit, const std::vector<std::uint64_t>& sizes,
                    std::optional<std::uint64_t> total = std::nullopt) {
  PageCollector<CustomerTenant> collector(limit);
  std::uint64_t next = 1;
  for (const std::uint64_t size : sizes) {
    auto wanted = collector.add(numbered(next, next + size - 1, total), ListingPaging::Fixed);
    next += size;
    if (!wanted) return wanted.error().text;
    if (*wanted == 0) return "complete " + std::to_string(collector.take().size());
  }
  return "wants page " + std::to_string(collector.next_page());
}

// A listing holds at most the limit's items, whatever it announces: the
// page that carries it past fails, a full one or the last.
TEST(PageCollector, HoldsAListingToItsLimit) {
  struct Case {
    std::uint64_t limit;
    std::vector<std::uint64_t> sizes;
    std::optional<std::uint64_t> total;
    std::string outcome;
  };
  const Case cases[] = {
      {300, {100, 100, 100, 0}, std::nullopt, "complete 300"},
      {300, {100, 100, 100, 0}, 300, "complete 300"},
      {250, {100, 100, 50}, std::nullopt, "complete 250"},
      {250,
       {100, 100, 51},
       std::nullopt,
       "Paging stopped: page 3 lies beyond the 250 items a listing may hold"},
      {300,
       {100, 100, 100, 1},
       std::nullopt,
       "Paging stopped: page 4 lies beyond the 300 items a listing may hold"},
      {300,
       {100, 100, 100, 100},
       std::nullopt,
       "Paging stopped: page 4 lies beyond the 300 items a listing may hold"},
      {300,
       {100, 100, 100, 100},
       18446744073709551615u,
       "Paging stopped: page 4 lies beyond the 300 items a listing may hold"},
      // A total announced within the limit is the bound instead.
      {300, {100, 100, 100, 100}, 150, "Paging stopped: page 4 lies beyond the 150 items announced"},
      {300, {100, 100, 0}, 150, "complete 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " items, " + std::to_string(c.sizes.size()) + " pages");
    EXPECT_EQ(collect(c.limit, c.sizes, c.total), c.outcome);
  }
}

// The pages worth asking for ahead stop at the limit, whatever the total.
TEST(PageCollector, AsksAheadNoFurtherThanTheLimit) {
  PageCollector<CustomerTenant> collector(1000);
  ASSERT_EQ(collector.add(numbered(1, 100, 18446744073709551615u), ListingPaging::Fixed), 2u);
  EXPECT_EQ(collector.announced_last_page(), 11u);
  PageCollector<CustomerTenant> announced(1000);
  ASSERT_EQ(announced.add(numbered(1, 100, 450), ListingPaging::Fixed), 2u);
  EXPECT_EQ(announced.announced_last_page(), 5u);
}

// A run takes each page's answer once: an answer to a page it did not send,
// or a second answer to one, changes nothing, and the listing is delivered
// whole when its own answer comes.
TEST(ListingRun, TakesOnlyTheAnswersToPagesItSent) {
  RequestEngine engine;
  const Notice notice;
  const SecretForms secrets;
  const Listing<CustomerTenant> listing{
      .url = [](std::size_t, std::uint64_t page, std::uint64_t) { return "page " + std::to_string(page); },
      .what = [](std::size_t) { return std::string("the customer listing"); },
      .read = read_page<CustomerTenantCollection>,
      .moved = [](std::size_t, const ListingChange&) { return std::string("moved"); },
      .repeated = [](std::size_t, const ListingRepeat&) { return std::string("repeated"); }};
  std::vector<std::string> delivered;
  const ListingDelivery<CustomerTenant> deliver = [&](std::size_t, auto result) {
    delivered.push_back(result ? std::to_string(result->size()) + " items" : result.error());
  };
  ListingRun<CustomerTenant> run(engine, notice, secrets, listing, 1, deliver);
  const std::optional<Fetch> fetch = run.next();
  ASSERT_TRUE(fetch.has_value());
  EXPECT_EQ(fetch->url, "page 1");
  const std::string page = R"({"Items":[{"Id":1},{"Id":2}],"TotalHits":2})";
  EXPECT_TRUE(run.done(fetch->key + 1, page, false).has_value());
  EXPECT_TRUE(delivered.empty());
  EXPECT_TRUE(run.done(fetch->key, page, false).has_value());
  EXPECT_TRUE(run.done(fetch->key, page, false).has_value());
  EXPECT_EQ(delivered, std::vector<std::string>{"2 items"});
  EXPECT_FALSE(run.next().has_value());
}

// The README and the man page name the limit a run keeps to by default.
TEST(PageCollector, ReadmeAndManPageNameTheDefaultLimit) {
  std::string digits = std::to_string(k_listing_limit);
  std::string shown;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) shown += ',';
    shown += digits[i];
  }
  const std::pair<const char*, std::string> documents[] = {
      {"README.md", "runs past " + shown + " items fails"},
      {"man/tarvik.1", "stops after " + shown + " items"},
  };
  for (const auto& [document, words] : documents) {
    std::ifstream file(std::string(TARVIK_SOURCE_DIR) + "/" + document);
    std::string text{std::istreambuf_iterator<char>(file), {}};
    std::ranges::replace(text, '\n', ' ');
    EXPECT_NE(text.find(words), std::string::npos) << document << ": " << words;
  }
}

}  // namespace
}  // namespace tarvik
