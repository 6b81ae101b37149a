#include "base/time_text.hpp"

#include <ctime>
#include <cstdlib>

#include <fmt/format.h>

namespace velto {

std::string TimeStamp(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(time));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  const long offset = local.tm_gmtoff;
  if (offset == 0) return text + "Z";
  const long minutes = std::labs(offset) / 60;
  return text + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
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

double SecondsBetween(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

}  // namespace velto
