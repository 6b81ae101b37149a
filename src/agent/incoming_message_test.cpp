#include "agent/incoming_message.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

// "0,0,...,0": count zeros.
std::string Zeros(int count) {
  std::string zeros = "0";
  for (int i = 1; i < count; ++i) zeros += ",0";
  return zeros;
}

TEST(IncomingMessageTest, DecodesTheEnvelope) {
  const struct {
    std::string bytes;
    std::string described;  // or the error
    bool ok = true;
  } rows[] = {
      {R"({"command":"c","payload":{"b":1,"a":[true,null,"x y"],"n":{"z":0.00001,"y":1000000,"x":123456.5}}})",
       "&{Command:c Payload:map[a:[true <nil> x y] b:1 n:map[x:123456.5 y:1e+06 z:1e-05]]}"},
      {R"({"COMMAND":"c","Payload":{"k":-0.0001}})", "&{Command:c Payload:map[k:-0.0001]}"},
      // Of two keys for the same field the later wins, whatever their letter case.
      {R"({"command":"exact","Command":"folded"})", "&{Command:folded Payload:map[]}"},
      {R"({"Command":"folded","command":"exact"})", "&{Command:exact Payload:map[]}"},
      {R"({"payload":{"a":1},"PAYLOAD":{"b":2}})", "&{Command: Payload:map[b:2]}"},
      {R"({"command":null,"payload":null,"other":[1,2]})", "&{Command: Payload:map[]}"},
      {"null", "&{Command: Payload:map[]}"},
      {R"({"payload":{"big":1e21,"int":18446744073709551615,"s":"a\u00e9\ud83d\ude00"}})",
       "&{Command: Payload:map[big:1e+21 int:1.8446744073709552e+19 s:a\xC3\xA9\xF0\x9F\x98\x80]}"},
      {"{\"payload\":{\"bad\":\"\xff\"}}", "&{Command: Payload:map[bad:\xEF\xBF\xBD]}"},
      {"[1]", "json: cannot decode array into the message envelope", false},
      {"not json", "", false},
      {R"({"command":5})", "json: cannot decode number into \"command\" of type string", false},
      {R"({"payload":[1]})", "json: cannot decode array into \"payload\" of type map", false},
      {R"({"payload":"x"})", "json: cannot decode string into \"payload\" of type map", false},
      {std::string(100000, '[') + std::string(100000, ']'), "", false},
      {R"({"payload":{}} x)", "", false},
      // A payload of more values than any command holds is refused whole, whatever their kind; members that
      // are not read cost nothing and are not counted.
      {R"({"payload":{"x":[)" + Zeros(70000) + "]}}", "json: the payload holds more than 65536 values", false},
      {R"({"other":[)" + Zeros(70000) + R"(],"command":"c"})", "&{Command:c Payload:map[]}"},
  };
  for (const auto& row : rows) {
    auto message = ParseIncomingMessage(row.bytes);
    ASSERT_EQ(message.has_value(), row.ok) << row.bytes.substr(0, 100);
    if (row.ok) {
      EXPECT_EQ(DescribeIncomingMessage(*message, 1 << 20), row.described) << row.bytes;
    } else if (!row.described.empty()) {
      EXPECT_EQ(message.error().text, row.described) << row.bytes;
    } else {
      EXPECT_TRUE(message.error().text.starts_with("json: ")) << message.error().text;
    }
  }
}

TEST(IncomingMessageTest, TheDescriptionIsCutAtItsLimit) {
  auto message = ParseIncomingMessage(R"({"command":"job","payload":{"a":"\u00e9\u00e9\u00e9","b":[1,2,3]}})");
  ASSERT_TRUE(message);
  const struct {
    std::size_t limit;
    std::string described;
  } rows[] = {
      {1000, "&{Command:job Payload:map[a:\xC3\xA9\xC3\xA9\xC3\xA9 b:[1 2 3]]}"},
      {46, "&{Command:job Payload:map[a:\xC3\xA9\xC3\xA9\xC3\xA9 b:[1 2 3]]}"},
      {45, "&{Command:job Payload:map[a:\xC3\xA9\xC3\xA9\xC3\xA9 b:[1 2 3]]... [cut]"},
      {30, "&{Command:job Payload:map[a:\xC3\xA9... [cut]"},
      // Never within a character.
      {29, "&{Command:job Payload:map[a:... [cut]"},
  };
  for (const auto& row : rows) EXPECT_EQ(DescribeIncomingMessage(*message, row.limit), row.described) << row.limit;
}

TEST(IncomingMessageTest, CommandTableAndItsPrecedence) {
  const struct {
    std::string payload;
    Action action;
    std::string value, error;
  } rows[] = {
      {R"({"kill":true,"enabled":false})", Action::kKill, "true", ""},
      {R"({"kill":false})", Action::kJob, "", "unknown kill msg"},
      {R"({"kill":"true"})", Action::kJob, "", "unknown kill msg"},
      {R"({"Kill":true})", Action::kJob, "", ""},
      {R"({"enabled":false,"client-id":"x"})", Action::kEnabled, "false", ""},
      {R"({"enabled":true})", Action::kEnabled, "true", ""},
      {R"({"enabled":1})", Action::kJob, "", "unknown enabled msg: \"enabled\" is not a boolean"},
      {R"({"client-id":""})", Action::kClientID, "", ""},
      {R"({"client-id":"team a"})", Action::kClientID, "team a", ""},
      {R"({"client-id":null})", Action::kJob, "", "unknown client-id msg: \"client-id\" is not a string"},
      {R"({"automation":{}})", Action::kJob, "", ""},
      {"{}", Action::kJob, "", ""},
  };
  for (const auto& row : rows) {
    auto message = ParseIncomingMessage(R"({"command":"kill","payload":)" + row.payload + "}");
    ASSERT_TRUE(message) << row.payload;
    auto action = ExtractMessage(*message);
    if (row.error.empty()) {
      ASSERT_TRUE(action) << row.payload << ": " << action.error().text;
      EXPECT_EQ(action->action, row.action) << row.payload;
      EXPECT_EQ(action->value, row.value) << row.payload;
    } else {
      ASSERT_FALSE(action) << row.payload;
      EXPECT_EQ(action.error().text, row.error) << row.payload;
    }
  }
}

}  // namespace
}  // namespace velto
