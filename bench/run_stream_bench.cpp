// A run's output streamed end to end: a child that writes a million short lines as fast as it can, every line
// sent as a "process:stdout" event, and in turn with it, in each repetition, its floor: a bare synchronous Beast
// client that reads the same child's pipe 64 KiB at a time, splits the lines, builds each event in a reused
// string and writes it with websocket::stream::write. Each side writes to a sink of its own in another process
// (velto-line-sink), so that taking the messages counts on neither side, and each side's CPU time counts its
// children too: the agent's keeper and its job, the floor's job. The figures of both stand side by side in one
// line of the report, with their ratios: lines per second, and CPU time per line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "backend/backend_link.hpp"
#include "base/json_encoder.hpp"
#include "runner/run.hpp"
#include "runner/run_events.hpp"
#include "bare_client.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr char kAgentID[] = "c6ekmq2pfpjq3t1r6d2g";
constexpr char kScript[] = "seq 1 1000000";
constexpr double kLines = 1'000'000;

// The process's CPU time and its collected children's: the run's keeper, which reads the job's pipes, and
// the job it collected; the floor's job.
double CpuSeconds() {
  double seconds = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    ::getrusage(who, &usage);
    seconds += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return seconds;
}

// Starts program with its standard output on a pipe; the pipe's read end.
pid_t Spawn(const char* program, char* const argv[], int stdinFd, int& stdoutFd) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (stdinFd >= 0) ::posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int failed = ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (failed != 0) throw std::runtime_error(std::string("spawn ") + program + ": " + std::strerror(failed));
  stdoutFd = out[0];
  return pid;
}

// The sink process, for one side's pass.
class Sink {
 public:
  Sink() {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    char program[] = VELTO_LINE_SINK_BINARY;
    char* const argv[] = {program, nullptr};
    pid_ = Spawn(program, argv, in[0], answers_);
    ::close(in[0]);
    asks_ = in[1];
    port_ = static_cast<std::uint16_t>(Answer());
  }
  ~Sink() {
    ::close(asks_);
    ::close(answers_);
    ::waitpid(pid_, nullptr, 0);
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  std::uint16_t Port() const { return port_; }
  // Blocks until the sink has taken count messages.
  void WaitForCount(std::uint64_t count) {
    const std::string ask = std::to_string(count) + "\n";
    if (::write(asks_, ask.data(), ask.size()) != static_cast<ssize_t>(ask.size())) throw std::runtime_error("ask");
    Answer();
  }

 private:
  unsigned long long Answer() {
    std::string line;
    char c = 0;
    while (::read(answers_, &c, 1) == 1 && c != '\n') line += c;
    if (line.empty()) throw std::runtime_error("the sink did not answer");
    return std::stoull(line);
  }

  pid_t pid_ = -1;
  int asks_ = -1, answers_ = -1;
  std::uint16_t port_ = 0;
};

struct Pass {
  double seconds = 0;
  double cpu = 0;
};

template <typename Body>
Pass Measure(Body body) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu = CpuSeconds();
  body();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), CpuSeconds() - cpu};
}

// The agent: its link, relay and upload queue, and the run with its keeper; until the sink has every line,
// the started and final events too, and the run has ended.
Pass AgentPass() {
  Sink sink;
  velto::Map info{{"velto-id", "h"}, {"os", "linux"}, {"platform", "p"}, {"platform-version", "1"}};
  const std::string base = "127.0.0.1:" + std::to_string(sink.Port());
  const velto::SharedConfig config({kAgentID, "ws://" + base, "token", "", 30, true});
  velto::BackendLink link(config, velto::ConnectToBackend(config.Snapshot(), info).value());
  const velto::QVJob job{.RunID = "r", .ProjectID = 1, .ScriptPath = kScript, .ResultsPath = "/nonexistent",
                         .NumOfResults = 0};
  const std::string uploadURL = "http://" + base + "/api/1/velto/upload-results";
  const velto::test::TempDir dir;
  const velto::RunJournal journal((dir / "runs").string());
  // The queue outlives the relay, which hands it the runs.
  auto uploads = velto::UploadQueue::Start().value();
  auto relay = velto::OutputRelay::Start(link).value();
  const velto::RunSettings settings;
  const velto::RunPlace place{link, *relay, *uploads, settings};
  return Measure([&] {
    auto [run, end, started] =
        velto::Run::Start({uploadURL, kAgentID, job, std::chrono::minutes(10), "", &journal}, place);
    if (!started || !end->WaitFor(std::chrono::minutes(10))) throw std::runtime_error("the run did not start or end");
    sink.WaitForCount(static_cast<std::uint64_t>(kLines) + 2);
  });
}

// The floor: the same job's lines, each in the same event, written by the bare client as they are read.
Pass FloorPass() {
  Sink sink;
  // Its small writes joined by the kernel: its cheapest way, which the agent's gathered writes are measured
  // against.
  velto::bench::BareClient client(sink.Port(), velto::bench::BareClient::PendingRead::kNone,
                                  velto::bench::BareClient::SmallWrites::kJoined);
  return Measure([&] {
    char seq[] = "seq", first[] = "1", last[] = "1000000";
    char* const argv[] = {seq, first, last, nullptr};
    int out = -1;
    const pid_t child = Spawn(seq, argv, -1, out);
    std::vector<char> buffer(64 * 1024);
    std::size_t used = 0;
    std::string event;
    for (;;) {
      const ssize_t got = ::read(out, buffer.data() + used, buffer.size() - used);
      if (got <= 0) break;
      used += static_cast<std::size_t>(got);
      // The time of the lines read, as the keeper takes it once a read.
      const std::string& timestamp = velto::EventTimeStamp();
      std::size_t begin = 0;
      while (const void* found = std::memchr(buffer.data() + begin, '\n', used - begin)) {
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.data());
        event.assign(R"({"agent-id":")");
        event += kAgentID;
        event += R"(","text":)";
        velto::AppendJsonString(event, std::string_view(buffer.data() + begin, end - begin));
        event += R"(,"timestamp":")";
        event += timestamp;
        event += R"(","type":"process:stdout"})";
        client.SyncWrite(event);
        begin = end + 1;
      }
      std::memmove(buffer.data(), buffer.data() + begin, used - begin);
      used -= begin;
    }
    ::close(out);
    ::waitpid(child, nullptr, 0);
    sink.WaitForCount(static_cast<std::uint64_t>(kLines));
  });
}

void BM_StreamRunOutput(benchmark::State& state) {
  for (auto _ : state) {
    Pass agent, floor;
    try {
      agent = AgentPass();
      floor = FloorPass();
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
      break;
    }
    state.SetIterationTime(agent.seconds);
    state.counters["lines_per_second"] = kLines / agent.seconds;
    state.counters["cpu_us_per_line"] = agent.cpu * 1e6 / kLines;
    state.counters["floor_lines_per_second"] = kLines / floor.seconds;
    state.counters["floor_cpu_us_per_line"] = floor.cpu * 1e6 / kLines;
    state.counters["rate_ratio"] = floor.seconds / agent.seconds;
    state.counters["cpu_ratio"] = agent.cpu / floor.cpu;
  }
}
BENCHMARK(BM_StreamRunOutput)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

}  // namespace
