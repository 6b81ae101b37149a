// Server is the reference backend's network side: one listener for agents (WebSocket at /ws/velto, their
// token checked before the upgrade), for the console (its page, its live WebSocket at /ws/console, the JSON
// API, behind the console's login and Host check: server/access.hpp) and for result uploads; plain, or TLS
// for everything when given a certificate and a key. Everything
// runs on one I/O thread, which is the only one that touches the Store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace velto::server {

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8080;  // 0 takes a free port
  std::string token;          // the api-token agents must present
  std::filesystem::path dataFolder = "velto-data";
  std::string certFile, keyFile;  // both or neither
  std::uint64_t maxRunBytes = std::uint64_t{4} << 30;  // what one run may keep of uploaded files
  std::string consoleToken;              // what the console's login address carries
  std::vector<std::string> publicNames;  // host names browsers may use besides the listening address
};

class Server {
 public:
  // Binds the listener; fails with the reason when the address, the port or the certificate can't be used.
  static Result<std::unique_ptr<Server>> Start(const ServerOptions& options);
  virtual ~Server() = default;

  virtual std::uint16_t Port() const = 0;
  // Serves until SIGINT or SIGTERM, then closes every connection and returns.
  virtual void Run() = 0;
};

}  // namespace velto::server
