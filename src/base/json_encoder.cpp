#include "base/json_encoder.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "base/utf8.hpp"

namespace velto {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

Status AppendValue(std::string& out, const Value& value);

template <typename Range, typename KeyOf, typename ValueOf>
Status AppendObject(std::string& out, const Range& members, KeyOf keyOf, ValueOf valueOf) {
  out += '{';
  bool first = true;
  for (const auto& member : members) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, keyOf(member));
    out += ':';
    if (auto status = AppendValue(out, valueOf(member)); !status) return status;
  }
  out += '}';
  return {};
}

template <typename Integer>
void AppendInteger(std::string& out, Integer number) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
  out.append(buffer, end);
}

Status AppendValue(std::string& out, const Value& value) {
  const auto member = [](const auto& pair) -> const Value& { return pair.second; };
  const auto key = [](const auto& pair) -> const std::string& { return pair.first; };
  return std::visit(
      [&](const auto& item) -> Status {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += item ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          AppendInteger(out, item);
        } else if constexpr (std::is_same_v<T, double>) {
          return AppendJsonNumber(out, item);
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendJsonString(out, item);
        } else if constexpr (std::is_same_v<T, List>) {
          out += '[';
          for (std::size_t i = 0; i < item.size(); ++i) {
            if (i != 0) out += ',';
            if (auto status = AppendValue(out, item[i]); !status) return status;
          }
          out += ']';
        } else {
          return AppendObject(out, item, key, member);
        }
        return {};
      },
      value.data);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    // Bytes that go out as they are, taken as one run.
    std::size_t plain = 0;
    while (plain < text.size()) {
      const auto c = static_cast<unsigned char>(text[plain]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
      ++plain;
    }
    out.append(text.data(), plain);
    text.remove_prefix(plain);
    if (text.empty()) break;

    const auto c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:  // other control bytes and the HTML characters < > &
          out += "\\u00";
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 0xF];
      }
      text.remove_prefix(1);
      continue;
    }
    const std::size_t length = ValidUtf8SequenceLength(text);
    if (length == 0) {
      out += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    const std::string_view sequence = text.substr(0, length);
    // U+2028 and U+2029 end lines in JavaScript, so they are escaped like the HTML characters.
    if (sequence == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (sequence == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += sequence;
    }
    text.remove_prefix(length);
  }
  out += '"';
}

Status AppendJsonNumber(std::string& out, double number) {
  if (!std::isfinite(number)) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
    return Fail("json: unsupported value: " + std::string(buffer, end));
  }
  char buffer[64];
  const double magnitude = std::fabs(number);
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed).ptr;
    out.append(buffer, end);
    return {};
  }
  std::string_view text(buffer, std::to_chars(buffer, buffer + sizeof buffer, number,
                                              std::chars_format::scientific).ptr);
  // The shortest form writes e-07; the wire form is e-7 (but e+21 keeps its two digits).
  const std::size_t e = text.find('e');
  if (text.size() - e == 4 && text[e + 1] == '-' && text[e + 2] == '0') {
    out.append(text.substr(0, e + 2));
    out += text.back();
  } else {
    out.append(text);
  }
  return {};
}

Result<std::string> EncodeJson(const Map& object) {
  std::string out;
  out.reserve(4096);  // a telemetry message fits
  const auto status = AppendObject(
      out, object, [](const auto& pair) -> const std::string& { return pair.first; },
      [](const auto& pair) -> const Value& { return pair.second; });
  if (!status) return std::unexpected(status.error());
  return out;
}

Result<std::string> EncodeJson(const Value& value) {
  std::string out;
  if (auto status = AppendValue(out, value); !status) return std::unexpected(status.error());
  return out;
}

}  // namespace velto
