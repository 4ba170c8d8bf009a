#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/record_reader.hpp"
#include "api/records.hpp"
#include "api/redaction.hpp"
#include "api/request_engine.hpp"

namespace tarvik {

// How every listing of the API is read: page by page, under the guards that
// keep a misbehaving server from passing part of a listing off as all of
// it, with pages asked for ahead and whole listings handed on in order.

inline constexpr std::uint64_t k_first_page = 1;
inline constexpr std::uint64_t k_page_size = 100;
// How many items a listing may hold, whatever the API announces, unless
// the run sets another limit (ApiClient::set_listing_limit).
inline constexpr std::uint64_t k_listing_limit = 1'000'000;

template <class Item>
struct Page {
  std::vector<Item> items;
  std::optional<std::uint64_t> total_hits;
};

// How a listing is paged.
enum class ListingPaging {
  // In pages of k_page_size from the first request on.
  Fixed,
  // A first request without paging; only when its TotalHits says there is
  // more, the rest in pages as long as that first answer.
  AfterFirst,
};

// How a listing moved while it was read: an id came a second time where
// the reading before did not have it twice, or else the total its pages
// announce changed from `total_before` to `total_after`.
struct ListingChange {
  std::optional<std::uint64_t> came_twice;
  std::uint64_t total_before = 0;
  std::uint64_t total_after = 0;
};

// Why a listing ended before it was complete.
struct ListingStop {
  std::string text;  // the line for the user
  // Set when the listing moved while it was read.
  std::optional<ListingChange> changed;
};

// An id that a listing holds more than once, at the same place in both of
// its readings.
struct ListingRepeat {
  std::uint64_t id = 0;
  std::size_t times = 0;
};

// Gathers a listing page by page, from the first until one holds fewer than
// a full page of items. A first page shorter than asked for while its
// TotalHits says more exist tells the size the server hands out: the rest
// is asked for in pages of that size. A server that ignores the page
// number, or hands out full pages without end, fails the listing instead of
// filling memory; one that ends before the total it announced fails it too.
// An id that comes twice, or a TotalHits that changes between pages, asks
// for the listing to be read once more (see compare_with); the first
// reading still goes to its end, so that the second can be held against
// all of it. A second reading whose TotalHits changes fails.
template <class Item>
class PageCollector {
 public:
  // A listing of more than `most_items` items fails.
  explicit PageCollector(std::uint64_t most_items = k_listing_limit) : most_items_(most_items) {}

  // Makes this the second reading of a listing whose first reading gave
  // `first_ids`: an id that comes again at the same place, after the same
  // ids, is the API's own and is kept once (see repeats()); one that comes
  // again anywhere else fails the reading.
  void compare_with(std::vector<std::uint64_t> first_ids) {
    first_ids_ = std::move(first_ids);
    second_reading_ = true;
  }

  // Takes the next page in order; returns the number of the page to fetch
  // next, or 0 when the listing is complete, or fails with the reason.
  std::expected<std::uint64_t, ListingStop> add(Page<Item> page, ListingPaging paging) {
    if (page.total_hits) {
      if (total_hits_ && *page.total_hits != *total_hits_) {
        const ListingChange change{
            .came_twice = std::nullopt, .total_before = *total_hits_, .total_after = *page.total_hits};
        if (second_reading_) return std::unexpected(ListingStop{{}, change});
        if (!changed_) changed_ = change;
      }
      total_hits_ = page.total_hits;
    }
    std::vector<Item>& items = page.items;
    const std::uint64_t number = next_page_++;
    const std::uint64_t before = received_;
    bool last = items.size() < page_size_;
    // A first page shorter than asked for (any first page of a listing
    // that asks for no size) ends the listing unless its TotalHits says
    // more exist; then the server's page size is the one asked for after.
    if (number == k_first_page && (paging == ListingPaging::AfterFirst || last)) {
      last = items.empty() || !total_hits_ || *total_hits_ <= items.size();
      if (!last) page_size_ = items.size();
    }
    if (!last && number > k_first_page && same_ids(items)) {
      return stop("Paging stopped: page " + std::to_string(number) + " repeats page " +
                  std::to_string(number - 1));
    }
    std::vector<bool> kept(items.size(), true);
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::uint64_t id = items[i].id;
      const std::uint64_t at = received_++;
      if (second_reading_) {
        matching_ = matching_ && at < first_ids_.size() && first_ids_[at] == id;
      } else {
        ids_.push_back(id);
      }
      if (seen_.insert(id).second) continue;
      kept[i] = false;
      if (!second_reading_) {
        if (!changed_) changed_ = ListingChange{.came_twice = id, .total_before = 0, .total_after = 0};
      } else if (!matching_) {
        return std::unexpected(
            ListingStop{{}, ListingChange{.came_twice = id, .total_before = 0, .total_after = 0}});
      } else {
        count_repeat(id);
      }
    }
    // A full page past the total the API announced is one too many, and a
    // listing never holds more than it may, whatever the API announces.
    if (total_hits_ && *total_hits_ <= most_items_ && !last && before >= *total_hits_ + page_size_) {
      return stop("Paging stopped: page " + std::to_string(number) + " lies beyond the " +
                  std::to_string(*total_hits_) + " items announced");
    }
    if (received_ > most_items_) {
      return stop("Paging stopped: page " + std::to_string(number) + " lies beyond the " +
                  std::to_string(most_items_) + " items a listing may hold");
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (kept[i]) all_.push_back(std::move(items[i]));
    }
    if (last) {
      if (total_hits_ && received_ < *total_hits_) {
        return stop("Incomplete listing: " + std::to_string(received_) + " of " +
                    std::to_string(*total_hits_) + " items");
      }
      if (changed_) return stop({});
      return 0;
    }
    previous_ids_.clear();
    for (const Item& item : items) previous_ids_.push_back(item.id);
    return next_page_;
  }

  // Returns the number of the page the listing needs next.
  std::uint64_t next_page() const { return next_page_; }
  // Returns how many items the pages after the first are asked for.
  std::uint64_t page_size() const { return page_size_; }
  // Returns the last page worth asking for before the pages in between
  // arrived: the one that the announced total says ends the listing.
  std::uint64_t announced_last_page() const {
    if (!total_hits_ || page_size_ == 0) return next_page_;
    return std::max(next_page_, std::min(*total_hits_, most_items_) / page_size_ + 1);
  }
  std::vector<Item> take() { return std::move(all_); }
  // Returns the ids of a first reading in the order they came.
  std::vector<std::uint64_t> take_ids() { return std::move(ids_); }
  // Returns the ids that the second reading held more than once, as its
  // first did, in the order they came again.
  const std::vector<ListingRepeat>& repeats() const { return repeats_; }

 private:
  bool same_ids(const std::vector<Item>& items) const {
    return std::equal(items.begin(), items.end(), previous_ids_.begin(), previous_ids_.end(),
                      [](const Item& item, std::uint64_t id) { return item.id == id; });
  }

  void count_repeat(std::uint64_t id) {
    const auto [found, fresh] = repeat_at_.try_emplace(id, repeats_.size());
    if (fresh) {
      repeats_.push_back({id, 2});
    } else {
      ++repeats_[found->second].times;
    }
  }

  // A first reading that moved is read once more, whatever else stopped
  // it: the listing may have moved under it.
  std::unexpected<ListingStop> stop(std::string text) const {
    if (changed_) return std::unexpected(ListingStop{{}, changed_});
    return std::unexpected(ListingStop{std::move(text), {}});
  }

  std::uint64_t most_items_;
  std::vector<Item> all_;
  std::unordered_set<std::uint64_t> seen_;
  std::vector<std::uint64_t> previous_ids_;
  std::optional<std::uint64_t> total_hits_;
  std::uint64_t next_page_ = k_first_page;
  std::uint64_t page_size_ = k_page_size;
  std::uint64_t received_ = 0;            // items of every page so far, repeated ones included
  std::vector<std::uint64_t> ids_;        // of a first reading, in order
  std::optional<ListingChange> changed_;  // how a first reading first moved
  bool second_reading_ = false;
  std::vector<std::uint64_t> first_ids_;
  bool matching_ = true;  // the second reading has followed the first so far
  std::vector<ListingRepeat> repeats_;
  std::unordered_map<std::uint64_t, std::size_t> repeat_at_;  // id → its place in repeats_
};

// Reads one page of a listing whose collection has its `read_body`.
template <class Collection>
auto read_page(const std::string& body)
    -> std::expected<Page<typename decltype(Collection::items)::value_type>, std::string> {
  Collection collection;
  if (const auto error = read_body(body, collection)) return std::unexpected("Parse error: " + error->text());
  Page<typename decltype(Collection::items)::value_type> page{std::move(collection.items), std::nullopt};
  if constexpr (requires { collection.total_hits; }) page.total_hits = collection.total_hits;
  return page;
}

// Receives listing instance number `index`, whole, or the error that ended it.
template <class Item>
using ListingDelivery = std::function<void(std::size_t index, std::expected<std::vector<Item>, std::string>)>;

// A kind of listing of the API: where its pages are and how one reads.
// Several listings of one kind (one per customer) run as numbered instances.
template <class Item>
struct Listing {
  std::size_t count = 1;  // instances, numbered from 0
  std::function<std::string(std::size_t index, std::uint64_t page, std::uint64_t page_size)> url;
  // Names an instance in retry notices.
  std::function<std::string(std::size_t index)> what;
  std::function<std::expected<Page<Item>, std::string>(const std::string& body)> read;
  // Returns the error of an instance whose second reading moved too.
  std::function<std::string(std::size_t index, const ListingChange& change)> moved;
  // Returns the notice of an id that an instance held more than once at
  // the same place in both its readings.
  std::function<RepeatNotice(std::size_t index, const ListingRepeat& repeat)> repeated;
  ListingPaging paging = ListingPaging::Fixed;
};

// One run of a listing's instances: those started and not yet delivered,
// and the pages on their way. Instances run side by side as far as the
// HTTP client allows, up to a lookahead past the one delivered next; pages
// that the announced total says exist are asked for before the pages in
// between arrived, and read in order.
template <class Item>
class ListingRun {
 public:
  // An instance of more than `most_items` items fails.
  ListingRun(RequestEngine& engine, const Notice& notice, const SecretForms& secrets,
             const Listing<Item>& listing, std::size_t lookahead, const ListingDelivery<Item>& deliver,
             std::uint64_t most_items = k_listing_limit)
      : engine_(engine),
        notice_(notice),
        secrets_(secrets),
        listing_(listing),
        lookahead_(lookahead),
        deliver_(deliver),
        most_items_(most_items) {}

  // Returns the next page to ask for: of the first instance that has one,
  // else the first page of a new instance, if the lookahead allows.
  std::optional<Fetch> next() {
    const bool waiting =
        std::none_of(open_.begin(), open_.end(), [&](const auto& entry) { return sendable(entry.second); });
    if (waiting && started_ < listing_.count && started_ < delivered_ + lookahead_)
      open_.emplace(started_++, Instance(most_items_));
    for (auto& [index, instance] : open_) {
      if (!sendable(instance)) continue;
      const std::uint64_t page = instance.to_send++;
      sent_.emplace(next_key_, Sent{index, page, instance.pass});
      return Fetch{next_key_++, listing_.url(index, page, instance.collector.page_size()),
                   listing_.what(index)};
    }
    return std::nullopt;
  }

  // Takes the final answer to a page; counts and delivers what is complete,
  // in order. Fails once Cloud-iQ stopped answering.
  std::expected<void, std::string> done(std::uint64_t key, std::expected<std::string, std::string> body,
                                        bool unanswered) {
    const auto found = sent_.find(key);
    // An answer to a page this run did not send (or took already) has
    // nothing to add.
    if (found == sent_.end()) return {};
    const Sent page = found->second;
    sent_.erase(found);
    const auto instance = open_.find(page.index);
    if (instance == open_.end() || instance->second.result || instance->second.pass != page.pass) return {};
    instance->second.arrived.emplace(page.page, Arrived{std::move(body), unanswered});
    read_arrived(page.index, instance->second);
    for (auto next = open_.find(delivered_); next != open_.end() && next->second.result;
         next = open_.find(delivered_)) {
      auto result = std::move(*next->second.result);
      const bool no_answer = next->second.unanswered;
      const std::vector<ListingRepeat> repeats = std::move(next->second.repeats);
      open_.erase(next);
      if (auto counted = engine_.count_outcome(no_answer, result ? std::string() : result.error());
          !counted) {
        return counted;
      }
      if (notice_) {
        for (const ListingRepeat& repeat : repeats) notice_(listing_.repeated(delivered_, repeat));
      }
      deliver_(delivered_++, std::move(result));
    }
    return {};
  }

 private:
  struct Arrived {
    std::expected<std::string, std::string> body;
    bool unanswered = false;
  };
  struct Instance {
    explicit Instance(std::uint64_t most_items) : collector(most_items) {}

    PageCollector<Item> collector;
    std::map<std::uint64_t, Arrived> arrived;  // pages not read yet, by number
    bool unanswered = false;                   // it ended for want of an answer
    std::uint64_t to_send = k_first_page;
    bool read_again = false;  // it moved once already
    unsigned pass = 0;        // readings begun before this one
    std::optional<std::expected<std::vector<Item>, std::string>> result;
    std::vector<ListingRepeat> repeats;  // ids the result holds once that came more often
  };
  struct Sent {
    std::size_t index;
    std::uint64_t page;
    unsigned pass;
  };

  bool sendable(const Instance& instance) const {
    return !instance.result && instance.to_send <= instance.collector.announced_last_page();
  }

  // Reads the arrived pages that are next in order. A listing that had an
  // id twice is read once more from its first page, and held against the
  // reading before.
  void read_arrived(std::size_t index, Instance& instance) {
    for (auto page = instance.arrived.find(instance.collector.next_page());
         !instance.result && page != instance.arrived.end();
         page = instance.arrived.find(instance.collector.next_page())) {
      std::expected<std::string, std::string> body = std::move(page->second.body);
      instance.unanswered = page->second.unanswered;
      instance.arrived.erase(page);
      auto read = body ? listing_.read(*body) : std::unexpected(std::move(body.error()));
      if (!read) {
        // The reader's description may quote a value of the page.
        instance.result = std::unexpected(body ? quote_api_text(read.error(), secrets_) : read.error());
        break;
      }
      auto wanted = instance.collector.add(std::move(*read), listing_.paging);
      if (wanted && *wanted == 0) {
        instance.repeats = instance.collector.repeats();
        instance.result = instance.collector.take();
      } else if (!wanted && wanted.error().changed && !instance.read_again) {
        const unsigned pass = instance.pass + 1;
        std::vector<std::uint64_t> first_ids = instance.collector.take_ids();
        instance = Instance(most_items_);
        instance.read_again = true;
        instance.pass = pass;
        instance.collector.compare_with(std::move(first_ids));
      } else if (!wanted) {
        const auto& changed = wanted.error().changed;
        instance.result = std::unexpected(changed ? listing_.moved(index, *changed) : wanted.error().text);
      }
    }
    if (instance.result) instance.arrived.clear();
  }

  RequestEngine& engine_;
  const Notice& notice_;
  const SecretForms& secrets_;
  const Listing<Item>& listing_;
  const std::size_t lookahead_;
  const ListingDelivery<Item>& deliver_;
  const std::uint64_t most_items_;
  std::map<std::size_t, Instance> open_;  // started and not yet delivered, by index
  std::map<std::uint64_t, Sent> sent_;    // by fetch key
  std::uint64_t next_key_ = 0;
  std::size_t started_ = 0;
  std::size_t delivered_ = 0;
};

// Returns one page of subscriptions; a page that does not read fails with
// the reader's message and the start of the body, redacted.
std::expected<Page<Subscription>, std::string> read_subscription_page(const std::string& body,
                                                                      const SecretForms& secrets);

// Returns the error of a listing read once more that moved again: "The
// customer listing changed while it was read (customer 7 came twice); try
// again", or "(its total went from 350 to 349)", a subscription listing
// naming its customer.
std::string moved_text(std::string_view listing, std::string_view item, const ListingChange& change,
                       std::optional<std::uint64_t> customer = std::nullopt);

}  // namespace tarvik
