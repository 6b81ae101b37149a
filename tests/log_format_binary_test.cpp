// The agent's log in its two formats through the real binary, over one life of the agent: a first run, a
// job, and a backend that goes away so that the reconnection's attempts fail. Text keeps its lines as they
// are, with the first run's note and each failed attempt's cause and next pause on lines of their own; JSON
// gives every line as one object with its time, level, message and source, and the run's id on the lines
// about the run.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "support/agent_test.hpp"
#include "support/pattern.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::JobMessage;

constexpr char kRunID[] = "run-logged-9";
constexpr char kFirstRunNote[] =
    "No configuration file yet: this first run makes [./.config] from -backend-url and -api-token";
// A failed attempt's line: its number, the dial's error, and the pause before the next (the test's unit).
constexpr char kRetryLine[] = "Reconnection attempt 1 failed: .+; the next in 0\\.04s";

// Local time with milliseconds and the zone's offset.
constexpr char kTimePattern[] =
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}(Z|[+-][0-9]{2}:[0-9]{2})";

class LogFormatTest : public test::AgentTest {
 protected:
  // The agent's log lines over its life, in format.
  std::vector<std::string> LinesOfALife(const std::string& format) {
    options_ = {"-log-format", format};
    auto backend = std::make_unique<test::TestBackend>();
    Start(*backend, test::kShortSchedule);
    auto server = backend->WaitForConnection(0, 20s);
    if (!server) return {};
    Next(*server, "telemetry");
    server->SendText(JobMessage("sh -c 'echo logged'", kRunID));
    Next(*server, "process:success");
    backend->WaitForUpload(0);
    EXPECT_TRUE(LogHas("Got following files")) << agent_->Stderr();
    server.reset();
    backend.reset();
    EXPECT_TRUE(LogHas("Reconnection attempt 1 failed")) << agent_->Stderr();
    std::vector<std::string> lines;
    const std::string log = agent_->Stderr();
    for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(log.substr(at, end - at));
    }
    return lines;
  }
};

TEST_F(LogFormatTest, TextKeepsItsLinesAndAddsTheFirstRunsNoteAndEachRetrysCause) {
  const std::vector<std::string> lines = LinesOfALife("text");
  ASSERT_FALSE(lines.empty()) << agent_->Stderr();
  std::vector<std::string> messages;
  for (const std::string& line : lines) {
    const auto prefix =
        test::EveryMatch(line, "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [a-z_]+\\.cpp:[0-9]+: (.*)$");
    ASSERT_EQ(prefix.size(), 1u) << line;
    messages.push_back(prefix[0][1]);
  }
  const auto failed = std::find_if(messages.begin(), messages.end(), [](const std::string& message) {
    return message.starts_with("Failed to load configuration from [./.config] at Agent working dirctory [");
  });
  ASSERT_NE(failed, messages.end()) << agent_->Stderr();
  ASSERT_NE(failed + 1, messages.end());
  EXPECT_EQ(failed[1], kFirstRunNote);
  EXPECT_TRUE(failed[2].starts_with("Saved configuration to [./.config]")) << failed[2];
  const auto retry = std::find_if(messages.begin(), messages.end(), [](const std::string& message) {
    return test::MatchesWhole(message, kRetryLine);
  });
  ASSERT_NE(retry, messages.end()) << agent_->Stderr();
  // After the attempt's own lines, which the retry's line follows.
  EXPECT_EQ(retry[-1], "Agent version: 2.0.6");
}

TEST_F(LogFormatTest, JsonGivesEachLineAsAnObjectWithTheRunsIdWhereTheLineIsAboutTheRun) {
  const std::vector<std::string> lines = LinesOfALife("json");
  ASSERT_FALSE(lines.empty()) << agent_->Stderr();
  struct Entry {
    std::string level, message, runID;
  };
  std::vector<Entry> entries;
  for (const std::string& line : lines) {
    boost::system::error_code failed;
    const boost::json::value parsed = boost::json::parse(line, failed);
    ASSERT_FALSE(failed) << line;
    ASSERT_TRUE(parsed.is_object()) << line;
    const boost::json::object& object = parsed.as_object();
    for (const char* key : {"time", "level", "message", "source"}) {
      ASSERT_TRUE(object.contains(key) && object.at(key).is_string()) << key << " in " << line;
    }
    EXPECT_TRUE(test::MatchesWhole(std::string(object.at("time").as_string()), kTimePattern)) << line;
    EXPECT_TRUE(test::MatchesWhole(std::string(object.at("source").as_string()), "[a-z_]+\\.cpp:[0-9]+")) << line;
    Entry entry{std::string(object.at("level").as_string()), std::string(object.at("message").as_string()), ""};
    EXPECT_TRUE(entry.level == "error" || entry.level == "warning" || entry.level == "information") << line;
    if (const auto* runID = object.if_contains("run_id")) entry.runID = std::string(runID->as_string());
    entries.push_back(std::move(entry));
  }
  const auto find = [&](const std::string& pattern) {
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&](const Entry& entry) { return test::MatchesPart(entry.message, pattern); });
    return found == entries.end() ? Entry{"", "(no line matches " + pattern + ")", ""} : *found;
  };
  // The lines about the run, from the receive loop, the run's end and its upload, name it; others don't.
  for (const char* about : {"^Current timeout \\[", "^Uploading results to \\[", "^Got following files: \\[",
                            "^Filtered files: \\["}) {
    const Entry entry = find(about);
    EXPECT_EQ(entry.runID, kRunID) << entry.message;
    EXPECT_EQ(entry.level, "information") << entry.message;
  }
  for (const char* apart : {"^Connected to backend successfully$", "^Attempt to reconnect$", "^Saved configuration"}) {
    EXPECT_EQ(find(apart).runID, "") << find(apart).message;
  }
  EXPECT_EQ(find("^No configuration file yet").message, kFirstRunNote);
  EXPECT_EQ(find(kRetryLine).level, "warning");
}

}  // namespace
}  // namespace velto
