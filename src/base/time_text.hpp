// Texts of times and durations as they appear in messages.
#pragma once

#include <chrono>
#include <string>

namespace velto {

// Local time in RFC 3339 form with whole seconds: 2021-03-04T05:06:07+02:00, or ...Z where the local offset
// is zero.
std::string TimeStamp(std::chrono::system_clock::time_point time);

// Seconds from start to end, with the fraction, as the telemetry's "uptime".
double SecondsBetween(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end);

}  // namespace velto
