#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/records.hpp"

namespace tarvik {

// A subscription held in a SubscriptionStore: its id and its customer's id
// as they are, and where the rest of it is.
struct PackedSubscription {
  std::uint64_t id = 0;
  std::optional<std::uint64_t> customer;  // customer_tenant.id
  std::uint64_t at = 0;
};

// Holds subscriptions in little memory while a whole organization's
// listing is gathered. Each one's fields are packed back to back into
// large blocks; its texts, but the creation date (a moment of its own for
// nearly every subscription), are kept once for the store, in a table of
// the texts seen: across an organization the same products, dates, names
// and customers' tenant ids come again and again. A subscription costs
// its handle and about 140 bytes with its share of the table, where a
// Subscription costs 864 bytes and its texts.
class SubscriptionStore {
 public:
  SubscriptionStore() = default;
  SubscriptionStore(SubscriptionStore&&) noexcept = default;
  SubscriptionStore& operator=(SubscriptionStore&&) noexcept = default;
  SubscriptionStore(const SubscriptionStore&) = delete;
  SubscriptionStore& operator=(const SubscriptionStore&) = delete;

  // Packs a subscription into the store; unpack() gives it back field for
  // field.
  PackedSubscription pack(const Subscription& subscription);

  // Returns the subscription that `packed`, packed by this store, holds.
  Subscription unpack(const PackedSubscription& packed) const;
  // As unpack(), into a default-constructed subscription where it is to
  // stay (a Subscription is large to move).
  void unpack_into(const PackedSubscription& packed, Subscription& out) const;

  // Returns the text of number `index` in the table, and the number of a
  // text, entered if new.
  std::string_view text(std::uint32_t index) const { return texts_[index]; }
  std::uint32_t intern(std::string_view text);
  // As intern(), for the text at place `slot` of a subscription's texts:
  // the one before at that place is tried first, without a look-up.
  std::uint32_t intern_at(std::size_t slot, std::string_view text);

 private:
  // Bytes that never move once written, in blocks of k_block_size (a
  // larger piece in a block of its own).
  struct Blocks {
    static constexpr std::size_t k_none = ~std::size_t{0};
    std::vector<std::unique_ptr<char[]>> blocks;
    std::size_t filling = k_none;  // the block being filled
    std::size_t used = 0;          // of it
    // Copies `bytes` in; returns the block and the offset they start at.
    std::pair<std::size_t, std::size_t> append(std::string_view bytes);
  };

  Blocks packed_;
  Blocks text_bytes_;
  std::vector<std::string_view> texts_;
  std::unordered_map<std::string_view, std::uint32_t> text_index_;
  std::vector<std::uint32_t> last_at_;  // by slot, the text there in the one packed before
  std::string scratch_;
};

// An organization's listing held packed: the store and its subscriptions in
// listing order.
struct PackedListing {
  SubscriptionStore store;
  std::vector<PackedSubscription> items;
};

}  // namespace tarvik
