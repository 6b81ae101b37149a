// Texts of times and durations as they appear in messages.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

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

// The duration that a text of the same form gives, with ms too and any whole numbers: 10s, 1m30s, 250ms, 0s,
// 0; nullopt for anything else (no sign, no fraction, no blank).
std::optional<std::chrono::milliseconds> ParseDurationText(std::string_view text);

// Seconds from start to end, with the fraction, as the telemetry's "uptime".
double SecondsBetween(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end);

}  // namespace velto
