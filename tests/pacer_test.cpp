#include "api/pacer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarvik {
namespace {

using namespace std::chrono_literals;
using TimePoint = Pacer::TimePoint;

// A pinned clock and a scripted API that answers every request in flight
// one round trip later.
struct Script {
  Pacer pacer;
  TimePoint now = TimePoint{} + 1000s;
  std::chrono::milliseconds round_trip{20};

  // Sends as many requests as the window and the pacing allow, moving the
  // clock to each allowed send time within one round trip; returns their
  // tickets and send times.
  std::vector<std::pair<std::uint64_t, TimePoint>> send_round() {
    std::vector<std::pair<std::uint64_t, TimePoint>> round;
    const TimePoint end = now + round_trip;
    TimePoint at = now;
    while (round.size() < pacer.window()) {
      at = std::max(at, pacer.may_send_at());
      if (at >= end) break;
      round.emplace_back(pacer.sent(at), at);
    }
    now = end;
    return round;
  }
};

TEST(Pacer, GrowsWhileAnswersComeAndNeverPassesThirtyTwo) {
  Script s;
  EXPECT_EQ(s.pacer.window(), 2u);
  EXPECT_EQ(s.pacer.rate(s.now), 0.0);  // no pacing before any throttling
  std::vector<std::size_t> windows;
  for (int round = 0; round < 40; ++round) {
    const auto sent = s.send_round();
    EXPECT_EQ(sent.size(), s.pacer.window()) << "round " << round;  // not held back by time
    for (const auto& [ticket, at] : sent) s.pacer.answered(ticket, s.now);
    windows.push_back(s.pacer.window());
  }
  // Slow start grows the window by half each round trip, up to the ceiling.
  EXPECT_EQ((std::vector<std::size_t>(windows.begin(), windows.begin() + 9)),
            (std::vector<std::size_t>{3, 4, 6, 9, 14, 21, 31, 32, 32}));
  for (const std::size_t window : windows) EXPECT_LE(window, Pacer::k_largest_window);
}

TEST(Pacer, HalvesOnceForOneOverloadAndThenGrowsByOneARound) {
  Script s;
  std::vector<std::pair<std::uint64_t, TimePoint>> sent;
  for (int round = 0; round < 5; ++round) {
    sent = s.send_round();
    for (const auto& [ticket, at] : sent) s.pacer.answered(ticket, s.now);
  }
  ASSERT_EQ(s.pacer.window(), 14u);
  sent = s.send_round();  // 14 requests, all refused
  for (const auto& [ticket, at] : sent) s.pacer.throttled(ticket, s.now, 1000ms);
  EXPECT_EQ(s.pacer.window(), 7u);  // one cut, not fourteen

  // After the cut the window grows by about one per window of answers.
  s.now += 1000ms;
  for (int round = 0; round < 8; ++round) {
    for (std::size_t i = 0; i < 7; ++i) s.pacer.answered(s.pacer.sent(s.now), s.now);
  }
  EXPECT_GE(s.pacer.window(), 11u);
  EXPECT_LE(s.pacer.window(), 15u);

  // A later overload, of requests sent after the cut, cuts again.
  s.pacer.throttled(s.pacer.sent(s.now), s.now, 1000ms);
  EXPECT_LE(s.pacer.window(), 8u);
}

TEST(Pacer, PacesAfterThrottlingWithoutABurstAfterTheWait) {
  Script s;
  // Answers at about 100 a second for a while: two in flight, 20 ms each.
  for (int round = 0; round < 100; ++round) {
    const TimePoint start = s.now;
    const std::uint64_t a = s.pacer.sent(start);
    const std::uint64_t b = s.pacer.sent(start);
    s.now += 20ms;
    s.pacer.answered(a, s.now);
    s.pacer.answered(b, s.now);
  }
  EXPECT_EQ(s.pacer.may_send_at(), TimePoint::min());
  const TimePoint refused = s.now;
  s.pacer.throttled(s.pacer.sent(s.now), refused, 1000ms);

  // Nothing before the wait is over, then one request at a time, spaced
  // at a rate below what was measured (100 a second).
  EXPECT_GE(s.pacer.may_send_at(), refused + 1000ms);
  const double rate = s.pacer.rate(refused + 1000ms);
  EXPECT_GT(rate, 30.0);
  EXPECT_LT(rate, 100.0);
  s.now = refused + 1000ms;
  std::vector<TimePoint> sends;
  for (int i = 0; i < 32; ++i) {
    const TimePoint at = std::max(s.now, s.pacer.may_send_at());
    s.pacer.sent(at);
    sends.push_back(at);
  }
  for (std::size_t i = 1; i < sends.size(); ++i) {
    EXPECT_GE(sends[i] - sends[i - 1], std::chrono::microseconds(static_cast<long>(1e6 / 100.0)))
        << "send " << i;
  }

  // The rate grows back while no throttling comes, towards the measured
  // one and past it.
  EXPECT_GT(s.pacer.rate(refused + 4000ms), rate);
  EXPECT_GT(s.pacer.rate(refused + 10000ms), 100.0);
}

// Answers to one overload come in any order; the pace is set by the
// first request that was refused, whichever answer comes first.
TEST(Pacer, AnswersToOneOverloadSetTheSamePaceInAnyOrder) {
  const auto pace_after_two_stretches = [](bool reversed) {
    Pacer pacer;
    TimePoint now = TimePoint{} + 1000s;
    for (const auto spacing : {2ms, 7ms}) {
      // Sent faster and faster, as when the window grows.
      std::vector<std::uint64_t> tickets;
      for (int i = 0; i < 40; ++i) {
        tickets.push_back(pacer.sent(now));
        now += spacing * (40 - i) / 20;
      }
      std::vector<std::uint64_t> refused(tickets.end() - 8, tickets.end());
      for (auto ticket = tickets.begin(); ticket != tickets.end() - 8; ++ticket) pacer.answered(*ticket, now);
      if (reversed) std::reverse(refused.begin(), refused.end());
      for (const std::uint64_t ticket : refused) pacer.throttled(ticket, now, 1000ms);
      now += 1000ms;
    }
    pacer.sent(now);
    return pacer.rate(now);
  };
  const double in_order = pace_after_two_stretches(false);
  EXPECT_GT(in_order, 0.0);
  EXPECT_DOUBLE_EQ(pace_after_two_stretches(true), in_order);
}

// A refusal within what went at once after a wait says the burst was too
// big, not that the rate was wrong: the burst goes, the pace stays.
TEST(Pacer, ARefusedBurstKeepsTheRateAndDropsTheBurst) {
  Pacer pacer;
  TimePoint now = TimePoint{} + 1000s;
  // Two stretches from a full bucket of 20 refilled at 100 a second: at
  // 200 a second it serves 40 in 0.2 s, at 150 a second 60 in 0.4 s.
  for (const auto& [spacing, served] : {std::pair{5000us, 40}, std::pair{6667us, 60}}) {
    for (int i = 0; i < served; ++i) {
      pacer.answered(pacer.sent(now), now);
      now += spacing;
    }
    pacer.throttled(pacer.sent(now), now + 20ms, 1000ms);
    now += 1020ms;
  }
  const auto sent_at_once = [&] {
    std::vector<std::uint64_t> tickets;
    while (pacer.may_send_at() <= now && tickets.size() < 100) tickets.push_back(pacer.sent(now));
    return tickets;
  };
  const std::vector<std::uint64_t> burst = sent_at_once();
  ASSERT_GE(burst.size(), 3u);
  const double pace = pacer.rate(now);
  pacer.throttled(burst.back(), now, 1000ms);
  now += 1000ms;
  EXPECT_EQ(sent_at_once().size(), 1u);
  EXPECT_DOUBLE_EQ(pacer.rate(now), pace);
}

// A scripted API limited by a token bucket: `depth` requests at most, refilled
// at `per_second`, every answer one round trip after its request, a refused
// one holding the client back for a second. Drives the pacer as the client
// does until `total` requests have been answered.
struct LimitedApi {
  double depth;
  double per_second;
  std::chrono::milliseconds round_trip;
  std::chrono::milliseconds retry_after{1000};  // what a refusal asks to wait

  struct Run {
    std::vector<double> paces;  // the pace after each cut's wait
    int refused = 0;
    double seconds = 0;
    int sent_in_second_after_last_wait = 0;
  };

  Run drive(int total) const {
    Pacer pacer;
    const TimePoint start = TimePoint{} + 1000s;
    TimePoint now = start;
    TimePoint paused_until = now;
    double tokens = depth;
    TimePoint refilled = now;
    std::multimap<TimePoint, std::pair<std::uint64_t, bool>> answers;
    Run run;
    int answered = 0;
    int waiting = total;
    std::uint64_t last_sent = 0;
    std::uint64_t sent_at_last_cut = 0;
    bool cut = false;
    TimePoint last_wait_end = now;
    while (answered < total) {
      while (waiting > 0 && answers.size() < pacer.window() &&
             now >= std::max(paused_until, pacer.may_send_at())) {
        const std::uint64_t ticket = last_sent = pacer.sent(now);
        if (cut) {  // the pace set with every answer to the overload in
          run.paces.push_back(pacer.rate(now));
          run.sent_in_second_after_last_wait = 0;
          last_wait_end = now;
          cut = false;
        }
        if (now < last_wait_end + 1s) ++run.sent_in_second_after_last_wait;
        --waiting;
        tokens = std::min(depth, tokens + std::chrono::duration<double>(now - refilled).count() * per_second);
        refilled = now;
        const bool taken = tokens >= 1;
        if (taken) tokens -= 1;
        answers.emplace(now + round_trip, std::pair{ticket, taken});
      }
      TimePoint next = answers.empty() ? TimePoint::max() : answers.begin()->first;
      if (waiting > 0 && answers.size() < pacer.window())
        next = std::min(next, std::max({paused_until, pacer.may_send_at(), now + 1us}));
      now = next;
      while (!answers.empty() && answers.begin()->first <= now) {
        const auto [ticket, taken] = answers.begin()->second;
        answers.erase(answers.begin());
        if (taken) {
          pacer.answered(ticket, now);
          ++answered;
          continue;
        }
        ++run.refused;
        ++waiting;
        paused_until = std::max(paused_until, now + retry_after);
        pacer.throttled(ticket, now, retry_after);
        if (ticket > sent_at_last_cut) {  // the first refusal since the last wait
          sent_at_last_cut = last_sent;
          cut = true;
        }
      }
    }
    run.seconds = std::chrono::duration<double>(now - start).count();
    return run;
  }
};

TEST(Pacer, TwoThrottledStretchesPinTheRateTheApiSustains) {
  struct Case {
    LimitedApi api;
    std::size_t cuts;  // until the rate is pinned, after which none come
    int most_refused;
  };
  const std::vector<Case> cases = {
      {{.depth = 20, .per_second = 100, .round_trip = 20ms}, 2, 30},
      {{.depth = 20, .per_second = 100, .round_trip = 100ms}, 2, 30},
      {{.depth = 5, .per_second = 300, .round_trip = 20ms}, 2, 90},
      {{.depth = 40, .per_second = 200, .round_trip = 50ms}, 2, 60},
      // A second's wait refills only half this bucket: the first stretch
      // after a wait starts from less than the run's first, so it takes
      // the second after a wait to pin the rate.
      {{.depth = 100, .per_second = 50, .round_trip = 20ms}, 3, 40},
  };
  for (const Case& c : cases) {
    const LimitedApi& api = c.api;
    SCOPED_TRACE(std::to_string(api.depth) + " deep, " + std::to_string(api.per_second) + " a second, " +
                 std::to_string(api.round_trip.count()) + " ms");
    const int total = static_cast<int>(api.per_second * 10);
    const LimitedApi::Run run = api.drive(total);
    // Paced just below the API's rate from the pinning cut on.
    ASSERT_EQ(run.paces.size(), c.cuts);
    EXPECT_GE(run.paces.back(), 0.9 * api.per_second);
    EXPECT_LE(run.paces.back(), api.per_second);
    // What the bucket gained during the wait (a second) goes out at once,
    // the rest at the pace.
    EXPECT_GE(run.sent_in_second_after_last_wait,
              std::min(api.depth, api.per_second) - 3 + 0.9 * api.per_second);
    // A second's wait per cut; the rest near the API's rate, but for the
    // climb from the guessed pace after the first.
    EXPECT_LT(run.seconds, total / api.per_second + static_cast<double>(c.cuts) + 1.5);
    EXPECT_LE(run.refused, c.most_refused);
  }
}

// APIs that take a request a second or fewer: the pace goes as low as each
// needs, so that after a few refusals nearly every request is answered.
TEST(Pacer, GoesAsSlowAsTheApiNeeds) {
  struct Case {
    LimitedApi api;
    int most_refused;
  };
  const std::vector<Case> cases = {
      {{.depth = 1, .per_second = 1, .round_trip = 20ms}, 4},
      {{.depth = 5, .per_second = 1, .round_trip = 20ms}, 16},
      {{.depth = 1, .per_second = 1.0 / 30, .round_trip = 20ms, .retry_after = 30s}, 4},
      {{.depth = 1, .per_second = 1.0 / 60, .round_trip = 100ms, .retry_after = 60s}, 4},
  };
  for (const Case& c : cases) {
    const LimitedApi& api = c.api;
    SCOPED_TRACE(std::to_string(api.depth) + " deep, " + std::to_string(api.per_second) + " a second");
    const int total = 60;
    const LimitedApi::Run run = api.drive(total);
    EXPECT_LE(run.refused, c.most_refused);
    EXPECT_LT(run.paces.back(), api.per_second);
    EXPECT_LT(run.seconds, 1.5 * total / api.per_second);
  }
}

// A server that serves `threads` connections at once, each request one
// round trip; a request beyond them waits on a connection of its own that
// is never served. Requests go out whenever the window allows, and what
// queued() names is taken back and sent again. Returns the most requests
// that waited at once, when the first was taken back, the largest window
// after that, and whether every request was answered in `seconds`.
struct FewThreads {
  std::size_t threads;
  std::chrono::milliseconds round_trip{20};
  // Every `slow_every`th request takes `slow_round_trips` round trips, as
  // a large page or a new TLS connection does (0: none).
  std::uint64_t slow_every = 0;
  int slow_round_trips = 1;

  struct Run {
    std::size_t most_waiting = 0;
    std::optional<double> taken_back_at;
    std::size_t window_after = 0;
    std::size_t answered = 0;
  };

  Run drive(double seconds) const {
    Pacer pacer;
    const TimePoint start = TimePoint{} + 1000s;
    std::multimap<TimePoint, std::uint64_t> served;  // by when answered
    std::vector<std::uint64_t> waiting;
    std::size_t to_send = 0;
    Run run;
    for (TimePoint now = start; now < start + std::chrono::duration<double>(seconds); now += 1ms) {
      const auto take_back = [&] {
        for (const std::uint64_t ticket : pacer.queued(now)) {
          if (!run.taken_back_at) run.taken_back_at = std::chrono::duration<double>(now - start).count();
          std::erase(waiting, ticket);
          ++to_send;
        }
      };
      const auto send = [&] {
        while (served.size() + waiting.size() < pacer.window()) {
          const std::uint64_t ticket = pacer.sent(now);
          if (to_send > 0) --to_send;
          if (served.size() < threads) {
            const bool slow = slow_every > 0 && ticket % slow_every == 0;
            served.emplace(now + round_trip * (slow ? slow_round_trips : 1), ticket);
          } else {
            waiting.push_back(ticket);
          }
        }
      };
      // As the request engine does: after each answer comes in, the queue
      // is looked at before the answer is taken, then what may go goes.
      bool answers = false;
      while (!served.empty() && served.begin()->first <= now) {
        take_back();
        pacer.answered(served.begin()->second, now);
        served.erase(served.begin());
        ++run.answered;
        send();
        answers = true;
      }
      if (!answers) {
        take_back();
        send();
      }
      if (run.taken_back_at) run.window_after = std::max(run.window_after, pacer.window());
      run.most_waiting = std::max(run.most_waiting, waiting.size());
    }
    return run;
  }
};

TEST(Pacer, StopsGrowingWhereRequestsOnlyQueue) {
  for (const std::size_t threads : {1, 4, 8, 16}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const FewThreads::Run run = FewThreads{.threads = threads}.drive(3);
    ASSERT_TRUE(run.taken_back_at.has_value());
    // Within a few round trips of the first request that waits (about
    // 0.1 s in): in a small run, that wait is most of the run.
    EXPECT_LT(*run.taken_back_at, 0.25);
    // Growth stops within about two round trips of the first request that
    // waits, long before the window's ceiling.
    EXPECT_LE(run.most_waiting, threads + 2);
    EXPECT_LE(run.window_after, threads);
    // The served connections stay busy: about one answer each per round trip.
    EXPECT_GE(run.answered, static_cast<std::size_t>(0.9 * 3 / 0.020 * static_cast<double>(threads)));
  }
  // A server that serves every connection: nothing queues, nothing is
  // taken back, not even when some answers take three round trips.
  for (const std::uint64_t slow_every : {0, 5, 16}) {
    SCOPED_TRACE("one in " + std::to_string(slow_every) + " slow");
    const FewThreads::Run unlimited =
        FewThreads{.threads = 64, .slow_every = slow_every, .slow_round_trips = 3}.drive(3);
    EXPECT_FALSE(unlimited.taken_back_at.has_value());
    EXPECT_EQ(unlimited.most_waiting, 0u);
  }
}

}  // namespace
}  // namespace tarvik
