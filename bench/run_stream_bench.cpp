// A run's output streamed end to end: a child that writes a million short lines as fast as it can, every
// line sent to the test backend as a "process:stdout" event, against a floor in the same run: a bare program
// that reads the same pipe in large blocks and writes each line in the same event with a bare Beast client
// that keeps a read pending and writes with async_write on its own thread. Reports lines per second and the
// process's CPU time per line (the test backend's sink thread is in both).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>

#include "backend/backend.hpp"
#include "backend/backend_link.hpp"
#include "base/json_encoder.hpp"
#include "runner/run.hpp"
#include "runner/run_events.hpp"
#include "bare_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_backend.hpp"

namespace {

constexpr char kAgentID[] = "c6ekmq2pfpjq3t1r6d2g";
constexpr char kScript[] = "seq 1 1000000";
constexpr double kLines = 1'000'000;

// The process's CPU time and its collected children's: the run's keeper, which reads the job's pipes, is one.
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

void Report(benchmark::State& state, double seconds, double cpu) {
  state.SetIterationTime(seconds);
  state.counters["lines_per_second"] = kLines / seconds;
  state.counters["cpu_us_per_line"] = cpu * 1e6 / kLines;
}

void BM_StreamRunOutput(benchmark::State& state) {
  velto::test::TestBackend backend({.keepMessages = false});
  velto::Map info{{"velto-id", "h"}, {"os", "linux"}, {"platform", "p"}, {"platform-version", "1"}};
  const velto::SharedConfig config({kAgentID, backend.Url(), "token", "", 30, true});
  velto::BackendLink link(config, velto::ConnectToBackend(config.Snapshot(), info).value());
  auto server = backend.WaitForConnection(0);
  const velto::QVJob job{.RunID = "r", .ProjectID = 1, .ScriptPath = kScript, .ResultsPath = "/nonexistent",
                         .NumOfResults = 0};
  const std::string uploadURL = "http://127.0.0.1:" + std::to_string(backend.Port()) + "/api/1/velto/upload-results";
  const velto::test::TempDir dir;
  const velto::RunJournal journal((dir / "runs").string());
  // The queue outlives the relay, which hands it the runs.
  auto uploads = velto::UploadQueue::Start().value();
  auto relay = velto::OutputRelay::Start(link).value();
  const velto::RunSettings settings;
  const velto::RunPlace place{link, *relay, *uploads, settings};
  for (auto _ : state) {
    const std::size_t before = server->MessageCount();
    const auto start = std::chrono::steady_clock::now();
    const double cpu = CpuSeconds();
    auto [run, end, started] =
        velto::Run::Start({uploadURL, kAgentID, job, std::chrono::minutes(10), "", &journal}, place);
    if (!started || !end->WaitFor(std::chrono::minutes(10))) {
      state.SkipWithError("the run did not start or end");
      break;
    }
    // The started and final events, and every line.
    while (server->MessageCount() < before + static_cast<std::size_t>(kLines) + 2) std::this_thread::yield();
    Report(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), CpuSeconds() - cpu);
  }
}
BENCHMARK(BM_StreamRunOutput)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

void BM_BareStreamFloor(benchmark::State& state) {
  velto::test::TestBackend backend({.keepMessages = false});
  velto::bench::BareClient client(backend.Port());
  auto server = backend.WaitForConnection(0);
  const std::string timestamp = velto::EventTimeStamp();
  for (auto _ : state) {
    const std::size_t before = server->MessageCount();
    const auto start = std::chrono::steady_clock::now();
    const double cpu = CpuSeconds();
    FILE* child = ::popen(kScript, "r");
    std::vector<char> buffer(128 * 1024);
    std::size_t used = 0;
    std::string event;
    for (;;) {
      const ssize_t got = ::read(::fileno(child), buffer.data() + used, buffer.size() - used);
      if (got <= 0) break;
      used += static_cast<std::size_t>(got);
      std::size_t begin = 0;
      while (const void* found = std::memchr(buffer.data() + begin, '\n', used - begin)) {
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.data());
        event.assign(R"({"agent-id":")");
        event += kAgentID;
        event += R"(","text":)";
        velto::AppendJsonString(event, std::string_view(buffer.data() + begin, end - begin));
        event += R"(,"timestamp":")" + timestamp + R"(","type":"process:stdout"})";
        client.AsyncWrite(event);
        begin = end + 1;
      }
      std::memmove(buffer.data(), buffer.data() + begin, used - begin);
      used -= begin;
    }
    ::pclose(child);
    while (server->MessageCount() < before + static_cast<std::size_t>(kLines)) std::this_thread::yield();
    Report(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), CpuSeconds() - cpu);
  }
}
BENCHMARK(BM_BareStreamFloor)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace
