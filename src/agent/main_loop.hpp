// The main loop: announces the agent with a first telemetry message, starts the receive loop, then sends a
// fresh telemetry message every two seconds until an interrupt (close message, one second for the backend,
// status 0), a SIGQUIT's stop once the runs have ended (the same), the exit policy's end (the same, with the
// policy's status), or the end of the receive loop (status 0).
// A service manager that started it with Type=notify is told when it is ready, how it is doing, and that it
// still ticks (its watchdog). The interrupt is taken by a task of its own, so that a
// send blocked by a backend that reads nothing, or a reconnection, can't delay it. A first connection or send
// that fails ends the process with a fatal log entry, as the backend link does when it can't reconnect. Runs
// on the start-up thread and never returns.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "agent/done_signal.hpp"
#include "agent/runs.hpp"
#include "agent/startup.hpp"
#include "backend/backend_link.hpp"
#include "base/json_value.hpp"
#include "config/shared_config.hpp"
#include "runner/run.hpp"

namespace velto {

// What the receive loop gets from the main loop. Lives for the rest of the process.
struct ReceiveLoopContext {
  SharedConfig& config;
  BackendLink& link;
  Runs& runs;
  Map initialSysInfo;  // the receive loop's own from its start
  std::string uploadResultsURL;
  std::string configPath;  // the configuration file, which no upload carries
  DoneSignal& done;
  const RunJournal* journal = nullptr;  // where the runs are recorded until their uploads have returned
  OutputRelay* relay = nullptr;         // the reader of the runs' logs
  UploadQueue* uploads = nullptr;       // where the runs' uploads wait for a thread
  RunSettings settings;
  std::chrono::milliseconds killGrace{10'000};
  // The run that a kill ends: the latest started, or the latest taken up from an earlier process.
  std::shared_ptr<Run> latestRun;
};
using ReceiveLoop = std::function<void(ReceiveLoopContext&)>;

// Builds a fresh snapshot stamped with the tick's time and the configuration's current Enabled and ClientID
// ("enabled" is false once the agent takes no more jobs), and hands it to the link, which sends it, or
// reconnects with it when the connection is broken. Fails only when the snapshot can't be encoded.
Status SendPeriodicTelemetry(const SharedConfig& config, BackendLink& link,
                             std::chrono::system_clock::time_point tickTime, bool takingJobs);

// Runs the main loop; receiveLoop, when given, runs as a task of its own, and its end ends the process.
[[noreturn]] void RunMainLoop(const Startup& startup, ReceiveLoop receiveLoop);

}  // namespace velto
