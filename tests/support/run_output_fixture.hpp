// A fixture for tests of a run's output through the real binary: what a run sent over one or more
// connections, taken in the order it arrived, and the agent's resident memory. Header-only, for the test
// program alone.
#pragma once

#include <boost/json/parse.hpp>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/agent_test.hpp"

namespace velto::test {

// What a run sent, in the order it arrived, over one or more connections.
struct Received {
  std::vector<std::string> lines;  // the texts of "process:stdout" events
  std::string final;               // the type of the final event, empty until it came
  bool finalAfterLines = true;     // no line came after the final event
};

class RunOutputFixture : public AgentTest {
 protected:
  // Takes server's messages into received until the run's final event came, or until none comes for timeout.
  // True when the final event came.
  static bool Collect(ServerConnection& server, Received& received, std::chrono::seconds timeout = 30s) {
    for (auto message = server.NextMessage(timeout); message; message = server.NextMessage(timeout)) {
      const auto json = boost::json::parse(message->payload).as_object();
      const std::string type(json.at("type").as_string());
      if (type == "process:stdout") {
        if (!received.final.empty()) received.finalAfterLines = false;
        received.lines.emplace_back(json.at("text").as_string());
      } else if (type == "process:success" || type == "process:error" || type == "process:timeout") {
        received.final = type;
        return true;
      }
    }
    return false;
  }

  // The next line, by waiting on server for it; false when none came.
  static bool TakeLine(ServerConnection& server, Received& received) {
    for (auto message = server.NextMessage(10s); message; message = server.NextMessage(10s)) {
      const auto json = boost::json::parse(message->payload).as_object();
      if (json.at("type") == "process:stdout") {
        received.lines.emplace_back(json.at("text").as_string());
        return true;
      }
    }
    return false;
  }

  // Every number from 1 to count, once and in order, each padded with zeros to width digits (as seq -w and
  // seq -f %0WIDTH.0f write them).
  static void ExpectNumbers(const std::vector<std::string>& lines, int count, int width = 0) {
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) ASSERT_EQ(lines[i], fmt::format("{:0{}}", i + 1, width)) << "line " << i;
  }

  // Brings the backend back on port after an outage and expects the run's lines 1 to count there, once and in
  // order and padded to width as ExpectNumbers says, and then its success.
  void ExpectNumbersOnReturn(std::unique_ptr<TestBackend>& backend, std::uint16_t port, int count, int width = 0) {
    backend = std::make_unique<TestBackend>(TestBackend::Options{.port = port});
    auto server = backend->WaitForConnection(0, 60s);
    ASSERT_TRUE(server) << agent_->Stderr();
    Received received;
    ASSERT_TRUE(Collect(*server, received, 60s)) << agent_->Stderr();
    EXPECT_EQ(received.final, "process:success");
    EXPECT_TRUE(received.finalAfterLines);
    ExpectNumbers(received.lines, count, width);
  }

  // The agent's resident memory now, and at its peak, in KiB.
  std::pair<long, long> Memory() const {
    std::ifstream status("/proc/" + std::to_string(agent_->Pid()) + "/status");
    long rss = 0, peak = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
      if (line.starts_with("VmHWM:")) peak = std::stol(line.substr(6));
    }
    return {rss, peak};
  }
};

}  // namespace velto::test
