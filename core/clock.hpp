// The loop's clock. Every timer and deadline on the loop reads it, so that a build which drives
// the loop by hand (the fuzz targets, built with TALVIQ_MANUAL_CLOCK) can put it on a clock of
// its own: waits then cost nothing, and a run replays the same whatever the machine's load.
#pragma once

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <utility>

namespace talviq {

#ifdef TALVIQ_MANUAL_CLOCK

// Moves only when told. The loop never sleeps on it: a timer's wait is noted and reported as
// over, so the loop comes back at once, and its driver moves time to the earliest noted wait.
struct ManualClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ManualClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept { return time_point(elapsed); }

  // The earliest wait the loop asked for since the last call, if any.
  static std::optional<duration> take_next_wait() { return std::exchange(next_wait, std::nullopt); }
  static void advance(duration by) { elapsed += by; }

  struct WaitTraits {
    static duration to_wait_duration(const duration& wait) {
      if (!next_wait || wait < *next_wait) next_wait = wait;
      return duration::zero();
    }
    static duration to_wait_duration(const time_point& at) { return to_wait_duration(at - now()); }
  };

  inline static duration elapsed{};
  inline static std::optional<duration> next_wait;
};

using Clock = ManualClock;
using Timer = boost::asio::basic_waitable_timer<ManualClock, ManualClock::WaitTraits>;

#else

using Clock = std::chrono::steady_clock;
using Timer = boost::asio::steady_timer;

#endif

}  // namespace talviq
