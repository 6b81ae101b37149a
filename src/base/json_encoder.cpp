#include "base/json_encoder.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "base/utf8.hpp"

namespace velto {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The bytes that a JSON string carries as they are: printable ASCII but the quote, the backslash and the
// HTML characters.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();

Status AppendValue(std::string& out, const Value& value);

// Every input byte becomes at most six output bytes (\u00XX, \ufffd; a three-byte U+2028 becomes six), so a
// string is written straight into room made for that, without a capacity check per byte.
constexpr std::size_t JsonStringBound(std::size_t bytes) { return 2 + 6 * bytes; }

// Writes text as a JSON string at p, which has room for JsonStringBound(text.size()) bytes; returns its end.
char* WriteJsonString(char* p, std::string_view text) {
  const auto put = [&p](std::string_view bytes) {
    std::memcpy(p, bytes.data(), bytes.size());
    p += bytes.size();
  };
  *p++ = '"';
  while (!text.empty()) {
    // Bytes that go out as they are, taken as one run.
    std::size_t plain = 0;
    while (plain < text.size() && kPlain[static_cast<unsigned char>(text[plain])]) ++plain;
    put(text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty()) break;

    const auto c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      switch (c) {
        case '"': put("\\\""); break;
        case '\\': put("\\\\"); break;
        case '\n': put("\\n"); break;
        case '\r': put("\\r"); break;
        case '\t': put("\\t"); break;
        default:  // other control bytes and the HTML characters < > &
          put("\\u00");
          *p++ = kHexDigits[c >> 4];
          *p++ = kHexDigits[c & 0xF];
      }
      text.remove_prefix(1);
      continue;
    }
    const std::size_t length = ValidUtf8SequenceLength(text);
    if (length == 0) {
      put("\\ufffd");
      text.remove_prefix(1);
      continue;
    }
    const std::string_view sequence = text.substr(0, length);
    // U+2028 and U+2029 end lines in JavaScript, so they are escaped like the HTML characters.
    if (sequence == "\xE2\x80\xA8") {
      put("\\u2028");
    } else if (sequence == "\xE2\x80\xA9") {
      put("\\u2029");
    } else {
      put(sequence);
    }
    text.remove_prefix(length);
  }
  *p++ = '"';
  return p;
}

// A list of texts in one pass, like the CPU flags that make up most of a telemetry message; false, writing
// nothing, when an item is not a text.
bool AppendTextList(std::string& out, const List& list) {
  std::size_t bound = 2;
  for (const Value& item : list) {
    const auto* text = item.As<std::string>();
    if (text == nullptr) return false;
    bound += JsonStringBound(text->size()) + 1;
  }
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + bound, [&](char* buffer, std::size_t) {
    char* p = buffer + start;
    *p++ = '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i != 0) *p++ = ',';
      p = WriteJsonString(p, *list[i].As<std::string>());
    }
    *p++ = ']';
    return static_cast<std::size_t>(p - buffer);
  });
  return true;
}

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
  const auto key = [](const auto& pair) -> std::string_view { return pair.first; };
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
        } else if constexpr (std::is_same_v<T, Encoded>) {
          out += *item.json;
        } else if constexpr (std::is_same_v<T, List>) {
          if (AppendTextList(out, item)) return {};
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
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + JsonStringBound(text.size()), [&](char* buffer, std::size_t) {
    return static_cast<std::size_t>(WriteJsonString(buffer + start, text) - buffer);
  });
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
      out, object, [](const auto& pair) -> std::string_view { return pair.first; },
      [](const auto& pair) -> const Value& { return pair.second; });
  if (!status) return std::unexpected(status.error());
  return out;
}

Result<std::string> EncodeJson(const Value& value) {
  std::string out;
  VELTO_TRY(AppendValue(out, value));
  return out;
}

}  // namespace velto
