#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/records.hpp"

namespace tarvik {

// A subscription held in little memory while a whole organization's
// listing is gathered: its id and its customer's id as they are, every
// field of the record (those two included) packed into one text. A record
// costs this struct and about the bytes of its texts, where a Subscription
// costs some 600 bytes before its texts.
struct PackedSubscription {
  std::uint64_t id = 0;
  std::optional<std::uint64_t> customer;  // customer_tenant.id
  std::string packed;
};

// Packs a subscription; unpack() gives it back field for field.
PackedSubscription pack(Subscription subscription);

// Returns the subscription that `packed` holds.
Subscription unpack(const PackedSubscription& packed);

}  // namespace tarvik
