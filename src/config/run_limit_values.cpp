/*
 * Turns option text into numbers and a byte count back into text. ParseSize takes off a unit
 * letter and hands the rest to ParseCount, which refuses zero; ParseCores reads fractions by
 * itself. A refused text gives nullopt, without a reason.
 */
#include "config/run_limit_values.hpp"

#include <charconv>
#include <cmath>

#include "base/text.hpp"

namespace velto {

std::optional<std::uint64_t> ParseCount(std::string_view text) {
  const auto value = ParseUint64(text);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> ParseSize(std::string_view text) {
  int shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'k': case 'K': shift = 10; break;
      case 'm': case 'M': shift = 20; break;
      case 'g': case 'G': shift = 30; break;
      case 't': case 'T': shift = 40; break;
      default: break;
    }
  }
  if (shift != 0) text.remove_suffix(1);
  const auto count = ParseCount(text);
  // The shift must not push bits off the top: for T the largest count is 2^64-1 >> 40 = 16777215.
  if (!count || *count > (~std::uint64_t{0} >> shift)) return std::nullopt;
  return *count << shift;
}

std::optional<double> ParseCores(std::string_view text) {
  double value = 0;
  // In fixed format the exponent is left unread, so "1e3" stops at the e and fails the check on
  // end.
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value,
                                             std::chars_format::fixed);
  // A thousandth of a core is the finest share the kernel's period of 100 ms gives: 100 µs.
  if (failed != std::errc{} || end != text.data() + text.size() || !std::isfinite(value) || value < 0.001 ||
      value > 1e6) {
    return std::nullopt;
  }
  return value;
}

std::string SizeText(std::uint64_t bytes) {
  constexpr char kUnits[] = "KMGT";
  int unit = -1;
  // 1572864 divides once to 1536, which 1024 doesn't divide, so it gives 1536K. Without the zero
  // check, 0 would come out as 0T.
  while (unit < 3 && bytes != 0 && bytes % 1024 == 0) {
    bytes /= 1024;
    ++unit;
  }
  return std::to_string(bytes) + (unit >= 0 ? std::string(1, kUnits[unit]) : std::string());
}

}  // namespace velto
