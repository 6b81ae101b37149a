// What one large backend message costs the agent, measured as a whole process: for each shape of a message of
// about 16 MB (under the 16 MiB bound), a fresh agent is sent the message, then a kill command that it can
// only take once it is done with the message, and its peak resident memory (VmHWM) is read beside its idle
// one. The agent's memory should stay within a few times the message's size, whatever its shape.
//   velto-message-use [AGENT]   (this build's agent; another build's, to compare)
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_backend.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t kMessageBytes = 16'000'000;

// "VmRSS:" or "VmHWM:" of a process, in KiB.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return 0;
}

// text repeated until the whole would pass bytes.
std::string Repeated(std::string_view text, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + text.size());
  while (out.size() + text.size() <= bytes) out += text;
  return out;
}

std::string Job(const std::string& scriptPath) {
  return R"({"payload":{"automation":{"type":"velto","script_path":")" + scriptPath +
         R"(","results_path":"results","num_of_results":1},"entity_object":{"id":"r","attributes":{"project-id":1}}}})";
}

struct Shape {
  const char* name;
  std::function<std::string()> message;
};

const Shape kShapes[] = {
    {"a job, script path of 5.3 M words", [] { return Job(Repeated("ab ", kMessageBytes - 200)); }},
    {"a job, script path of one word", [] { return Job(Repeated("a", kMessageBytes - 200)); }},
    {"a list of 8 M numbers", [] { return R"({"payload":{"x":[)" + Repeated("0,", kMessageBytes - 40) + "0]}}"; }},
    {"a list of 5.3 M empty lists", [] { return R"({"payload":{"x":[)" + Repeated("[],", kMessageBytes - 40) + "[]]}}"; }},
    {"an object of 1.8 M keys",
     [] {
       std::string members;
       for (long i = 0; members.size() < kMessageBytes - 40; ++i) members += fmt::format("\"{:06x}\":0,", i);
       return R"({"payload":{"x":{)" + members + R"("z":0}}})";
     }},
    {"a client-id command of 16 MB", [] { return R"({"payload":{"client-id":")" + Repeated("a", kMessageBytes - 40) + "\"}}"; }},
};

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : VELTO_AGENT_BINARY;
  int failures = 0;
  std::printf("%-36s %10s %10s %10s\n", "message", "idle MiB", "peak MiB", "x message");
  for (const Shape& shape : kShapes) {
    velto::test::TempDir dir;
    fs::create_symlink(program, dir / "velto-agent");
    fs::create_directory(dir / "results");
    velto::test::TestBackend backend;
    velto::test::Child agent({(dir / "velto-agent").string(), "-backend-url", backend.Url(), "-api-token", "t"});
    auto server = backend.WaitForConnection(0, 20s);
    if (!server || !server->NextMessage(20s)) {
      std::printf("%-36s FAILED: no connection\n%s\n", shape.name, agent.Stderr().c_str());
      ++failures;
      continue;
    }
    std::this_thread::sleep_for(500ms);
    const long idle = StatusKiB(agent.Pid(), "VmHWM:");
    const std::string message = shape.message();
    server->SendText(message);
    server->SendText(R"({"payload":{"kill":true}})");
    if (!agent.WaitForStderr("kill the run", 120s)) {
      std::printf("%-36s FAILED: the agent did not take the next command\n%s\n", shape.name,
                  agent.Stderr().substr(0, 4000).c_str());
      ++failures;
      continue;
    }
    const long peak = StatusKiB(agent.Pid(), "VmHWM:");
    const auto mib = [](long kib) { return static_cast<double>(kib) / 1024; };
    std::printf("%-36s %10.1f %10.1f %10.2f\n", shape.name, mib(idle), mib(peak),
                mib(peak - idle) * (1 << 20) / static_cast<double>(message.size()));
  }
  return failures == 0 ? 0 : 1;
}
