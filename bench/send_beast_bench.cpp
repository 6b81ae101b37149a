// SendMessageToBackend against its floor, both to the test backend on loopback, in the same run. The floor
// is a bare Beast client that keeps a read pending (as the agent must, for pings and closes) and writes each
// message with async_write, running the completion on its own thread, with no hand-off; for several threads,
// the same client driven by each of them in turn under one mutex. A synchronous bare write is shown beside
// them for reference only: Beast forbids it beside a pending read.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include "backend/backend.hpp"
#include "base/json_encoder.hpp"
#include "monitor/system_info.hpp"
#include "monitor/telemetry.hpp"
#include "runner/run_events.hpp"
#include "bare_client.hpp"
#include "support/test_backend.hpp"

namespace {

constexpr char kAgentID[] = "c6ekmq2pfpjq3t1r6d2g";
// With the agent id, the time stamp and the keys, an event of about 120 bytes.
constexpr char kLine[] = "[ RUN      ] ConnectionTest.ReconnectsAfterADrop (case 17)";

velto::Map Telemetry() {
  velto::Map info = velto::SystemInfo();
  velto::StampTelemetry(info, {std::chrono::system_clock::now(), kAgentID, "bench", true});
  return info;
}

std::string OutputEventText() { return velto::EncodeJson(velto::OutputEvent("stdout", kAgentID, kLine)).value(); }

void BM_BareBeastWrite(benchmark::State& state) {
  velto::test::TestBackend backend({.keepMessages = false});
  velto::bench::BareClient client(backend.Port(), velto::bench::BareClient::PendingRead::kNone);
  const std::string text = velto::EncodeJson(Telemetry()).value();
  for (auto _ : state) {
    if (!client.SyncWrite(text)) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareBeastWrite)->UseRealTime();

void BM_BareBeastAsyncWrite(benchmark::State& state) {
  velto::test::TestBackend backend({.keepMessages = false});
  velto::bench::BareClient client(backend.Port());
  const std::string text = velto::EncodeJson(Telemetry()).value();
  for (auto _ : state) {
    if (!client.AsyncWrite(text)) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareBeastAsyncWrite)->UseRealTime();

void BM_SendMessageToBackend(benchmark::State& state) {
  velto::test::TestBackend backend({.keepMessages = false});
  const velto::Map telemetry = Telemetry();
  auto conn = velto::ConnectToBackend({kAgentID, backend.Url(), "token", "bench", 30, true}, telemetry).value();
  for (auto _ : state) {
    if (!velto::SendMessageToBackend(conn, telemetry)) state.SkipWithError("send failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendMessageToBackend)->UseRealTime();

// What the threads of one benchmark share; made by thread 0 before the timed loop, which every thread
// enters together, and released by it after the loop, which they leave together.
struct Shared {
  velto::test::TestBackend backend{{.keepMessages = false}};
  std::unique_ptr<velto::bench::BareClient> bare;
  velto::Connection conn;
  std::mutex mutex;
};
std::unique_ptr<Shared> shared;

void BM_BareBeastOutputEvent(benchmark::State& state) {
  if (state.thread_index() == 0) {
    shared = std::make_unique<Shared>();
    shared->bare = std::make_unique<velto::bench::BareClient>(shared->backend.Port());
  }
  const std::string text = OutputEventText();
  for (auto _ : state) {
    std::lock_guard lock(shared->mutex);
    if (!shared->bare->AsyncWrite(text)) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) shared.reset();
}
BENCHMARK(BM_BareBeastOutputEvent)->UseRealTime()->Threads(1)->Threads(4);

void BM_SendOutputEvent(benchmark::State& state) {
  if (state.thread_index() == 0) {
    shared = std::make_unique<Shared>();
    shared->conn = velto::ConnectToBackend({kAgentID, shared->backend.Url(), "token", "bench", 30, true},
                                           Telemetry()).value();
  }
  for (auto _ : state) {
    if (!velto::SendMessageToBackend(shared->conn, velto::OutputEvent("stdout", kAgentID, kLine))) {
      state.SkipWithError("send failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) shared.reset();
}
BENCHMARK(BM_SendOutputEvent)->UseRealTime()->Threads(1)->Threads(4);

void BM_EncodeTelemetry(benchmark::State& state) {
  const velto::Map telemetry = Telemetry();
  for (auto _ : state) benchmark::DoNotOptimize(velto::EncodeJson(telemetry));
}
BENCHMARK(BM_EncodeTelemetry);

}  // namespace
