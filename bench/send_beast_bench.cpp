// The backend link's sends against their floor, both to the test backend on loopback, in the same run. The
// floor is a bare Beast client that keeps a read pending (as the agent must, for pings and closes) and writes
// each message with async_write, running the completion on its own thread, with no hand-off; for several
// threads, the same client driven by each of them in turn under one mutex. A telemetry send is handed to the
// link and waited for until written; output events go in batches of kBatch, each waited for until written, so
// that the link's figures include its writer's work. A synchronous bare write is shown beside them for
// reference only: Beast forbids it beside a pending read.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include "backend/backend.hpp"
#include "backend/backend_link.hpp"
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
constexpr int kBatch = 256;

velto::Map Telemetry() {
  velto::Map info = velto::SystemInfo();
  velto::StampTelemetry(info, {std::chrono::system_clock::now(), kAgentID, "bench", true});
  return info;
}

std::string OutputEventText() { return velto::EncodeJson(velto::OutputEvent("stdout", kAgentID, kLine, velto::EventTimeStamp())).value(); }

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

// A link to backend, as the agent has one.
struct Link {
  explicit Link(const velto::test::TestBackend& backend)
      : config({kAgentID, backend.Url(), "token", "bench", 30, true}),
        link(config, velto::ConnectToBackend(config.Snapshot(), Telemetry()).value()) {}
  velto::SharedConfig config;
  velto::BackendLink link;
};

void BM_LinkTelemetry(benchmark::State& state) {
  velto::test::TestBackend backend({.keepMessages = false});
  Link link(backend);
  const velto::Map telemetry = Telemetry();
  for (auto _ : state) {
    if (!link.link.SendTelemetry(telemetry) || !link.link.WaitUntilWritten(std::chrono::seconds(10))) {
      state.SkipWithError("send failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LinkTelemetry)->UseRealTime();

// What the threads of one benchmark share; made by thread 0 before the timed loop, which every thread
// enters together, and released by it after the loop, which they leave together.
struct Shared {
  velto::test::TestBackend backend{{.keepMessages = false}};
  std::unique_ptr<velto::bench::BareClient> bare;
  std::unique_ptr<Link> link;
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
    for (int i = 0; i < kBatch; ++i) {
      std::lock_guard lock(shared->mutex);
      if (!shared->bare->AsyncWrite(text)) state.SkipWithError("write failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (state.thread_index() == 0) shared.reset();
}
BENCHMARK(BM_BareBeastOutputEvent)->UseRealTime()->Threads(1)->Threads(4);

void BM_LinkOutputEvent(benchmark::State& state) {
  if (state.thread_index() == 0) {
    shared = std::make_unique<Shared>();
    shared->link = std::make_unique<Link>(shared->backend);
  }
  for (auto _ : state) {
    velto::BackendLink& link = shared->link->link;
    for (int i = 0; i < kBatch; ++i) {
      if (!link.Send(velto::OutputEvent("stdout", kAgentID, kLine, velto::EventTimeStamp()), velto::BackendLink::WhenFull::kWait)) {
        state.SkipWithError("send failed");
      }
    }
    if (!link.WaitUntilWritten(std::chrono::seconds(10))) state.SkipWithError("not written");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (state.thread_index() == 0) shared.reset();
}
BENCHMARK(BM_LinkOutputEvent)->UseRealTime()->Threads(1)->Threads(4);

void BM_EncodeTelemetry(benchmark::State& state) {
  const velto::Map telemetry = Telemetry();
  for (auto _ : state) benchmark::DoNotOptimize(velto::EncodeJson(telemetry));
}
BENCHMARK(BM_EncodeTelemetry);

}  // namespace
