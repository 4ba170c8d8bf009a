#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace tarvik {

// Finds how many requests the API takes at once, and how fast, from the
// answers it gives, as a congestion controller does. It starts with 2
// requests in flight and grows while answers come without throttling: by
// one per answer (slow start) up to the limit learnt from the last
// throttling, by one per window of answers after it, never beyond 32. A
// throttled answer cuts the window in half and starts pacing by time: one
// request every 1/rate seconds, the rate set just below the rate at which
// answers were coming (measured over time not spent waiting) and grown back
// along a cubic curve while no throttling comes, so that it stays near the
// rate the API sustains. Pacing never lets a burst out at once, not even
// after a wait.
//
// Pure logic: every call is told the time.
class Pacer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::size_t k_first_window = 2;
  static constexpr std::size_t k_largest_window = 32;

  // Returns how many requests may be in flight now.
  std::size_t window() const;

  // Returns when the next request may go out: the distant past until
  // throttling has been seen.
  TimePoint may_send_at() const { return next_send_; }

  // Notes a request going out at `now`; returns the ticket its outcome is
  // reported with.
  std::uint64_t sent(TimePoint now);

  // Notes an answer that was not throttled.
  void answered(std::uint64_t ticket, TimePoint now);

  // Notes a throttled answer (429, or 503 with Retry-After), after which
  // the client sends nothing for `wait`. Only the first throttled answer to
  // requests sent since the last cut cuts again: one overload is one cut.
  void throttled(std::uint64_t ticket, TimePoint now, std::chrono::milliseconds wait);

  // Returns the pacing rate at `now` in requests per second, or 0 while
  // not pacing.
  double rate(TimePoint now) const;

 private:
  // Seconds since the first request, not counting the waits after
  // throttling.
  double active_seconds(TimePoint t) const;
  // Returns the rate at which answers came over the last measured stretch
  // of active time.
  double measured_rate(TimePoint now);

  double window_ = static_cast<double>(k_first_window);
  double slow_start_limit_ = static_cast<double>(k_largest_window);
  std::uint64_t tickets_ = 0;
  std::uint64_t last_cut_ticket_ = 0;
  bool cut_ = false;

  std::optional<TimePoint> origin_;
  std::deque<double> answers_;  // active seconds of recent answers
  std::chrono::steady_clock::duration paused_before_{};
  TimePoint pause_start_{};
  TimePoint pause_end_{};

  bool pacing_ = false;
  double last_max_rate_ = 0;     // the measured rate at the last cut
  double recovery_seconds_ = 0;  // how long the curve takes back to last_max_rate_
  TimePoint next_send_ = TimePoint::min();
};

}  // namespace tarvik
