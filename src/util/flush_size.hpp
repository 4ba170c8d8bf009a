#pragma once

#include <cstddef>

namespace tarvik {

// How much text a report writer gathers before it hands it on: enough that
// the writes cost little, little enough to stay in the processor's cache.
inline constexpr std::size_t k_flush_size = std::size_t{1} << 16;

}  // namespace tarvik
