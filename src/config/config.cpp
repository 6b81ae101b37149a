#include "config/config.hpp"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/file.hpp"
#include "base/json_encoder.hpp"
#include "base/json_kind.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace velto {

namespace {

enum class FieldKind { kString, kInteger, kBoolean };

struct Field {
  std::string_view key;
  FieldKind kind;
  std::string Config::*text = nullptr;
  std::int64_t Config::*integer = nullptr;
  bool Config::*boolean = nullptr;
};

const Field kFields[] = {
    {"agent-id", FieldKind::kString, &Config::AgentID},
    {"backend-url", FieldKind::kString, &Config::BackendURL},
    {"api-token", FieldKind::kString, &Config::APIToken},
    {"client-id", FieldKind::kString, &Config::ClientID},
    {"default-timeout", FieldKind::kInteger, nullptr, &Config::DefaultTimeout},
    {"enabled", FieldKind::kBoolean, nullptr, nullptr, &Config::Enabled},
};

const Field* FindField(std::string_view key) {
  for (const Field& field : kFields) {
    if (field.key == key) return &field;
  }
  for (const Field& field : kFields) {
    if (EqualsIgnoringCase(field.key, key)) return &field;
  }
  return nullptr;
}

Status Assign(Config& config, const Field& field, const boost::json::value& value) {
  if (value.is_null()) return {};
  const auto mismatch = [&](std::string_view want) {
    return Fail(fmt::format("json: cannot decode {} into \"{}\" of type {}", JsonKindName(value), field.key, want));
  };
  switch (field.kind) {
    case FieldKind::kString:
      if (!value.is_string()) return mismatch("string");
      config.*field.text = ReplaceInvalidUtf8(value.get_string());
      return {};
    case FieldKind::kInteger:
      // Only an integer literal within 64 bits: 30.0, 3e1 and 2^63 are all refused.
      if (!value.is_int64()) return mismatch("int64");
      config.*field.integer = value.get_int64();
      return {};
    case FieldKind::kBoolean:
      if (!value.is_bool()) return mismatch("bool");
      config.*field.boolean = value.get_bool();
      return {};
  }
  return {};
}

}  // namespace

std::string EncodeConfig(const Config& config) {
  std::string out = "{\n";
  for (const Field& field : kFields) {
    out += "  ";
    AppendJsonString(out, field.key);
    out += ": ";
    switch (field.kind) {
      case FieldKind::kString: AppendJsonString(out, config.*field.text); break;
      case FieldKind::kInteger: out += std::to_string(config.*field.integer); break;
      case FieldKind::kBoolean: out += config.*field.boolean ? "true" : "false"; break;
    }
    out += &field == &kFields[std::size(kFields) - 1] ? "\n" : ",\n";
  }
  out += '}';
  return out;
}

Result<Config> DecodeConfig(std::string_view text) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  const boost::json::value document = boost::json::parse(text, ec, {}, options);
  if (ec) return Fail("json: " + ec.message());
  if (!document.is_object()) {
    return Fail(fmt::format("json: cannot decode {} into the configuration object", JsonKindName(document)));
  }
  Config config;
  for (const auto& member : document.get_object()) {
    if (const Field* field = FindField(member.key())) {
      VELTO_TRY(Assign(config, *field, member.value()));
    }
  }
  return config;
}

Result<Config> GetConfig(const std::string& path) {
  VELTO_TRY_ASSIGN(const std::string text, ReadWholeFile(path));
  return DecodeConfig(text);
}

Status SaveConfig(const Config& config, const std::string& path) {
  return ReplaceFile(path, EncodeConfig(config), 0600);
}

}  // namespace velto
