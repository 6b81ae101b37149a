#include "job/job.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/incoming_message.hpp"
#include "support/temp_dir.hpp"

namespace velto {
namespace {

// The payload as the receive loop hands it over: decoded from a whole job command.
Map Parsed(const std::string& payload) {
  auto message = ParseIncomingMessage(R"({"command":"job","payload":)" + payload + "}");
  EXPECT_TRUE(message) << payload;
  return message.value_or(IncomingMessage{}).Payload;
}

const std::string kEntity = R"("entity_object":{"id":"r1","attributes":{"project-id":7}})";
const std::string kAutomation =
    R"("automation":{"type":"velto","script_path":"run.sh","results_path":"out","num_of_results":2})";

TEST(ExtractJobTest, BuildsTheRecordAndIgnoresOtherKeys) {
  auto job = ExtractJob(Parsed(
      R"({"x":1,"automation":{"type":"velto","script_path":" run.sh -v ","results_path":"","num_of_results":-1.5,)"
      R"("more":[1]},"entity_object":{"id":"","extra":null,"attributes":{"project-id":12.9,"n":"x"}}})"));
  ASSERT_TRUE(job) << job.error().text;
  EXPECT_EQ(job->RunID, "");
  EXPECT_EQ(job->ProjectID, 12);
  EXPECT_EQ(job->ScriptPath, " run.sh -v ");
  EXPECT_EQ(job->ResultsPath, "");
  EXPECT_EQ(job->NumOfResults, -1);
}

TEST(ExtractJobTest, ErrorsInTheirOrderOfPrecedence) {
  const struct {
    std::string payload, error;
  } rows[] = {
      {"{}", "incoming message does not contain automation object"},
      {R"({"automation":null})", "incoming message does not contain automation object"},
      {R"({"automation":"velto"})", "incoming message does not contain automation object"},
      {R"({"automation":[1]})", "incoming message does not contain automation object"},
      {R"({"automation":{}})", "incoming message automation type [] is not supported"},
      {R"({"automation":{"type":"Velto"}})", "incoming message automation type [Velto] is not supported"},
      {R"({"automation":{"type":" velto"}})", "incoming message automation type [ velto] is not supported"},
      {R"({"automation":{"type":5}})", "incoming message automation type [5] is not supported"},
      {R"({"automation":{"type":null}})", "incoming message automation type [null] is not supported"},
      {R"({"automation":{"type":{"b":[true]}}})", R"(incoming message automation type [{"b":[true]}] is not supported)"},
      {R"({"automation":{"type":"x"},"entity_object":3})", "incoming message automation type [x] is not supported"},
      {R"({)" + kAutomation + "}", "incoming message does not contain entity object"},
      {R"({"entity_object":3,)" + kAutomation + "}", "incoming message does not contain entity object"},
      {R"({"entity_object":{},)" + kAutomation + "}", R"(incoming message entity object has no "id")"},
      {R"({"entity_object":{"id":5},)" + kAutomation + "}", R"(incoming message entity object "id" is not a string)"},
      {R"({"entity_object":{"id":"r"},)" + kAutomation + "}",
       R"(incoming message entity object has no "attributes")"},
      {R"({"entity_object":{"id":"r","attributes":[]},)" + kAutomation + "}",
       R"(incoming message entity object "attributes" is not an object)"},
      {R"({"entity_object":{"id":"r","attributes":{"project-id":"7"}},)" + kAutomation + "}",
       R"(incoming message attributes "project-id" is not a number)"},
      {R"({"entity_object":{"id":"r","attributes":{"project-id":1e300}},)" + kAutomation + "}",
       R"(incoming message attributes "project-id" is out of the 64-bit integer range)"},
      {R"({"entity_object":{"id":"r","attributes":{"project-id":9223372036854775808}},)" + kAutomation + "}",
       R"(incoming message attributes "project-id" is out of the 64-bit integer range)"},
      {"{" + kEntity + R"(,"automation":{"type":"velto"}})", R"(incoming message automation has no "script_path")"},
      {"{" + kEntity + R"(,"automation":{"type":"velto","script_path":"a","results_path":false}})",
       R"(incoming message automation "results_path" is not a string)"},
      {"{" + kEntity + R"(,"automation":{"type":"velto","script_path":"a","results_path":"b"}})",
       R"(incoming message automation has no "num_of_results")"},
      {"{" + kEntity + R"(,"automation":{"type":"velto","script_path":"a","results_path":"b","num_of_results":-1e19}})",
       R"(incoming message automation "num_of_results" is out of the 64-bit integer range)"},
  };
  for (const auto& row : rows) {
    auto job = ExtractJob(Parsed(row.payload));
    ASSERT_FALSE(job) << row.payload;
    EXPECT_EQ(job.error().text, row.error) << row.payload;
  }
}

TEST(ExtractJobTest, LimitsOfTheIntegerRange) {
  auto job = ExtractJob(Parsed("{" + kEntity + R"(,"automation":{"type":"velto","script_path":"a","results_path":"b",)"
                               R"("num_of_results":-9223372036854775808}})"));
  ASSERT_TRUE(job) << job.error().text;
  EXPECT_EQ(job->NumOfResults, INT64_MIN);
}

// The kernel stamps a file with its coarse clock, up to a tick behind the fine one: with the start read from
// the fine clock, nearly every file made at once was stamped earlier than the start. Each file is new, since a file whose
// times were read may be stamped from the fine clock at its next change.
TEST(RunStartedTest, AFileWrittenRightAfterTheStartIsStampedLater) {
  test::TempDir dir;
  for (int i = 0; i < 100; ++i) {
    const RunStarted started = RunStarted::Now();
    const std::string path = (dir / std::to_string(i)).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    const auto stamped = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    ASSERT_GT(stamped, started.wall) << i;
  }
}

}  // namespace
}  // namespace velto
