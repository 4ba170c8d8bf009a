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
  w(s.creation_date);
  w(s.next_term);
  w(s.state);
  w(s.currency_code);
  w(s.currency);
}

// Appends fields: an optional as a presence byte and then its value, a
// billing cycle as the index of its kind and then its value, a number in
// its own bytes, a text as its length (7 bits a byte) and bytes.
struct Packer {
  std::string& out;

  template <class T>
  void operator()(T& value) {
    if constexpr (IsOptional<T>::value) {
      out += static_cast<char>(value.has_value());
      if (value) (*this)(*value);
    } else if constexpr (std::is_same_v<T, BillingCycleValue>) {
      out += static_cast<char>(value.index());
      std::visit(*this, value);
    } else if constexpr (std::is_same_v<T, std::string>) {
      for (std::size_t size = value.size();; size >>= 7) {
        out += static_cast<char>((size & 0x7F) | (size > 0x7F ? 0x80 : 0));
        if (size <= 0x7F) break;
      }
      out += value;
    } else if constexpr (std::is_arithmetic_v<T>) {
      char bytes[sizeof(T)];
      std::memcpy(bytes, &value, sizeof(T));
      out.append(bytes, sizeof(T));
    } else {
      walk(*this, value);
    }
  }
};

// Reads fields back in the order Packer wrote them.
struct Unpacker {
  std::string_view in;

  unsigned char byte() {
    const auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    return b;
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
      std::size_t size = 0;
      for (unsigned shift = 0;; shift += 7) {
        const unsigned char b = byte();
        size |= static_cast<std::size_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) break;
      }
      value.assign(in.substr(0, size));
      in.remove_prefix(size);
    } else if constexpr (std::is_arithmetic_v<T>) {
      std::memcpy(&value, in.data(), sizeof(T));
      in.remove_prefix(sizeof(T));
    } else {
      walk(*this, value);
    }
  }
};

}  // namespace

PackedSubscription pack(Subscription subscription) {
  PackedSubscription packed{
      .id = subscription.id,
      .customer = subscription.customer_tenant ? subscription.customer_tenant->id : std::nullopt,
      .packed = {}};
  Packer packer{packed.packed};
  packer(subscription);
  packed.packed.shrink_to_fit();
  return packed;
}

Subscription unpack(const PackedSubscription& packed) {
  Subscription subscription;
  Unpacker unpacker{packed.packed};
  unpacker(subscription);
  return subscription;
}

}  // namespace tarvik
