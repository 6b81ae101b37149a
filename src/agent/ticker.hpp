// Ticker is a periodic tick on the monotonic clock, the first one period after its start. At most one tick
// waits to be taken: ticks that fall due while one waits are dropped, so a slow taker gets one catch-up
// tick, not a burst.
#pragma once

#include <chrono>
#include <optional>

namespace velto {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  Ticker(Clock::duration period, Clock::time_point start) : period_(period), next_(start + period) {}

  // When the next tick falls due, as far as ticks not yet taken go.
  Clock::time_point NextDue() const { return next_; }

  // The time at which the waiting tick fired, if one is due at now; the ticks due after it up to now are
  // dropped.
  std::optional<Clock::time_point> Take(Clock::time_point now) {
    if (now < next_) return std::nullopt;
    const Clock::time_point fired = next_;
    next_ += period_ * ((now - next_) / period_ + 1);
    return fired;
  }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace velto
