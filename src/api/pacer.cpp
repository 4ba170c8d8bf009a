#include "api/pacer.hpp"

#include <algorithm>
#include <cmath>

namespace tarvik {

namespace {

// The pacing rate after a cut, as a share of the rate measured before it.
constexpr double k_cut_share = 0.5;
// How fast the rate grows back, in requests per second per second cubed
// (the curve of TCP CUBIC and of the AWS SDKs' adaptive mode).
constexpr double k_growth = 0.4;
// The stretch of active time the answer rate is measured over.
constexpr double k_measured_seconds = 2.0;
// The shortest stretch a rate is measured over, so that the first few
// answers of a run do not make a huge one.
constexpr double k_shortest_measure = 0.1;
constexpr double k_slowest_rate = 1.0;
constexpr double k_fastest_rate = 100'000.0;

double seconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

}  // namespace

std::size_t Pacer::window() const {
  return std::clamp(static_cast<std::size_t>(window_), std::size_t{1}, k_largest_window);
}

std::uint64_t Pacer::sent(TimePoint now) {
  if (!origin_) origin_ = now;
  if (pacing_) {
    const auto gap = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / rate(now)));
    // A request sent a little late keeps the pace of those after it;
    // after a longer pause the next one waits its full gap.
    next_send_ = std::max(next_send_, now - gap / 2) + gap;
  }
  return ++tickets_;
}

void Pacer::answered(std::uint64_t, TimePoint now) {
  answers_.push_back(active_seconds(now));
  const double limit = static_cast<double>(k_largest_window);
  window_ = std::min(limit, window_ < slow_start_limit_ ? window_ + 1 : window_ + 1 / window_);
}

void Pacer::throttled(std::uint64_t ticket, TimePoint now, std::chrono::milliseconds wait) {
  // The wait is time in which nothing is sent, left out of the measuring.
  if (now >= pause_end_) {
    paused_before_ += pause_end_ - pause_start_;
    pause_start_ = now;
  }
  pause_end_ = std::max(pause_end_, now + wait);
  if (cut_ && ticket <= last_cut_ticket_) return;

  const double measured = measured_rate(now);
  last_max_rate_ =
      std::clamp(pacing_ ? std::min(measured, rate(now)) : measured, k_slowest_rate, k_fastest_rate);
  recovery_seconds_ = std::cbrt(last_max_rate_ * (1 - k_cut_share) / k_growth);
  pacing_ = true;
  cut_ = true;
  last_cut_ticket_ = tickets_;
  window_ = std::max(1.0, window_ / 2);
  slow_start_limit_ = std::max(window_, static_cast<double>(k_first_window));
  next_send_ = std::max(next_send_, pause_end_);
}

double Pacer::rate(TimePoint now) const {
  if (!pacing_) return 0;
  const double since = std::max(0.0, seconds(now - pause_end_));
  const double rate = last_max_rate_ + k_growth * std::pow(since - recovery_seconds_, 3);
  return std::clamp(rate, k_slowest_rate, k_fastest_rate);
}

double Pacer::active_seconds(TimePoint t) const {
  if (!origin_) return 0;
  const auto in_pause =
      std::clamp(t - pause_start_, std::chrono::steady_clock::duration::zero(), pause_end_ - pause_start_);
  return seconds(t - *origin_ - paused_before_ - in_pause);
}

double Pacer::measured_rate(TimePoint now) {
  const double active = active_seconds(now);
  while (!answers_.empty() && answers_.front() < active - k_measured_seconds) answers_.pop_front();
  const double stretch = std::clamp(active, k_shortest_measure, k_measured_seconds);
  return static_cast<double>(answers_.size()) / stretch;
}

}  // namespace tarvik
