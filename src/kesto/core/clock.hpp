#pragma once

// The one clock: the wall-clock and monotonic time of the process, and time stamps in the
// forms the system writes. Every function is thread safe.

#include <chrono>
#include <concepts>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kesto {

// Seconds since the Unix epoch by the wall clock, with sub-second precision. It can jump when
// the system time is set; use it for stored times and expiries given in epoch seconds.
double now_seconds();

// Seconds on a monotonic clock that never goes back; only differences between two readings
// mean anything. Use it for time-outs, cache ages and durations.
double monotonic_seconds();

// The monotonic clock's reading as a typed time point, for deadlines kept in std::chrono units.
std::chrono::steady_clock::time_point monotonic_now();

// The current time in UTC as "%Y-%m-%dT%H:%M:%SZ" (whole seconds), the form of every time stamp
// in the system's state files and audit comments.
std::string utc_timestamp();

// The given time in that form.
std::string utc_timestamp(std::time_t when);

// The current time in UTC as "YYYY-MM-DDTHH:MM:SS" with ".ffffff" microseconds when they are
// not zero, and the offset "+00:00".
std::string utc_timestamp_micros();

// The instant an ISO-8601 date or date-time names, in seconds since the Unix epoch, for times
// written by others in whatever form they chose: "2026-11-03" (midnight UTC),
// "2026-11-03T09:15:00Z", "2026-11-03 10:15:00+01:00", "2026-11-03t09:15Z",
// "2026-11-03 09:15:00.250000 -0500". The date and the time are separated by "T", "t" or blanks;
// the seconds and their fraction are optional; the zone is "Z", "z" or an offset of hours with
// optional minutes (+01, +0100, +01:00), optionally after blanks; no zone means UTC. Blanks
// around the whole text are ignored. None for any other text and for an impossible date or
// time (2026-02-29, 24:00, an offset of 24 hours or more).
std::optional<double> parse_instant(std::string_view text);

// The clock an object with time-dependent state (a cache's expiry, a schedule) reads, taken at
// construction so that a test can set the time the object sees. Clock::wall() and
// Clock::monotonic() read the process clocks above; any callable giving seconds makes a clock
// of its own time base (`[&] { return fake_now; }`). now() is as thread safe as the callable;
// the process clocks are.
class Clock {
 public:
  // now_seconds.
  static Clock wall() { return Clock(now_seconds); }
  // monotonic_seconds.
  static Clock monotonic() { return Clock(monotonic_seconds); }

  // A clock that reads `reading`, any callable giving seconds.
  template <typename Reading>
  Clock(Reading reading)  // NOLINT(google-explicit-constructor)
      requires(std::is_invocable_r_v<double, Reading&> && !std::same_as<std::remove_cvref_t<Reading>, Clock>)
      : reading_(std::move(reading)) {}

  double now() const { return reading_(); }

 private:
  std::function<double()> reading_;
};

// The current time as an HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date();

}  // namespace kesto
