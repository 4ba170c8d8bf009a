#include "api/pacer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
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
  // Slow start doubles the window each round trip, up to the ceiling.
  EXPECT_EQ((std::vector<std::size_t>(windows.begin(), windows.begin() + 5)),
            (std::vector<std::size_t>{4, 8, 16, 32, 32}));
  for (const std::size_t window : windows) EXPECT_LE(window, Pacer::k_largest_window);
}

TEST(Pacer, HalvesOnceForOneOverloadAndThenGrowsByOneARound) {
  Script s;
  std::vector<std::pair<std::uint64_t, TimePoint>> sent;
  for (int round = 0; round < 3; ++round) {
    sent = s.send_round();
    for (const auto& [ticket, at] : sent) s.pacer.answered(ticket, s.now);
  }
  ASSERT_EQ(s.pacer.window(), 16u);
  sent = s.send_round();  // 16 requests, all refused
  for (const auto& [ticket, at] : sent) s.pacer.throttled(ticket, s.now, 1000ms);
  EXPECT_EQ(s.pacer.window(), 8u);  // one cut, not sixteen

  // After the cut the window grows by about one per window of answers.
  s.now += 1000ms;
  for (int round = 0; round < 8; ++round) {
    for (std::size_t i = 0; i < 8; ++i) s.pacer.answered(s.pacer.sent(s.now), s.now);
  }
  EXPECT_GE(s.pacer.window(), 12u);
  EXPECT_LE(s.pacer.window(), 16u);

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

}  // namespace
}  // namespace tarvik
