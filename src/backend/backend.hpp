// The operations on one backend connection: connect with the agent's identity in the query, send a JSON
// message, connect again with back-off, read, and close. They keep no state; BackendLink (backend_link.hpp)
// decides which connection is current and writes every message of the agent. None logs an error that it
// returns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "net/websocket.hpp"
#include "base/error.hpp"
#include "base/json_value.hpp"
#include "config/config.hpp"

namespace velto {

using Connection = std::shared_ptr<WebSocket>;

inline constexpr char kSourceTag[] = "Velto-cpp";

// The time limits and the pause between reconnection attempts; tests shorten them.
struct BackendTiming {
  DialOptions dial;
  std::function<void(std::chrono::seconds)> sleep;
  // When set, told of each reconnection attempt (1 to 7) before it is made, and of 0 once the backend link
  // has reconnected.
  std::function<void(int attempt)> reconnecting;
};
const BackendTiming& ProductTiming();

struct ConnectionURL {
  std::string url;    // as dialled
  std::string shown;  // as logged: the api-token value and any user information replaced by ***
};

// "%s/ws/velto?%s" from the backend URL and the ten sorted, percent-encoded query parameters. Fails when
// info lacks "velto-id", "os", "platform" or "platform-version" as text.
Result<ConnectionURL> MakeConnectionURL(const Config& config, const Map& info);

// The entries of info that a connection's query takes, those four, as far as info has them.
Map QueryInfo(const Map& info);

// Opens a connection with the parameters of config and info; logs "Connecting to [...]" and the version.
Result<Connection> ConnectToBackend(const Config& config, const Map& info,
                                    const BackendTiming& timing = ProductTiming());

// Encodes payload and writes it as one text message; nothing is written if it can't be encoded.
Status SendMessageToBackend(const Connection& conn, const Map& payload);

// Up to seven attempts, after pauses of 1, 2, 4 ... 64 seconds; the seventh failure's error.
Result<Connection> ConnectWithBackOff(const Config& config, const Map& info, const BackendTiming& timing = ProductTiming());

// Writes the normal-closure close message (code 1000, no reason).
Status DisconnectFromBackend(const Connection& conn);

// Reads one whole message; for the receive loop, the only reader.
Result<std::string> ReadMessageFromBackend(const Connection& conn);

}  // namespace velto
