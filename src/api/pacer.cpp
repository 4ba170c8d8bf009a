#include "api/pacer.hpp"

#include <algorithm>
#include <cmath>

namespace tarvik {

namespace {

// The pace after a cut, as a share of the guess one stretch gives: its
// requests over its time, which the bucket's depth inflates.
constexpr double k_share_of_guess = 0.35;
// The pace after a cut, as a share of the rate two stretches give: just
// below it, so that the bucket's depth absorbs an estimate a little high.
constexpr double k_share_of_known = 0.97;
// The requests kept back from the API's bucket depth that two stretches
// give, when the pace lets what the bucket holds go at once: timing blurs
// the depth by a request or so.
constexpr double k_depth_margin = 2;
// How much the window grows per answer in slow start: by half a request,
// so by half again each round trip. Doubling would leave a whole window
// of requests on their way when the API runs dry, and all of them refused.
constexpr double k_slow_start_step = 0.5;
// How fast the pace grows back, as a share of the curve's top per second
// cubed (the curve of TCP CUBIC and of the AWS SDKs' adaptive mode);
// slower once the rate is known.
constexpr double k_growth = 0.04;
constexpr double k_growth_when_known = 0.0005;
// The stretches the rate is found from: the latest two, since the API's
// limit may change as others use the account.
constexpr std::size_t k_stretches_kept = 2;
// A stretch shorter than this says little: its requests went out at once.
constexpr double k_shortest_stretch = 0.005;
// The shortest wait a pace is guessed from (Retry-After may say 0).
constexpr double k_shortest_wait = 1.0;
// The send times kept of a stretch: the bucket's depth shows in the latest
// of a long stretch, and the older ones would only cost memory.
constexpr std::size_t k_longest_stretch = 8192;
// A request on its way longer than this many times the usual answer time
// (and k_least_lag more) holds the window where it is; one that took
// k_queue_factor times it (and k_least_queue_wait more) while later ones
// were answered waits in a queue in front of the API. The usual answer
// time moves by this share of each answer's difference from it.
constexpr double k_usual_weight = 0.125;
constexpr double k_lag_factor = 2;
constexpr double k_least_lag = 0.005;
constexpr double k_queue_factor = 10;
constexpr double k_least_queue_wait = 0.100;
// Sooner, a request that took k_overtaken_factor times the usual answer
// time (and k_least_overtaken_wait more) while twice the requests on their
// way, and at least k_least_overtaking, sent after it were answered waits
// too: the API answers others round after round and not it. A request on a
// new connection takes a round trip or two more than the usual answer (for
// TCP and TLS), which the factor leaves room for; in a small run the wait
// is most of the run.
constexpr double k_overtaken_factor = 4;
constexpr double k_least_overtaken_wait = 0.020;
constexpr std::size_t k_least_overtaking = 8;
// The pace below which its curve is measured in requests rather than in
// seconds: at this pace a second is 10 requests.
constexpr double k_curve_rate = 10.0;
// Slower than any API asks: one request in two minutes, so that even one
// that takes a request a minute is paced below its rate.
constexpr double k_slowest_rate = 1.0 / 120;
constexpr double k_fastest_rate = 100'000.0;
// The ratio between the rates tried, from the fastest down, when two
// stretches are compared.
constexpr double k_search_step = 1.02;

double seconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

std::chrono::steady_clock::duration span(double length) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(length));
}

}  // namespace

std::size_t Pacer::window() const {
  return std::clamp(static_cast<std::size_t>(window_), std::size_t{1}, k_largest_window);
}

std::uint64_t Pacer::sent(TimePoint now) {
  if (stretch_ended_) close_stretch();
  if (pacing_) {
    const double gap = 1.0 / rate(now);
    // A token bucket of our own, no deeper than the API's: a request sent a
    // little late keeps the pace of those after it, and once the API's
    // depth is known, what its bucket gained while we sent less (during a
    // wait, above all) goes out at once.
    next_send_ = std::max(next_send_, now - span(gap * std::max(0.5, burst_))) + span(gap);
  }
  if (stretch_sends_.empty()) stretch_first_ticket_ = tickets_ + 1;
  if (stretch_sends_.size() == k_longest_stretch) {
    constexpr auto half = static_cast<std::ptrdiff_t>(k_longest_stretch / 2);
    stretch_sends_.erase(stretch_sends_.begin(), stretch_sends_.begin() + half);
    stretch_refused_.erase(stretch_refused_.begin(), stretch_refused_.begin() + half);
    stretch_first_ticket_ += k_longest_stretch / 2;
  }
  on_the_way_.emplace(tickets_ + 1, OnTheWay{.sent = now});
  stretch_sends_.push_back(now);
  stretch_refused_.push_back(false);
  return ++tickets_;
}

void Pacer::answered(std::uint64_t ticket, TimePoint now) {
  if (const auto found = on_the_way_.find(ticket); found != on_the_way_.end()) {
    const double took = seconds(now - found->second.sent);
    usual_answer_ = usual_answer_ < 0 ? took : usual_answer_ + k_usual_weight * (took - usual_answer_);
    newest_answered_ = std::max(newest_answered_, found->second.sent);
    for (auto earlier = on_the_way_.begin(); earlier != found; ++earlier) ++earlier->second.overtaken;
    on_the_way_.erase(found);
  }
  if (lagging(now)) return;
  window_ =
      std::min(ceiling_, window_ < slow_start_limit_ ? window_ + k_slow_start_step : window_ + 1 / window_);
}

bool Pacer::lagging(TimePoint now) const {
  if (usual_answer_ < 0) return false;
  const auto lag = span(k_lag_factor * usual_answer_ + k_least_lag);
  return std::ranges::any_of(on_the_way_, [&](const auto& entry) { return now - entry.second.sent > lag; });
}

std::vector<std::uint64_t> Pacer::queued(TimePoint now) {
  std::vector<std::uint64_t> waiting;
  if (usual_answer_ < 0) return waiting;
  // Once one request waited that long, every one that lags waits with it.
  const auto wait = span(k_queue_factor * usual_answer_ + k_least_queue_wait);
  const auto overtaken_wait = span(k_overtaken_factor * usual_answer_ + k_least_overtaken_wait);
  const std::size_t overtaking = std::max(k_least_overtaking, 2 * on_the_way_.size());
  const auto lag = span(k_lag_factor * usual_answer_ + k_least_lag);
  if (std::ranges::none_of(on_the_way_, [&](const auto& entry) {
        const OnTheWay& request = entry.second;
        return (now - request.sent > wait && request.sent < newest_answered_) ||
               (now - request.sent > overtaken_wait && request.overtaken >= overtaking);
      })) {
    return waiting;
  }
  for (const auto& [ticket, request] : on_the_way_) {
    if (now - request.sent > lag) waiting.push_back(ticket);
  }
  for (const std::uint64_t ticket : waiting) on_the_way_.erase(ticket);
  ceiling_ = std::min(ceiling_, std::max(1.0, static_cast<double>(on_the_way_.size())));
  window_ = std::min(window_, ceiling_);
  slow_start_limit_ = std::min(slow_start_limit_, ceiling_);
  return waiting;
}

std::optional<std::size_t> Pacer::in_stretch(std::uint64_t ticket) const {
  if (ticket < stretch_first_ticket_ || ticket - stretch_first_ticket_ >= stretch_sends_.size())
    return std::nullopt;
  return static_cast<std::size_t>(ticket - stretch_first_ticket_);
}

std::optional<Pacer::Stretch> Pacer::stretch_until(std::size_t dry) const {
  Stretch stretch;
  for (std::size_t i = 0; i < dry; ++i) {
    if (!stretch_refused_[i]) stretch.served.push_back(seconds(stretch_sends_[i] - stretch_sends_[0]));
  }
  stretch.dry = seconds(stretch_sends_[dry] - stretch_sends_[0]);
  if (stretch.served.empty() || stretch.dry < k_shortest_stretch) return std::nullopt;
  return stretch;
}

void Pacer::close_stretch() {
  if (stretch_kept_) {
    // Answers come in any order, and requests reach the API in a
    // slightly different one: the first refusal to come back need not be
    // where the bucket ran dry. With every answer in, the last refused
    // request is where it was dry for sure.
    std::size_t dry = stretch_refused_.size();
    while (dry > 0 && !stretch_refused_[dry - 1]) --dry;
    if (std::optional<Stretch> whole = dry > 0 ? stretch_until(dry - 1) : std::nullopt) {
      stretches_.back() = std::move(*whole);
      estimate_rate();
    }
  }
  stretch_sends_.clear();
  stretch_refused_.clear();
  stretch_ended_ = false;
  stretch_kept_ = false;
}

void Pacer::throttled(std::uint64_t ticket, TimePoint now, std::chrono::milliseconds wait) {
  on_the_way_.erase(ticket);
  pause_end_ = std::max(pause_end_, now + wait);
  const std::optional<std::size_t> index = in_stretch(ticket);
  if (index) stretch_refused_[*index] = true;
  if (cut_ && ticket <= last_cut_ticket_) return;  // the overload already cut for

  // The stretch ends here; the next begins with the first request after
  // the wait. Until every answer is in, it ran dry at this request.
  std::optional<Stretch> stretch = index ? stretch_until(*index) : std::nullopt;
  stretch_ended_ = true;
  stretch_kept_ = stretch.has_value();
  if (stretch) {
    if (stretches_.size() == k_stretches_kept) stretches_.pop_front();
    stretches_.push_back(std::move(*stretch));
  }
  const bool timed = stretch_kept_;
  const std::size_t took = index.value_or(0);  // requests before the refused one
  window_ = std::max(1.0, window_ / 2);
  if (timed) {
    estimate_rate();
    pacing_ = true;
  } else if (pacing_) {
    // A stretch without time enough says nothing of a rate. If requests
    // went at once, they were too many; else halve the pace.
    if (burst_ > 0) {
      burst_ = 0;
    } else {
      top_rate_ /= 2;
      rate_known_ = false;
    }
    start_curve();
  } else {
    // Nor of the pace to set. The API took the requests before the
    // throttled one at once and asked for the wait: no more go at once,
    // and the pace starts at that many per wait.
    window_ = std::clamp(static_cast<double>(took), 1.0, window_);
    top_rate_ = static_cast<double>(std::max<std::size_t>(took, 1)) /
                std::max(seconds(wait), k_shortest_wait) / k_share_of_guess;
    start_curve();
    pacing_ = true;
  }
  cut_ = true;
  last_cut_ticket_ = tickets_;
  slow_start_limit_ = std::max(window_, static_cast<double>(k_first_window));
}

double Pacer::guess(const Stretch& stretch) {
  return static_cast<double>(stretch.served.size()) / stretch.dry;
}

double Pacer::depth(const Stretch& stretch, double rate) {
  // The requests served from the i-th on took what the bucket held then
  // and what it gained until it was dry.
  const std::size_t served = stretch.served.size();
  double depth = 0;
  for (std::size_t i = 0; i < served; ++i) {
    depth = std::max(depth, static_cast<double>(served - i) - rate * (stretch.dry - stretch.served[i]));
  }
  return depth;
}

void Pacer::estimate_rate() {
  rate_known_ = false;
  burst_ = 0;
  if (stretches_.size() == 1) {
    top_rate_ = guess(stretches_.front());
  } else {
    // The depth each stretch allows falls as the rate grows, each by its
    // own shape; at the API's rate both allow the bucket's depth. Below it
    // two stretches may agree by chance, as lines cross, so the search
    // comes down from the fastest rate to the first at which they agree,
    // and bisects there.
    const auto sign_at = [&](double rate) {
      const double older = depth(stretches_.front(), rate);
      const double latest = depth(stretches_.back(), rate);
      if (std::max(older, latest) < 1.5) return 0;  // too fast for either to tell
      return older > latest ? 1 : -1;
    };
    double high = k_fastest_rate;
    int high_sign = sign_at(high);
    for (double rate = high / k_search_step; rate >= k_slowest_rate; rate /= k_search_step) {
      const int sign = sign_at(rate);
      if (sign != 0 && high_sign != 0 && sign != high_sign) {
        double low = rate;
        for (int step = 0; step < 40; ++step) {
          const double between = (low + high) / 2;
          (sign_at(between) == sign ? low : high) = between;
        }
        top_rate_ = (low + high) / 2;
        rate_known_ = true;
        burst_ = std::min(depth(stretches_.front(), top_rate_), depth(stretches_.back(), top_rate_)) -
                 k_depth_margin;
        break;
      }
      high = rate;
      high_sign = sign;
    }
    if (!rate_known_) top_rate_ = guess(stretches_.back());
  }
  start_curve();
}

void Pacer::start_curve() {
  top_rate_ = std::clamp(top_rate_, k_slowest_rate, k_fastest_rate);
  growth_ = rate_known_ ? k_growth_when_known : k_growth;
  recovery_seconds_ = std::cbrt((1 - (rate_known_ ? k_share_of_known : k_share_of_guess)) / growth_);
}

double Pacer::rate(TimePoint now) const {
  if (!pacing_) return 0;
  // Below k_curve_rate the curve runs slower, in proportion: it takes as
  // many requests, not as many seconds, to grow back.
  const double since = std::max(0.0, seconds(now - pause_end_)) * std::min(1.0, top_rate_ / k_curve_rate);
  const double rate = top_rate_ * (1 + growth_ * std::pow(since - recovery_seconds_, 3));
  return std::clamp(rate, k_slowest_rate, k_fastest_rate);
}

}  // namespace tarvik
