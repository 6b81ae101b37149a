// What the backend link and the connection operations beneath it (backend.hpp) share: the connection's type,
// the time limits and pauses of a reconnection, and how a reconnection reports itself. Those above the link
// see these and the link alone, not the operations.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "net/websocket.hpp"

namespace velto {

using Connection = std::shared_ptr<WebSocket>;

// A reconnection's state, as it is reported before each attempt: the attempt's number (1 on; 0 once
// connected again), since when the link has been without a connection, and how many runs it owes the backend.
struct Outage {
  int attempt = 0;
  std::chrono::steady_clock::time_point since;
  std::size_t runsOwed = 0;
};

// The time limits and the pauses between reconnection attempts; tests shorten them.
struct BackendTiming {
  DialOptions dial;
  // The back-off's pauses are 1, 2, 4 … 64 of these.
  std::chrono::milliseconds pauseUnit{1000};
  std::function<void(std::chrono::milliseconds)> sleep;
  // When set, told of each reconnection attempt before it is made, and once the link has reconnected.
  std::function<void(const Outage&)> reconnecting;
};
const BackendTiming& ProductTiming();

}  // namespace velto
