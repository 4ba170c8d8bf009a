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
      .repeated = [](std::size_t, const ListingRepeat&) { return RepeatNotice{}; }};
  std::vector<std::string> delivered;
  const ListingDelivery<CustomerTenant> deliver =
      [&](std::size_t, const std::expected<std::vector<CustomerTenant>, std::string>& result) {
        delivered.push_back(result.has_value() ? std::to_string(result.value().size()) + " items"
                                               : result.error());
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

// A page of the listing as a server that caps its pages, or one that moves
// while it is read, hands it out.
struct Served {
  std::uint64_t first;
  std::uint64_t last;
  std::optional<std::uint64_t> total;
};

// Feeds `pages` in order to a first reading; returns "complete N", "read
// again" or the reason it stopped, and after each page what it asks next
// ("2@50": page 2 of 50 items).
std::string follow(const std::vector<Served>& pages, ListingPaging paging = ListingPaging::Fixed) {
  PageCollector<CustomerTenant> collector(k_listing_limit);
  std::string asked;
  for (const Served& page : pages) {
    auto wanted = collector.add(numbered(page.first, page.last, page.total), paging);
    if (!wanted) return asked + (wanted.error().changed ? "read again" : wanted.error().text);
    if (*wanted == 0) return asked + "complete " + std::to_string(collector.take().size());
    asked += std::to_string(*wanted) + "@" + std::to_string(collector.page_size()) + " ";
  }
  return asked + "unfinished";
}

// A first page shorter than asked for is the server's page size when its
// TotalHits says more exist, and the end of the listing otherwise; a
// TotalHits that changes asks for a second reading.
TEST(PageCollector, FollowsTheServersPageSizeAndReadsAMovingListingAgain) {
  struct Case {
    std::string what;
    std::vector<Served> pages;
    std::string outcome;
  };
  const Case cases[] = {
      {"capped at 50", {{1, 50, 120}, {51, 100, 120}, {101, 120, 120}}, "2@50 3@50 complete 120"},
      {"capped at 50, without a total", {{1, 50, std::nullopt}}, "complete 50"},
      {"capped at 1", {{1, 1, 3}, {2, 2, 3}, {3, 3, 3}, {4, 3, 3}}, "2@1 3@1 4@1 complete 3"},
      {"short first page that is all", {{1, 40, 40}}, "complete 40"},
      {"full first page", {{1, 100, 150}, {101, 150, 150}}, "2@100 complete 150"},
      {"a later short page ends it short",
       {{1, 50, 200}, {51, 80, 200}},
       "2@50 Incomplete listing: 80 of 200 items"},
      {"total drops after the first page",
       {{1, 100, 250}, {102, 201, 249}, {202, 250, 249}},
       "2@100 3@100 read again"},
      {"total grows on the last page", {{1, 100, 150}, {101, 150, 151}}, "2@100 read again"},
      {"total given on the first page only", {{1, 100, 150}, {101, 150, std::nullopt}}, "2@100 complete 150"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(follow(c.pages), c.outcome);
  }
  // The organization listing asks for no size at first: its first page is
  // the size either way.
  EXPECT_EQ(follow({{1, 120, 200}, {121, 200, 200}}, ListingPaging::AfterFirst), "2@120 complete 200");
  EXPECT_EQ(follow({{1, 120, 120}}, ListingPaging::AfterFirst), "complete 120");
}

// A second reading whose TotalHits changes fails, naming the change.
TEST(PageCollector, ASecondReadingWhoseTotalChangesFails) {
  PageCollector<CustomerTenant> collector(k_listing_limit);
  collector.compare_with({});
  ASSERT_EQ(collector.add(numbered(1, 100, 249), ListingPaging::Fixed), 2u);
  const auto stopped = collector.add(numbered(101, 200, 248), ListingPaging::Fixed);
  ASSERT_FALSE(stopped.has_value());
  ASSERT_TRUE(stopped.error().changed.has_value());
  EXPECT_EQ(moved_text("customer", "customer", *stopped.error().changed),
            "The customer listing changed while it was read (its total went from 249 to 248); try again");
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
