#include "agent/incoming_message.hpp"

#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace velto {

namespace {

// Deep enough for any real payload, shallow enough that building it cannot exhaust a thread's stack.
constexpr std::size_t kMaxDepth = 512;
// A command's payload holds a few dozen values. A message of 16 MiB could hold eight million tiny ones,
// each costing tens of bytes decoded: the bound keeps what a message costs within a few times its size.
constexpr std::size_t kMaxPayloadValues = 1 << 16;

std::string ValidUtf8(std::string text) {
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t n = ValidUtf8SequenceLength(rest);
    if (n == 0) return ReplaceInvalidUtf8(text);
    rest.remove_prefix(n);
  }
  return text;
}

// Boost.JSON's parser calls this handler for each part of the message as it reads it, and the handler builds
// the envelope's two fields and nothing else: no tree of the whole message is made, members other than
// "command" and "payload" cost nothing, and the payload is built in the agent's own values as it comes, up
// to kMaxPayloadValues of them. Of the members that match a field, the last one decides it.
class EnvelopeHandler {
  using error_code = boost::system::error_code;
  using string_view = boost::json::string_view;

 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  enum class Field { kNone, kCommand, kPayload };

  // The kind of the whole document, and of the last value of each field (nullptr when there was none).
  const char* documentKind = nullptr;
  const char* commandKind = nullptr;
  const char* payloadKind = nullptr;
  std::string command;
  Map payload;
  bool tooManyValues = false;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code& ec) { return Open(Map{}, "object", ec); }
  bool on_object_end(std::size_t, error_code&) { return Close(); }
  bool on_array_begin(error_code& ec) { return Open(List{}, "array", ec); }
  bool on_array_end(std::size_t, error_code&) { return Close(); }
  bool on_key_part(string_view part, std::size_t, error_code&) {
    if (ReadsKey()) key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(string_view part, std::size_t, error_code&) {
    if (!ReadsKey()) return true;
    key_.append(part.data(), part.size());
    if (depth_ == 1) {
      field_ = EqualsIgnoringCase(key_, "command")   ? Field::kCommand
               : EqualsIgnoringCase(key_, "payload") ? Field::kPayload
                                                     : Field::kNone;
      key_.clear();
    } else {
      key_ = ValidUtf8(std::move(key_));
    }
    return true;
  }
  bool on_string_part(string_view part, std::size_t, error_code&) {
    if (KeepsNext("string")) text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(string_view part, std::size_t, error_code& ec) {
    if (!KeepsNext("string")) return true;
    text_.append(part.data(), part.size());
    std::string text = ValidUtf8(std::exchange(text_, {}));
    if (depth_ == 1) {
      command = std::move(text);
      return true;
    }
    return Add(std::move(text), ec);
  }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t number, string_view, error_code& ec) { return Scalar(static_cast<double>(number), "number", ec); }
  bool on_uint64(std::uint64_t number, string_view, error_code& ec) { return Scalar(static_cast<double>(number), "number", ec); }
  bool on_double(double number, string_view, error_code& ec) { return Scalar(number, "number", ec); }
  bool on_bool(bool value, error_code& ec) { return Scalar(value, "bool", ec); }
  bool on_null(error_code& ec) { return Scalar(nullptr, "null", ec); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  // Whether a key that comes now is read: one of the envelope's, or of the payload being built.
  bool ReadsKey() const { return skipped_ == 0 && depth_ >= 1; }
  // Whether a value of kind that starts now is kept; records the kind of a document or of a field's value.
  bool KeepsNext(const char* kind) {
    if (skipped_ > 0) return false;
    if (depth_ == 0) {
      documentKind = kind;
      return false;
    }
    if (depth_ == 1) {
      if (field_ == Field::kCommand) commandKind = kind;
      if (field_ == Field::kPayload) payloadKind = kind;
      return field_ == Field::kCommand && kind == std::string_view("string");
    }
    return true;
  }

  bool Open(Value container, const char* kind, error_code& ec) {
    const bool envelope = depth_ == 0 && skipped_ == 0 && container.As<Map>() != nullptr;
    const bool payloadStarts = depth_ == 1 && skipped_ == 0 && field_ == Field::kPayload && container.As<Map>() != nullptr;
    if (!KeepsNext(kind) && !envelope && !payloadStarts) {
      ++skipped_;
      return true;
    }
    ++depth_;
    if (envelope) return true;
    if (payloadStarts) payload.clear();
    if (!Count(ec)) return false;
    open_.push_back({std::move(container), std::exchange(key_, {})});
    return true;
  }

  bool Close() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    --depth_;
    if (depth_ == 0) return true;
    OpenContainer done = std::move(open_.back());
    open_.pop_back();
    if (open_.empty()) {
      payload = std::move(*done.value.As<Map>());
      return true;
    }
    key_ = std::move(done.key);
    Place(std::move(done.value));
    return true;
  }

  bool Scalar(Value value, const char* kind, error_code& ec) {
    if (!KeepsNext(kind)) return true;
    return Add(std::move(value), ec);
  }

  bool Add(Value value, error_code& ec) {
    if (!Count(ec)) return false;
    Place(std::move(value));
    return true;
  }

  void Place(Value value) {
    Value& parent = open_.back().value;
    if (Map* map = parent.As<Map>()) {
      (*map)[std::exchange(key_, {})] = std::move(value);
    } else {
      parent.As<List>()->push_back(std::move(value));
    }
  }

  bool Count(error_code& ec) {
    if (++values_ <= kMaxPayloadValues) return true;
    tooManyValues = true;
    ec = boost::system::errc::make_error_code(boost::system::errc::value_too_large);
    return false;
  }

  struct OpenContainer {
    Value value;      // a Map or a List
    std::string key;  // its key in the enclosing map
  };

  int depth_ = 0;       // 1 inside the envelope, 2 and more inside the payload
  int skipped_ = 0;     // the depth inside a value that is not kept
  Field field_ = Field::kNone;
  std::vector<OpenContainer> open_;  // the payload's containers being built, outermost first
  std::string key_;     // the key of the value to come, or its parts
  std::string text_;    // a string's parts
  std::size_t values_ = 0;
};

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

// Text that takes no more than one byte past its limit: what the log shows of a payload is cut anyway, and a
// payload's text in full could be many times the message's size.
class BoundedText {
 public:
  explicit BoundedText(std::size_t limit) : limit_(limit) {}
  bool Full() const { return text_.size() > limit_; }
  BoundedText& operator+=(std::string_view more) {
    if (!Full()) text_.append(more.substr(0, limit_ + 1 - text_.size()));
    return *this;
  }
  BoundedText& operator+=(char c) { return *this += std::string_view(&c, 1); }
  // The text, ended with "... [cut]" at the start of the character that the limit falls in when it was full.
  std::string Take() {
    if (!Full()) return std::move(text_);
    std::size_t cut = limit_;
    while (cut > 0 && (static_cast<unsigned char>(text_[cut]) & 0xC0) == 0x80) --cut;
    text_.resize(cut);
    return std::move(text_) + "... [cut]";
  }

 private:
  std::string text_;
  const std::size_t limit_;
};

void AppendValueText(BoundedText& out, const Value& value);

void AppendMapText(BoundedText& out, const Map& map) {
  out += "map[";
  bool first = true;
  for (const auto& [key, item] : map) {
    if (out.Full()) return;
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    AppendValueText(out, item);
  }
  out += ']';
}

void AppendValueText(BoundedText& out, const Value& value) {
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
          for (std::size_t i = 0; i < item.size() && !out.Full(); ++i) {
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
          for (std::size_t i = 0; i < item.size() && !out.Full(); ++i) {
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
  boost::json::basic_parser<EnvelopeHandler> parser(options);
  boost::system::error_code ec;
  const std::size_t read = parser.write_some(false, bytes.data(), bytes.size(), ec);
  if (!ec && read < bytes.size()) ec = boost::json::error::extra_data;
  EnvelopeHandler& envelope = parser.handler();
  if (envelope.tooManyValues) {
    return Fail(fmt::format("json: the payload holds more than {} values", kMaxPayloadValues));
  }
  if (ec) return Fail("json: " + ec.message());
  IncomingMessage message;
  if (envelope.documentKind != std::string_view("object")) {
    if (envelope.documentKind == std::string_view("null")) return message;
    return Fail(fmt::format("json: cannot decode {} into the message envelope", envelope.documentKind));
  }
  if (envelope.commandKind != nullptr && envelope.commandKind != std::string_view("null")) {
    if (envelope.commandKind != std::string_view("string")) {
      return Fail(fmt::format("json: cannot decode {} into \"command\" of type string", envelope.commandKind));
    }
    message.Command = std::move(envelope.command);
  }
  if (envelope.payloadKind != nullptr && envelope.payloadKind != std::string_view("null")) {
    if (envelope.payloadKind != std::string_view("object")) {
      return Fail(fmt::format("json: cannot decode {} into \"payload\" of type map", envelope.payloadKind));
    }
    message.Payload = std::move(envelope.payload);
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

std::string DescribeIncomingMessage(const IncomingMessage& message, std::size_t limit) {
  BoundedText out(limit);
  out += "&{Command:";
  out += message.Command;
  out += " Payload:";
  AppendMapText(out, message.Payload);
  out += '}';
  return out.Take();
}

}  // namespace velto
