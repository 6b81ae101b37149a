#include "config/duration.hpp"

#include <cstdint>
#include <limits>

namespace velto {

namespace {

struct Unit {
  std::string_view name;
  std::int64_t nanoseconds;
};

// Longer names first where one begins another (ms before m).
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // µs (the micro sign), in UTF-8
    {"\xCE\xBCs", 1'000},  // μs (the Greek letter)
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Adds a to sum unless that passes kMost; false when it would.
bool AddWithin(std::int64_t& sum, std::int64_t a) {
  if (a > kMost - sum) return false;
  sum += a;
  return true;
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return std::nullopt;
  std::int64_t total = 0;
  while (!text.empty()) {
    std::size_t at = 0;
    std::int64_t whole = 0;
    bool wholeOverflow = false;
    for (; at < text.size() && IsDigit(text[at]); ++at) {
      if (whole > (kMost - (text[at] - '0')) / 10) wholeOverflow = true;
      if (!wholeOverflow) whole = whole * 10 + (text[at] - '0');
    }
    const std::size_t wholeDigits = at;
    std::string_view fraction;
    if (at < text.size() && text[at] == '.') {
      const std::size_t from = ++at;
      while (at < text.size() && IsDigit(text[at])) ++at;
      fraction = text.substr(from, at - from);
    }
    if (wholeDigits == 0 && fraction.empty()) return std::nullopt;
    text.remove_prefix(at);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (text.starts_with(candidate.name)) {
        unit = &candidate;
        break;
      }
    }
    if (unit == nullptr || wholeOverflow || whole > kMost / unit->nanoseconds) return std::nullopt;
    text.remove_prefix(unit->name.size());
    // The fraction's digits scale the unit down one tenth at a time; digits past a nanosecond drop out.
    std::int64_t part = whole * unit->nanoseconds;
    std::int64_t scale = unit->nanoseconds;
    for (const char digit : fraction) {
      scale /= 10;
      if (scale == 0) break;
      if (!AddWithin(part, (digit - '0') * scale)) return std::nullopt;
    }
    if (!AddWithin(total, part)) return std::nullopt;
  }
  return std::chrono::nanoseconds(total);
}

}  // namespace velto
