// The backend operations: connect with the agent's identity in the query, send JSON messages under the
// process-wide sendingLock, reconnect with back-off, replace the connection after a parameter change, and
// close. They keep no state besides sendingLock; which connection is current is the agent core's business.
// None logs an error that it returns (UpdateConnection logs a failed close of the old connection).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "backend/websocket.hpp"
#include "base/error.hpp"
#include "base/json_value.hpp"
#include "config/config.hpp"

namespace velto {

using Connection = std::shared_ptr<WebSocket>;

inline constexpr char kAgentVersion[] = "2.0.6";
inline constexpr char kSourceTag[] = "Velto-cpp";

// Held for the encoding and the write of every outgoing message, from every task, and of the close message.
extern std::mutex sendingLock;

// The time limits and the pause between reconnection attempts; tests shorten them.
struct BackendTiming {
  DialOptions dial;
  std::function<void(std::chrono::seconds)> sleep;
};
const BackendTiming& ProductTiming();

struct ConnectionURL {
  std::string url;    // as dialled
  std::string shown;  // as logged: the api-token value replaced by ***
};

// "%s/ws/velto?%s" from the backend URL and the ten sorted, percent-encoded query parameters. Fails when
// info lacks "velto-id", "os", "platform" or "platform-version" as text.
Result<ConnectionURL> MakeConnectionURL(const Config& config, const Map& info);

// Opens a connection with the parameters of config and info; logs "Connecting to [...]" and the version.
Result<Connection> ConnectToBackend(const Config& config, const Map& info,
                                    const BackendTiming& timing = ProductTiming());

// Encodes payload and writes it as one text message under sendingLock; nothing is written if it can't be
// encoded.
Status SendMessageToBackend(const Connection& conn, const Map& payload);

// Sends sysInfo on conn; if that fails, reconnects and sends it once more on the new connection. Returns
// the connection to use from now on (conn itself when reconnecting failed, never an empty one) and the
// outcome.
std::pair<Connection, Status> SafeSendMessageToBackend(const Config& config, const Connection& conn,
                                                       const Map& sysInfo,
                                                       const BackendTiming& timing = ProductTiming());

// Up to seven attempts, after pauses of 1, 2, 4 ... 64 seconds; the seventh failure's error.
Result<Connection> ReConnect(const Config& config, const Map& info, const BackendTiming& timing = ProductTiming());

// Drops conn's network connection without a close message, connects again and sends info first. A failed
// send comes back with the open new connection; a failed connection with conn itself.
std::pair<Connection, Status> UpdateConnection(const Config& config, const Map& info, const Connection& conn,
                                               const BackendTiming& timing = ProductTiming());

// Writes the normal-closure close message (code 1000, no reason) under sendingLock.
Status DisconnectFromBackend(const Connection& conn);

// Reads one whole message; for the receive loop, the only reader.
Result<std::string> ReadMessageFromBackend(const Connection& conn);

}  // namespace velto
