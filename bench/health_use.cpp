// The health listener's answer time as a whole process, with hostile clients: the real agent serves /health
// on loopback, and health checks are timed first alone, then while clients hold a thousand connections open
// (each one that the agent drops is opened again at once) and fifty more trickle a byte every 100 ms. For
// each phase it reports how many checks were answered and their times: median, 99th percentile and worst.
//   velto-health-use [CHECKS] [AGENT]   (200 checks, this build's agent; another build's, to compare)
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_backend.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velto::UniqueFd;

UniqueFd Connect(std::uint16_t port) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) fd.Reset();
  return fd;
}

// One health check on a connection of its own: its time to the end of the answer, or nothing when no
// answer with a status line came within 5 s.
std::optional<double> Check(std::uint16_t port) {
  const auto start = Clock::now();
  const UniqueFd fd = Connect(port);
  if (!fd) return std::nullopt;
  const timeval limit{5, 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd.Get(), buffer, sizeof buffer)) > 0;) answer.append(buffer, got);
  if (!answer.starts_with("HTTP/1.1 ")) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Phase {
  std::size_t answered = 0;
  std::vector<double> ms;
};

Phase Measure(std::uint16_t port, int checks) {
  Phase phase;
  for (int i = 0; i < checks; ++i) {
    if (auto ms = Check(port)) phase.ms.push_back(*ms);
    std::this_thread::sleep_for(20ms);
  }
  phase.answered = phase.ms.size();
  std::sort(phase.ms.begin(), phase.ms.end());
  return phase;
}

void Print(const char* name, const Phase& phase, int checks) {
  if (phase.ms.empty()) {
    std::printf("%-44s %zu of %d answered\n", name, phase.answered, checks);
    return;
  }
  const auto at = [&](double share) {
    const auto index = static_cast<std::size_t>(share * static_cast<double>(phase.ms.size()));
    return phase.ms[std::min(phase.ms.size() - 1, index)];
  };
  std::printf("%-44s %zu of %d answered; median %.2f ms, 99th %.2f ms, worst %.2f ms\n", name, phase.answered, checks,
              at(0.5), at(0.99), phase.ms.back());
}

// Holds count connections open, opening again each one that the agent ends; with trickle, each sends one
// byte of a request that never ends every 100 ms.
void Hostile(std::uint16_t port, std::size_t count, bool trickle, const std::atomic<bool>& stop) {
  std::vector<UniqueFd> held(count);
  auto next = Clock::now();
  while (!stop) {
    std::vector<pollfd> events;
    for (auto& fd : held) {
      if (!fd) fd = Connect(port);
      events.push_back({fd.Get(), POLLIN, 0});
    }
    ::poll(events.data(), events.size(), 20);
    for (std::size_t i = 0; i < held.size(); ++i) {
      char byte;
      if (events[i].revents != 0 && ::recv(held[i].Get(), &byte, 1, MSG_DONTWAIT) <= 0) held[i].Reset();
    }
    if (trickle && Clock::now() >= next) {
      for (auto& fd : held) static_cast<void>(::send(fd.Get(), "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT));
      next = Clock::now() + 100ms;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int checks = argc > 1 ? std::stoi(argv[1]) : 200;
  const std::string program = argc > 2 ? argv[2] : VELTO_AGENT_BINARY;
  // Room for the hostile clients' descriptors, in this process and in the agent it starts.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
  ::setrlimit(RLIMIT_NOFILE, &files);

  velto::test::TempDir dir;
  std::filesystem::create_symlink(program, dir / "velto-agent");
  velto::test::TestBackend backend;
  velto::test::Child agent({(dir / "velto-agent").string(), "-backend-url", backend.Url(), "-api-token", "t",
                            "-metrics-address", "127.0.0.1:0"});
  if (!agent.WaitForStderr("Serving /health and /metrics on http://", 20s)) {
    std::printf("FAILED: the agent does not serve\n%s\n", agent.Stderr().c_str());
    return 1;
  }
  std::smatch found;
  const std::string log = agent.Stderr();
  std::regex_search(log, found, std::regex("Serving /health and /metrics on http://[0-9.]+:([0-9]+)\n"));
  const auto port = static_cast<std::uint16_t>(std::stoi(found[1].str()));

  Print("alone", Measure(port, checks), checks);
  std::atomic<bool> stop{false};
  std::thread holders([&] { Hostile(port, 1000, false, stop); });
  std::thread tricklers([&] { Hostile(port, 50, true, stop); });
  std::this_thread::sleep_for(1s);
  const Phase hostile = Measure(port, checks);
  stop = true;
  holders.join();
  tricklers.join();
  Print("beside 1000 held and 50 trickling clients", hostile, checks);
  return hostile.answered == static_cast<std::size_t>(checks) ? 0 : 1;
}
