// Texts of times and durations as they appear in messages.
#pragma once

#include <chrono>
#include <string>

namespace velto {

// Local time in RFC 3339 form with whole seconds: 2021-03-04T05:06:07+02:00, or ...Z where the local offset
// is zero.
std::string TimeStamp(std::chrono::system_clock::time_point time);

// Local time with its fraction, offset and zone name, as log lines show a time:
// 2021-03-04 05:06:07.25 +0200 EET (the fraction without trailing zeros, left out when zero).
std::string ClockText(std::chrono::system_clock::time_point time);

// A duration with the units h, m and s, leading zero units left out: 30m0s, 1h30m0s, 0s, -5m0s. Whole
// seconds only.
std::string DurationText(std::chrono::seconds duration);

// A pause as a retry's log line names it: seconds with the milliseconds that are not zero, 64s, 1.5s, 0.25s.
std::string PauseText(std::chrono::milliseconds pause);

// Seconds from start to end, with the fraction, as the telemetry's "uptime".
double SecondsBetween(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end);

}  // namespace velto
