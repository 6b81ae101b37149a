// The operations on one backend connection: connect with the agent's identity in the query, send a JSON
// message, connect again with back-off, and close (a message is read with the connection's own Read). They
// keep no state; BackendLink (backend_link.hpp) decides which connection is current and writes every message
// of the agent. None logs an error that it returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "backend/backend_timing.hpp"
#include "net/websocket.hpp"
#include "base/error.hpp"
#include "base/json_value.hpp"
#include "config/config.hpp"

namespace velto {

inline constexpr char kSourceTag[] = "Velto-cpp";

struct ConnectionURL {
  std::string url;    // as dialled
  std::string shown;  // as logged: the api-token value and any user information replaced by ***
};

// "%s/ws/velto?%s" from the backend URL and the ten sorted, percent-encoded query parameters. Fails when
// info lacks "velto-id", "os", "platform" or "platform-version" as text.
Result<ConnectionURL> MakeConnectionURL(const Config& config, const Map& info);

// The entries of info that a connection's query takes, those four and "enabled", as far as info has them.
// An "enabled" of info, when it is a boolean, goes into the query in place of the configuration's: a stopping
// agent says false there as its telemetry does.
Map QueryInfo(const Map& info);

// Opens a connection with the parameters of config and info; logs "Connecting to [...]" and the version.
Result<Connection> ConnectToBackend(const Config& config, const Map& info,
                                    const BackendTiming& timing = ProductTiming());

// Encodes payload and writes it as one text message; nothing is written if it can't be encoded.
Status SendMessageToBackend(const Connection& conn, const Map& payload);

// Attempts after pauses of 1, 2, 4 … 64 units. After the seventh failure it goes on, one attempt after each
// 64 units spread by up to a fifth either way (so that a fleet does not come back in step), for as long as
// runsOwed says that runs are owed the backend; once none is, the last failure's error. runsOwed is asked
// after each failure and for each report.
Result<Connection> ConnectWithBackOff(const Config& config, const Map& info,
                                      const BackendTiming& timing = ProductTiming(),
                                      const std::function<std::size_t()>& runsOwed = {});

// Writes the normal-closure close message (code 1000, no reason).
Status DisconnectFromBackend(const Connection& conn);

}  // namespace velto
