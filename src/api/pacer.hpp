#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace tarvik {

// Finds how many requests the API takes at once, and how fast, from the
// answers it gives, as a congestion controller does. It starts with 2
// requests in flight and grows while answers come without throttling and
// without lagging: by half a request per answer (slow start) up to the
// limit learnt from the last throttling, by one per window of answers
// after it, never beyond 32 nor beyond the requests the API was seen to
// answer at once while others waited in a queue in front of it.
// A throttled answer cuts the window in half and starts pacing by time:
// one request every 1/rate seconds, so that a burst never goes out at
// once, not even after a wait, beyond what the API is known to take.
//
// The rate comes from a model of the API's limit as a token bucket: it
// holds up to D requests and refills at R a second. A stretch of sending
// starts after a wait (or at the start of the run), when the bucket is
// full, and ends with the first of its requests that was throttled
// (answers come in any order); for any R, the requests it sent before
// tell the least D that served them, and the throttled one says the
// bucket was empty. One stretch leaves R open (a pace of about a third of
// its requests over its time is a guess); two pin it, as the R at which
// both need the same D. Once R is known the pace is just below it, and
// after a wait, when the bucket is full again, nearly D go at once. Either
// way the pace grows back along a cubic curve while no throttling comes,
// slowly once R is known, so that a faster API is found again. Requests
// that went out at once say nothing of a rate: after them no more go at
// once than the API took, paced at that many per wait.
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
  TimePoint may_send_at() const { return pacing_ ? std::max(pause_end_, next_send_) : next_send_; }

  // Notes a request going out at `now`; returns the ticket its outcome is
  // reported with.
  std::uint64_t sent(TimePoint now);

  // Notes an answer at `now` that was not throttled. The window grows only
  // while no request on its way takes much longer than answers usually
  // do: requests beyond what the API serves at once only wait.
  void answered(std::uint64_t ticket, TimePoint now);

  // Notes that a request has no answer to come for its ticket.
  void forget(std::uint64_t ticket) { on_the_way_.erase(ticket); }

  // Returns the requests on their way that wait in a queue in front of the
  // API: answers to requests sent after them came back, and they took ten
  // times as long as answers usually do and more, or four times as long
  // while twice the requests on their way, sent after them, were answered.
  // The window shrinks to the requests that are answered and never grows
  // past it again; each ticket is returned once and then forgotten.
  std::vector<std::uint64_t> queued(TimePoint now);

  // Notes a throttled answer (429, or 503 with Retry-After), after which
  // the client sends nothing for `wait`. Only the first throttled answer to
  // requests sent since the last cut cuts again: one overload is one cut.
  void throttled(std::uint64_t ticket, TimePoint now, std::chrono::milliseconds wait);

  // Returns the pacing rate at `now` in requests per second, or 0 while
  // not pacing.
  double rate(TimePoint now) const;

 private:
  // A stretch of sending from a full bucket until the API found it dry:
  // the seconds from its first request at which each request it served
  // went out, and at which the last it refused went out.
  struct Stretch {
    std::vector<double> served;
    double dry = 0;
  };

  // Returns the least bucket depth that served `stretch` at `rate` a second.
  static double depth(const Stretch& stretch, double rate);
  // Returns what one stretch says of the rate: its requests over its time.
  static double guess(const Stretch& stretch);

  // Returns the place of `ticket` in the stretch under way or just ended.
  std::optional<std::size_t> in_stretch(std::uint64_t ticket) const;
  // Returns the stretch up to its request at `dry`, the requests known to
  // be refused left out; nothing when they went out too close together to
  // tell a rate.
  std::optional<Stretch> stretch_until(std::size_t dry) const;
  // Ends the stretch that the last cut ended, with every answer to it in:
  // it ran dry at the last request refused.
  void close_stretch();
  // Sets the pace from the stretches seen so far.
  void estimate_rate();
  // Starts the pace's curve from its top, known or guessed.
  void start_curve();

  double window_ = static_cast<double>(k_first_window);
  double slow_start_limit_ = static_cast<double>(k_largest_window);
  std::uint64_t tickets_ = 0;
  std::uint64_t last_cut_ticket_ = 0;
  bool cut_ = false;

  // The stretch under way, which begins with the first request after a
  // wait: the send times of its requests, from its first ticket on.
  std::uint64_t stretch_first_ticket_ = 0;
  std::vector<TimePoint> stretch_sends_;
  std::vector<bool> stretch_refused_;  // by request, as far as known
  bool stretch_ended_ = false;         // by a cut, until the next request
  bool stretch_kept_ = false;          // as the latest of `stretches_`
  std::deque<Stretch> stretches_;      // the latest two

  bool pacing_ = false;
  bool rate_known_ = false;      // from two stretches or more
  double top_rate_ = 0;          // where the curve flattens out
  double recovery_seconds_ = 0;  // how long the curve takes back to top_rate_
  double growth_ = 0;            // its steepness, as a share of top_rate_ per second cubed
  double burst_ = 0;             // requests that may go at once beyond the pace
  TimePoint pause_end_{};

  // A request on its way: when it was sent, and how many requests sent
  // after it were answered since.
  struct OnTheWay {
    TimePoint sent;
    std::size_t overtaken = 0;
  };
  // The requests on their way, by ticket.
  std::map<std::uint64_t, OnTheWay> on_the_way_;
  double usual_answer_ = -1;                                // seconds, a moving average once one came
  TimePoint newest_answered_{};                             // when the latest-sent answered request went out
  double ceiling_ = static_cast<double>(k_largest_window);  // what the API serves at once
  // Returns whether a request on its way already took much longer than answers usually do.
  bool lagging(TimePoint now) const;
  TimePoint next_send_ = TimePoint::min();
};

}  // namespace tarvik
