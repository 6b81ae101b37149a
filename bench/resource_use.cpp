// Runs the agent against the test backend for a while and reports what the operating system says it used:
// peak resident memory (VmHWM) and CPU time (user and system) per telemetry tick.
//   velto-resource-use AGENT_BINARY [SECONDS] [--wss]
// With --wss the backend speaks TLS, as a service's would, and the agent trusts a bundle of the system's roots
// (/etc/ssl/certs/ca-certificates.crt, which it would load by default) with the test authority added.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_backend.hpp"

namespace {

std::string StatusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  }
  return "?";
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

// User plus system CPU time in seconds, fields 14 and 15 of /proc/PID/stat.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: velto-resource-use AGENT_BINARY [SECONDS] [--wss]\n";
    return 2;
  }
  const int seconds = argc > 2 ? std::stoi(argv[2]) : 60;
  const bool secure = argc > 3 && std::string(argv[3]) == "--wss";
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
  auto server = backend.WaitForConnection(0);
  if (!server) {
    std::cerr << "the agent did not connect:\n" << agent.Stderr();
    return 1;
  }
  // The start-up cost is reported apart from the steady state.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double startCpu = CpuSeconds(agent.Pid()), startThreadCpu = ThreadCpuSeconds(agent.Pid());
  const std::size_t startMessages = server->MessageCount();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = CpuSeconds(agent.Pid()) - startCpu;
  const double threadCpu = ThreadCpuSeconds(agent.Pid()) - startThreadCpu;
  const std::size_t ticks = server->MessageCount() - startMessages;
  const auto perTick = [&](double total) { return ticks > 0 ? total * 1000.0 / static_cast<double>(ticks) : 0.0; };

  std::printf("run:                 %d s, %zu telemetry ticks\n", seconds, ticks);
  std::printf("peak resident (VmHWM): %s\n", StatusField(agent.Pid(), "VmHWM").c_str());
  std::printf("resident now (VmRSS):  %s\n", StatusField(agent.Pid(), "VmRSS").c_str());
  std::printf("start-up CPU:        %.3f s\n", startCpu);
  std::printf("CPU per tick:        %.3f ms (schedstat), %.3f ms (stat, in clock ticks)\n", perTick(threadCpu),
              perTick(cpu));
  agent.Signal(SIGINT);
  agent.Wait(std::chrono::seconds(10));
  return 0;
}
