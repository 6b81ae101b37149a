/*
 * Reads a positive integer from the environment, treating an unset variable and an unusable value
 * alike.
 */
#include "base/test_setting.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

#ifndef VELTO_NO_TEST_SETTINGS

namespace velto {

std::optional<std::int64_t> TestSetting(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  std::int64_t value = 0;
  const std::string_view view(text);
  // The whole text must parse: "10ms" stops early and is refused, as are zero, negatives and
  // overflow.
  if (const auto parsed = std::from_chars(view.data(), view.data() + view.size(), value);
      parsed.ec == std::errc() && parsed.ptr == view.data() + view.size() && value > 0) {
    return value;
  }
  return std::nullopt;
}

}  // namespace velto

#endif
