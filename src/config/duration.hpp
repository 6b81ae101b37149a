// Durations as the command line writes them: one or more decimal numbers, each with an optional fraction and
// a unit (ns, us or µs, ms, s, m, h), such as 300ms, 1.5h or 2h45m; a lone 0 is zero. No sign: the options
// that take one wait for a stretch of time.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace velto {

// The duration that text writes, or nothing when it is not one or lies beyond about 292 years.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace velto
