// Runs the agent and its floor (velto-floor-client) side by side against the test backend for a while and
// reports what the operating system says each used: peak resident memory (VmHWM) and CPU time (user and
// system) per telemetry tick, its mean and the median of the ticks taken one by one, with the agent's figure
// over the floor's; then where their resident memory lies, by mapping.
//   velto-resource-use AGENT_BINARY FLOOR_BINARY [SECONDS] [--wss]
// With --wss the backend speaks TLS, as a service's would, and both trust a bundle of the system's roots
// (/etc/ssl/certs/ca-certificates.crt, which they would load by default) with the test authority added.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_backend.hpp"

namespace {

std::string StatusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  }
  return "";
}

double Kilobytes(pid_t pid, const std::string& field) {
  const std::string text = StatusField(pid, field);
  return text.empty() ? 0 : std::stod(text);
}

// CPU time in seconds of the threads now running, from their schedstat (nanoseconds), which is finer than
// the clock ticks of /proc/PID/stat.
double ThreadCpuSeconds(pid_t pid) {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream schedstat(task.path() / "schedstat");
    unsigned long long nanoseconds = 0;
    if (schedstat >> nanoseconds) total += static_cast<double>(nanoseconds) / 1e9;
  }
  return total;
}

// Resident kilobytes by mapping: a file's name, or the kernel's name of an anonymous one.
std::map<std::string, double> ResidentByMapping(pid_t pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, double> byName;
  std::string name;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first == "Rss:") {
      double kb = 0;
      fields >> kb;
      byName[name] += kb;
    } else if (first.find('-') != std::string::npos && first.back() != ':') {
      std::string skip;
      for (int i = 0; i < 4; ++i) fields >> skip;
      std::getline(fields >> std::ws, name);
      name = name.empty() ? "[anonymous]" : std::filesystem::path(name).filename().string();
    }
  }
  return byName;
}

// Samples a process's CPU time each time a message of its arrives, for the cost of each tick apart: the
// median is not moved by a few ticks that something else on the machine slowed down, the mean takes them in.
class Measured {
 public:
  Measured(pid_t pid, std::shared_ptr<velto::test::ServerConnection> connection)
      : pid_(pid), connection_(std::move(connection)) {}

  // Samples until deadline, from the next message on.
  void SampleUntil(std::chrono::steady_clock::time_point deadline) {
    std::size_t last = connection_->MessageCount();
    using std::chrono::milliseconds;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      const std::size_t count = connection_->WaitForMessageCountAbove(last, std::max(left, milliseconds(1)));
      if (count == last) break;
      samples_.push_back({count, ThreadCpuSeconds(pid_)});
      last = count;
    }
  }

  std::size_t Ticks() const {
    return samples_.size() < 2 ? 0 : samples_.back().messages - samples_.front().messages;
  }

  // Milliseconds of CPU per message over the whole run.
  double MeanPerTick() const {
    return Ticks() == 0 ? 0 : (samples_.back().cpu - samples_.front().cpu) * 1000.0 / static_cast<double>(Ticks());
  }

  // The median over the intervals between messages, in milliseconds per message.
  double MedianPerTick() const {
    std::vector<double> perTick;
    for (std::size_t i = 1; i < samples_.size(); ++i) {
      perTick.push_back((samples_[i].cpu - samples_[i - 1].cpu) * 1000.0 /
                        static_cast<double>(samples_[i].messages - samples_[i - 1].messages));
    }
    if (perTick.empty()) return 0;
    std::nth_element(perTick.begin(), perTick.begin() + static_cast<long>(perTick.size() / 2), perTick.end());
    return perTick[perTick.size() / 2];
  }

 private:
  struct Sample {
    std::size_t messages;
    double cpu;
  };
  pid_t pid_;
  std::shared_ptr<velto::test::ServerConnection> connection_;
  std::vector<Sample> samples_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: velto-resource-use AGENT_BINARY FLOOR_BINARY [SECONDS] [--wss]\n";
    return 2;
  }
  const int seconds = argc > 3 ? std::stoi(argv[3]) : 60;
  const bool secure = argc > 4 && std::string(argv[4]) == "--wss";
  velto::test::TestBackend backend({.tls = secure, .keepMessages = false});
  velto::test::TempDir dir;
  std::map<std::string, std::string> env;
  if (secure) {
    std::ofstream roots(dir / "roots.pem");
    roots << std::ifstream("/etc/ssl/certs/ca-certificates.crt").rdbuf()
          << std::ifstream(backend.Certificates()->CaFile()).rdbuf();
    env["SSL_CERT_FILE"] = (dir / "roots.pem").string();
  }
  // A stored configuration, as on every start after the first.
  dir.Write(".config", "{\"agent-id\":\"d0q2m3cc0f7r1r9k2b3g\",\"backend-url\":\"" + backend.Url() +
                           "\",\"api-token\":\"t\",\"client-id\":\"\",\"default-timeout\":30}");
  std::filesystem::copy_file(argv[1], dir / "velto-agent");
  std::filesystem::permissions(dir / "velto-agent", std::filesystem::perms::owner_all);
  velto::test::Child agent({(dir / "velto-agent").string()}, {.setEnv = env});
  auto agentConnection = backend.WaitForConnection(0);
  if (!agentConnection) {
    std::cerr << "the agent did not connect:\n" << agent.Stderr();
    return 1;
  }
  std::vector<std::string> floorArgs = {argv[2], secure ? "localhost" : "127.0.0.1",
                                        std::to_string(backend.Port()), "/floor"};
  if (secure) floorArgs.emplace_back("--tls");
  velto::test::Child floor(floorArgs, {.setEnv = env});
  auto floorConnection = backend.WaitForConnection(1);
  if (!floorConnection) {
    std::cerr << "the floor client did not connect:\n" << floor.Stderr();
    return 1;
  }
  // The start-up cost is left out: both are measured in their steady state.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Measured measuredAgent(agent.Pid(), agentConnection), measuredFloor(floor.Pid(), floorConnection);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::thread floorSampler([&] { measuredFloor.SampleUntil(deadline); });
  measuredAgent.SampleUntil(deadline);
  floorSampler.join();
  const double agentPeak = Kilobytes(agent.Pid(), "VmHWM"), floorPeak = Kilobytes(floor.Pid(), "VmHWM");

  std::printf("run: %d s over %s, %zu ticks of the agent, %zu of the floor\n", seconds, secure ? "wss" : "ws",
              measuredAgent.Ticks(), measuredFloor.Ticks());
  std::printf("%-28s %10s %10s %7s\n", "", "agent", "floor", "ratio");
  std::printf("%-28s %10.0f %10.0f %7.2f\n", "peak resident (VmHWM), kB", agentPeak, floorPeak,
              agentPeak / floorPeak);
  const auto row = [](const char* name, double ofAgent, double ofFloor) {
    std::printf("%-28s %10.3f %10.3f %7.2f\n", name, ofAgent, ofFloor, ofAgent / ofFloor);
  };
  row("CPU per tick, ms (mean)", measuredAgent.MeanPerTick(), measuredFloor.MeanPerTick());
  row("CPU per tick, ms (median)", measuredAgent.MedianPerTick(), measuredFloor.MedianPerTick());
  auto agentMappings = ResidentByMapping(agent.Pid()), floorMappings = ResidentByMapping(floor.Pid());
  std::vector<std::pair<double, std::string>> largest;
  for (const auto& [name, kb] : agentMappings) largest.emplace_back(kb, name);
  std::sort(largest.rbegin(), largest.rend());
  std::printf("resident by mapping, kB (the agent's above 64 kB):\n");
  for (const auto& [kb, name] : largest) {
    if (kb >= 64) std::printf("  %-26s %10.0f %10.0f\n", name.c_str(), kb, floorMappings[name]);
  }
  agent.Signal(SIGINT);
  agent.Wait(std::chrono::seconds(10));
  return 0;
}
