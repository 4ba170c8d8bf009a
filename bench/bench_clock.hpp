#pragma once

#include <chrono>

namespace tarvik::bench {

// Returns the instant the benchmarks' clients run at, 2025-06-01 12:00 UTC,
// so that the data set can place end dates around it.
inline std::chrono::system_clock::time_point bench_now() {
  using namespace std::chrono;
  return sys_days{year{2025} / June / 1} + hours{12};
}

}  // namespace tarvik::bench
