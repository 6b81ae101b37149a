#include "runner/run_events.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json_encoder.hpp"

namespace velto {
namespace {

// The text written straight is the text that the encoder makes of the event's map, byte for byte.
TEST(RunEventsTest, AnOutputEventsTextIsTheEncodedMapsBytes) {
  const std::string lines[] = {
      "",
      "plain text 123",
      std::string("nul\0byte", 8),
      "a\"b\\c\nd\re\tf",
      "\x01\x1f\x7f",
      "<a href='x'>&</a>",
      "\xE2\x80\xA8\xE2\x80\xA9",
      "caf\xC3\xA9 \xF0\x9F\x98\x80",
      "a\xFF" "b\xC3",
      "\xED\xA0\x80",
      "\xC0\xAF",
      "\xF0\x9F\x98",  // a character cut short at the end
      std::string(65'535, '<'),
      std::string(65'535, 'x'),
  };
  const std::string agentIDs[] = {"c6ekmq2pfpjq3t1r6d2g", "id \"<&>\" \xFF"};
  const std::string timeStamps[] = {"2021-03-04T05:06:07+02:00", "2021-03-04T05:06:07Z"};
  for (const std::string& line : lines) {
    for (const std::string& agentID : agentIDs) {
      for (const std::string& timeStamp : timeStamps) {
        for (const char* stream : {"stdout", "stderr"}) {
          const auto encoded = EncodeJson(OutputEvent(stream, agentID, line, timeStamp));
          ASSERT_TRUE(encoded);
          EXPECT_EQ(OutputEventText(stream, agentID, line, timeStamp), *encoded)
              << stream << " " << agentID << " " << line.substr(0, 40);
        }
      }
    }
  }
}

TEST(RunEventsTest, AnOutputEventsTextHasTheKeysInByteOrder) {
  EXPECT_EQ(OutputEventText("stderr", "id", "a<b", "2021-03-04T05:06:07Z"),
            R"({"agent-id":"id","text":"a\u003cb","timestamp":"2021-03-04T05:06:07Z","type":"process:stderr"})");
}

}  // namespace
}  // namespace velto
