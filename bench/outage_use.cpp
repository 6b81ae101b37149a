// A job's output through an outage, measured as a whole process: the real agent runs a job that writes about
// 200 MB of output, once with the backend up and once while the backend is away for 30 s, in the same run. For
// each it reports the job's own time, every line checked in order at the backend, the agent's resident memory
// (before the job and at its peak), and for the outage the most that the agent directory held on disk (the
// runs' logs, or the spool of builds before them), that nothing is left at the end, and how fast it was written
// and sent; beside them, dd's write and read rates on the same file system.
//   velto-outage-use [LINES] [OUTAGE_SECONDS] [AGENT]   (2000000 lines of 100 digits, 30 s, this build's agent;
//   another build's, to compare)
#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_backend.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// "VmRSS:" or "VmHWM:" of a process, in KiB.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return 0;
}

struct Phase {
  bool ok = false;
  std::string failure;
  double jobSeconds = 0;      // the job's own measure of its time
  double deliverSeconds = 0;  // from the backend's return (or the job's start) to the final event
  std::uint64_t eventBytes = 0;
  long idleKiB = 0, peakKiB = 0;
  std::uint64_t diskPeakBytes = 0;
  bool diskLeft = false;
};

// What the agent directory holds of run output on disk: the runs' logs' blocks, or an older build's spool.
std::uint64_t DiskBytes(const fs::path& dir) {
  std::uint64_t bytes = 0;
  std::error_code ignored;
  struct stat spool {};
  if (::stat((dir / ".spool").c_str(), &spool) == 0) bytes += static_cast<std::uint64_t>(spool.st_blocks) * 512;
  for (const auto& entry : fs::directory_iterator(dir / ".runs", ignored)) {
    struct stat status {};
    if (entry.path().extension() == ".log" && ::stat(entry.path().c_str(), &status) == 0) {
      bytes += static_cast<std::uint64_t>(status.st_blocks) * 512;
    }
  }
  return bytes;
}

// The next message of type on server, telemetry and the rest skipped; false after timeout.
bool NextOfType(velto::test::ServerConnection& server, const std::string& type) {
  for (auto message = server.NextMessage(60s); message; message = server.NextMessage(60s)) {
    if (boost::json::parse(message->payload).at("type").as_string() == type) return true;
  }
  return false;
}

// Takes the run's events from server: every line once and in order, then the final event after them. The job's
// last line is its time in nanoseconds.
void Collect(velto::test::ServerConnection& server, long lines, Phase& phase) {
  long seen = 0;
  for (auto message = server.NextMessage(60s); message; message = server.NextMessage(60s)) {
    const auto json = boost::json::parse(message->payload).as_object();
    const std::string_view type = json.at("type").as_string();
    if (type == "process:stdout") {
      phase.eventBytes += message->payload.size();
      const std::string_view text = json.at("text").as_string();
      if (seen == lines) {
        phase.jobSeconds = static_cast<double>(std::stoll(std::string(text.substr(text.find(' ') + 1)))) / 1e9;
      } else if (text != fmt::format("{:0100}", seen + 1)) {
        phase.failure = fmt::format("line {} is {:.20}...", seen + 1, text);
        return;
      }
      ++seen;
    } else if (type == "process:success") {
      phase.ok = seen == lines + 1;
      if (!phase.ok) phase.failure = fmt::format("{} lines of {}", seen, lines + 1);
      return;
    }
  }
  phase.failure = fmt::format("the run's events stopped after {} lines", seen);
}

Phase Measure(const std::string& program, long lines, std::chrono::seconds outage) {
  Phase phase;
  velto::test::TempDir dir;
  fs::create_symlink(program, dir / "velto-agent");
  fs::create_directory(dir / "results");
  auto backend = std::make_unique<velto::test::TestBackend>();
  const std::uint16_t port = backend->Port();
  // Reconnection attempts 20 ms apart rather than seconds, so that the backend's return is seen at once.
  velto::test::Child agent({(dir / "velto-agent").string(), "-backend-url", backend->Url(), "-api-token", "t"},
                           {.setEnv = {{"VELTO_TEST_PAUSE_UNIT_MS", "20"}}});
  auto server = backend->WaitForConnection(0, 20s);
  if (!server || !NextOfType(*server, "telemetry")) return {.failure = "no connection:\n" + agent.Stderr()};
  std::this_thread::sleep_for(1s);
  phase.idleKiB = StatusKiB(agent.Pid(), "VmRSS:");
  const std::string script = fmt::format(
      "sh -c 'sleep 1; t=$(date +%s%N); seq -f %0100.0f {}; echo \"elapsed $(($(date +%s%N) - t))\"'", lines);
  const std::string job = fmt::format(
      R"({{"payload":{{"automation":{{"type":"velto","script_path":{},"results_path":"results","num_of_results":1}},)"
      R"("entity_object":{{"id":"r","attributes":{{"project-id":1}}}}}}}})",
      boost::json::serialize(boost::json::value(script)));
  server->SendText(job);
  if (!NextOfType(*server, "process:started")) return {.failure = "no start:\n" + agent.Stderr()};
  auto from = Clock::now();
  if (outage.count() > 0) {
    backend.reset();
    server.reset();
    for (const auto back = Clock::now() + outage; Clock::now() < back; std::this_thread::sleep_for(100ms)) {
      phase.diskPeakBytes = std::max(phase.diskPeakBytes, DiskBytes(dir.Path()));
    }
    backend = std::make_unique<velto::test::TestBackend>(velto::test::TestBackend::Options{.port = port});
    server = backend->WaitForConnection(0, 30s);
    if (!server) return {.failure = "no reconnection:\n" + agent.Stderr()};
    from = Clock::now();
  }
  Collect(*server, lines, phase);
  phase.deliverSeconds = Seconds(Clock::now() - from);
  phase.peakKiB = StatusKiB(agent.Pid(), "VmHWM:");
  // The run's log goes once its upload has returned, a moment after the final event.
  for (int i = 0; i < 50 && DiskBytes(dir.Path()) > 0; ++i) std::this_thread::sleep_for(100ms);
  phase.diskLeft = DiskBytes(dir.Path()) > 0;
  if (!phase.ok) phase.failure += "\n" + agent.Stderr().substr(0, 4000);
  return phase;
}

// dd's own summary line ("... copied, 0.2 s, 1.0 GB/s") for a command.
std::string Dd(const std::string& command) {
  std::string last;
  if (FILE* out = ::popen((command + " 2>&1").c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, out) != nullptr) last = line;
    ::pclose(out);
  }
  return last.substr(0, last.find_last_not_of('\n') + 1);
}

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::stol(argv[1]) : 2000000;
  const std::chrono::seconds outage(argc > 2 ? std::stol(argv[2]) : 30);
  const std::string program = argc > 3 ? argv[3] : VELTO_AGENT_BINARY;
  const Phase up = Measure(program, lines, 0s);
  const Phase away = Measure(program, lines, outage);
  const double mb = static_cast<double>(lines) * 101 / 1e6;
  std::printf("job                 %ld lines of 100 digits: %.0f MB of output\n", lines, mb);
  for (const auto& [name, phase] : {std::pair{"backend up", &up}, std::pair{"backend away", &away}}) {
    if (!phase->ok) {
      std::printf("%-19s FAILED: %s\n", name, phase->failure.c_str());
      continue;
    }
    std::printf("%-19s job %.2f s; every line in order, %.2f s to deliver; resident %.1f MiB idle, %.1f MiB peak\n",
                name, phase->jobSeconds, phase->deliverSeconds, static_cast<double>(phase->idleKiB) / 1024,
                static_cast<double>(phase->peakKiB) / 1024);
  }
  if (!up.ok || !away.ok) return 1;
  const double diskMb = static_cast<double>(away.diskPeakBytes) / 1e6;
  std::printf("job time, away/up   %.2f (bound 1.2)\n", away.jobSeconds / up.jobSeconds);
  std::printf("memory over idle    %.1f MiB away, %.1f MiB up (the link's bound: 4 MiB)\n",
              static_cast<double>(away.peakKiB - away.idleKiB) / 1024,
              static_cast<double>(up.peakKiB - up.idleKiB) / 1024);
  std::printf("on disk             %.0f MB at most, %s at the end; written at %.0f MB/s (the job's pace), read back "
              "and sent at %.0f MB/s\n",
              diskMb, away.diskLeft ? "LEFT" : "gone", diskMb / away.jobSeconds,
              static_cast<double>(away.eventBytes) / 1e6 / away.deliverSeconds);
  // As much as the disk held, in the system's temporary directory as the agent's was.
  velto::test::TempDir ddDir;
  const std::string file = (ddDir / "dd.bin").string();
  std::printf("dd write            %s\n",
              Dd(fmt::format("dd if=/dev/zero of={} bs=1M count={:.0f} conv=fdatasync", file,
                             std::max(diskMb / 1.048576, 1.0))).c_str());
  std::printf("dd read (cached)    %s\n", Dd(fmt::format("dd if={} of=/dev/null bs=1M", file)).c_str());
  return away.diskLeft ? 1 : 0;
}
