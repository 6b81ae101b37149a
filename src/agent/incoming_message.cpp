#include "agent/incoming_message.hpp"

#include <fmt/format.h>
#include <strings.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>

#include "base/json_kind.hpp"
#include "base/utf8.hpp"

namespace velto {

namespace {

// Deep enough for any real payload, shallow enough that converting it cannot exhaust a thread's stack.
constexpr std::size_t kMaxDepth = 512;

bool KeyMatches(std::string_view key, std::string_view field) {
  return key.size() == field.size() && strncasecmp(key.data(), field.data(), key.size()) == 0;
}

Value Convert(const boost::json::value& json) {
  switch (json.kind()) {
    case boost::json::kind::null: return nullptr;
    case boost::json::kind::bool_: return json.get_bool();
    case boost::json::kind::int64: return static_cast<double>(json.get_int64());
    case boost::json::kind::uint64: return static_cast<double>(json.get_uint64());
    case boost::json::kind::double_: return json.get_double();
    case boost::json::kind::string: return ReplaceInvalidUtf8(json.get_string());
    case boost::json::kind::array: {
      List list;
      list.reserve(json.get_array().size());
      for (const auto& item : json.get_array()) list.push_back(Convert(item));
      return list;
    }
    case boost::json::kind::object: {
      Map map;
      for (const auto& member : json.get_object()) map[ReplaceInvalidUtf8(member.key())] = Convert(member.value());
      return map;
    }
  }
  return nullptr;
}

std::string FloatText(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific).ptr;
  const std::string_view scientific(buffer, end - buffer);
  const int exponent = std::stoi(std::string(scientific.substr(scientific.find('e') + 1)));
  if (exponent < -4 || exponent >= 6) return std::string(scientific);
  end = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed).ptr;
  return std::string(buffer, end - buffer);
}

void AppendValueText(std::string& out, const Value& value);

void AppendMapText(std::string& out, const Map& map) {
  out += "map[";
  bool first = true;
  for (const auto& [key, item] : map) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    AppendValueText(out, item);
  }
  out += ']';
}

void AppendValueText(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& item) {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += item ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          out += FloatText(item);
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          out += std::to_string(item);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += item;
        } else if constexpr (std::is_same_v<T, List>) {
          out += '[';
          for (std::size_t i = 0; i < item.size(); ++i) {
            if (i != 0) out += ' ';
            AppendValueText(out, item[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, Map>) {
          AppendMapText(out, item);
        } else if constexpr (std::is_same_v<T, Encoded>) {
          out += *item.json;
        } else {
          // A record shows its members in their own order, as a map would show sorted ones.
          out += "map[";
          for (std::size_t i = 0; i < item.size(); ++i) {
            if (i != 0) out += ' ';
            out += item[i].first;
            out += ':';
            AppendValueText(out, item[i].second);
          }
          out += ']';
        }
      },
      value.data);
}

}  // namespace

Result<IncomingMessage> ParseIncomingMessage(std::string_view bytes) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = kMaxDepth;
  boost::system::error_code ec;
  const boost::json::value document = boost::json::parse(bytes, ec, {}, options);
  if (ec) return Fail("json: " + ec.message());
  IncomingMessage message;
  if (document.is_null()) return message;
  if (!document.is_object()) {
    return Fail(fmt::format("json: cannot decode {} into the message envelope", JsonKindName(document)));
  }
  // As in the configuration file: a key matches its field with or without regard to letter case, and of two
  // keys that match the same field the later one wins.
  const auto find = [&](std::string_view field) -> const boost::json::value* {
    const boost::json::value* found = nullptr;
    for (const auto& member : document.get_object()) {
      if (KeyMatches(member.key(), field)) found = &member.value();
    }
    return found;
  };
  if (const auto* command = find("command"); command != nullptr && !command->is_null()) {
    if (!command->is_string()) return Fail(fmt::format("json: cannot decode {} into \"command\" of type string", JsonKindName(*command)));
    message.Command = ReplaceInvalidUtf8(command->get_string());
  }
  if (const auto* payload = find("payload"); payload != nullptr && !payload->is_null()) {
    if (!payload->is_object()) return Fail(fmt::format("json: cannot decode {} into \"payload\" of type map", JsonKindName(*payload)));
    message.Payload = std::move(*Convert(*payload).As<Map>());
  }
  return message;
}

Result<ExtractedAction> ExtractMessage(const IncomingMessage& message) {
  const Map& payload = message.Payload;
  if (const auto kill = payload.find("kill"); kill != payload.end()) {
    const bool* value = kill->second.As<bool>();
    if (value == nullptr || !*value) return Fail("unknown kill msg");
    return ExtractedAction{Action::kKill, "true"};
  }
  if (const auto enabled = payload.find("enabled"); enabled != payload.end()) {
    const bool* value = enabled->second.As<bool>();
    if (value == nullptr) return Fail("unknown enabled msg: \"enabled\" is not a boolean");
    return ExtractedAction{Action::kEnabled, *value ? "true" : "false"};
  }
  if (const auto clientID = payload.find("client-id"); clientID != payload.end()) {
    const std::string* value = clientID->second.As<std::string>();
    if (value == nullptr) return Fail("unknown client-id msg: \"client-id\" is not a string");
    return ExtractedAction{Action::kClientID, *value};
  }
  return ExtractedAction{Action::kJob, ""};
}

std::string_view ActionText(Action action) {
  switch (action) {
    case Action::kKill: return "kill the run";
    case Action::kEnabled: return "toggle agent enabled-disabled";
    case Action::kClientID: return "update agent client-id";
    case Action::kJob: return "job";
  }
  return "";
}

std::string DescribeIncomingMessage(const IncomingMessage& message) {
  std::string out = "&{Command:" + message.Command + " Payload:";
  AppendMapText(out, message.Payload);
  out += '}';
  return out;
}

}  // namespace velto
