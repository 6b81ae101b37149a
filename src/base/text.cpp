#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace velto {

namespace {

template <typename T>
std::optional<T> ParseWhole(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  const auto [ptr, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::string_view Trim(std::string_view text) {
  // A loop rather than find_first_not_of, which searches the four characters once for every byte: every
  // line of a snapshot is trimmed.
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t first = 0, end = text.size();
  while (first < end && isSpace(text[first])) ++first;
  while (end > first && isSpace(text[end - 1])) --end;
  return text.substr(first, end - first);
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line; TakeLine(text, line);) lines.push_back(line);
  return lines;
}

bool TakeLine(std::string_view& text, std::string_view& line) {
  if (text.empty()) return false;
  const std::size_t end = text.find('\n');
  line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return true;
}

std::vector<std::string_view> SplitFields(std::string_view text, std::string_view separators) {
  // A byte table in place of find_first_of, which searches the separators once for every byte of the text:
  // a CPU's flags line alone is a kilobyte, split on every snapshot.
  bool separator[256] = {};
  for (const char c : separators) separator[static_cast<unsigned char>(c)] = true;
  const auto isSeparator = [&separator](char c) { return separator[static_cast<unsigned char>(c)]; };
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  const std::size_t size = text.size();
  for (;;) {
    while (i < size && isSeparator(text[i])) ++i;
    if (i == size) break;
    const std::size_t start = i;
    while (i < size && !isSeparator(text[i])) ++i;
    fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string ToLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = LowerAscii(c);
  return lower;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

std::optional<std::int64_t> ParseInt64(std::string_view text) { return ParseWhole<std::int64_t>(text); }
std::optional<std::uint64_t> ParseUint64(std::string_view text) { return ParseWhole<std::uint64_t>(text); }
std::optional<double> ParseDouble(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  return ParseWhole<double>(text);
}

std::string OneLine(std::string_view text, std::size_t limit) { return OneLine(text, limit, text.size()); }

std::string OneLine(std::string_view start, std::size_t limit, std::size_t wholeBytes) {
  std::string out;
  out.reserve(std::min(start.size(), limit) + 32);
  for (const char c : start) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\u{:04x}", byte);
    }
    if (out.size() > limit) {
      std::size_t cut = limit;
      // Back to the first byte of the character that the limit falls in, so that no sequence is split.
      while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
      out.resize(cut);
      out += fmt::format("... [{} bytes]", wholeBytes);
      return out;
    }
  }
  // A start shorter than it should be still says that the text goes on.
  if (wholeBytes > start.size()) out += fmt::format("... [{} bytes]", wholeBytes);
  return out;
}

}  // namespace velto
