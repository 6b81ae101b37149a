#include "agent/main_loop.hpp"

#include <poll.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <thread>

#include "agent/interrupt.hpp"
#include "agent/ticker.hpp"
#include "base/log.hpp"
#include "monitor/system_info.hpp"
#include "monitor/telemetry.hpp"

namespace velto {

namespace {

constexpr auto kTelemetryPeriod = std::chrono::seconds(2);
constexpr auto kCloseGrace = std::chrono::seconds(1);

// Stops the ticker (it has nothing to release) and closes the connection then current, then ends the
// process. Tasks still running, and any job processes, are left as they are.
[[noreturn]] void CleanUpAndExit(ConnectionHolder& conn) {
  if (Connection current = conn.Get()) static_cast<void>(current->CloseNetwork());
  spdlog::default_logger_raw()->flush();
  _exit(0);
}

// The wall-clock time at which a tick fired on the monotonic clock.
std::chrono::system_clock::time_point WallTime(Ticker::Clock::time_point fired) {
  const auto late = Ticker::Clock::now() - fired;
  return std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(late);
}

}  // namespace

Status SendPeriodicTelemetry(const SharedConfig& config, ConnectionHolder& conn,
                             std::chrono::system_clock::time_point tickTime, const BackendTiming& timing) {
  Map sysInfo = SystemInfo();
  const Config now = config.Snapshot();
  StampTelemetry(sysInfo, {tickTime, now.AgentID, now.ClientID, now.Enabled});
  const Connection current = conn.Get();
  if (SendMessageToBackend(current, sysInfo)) return {};
  // The receive loop may be replacing the connection after a command; its new one is tried before a
  // reconnection of our own, which then takes the configuration as the command left it.
  std::lock_guard reconnecting(conn.ReconnectMutex());
  auto [next, status] = SafeSendMessageToBackend(config.Snapshot(), conn.Get(), sysInfo, timing);
  conn.Set(std::move(next));
  return status;
}

void RunMainLoop(const Config& config, const std::string& uploadResultsURL, ReceiveLoop receiveLoop) {
  // This frame never unwinds (the process ends from within it), so its locals outlive every task that is
  // handed a reference to them.
  SharedConfig shared(config);

  Map initialSysInfo = SystemInfo();
  StampTelemetry(initialSysInfo, {std::chrono::system_clock::now(), config.AgentID, config.ClientID, true});
  auto first = ConnectToBackend(shared.Snapshot(), initialSysInfo);
  if (!first) VELTO_FATAL("{}", first.error().text);
  // The holder is the connection's only owner here, so that a replaced connection ends with its I/O thread.
  ConnectionHolder conn(std::move(*first));
  VELTO_LOG("Connected to backend successfully");
  if (auto sent = SendMessageToBackend(conn.Get(), initialSysInfo); !sent) VELTO_FATAL("{}", sent.error().text);

  InterruptSignal interrupt;
  DoneSignal done;
  ReceiveLoopContext context{shared, conn, std::move(initialSysInfo), uploadResultsURL, done};
  if (receiveLoop) {
    std::thread([receiveLoop = std::move(receiveLoop), &context] {
      receiveLoop(context);
      context.done.Raise();
    }).detach();
  }

  Ticker ticker(kTelemetryPeriod, Ticker::Clock::now());
  for (;;) {
    const auto untilTick = std::chrono::ceil<std::chrono::milliseconds>(ticker.NextDue() - Ticker::Clock::now());
    pollfd events[] = {{done.Fd(), POLLIN, 0}, {interrupt.Fd(), POLLIN, 0}};
    ::poll(events, 2, static_cast<int>(std::max<std::chrono::milliseconds::rep>(untilTick.count(), 0)));

    if (events[0].revents != 0) CleanUpAndExit(conn);
    if (events[1].revents != 0 && interrupt.Take()) break;
    if (const auto fired = ticker.Take(Ticker::Clock::now())) {
      if (auto sent = SendPeriodicTelemetry(shared, conn, WallTime(*fired)); !sent) {
        VELTO_FATAL("Failed sending message to backend:{}", sent.error().text);
      }
    }
  }

  VELTO_LOG("interrupt");
  // The grace second counts from the close going out, however long the close call waits for an answer.
  const auto graceEnd = std::chrono::steady_clock::now() + kCloseGrace;
  if (auto closed = DisconnectFromBackend(conn.Get()); !closed) {
    VELTO_LOG("write close: {}", closed.error().text);
    CleanUpAndExit(conn);
  }
  done.WaitFor(std::max(std::chrono::ceil<std::chrono::milliseconds>(graceEnd - std::chrono::steady_clock::now()),
                        std::chrono::milliseconds(0)));
  CleanUpAndExit(conn);
}

}  // namespace velto
