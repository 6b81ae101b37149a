#include "base/time_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <utility>

#include <fmt/format.h>

namespace velto {

namespace {

// Writes number at p zero-padded to width characters, a minus sign counted among them, as "{:0N}" would;
// returns the end.
char* Padded(char* p, long number, int width) {
  if (number < 0) {
    *p++ = '-';
    number = -number;
    --width;
  }
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  for (auto n = end - digits; n < width; ++n) *p++ = '0';
  return std::copy(digits, end, p);
}

}  // namespace

std::string TimeStamp(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(time));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // Written field by field rather than formatted: every telemetry tick and run event is stamped, and a
  // tick's code is cold in the processor's caches each time, so the less of it the better.
  char text[64];
  char* p = Padded(text, local.tm_year + 1900L, 4);
  for (const auto& [separator, field] : {std::pair{'-', local.tm_mon + 1}, std::pair{'-', local.tm_mday},
                                        std::pair{'T', local.tm_hour}, std::pair{':', local.tm_min},
                                        std::pair{':', local.tm_sec}}) {
    *p++ = separator;
    p = Padded(p, field, 2);
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    const long minutes = std::labs(offset) / 60;
    *p++ = offset < 0 ? '-' : '+';
    p = Padded(p, minutes / 60, 2);
    *p++ = ':';
    p = Padded(p, minutes % 60, 2);
  }
  return std::string(text, p);
}

std::string ClockText(std::chrono::system_clock::time_point time) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(time);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(whole);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time - whole).count();
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  const long offset = local.tm_gmtoff;
  const long minutes = std::labs(offset) / 60;
  return text + fmt::format(" {}{:02}{:02} {}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60,
                            local.tm_zone != nullptr ? local.tm_zone : "");
}

std::string DurationText(std::chrono::seconds duration) {
  const long long total = duration.count();
  // The magnitude as unsigned, so that the most negative count has one too.
  const auto magnitude = static_cast<unsigned long long>(total);
  const unsigned long long rest = total < 0 ? 0ull - magnitude : magnitude;
  const unsigned long long hours = rest / 3600, minutes = rest / 60 % 60, secs = rest % 60;
  std::string text = total < 0 ? "-" : "";
  if (hours != 0) text += fmt::format("{}h", hours);
  if (hours != 0 || minutes != 0) text += fmt::format("{}m", minutes);
  return text + fmt::format("{}s", secs);
}

std::string PauseText(std::chrono::milliseconds pause) {
  const long long millis = pause.count() < 0 ? 0 : pause.count();
  std::string text = fmt::format("{}.{:03}", millis / 1000, millis % 1000);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text + "s";
}

double SecondsBetween(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

}  // namespace velto
