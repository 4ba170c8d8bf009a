#include "api/packed_subscription.hpp"

#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarvik {
namespace {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A text that seldom comes twice, kept with its subscription rather than
// in the store's table.
struct Unshared {
  std::optional<std::string>& text;
};

constexpr std::size_t k_block_size = std::size_t{1} << 20;
constexpr unsigned k_offset_bits = 20;

void put_size(std::string& out, std::size_t size) {
  for (;; size >>= 7) {
    out += static_cast<char>((size & 0x7F) | (size > 0x7F ? 0x80 : 0));
    if (size <= 0x7F) break;
  }
}

// Every field of the records, once, for packing and unpacking alike: both
// walk the same list, so they cannot fall out of step.
template <class Walk>
void walk(Walk& w, ProductReference& r) {
  w(r.id);
  w(r.part_number);
  w(r.item_legal_name);
  w(r.item_name);
}
template <class Walk>
void walk(Walk& w, CustomerTenantReference& r) {
  w(r.id);
  w(r.publisher_customer_id);
}
template <class Walk>
void walk(Walk& w, ObjectReference& r) {
  w(r.id);
  w(r.name);
}
template <class Walk>
void walk(Walk& w, NextTermProduct& r) {
  w(r.term_duration);
  w(r.billing_cycle);
}
template <class Walk>
void walk(Walk& w, NextTermInstructions& r) {
  w(r.quantity);
  w(r.term_duration);
  w(r.billing_cycle);
  w(r.product);
}
template <class Walk>
void walk(Walk& w, Subscription& s) {
  w(s.id);
  w(s.name);
  w(s.quantity);
  w(s.status);
  w(s.start_date);
  w(s.end_date);
  w(s.commitment_end_date);
  w(s.term_duration);
  w(s.billing_cycle);
  w(s.is_trial);
  w(s.auto_renew_enabled);
  w(s.sales_price);
  w(s.product);
  w(s.customer_tenant);
  w(s.publisher);
  w(s.effective_start_date);
  w(s.cancellation_allowed_until);
  w(Unshared{s.creation_date});
  w(s.next_term);
  w(s.state);
  w(s.currency_code);
  w(s.currency);
}

// Appends fields: an optional as a presence byte and then its value, a
// billing cycle as the index of its kind and then its value, a number in
// its own bytes, a text as its number in the store's table (7 bits a byte),
// an unshared text as its length and bytes.
struct Packer {
  SubscriptionStore& store;
  std::string& out;
  std::size_t slot = 0;  // of the next text

  void operator()(Unshared value) {
    out += static_cast<char>(value.text.has_value());
    if (value.text) {
      put_size(out, value.text->size());
      out += *value.text;
    }
  }

  template <class T>
  void operator()(const T& value) {
    if constexpr (IsOptional<T>::value) {
      out += static_cast<char>(value.has_value());
      if (value) (*this)(*value);
    } else if constexpr (std::is_same_v<T, BillingCycleValue>) {
      out += static_cast<char>(value.index());
      std::visit(*this, value);
    } else if constexpr (std::is_same_v<T, std::string>) {
      put_size(out, store.intern_at(slot++, value));
    } else if constexpr (std::is_arithmetic_v<T>) {
      char bytes[sizeof(T)];
      std::memcpy(bytes, &value, sizeof(T));
      out.append(bytes, sizeof(T));
    } else {
      // walk() takes its record as it fills it; packing only reads.
      walk(*this, const_cast<T&>(value));
    }
  }
};

// Reads fields back in the order Packer wrote them.
struct Unpacker {
  const SubscriptionStore& store;
  const char* in;

  unsigned char byte() { return static_cast<unsigned char>(*in++); }
  std::size_t size() {
    std::size_t size = 0;
    for (unsigned shift = 0;; shift += 7) {
      const unsigned char b = byte();
      size |= static_cast<std::size_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) break;
    }
    return size;
  }

  void operator()(Unshared value) {
    if (byte() != 0) {
      const std::size_t length = size();
      value.text.emplace(in, length);
      in += length;
    }
  }

  template <class T>
  void operator()(T& value) {
    if constexpr (IsOptional<T>::value) {
      if (byte() != 0) (*this)(value.emplace());
    } else if constexpr (std::is_same_v<T, BillingCycleValue>) {
      if (byte() == 0) {
        (*this)(value.template emplace<std::int32_t>());
      } else {
        (*this)(value.template emplace<std::string>());
      }
    } else if constexpr (std::is_same_v<T, std::string>) {
      value.assign(store.text(static_cast<std::uint32_t>(size())));
    } else if constexpr (std::is_arithmetic_v<T>) {
      std::memcpy(&value, in, sizeof(T));
      in += sizeof(T);
    } else {
      walk(*this, value);
    }
  }
};

}  // namespace

std::pair<std::size_t, std::size_t> SubscriptionStore::Blocks::append(std::string_view bytes) {
  if (bytes.size() > k_block_size) {
    // A block of its own; the one being filled stays where it is.
    auto block = std::make_unique_for_overwrite<char[]>(bytes.size());
    std::memcpy(block.get(), bytes.data(), bytes.size());
    blocks.push_back(std::move(block));
    return {blocks.size() - 1, 0};
  }
  if (filling == k_none || k_block_size - used < bytes.size()) {
    blocks.push_back(std::make_unique_for_overwrite<char[]>(k_block_size));
    filling = blocks.size() - 1;
    used = 0;
  }
  const std::size_t offset = used;
  std::memcpy(blocks[filling].get() + offset, bytes.data(), bytes.size());
  used += bytes.size();
  return {filling, offset};
}

std::uint32_t SubscriptionStore::intern(std::string_view text) {
  if (const auto found = text_index_.find(text); found != text_index_.end()) return found->second;
  const auto [block, offset] = text_bytes_.append(text);
  const std::string_view kept(text_bytes_.blocks[block].get() + offset, text.size());
  const auto index = static_cast<std::uint32_t>(texts_.size());
  texts_.push_back(kept);
  text_index_.emplace(kept, index);
  return index;
}

std::uint32_t SubscriptionStore::intern_at(std::size_t slot, std::string_view text) {
  if (slot >= last_at_.size()) last_at_.resize(slot + 1, ~std::uint32_t{0});
  std::uint32_t& last = last_at_[slot];
  if (last != ~std::uint32_t{0} && texts_[last] == text) return last;
  last = intern(text);
  return last;
}

PackedSubscription SubscriptionStore::pack(const Subscription& subscription) {
  scratch_.clear();
  Packer packer{*this, scratch_};
  packer(subscription);
  const auto [block, offset] = packed_.append(scratch_);
  return {.id = subscription.id,
          .customer = subscription.customer_tenant ? subscription.customer_tenant->id : std::nullopt,
          .at = (static_cast<std::uint64_t>(block) << k_offset_bits) | offset};
}

Subscription SubscriptionStore::unpack(const PackedSubscription& packed) const {
  Subscription subscription;
  unpack_into(packed, subscription);
  return subscription;
}

void SubscriptionStore::unpack_into(const PackedSubscription& packed, Subscription& subscription) const {
  const std::size_t block = static_cast<std::size_t>(packed.at >> k_offset_bits);
  const std::size_t offset = static_cast<std::size_t>(packed.at & ((std::uint64_t{1} << k_offset_bits) - 1));
  Unpacker unpacker{*this, packed_.blocks[block].get() + offset};
  unpacker(subscription);
}

}  // namespace tarvik
