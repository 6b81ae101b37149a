/*
 * Encodes query components and decodes percent escapes. The two are not exact inverses:
 * QueryEscape writes a blank as +, while PercentDecode leaves + as it is.
 */
#include "base/percent.hpp"

#include <fmt/format.h>

namespace velto {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Unsigned, so that a byte above 0x7F gives a table index from 0 to 15 and not a negative one.
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

Result<std::string> PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie within the text; a cut-off "%4" takes -1 and fails below.
    const int high = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (high < 0 || low < 0) return Fail(fmt::format("invalid URL escape \"{}\"", text.substr(i, 3)));
    // For "%2F", 2 << 4 | 15 is 47, the slash.
    out += static_cast<char>(high << 4 | low);
    i += 2;
  }
  return out;
}

}  // namespace velto
